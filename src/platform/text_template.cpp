// The template parser, loader and executor.
#include "platform/text_template.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::text_template {
namespace {

// Parses a small template language into a Set of named templates and renders one of them to text.
// ParseGlob reads a folder's files in sorted order and gives each to Parse, whose Parser turns the
// source into text and call nodes. Definitions from all sources land in the same Set, so a later
// file can replace a block declared by an earlier one. Execute then walks the nodes, and a call is
// looked up by name at that moment.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
// Bounds recursion, so a template that calls itself ends in an error instead of exhausting the
// stack.
constexpr int kMaxDepth = 100;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only white space and comments: such a definition does not replace an
// existing one, so a file may declare a block that another file fills.
bool IsEmpty(const Template& t) {
  // A body without nodes counts as empty too, since all_of is true for an empty range. A single
  // call node makes it non-empty.
  return std::all_of(t.nodes.begin(), t.nodes.end(), [](const Node& n) {
    return n.kind == Node::Kind::kText &&
           std::all_of(n.text.begin(), n.text.end(), IsSpace);
  });
}

struct Token {
  enum class Kind { kWord, kString, kDot } kind;
  std::string text;
};

// Holds a view of the source, which has to outlive the parser; names and text are copied into the
// nodes. Run is meant for one pass, and definitions made before an error stay in the set.
class Parser {
 public:
  Parser(Set& set, std::string name, std::string_view source)
      : set_(set), name_(std::move(name)), src_(source) {}

  Error Run() {
    // Stack of templates being built: the file's own template at the bottom,
    // one entry per open define or block above it.
    struct Open {
      std::string name;
      Template body;
      bool is_block;  // a block also calls itself where it stands
      int line;
    };
    std::vector<Open> stack;
    stack.push_back({name_, {}, false, 1});

    size_t pos = 0;
    bool trim_next = false;
    // pos equals the size when the source ends with an action; find then reports npos and the
    // empty rest ends the loop.
    while (pos <= src_.size()) {
      size_t open = src_.find(kOpen, pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? src_.npos : open - pos);
      if (trim_next) {
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
        trim_next = false;
      }
      if (open == std::string_view::npos) {
        AddText(stack.back().body, text);
        break;
      }
      const int line = LineAt(open);
      size_t inner = open + kOpen.size();
      // "{{- " trims the white space before the action.
      if (inner + 1 < src_.size() && src_[inner] == '-' && IsSpace(src_[inner + 1])) {
        text = TrimRight(text);
        // Skips the dash and the space after it. "a {{- end -}} b" leaves the texts "a" and "b". A
        // dash with no space behind it is no trim marker and is rejected by Lex.
        inner += 2;
      }
      AddText(stack.back().body, text);

      size_t close = src_.find(kClose, inner);
      if (close == std::string_view::npos) return Fail(line, "unclosed action");
      std::string_view action = src_.substr(inner, close - inner);
      pos = close + kClose.size();
      // " -}}" trims the white space after the action.
      if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
        action.remove_suffix(2);
        trim_next = true;
      }

      // Comments: "/*" right after the delimiter (and its trim marker).
      std::string_view body = action;
      while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
      if (body.substr(0, 2) == "/*") {
        const auto end = src_.find("*/", open);
        if (end == std::string_view::npos || end + 2 > close) return Fail(line, "unclosed comment");
        continue;
      }

      std::vector<Token> tokens;
      if (Error err = Lex(action, line, tokens)) return err;
      if (tokens.empty()) return Fail(line, "missing value for command");
      const Token& head = tokens[0];
      if (head.kind != Token::Kind::kWord) {
        return Fail(line, "unsupported action {{" + std::string(action) + "}}");
      }
      if (head.text == "end") {
        if (tokens.size() != 1) return Fail(line, "unexpected arguments to end");
        // The bottom entry is the file's own template, which is closed by the end of the source
        // and not by an end action.
        if (stack.size() == 1) return Fail(line, "unexpected {{end}}");
        Open done = std::move(stack.back());
        stack.pop_back();
        Define(done.name, std::move(done.body));
        // The call goes into the enclosing body, which is on top again after the pop. {{block
        // "title" .}}Home{{end}} defines "title" as Home and calls it here, so a later definition
        // of "title" changes what is shown at this place.
        if (done.is_block) stack.back().body.nodes.push_back({Node::Kind::kCall, done.name, done.line});
      } else if (head.text == "define" || head.text == "block" || head.text == "template") {
        const bool takes_dot = head.text != "define";
        if (tokens.size() < 2 || tokens[1].kind != Token::Kind::kString) {
          return Fail(line, "missing name in " + head.text);
        }
        if (tokens.size() > 3 || (tokens.size() == 3 && (!takes_dot || tokens[2].kind != Token::Kind::kDot))) {
          return Fail(line, "unsupported arguments in " + head.text + " (only \".\" is known)");
        }
        if (head.text == "block" && tokens.size() != 3) {
          return Fail(line, "block needs a pipeline: {{block \"name\" .}}");
        }
        if (head.text == "template") {
          stack.back().body.nodes.push_back({Node::Kind::kCall, tokens[1].text, line});
        } else {
          // Only define is limited to the top level; a block may stand inside a define or another
          // block.
          if (head.text == "define" && stack.size() != 1) return Fail(line, "define not at top level");
          stack.push_back({tokens[1].text, {}, head.text == "block", line});
        }
      } else {
        return Fail(line, "unsupported action {{" + std::string(action) + "}}");
      }
    }
    // Reports the line where the innermost unclosed define or block began, not the last line of
    // the source.
    if (stack.size() != 1) return Fail(stack.back().line, "unexpected EOF");
    // Done last and under the source's own name. A source holding nothing but defines and white
    // space gets an empty template, unless that name is already taken.
    Define(name_, std::move(stack.back().body));
    return Error();
  }

 private:
  void AddText(Template& t, std::string_view text) {
    if (!text.empty()) t.nodes.push_back({Node::Kind::kText, std::string(text), 0});
  }

  // The latest definition with content wins. An empty one is stored only if the name is new, which
  // lets a later call find it.
  void Define(const std::string& name, Template body) {
    auto it = set_.templates.find(name);
    if (it != set_.templates.end() && IsEmpty(body)) return;
    set_.templates[name] = std::move(body);
  }

  int LineAt(size_t offset) const {
    return 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + static_cast<long>(offset), '\n'));
  }

  Error Fail(int line, const std::string& what) const {
    return Error("template: " + name_ + ":" + std::to_string(line) + ": " + what);
  }

  // Splits the inside of an action into words, strings and lone dots; Run decides which
  // combinations are allowed. Other characters are errors.
  Error Lex(std::string_view s, int line, std::vector<Token>& out) const {
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (IsSpace(c)) {
        ++i;
      } else if (c == '"') {
        std::string value;
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) {
            const char e = s[++i];
            // Only \n and \t are translated. Any other escaped character stands for itself, so \"
            // puts a quote into the string without ending it.
            value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            value += s[i];
          }
          ++i;
        }
        if (i >= s.size()) return Fail(line, "unterminated quoted string");
        ++i;
        out.push_back({Token::Kind::kString, value});
      } else if (c == '`') {
        // Between backquotes nothing is translated, so a backslash stays a backslash.
        const auto end = s.find('`', i + 1);
        if (end == std::string_view::npos) return Fail(line, "unterminated raw quoted string");
        out.push_back({Token::Kind::kString, std::string(s.substr(i + 1, end - i - 1))});
        i = end + 1;
      } else if (c == '.' && (i + 1 == s.size() || IsSpace(s[i + 1]))) {
        out.push_back({Token::Kind::kDot, "."});
        ++i;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        size_t j = i;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
        out.push_back({Token::Kind::kWord, std::string(s.substr(i, j - i))});
        i = j;
      } else {
        return Fail(line, "unsupported action {{" + std::string(s) + "}}");
      }
    }
    return Error();
  }

  Set& set_;
  std::string name_;
  std::string_view src_;
};

// Appends to out as it goes, so text written before an error stays there. The depth starts at 0
// and grows by one per nested call; 100 is still accepted and 101 fails.
Error ExecuteInto(const Set& set, const std::string& name, int depth, std::string& out) {
  if (depth > kMaxDepth) {
    return Error("template: exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
  }
  const auto it = set.templates.find(name);
  if (it == set.templates.end()) {
    return Error("template: no template \"" + name + "\" associated with template \"" + set.name + "\"");
  }
  for (const Node& node : it->second.nodes) {
    if (node.kind == Node::Kind::kText) {
      out += node.text;
    } else if (!set.templates.contains(node.text)) {
      return Error("template: " + name + ":" + std::to_string(node.line) + ": executing \"" + name +
                   "\": template \"" + node.text + "\" not defined");
    } else if (Error err = ExecuteInto(set, node.text, depth + 1, out)) {
      return err;
    }
  }
  return Error();
}

}  // namespace

Error Parse(Set& set, const std::string& name, std::string_view source) {
  // The set takes the name of the first source parsed into it; error messages use it.
  if (set.name.empty()) set.name = name;
  return Parser(set, name, source).Run();
}

std::pair<Set, Error> ParseGlob(const std::string& pattern) {
  namespace fs = std::filesystem;
  Set set;
  // Only the "folder/*" form is used: every entry of the folder.
  const auto slash = pattern.rfind('/');
  const fs::path folder = slash == std::string::npos ? "." : pattern.substr(0, slash);
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.empty() && file[0] == '.') continue;  // hidden entries are not matched by *
    entries.push_back(it->path());
  }
  if (entries.empty()) return {Set{}, Error("template: pattern matches no files: `" + pattern + "`")};
  // Directory order is unspecified, and the order decides which definition wins: if a.html and
  // b.html both fill "title", the one from b.html is kept.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    const std::string shown = (folder / path.filename()).string();
    if (fs::is_directory(path, ec)) return {Set{}, Error("read " + shown + ": is a directory")};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {Set{}, Error("open " + shown + ": cannot read the file")};
    std::ostringstream text;
    text << in.rdbuf();
    // The first error discards the whole set. The temporary string lives until Parse returns,
    // which is as long as the parser's view needs it.
    if (Error err = Parse(set, path.filename().string(), text.str())) return {Set{}, err};
  }
  return {std::move(set), Error()};
}

// On an error the string holds the output produced so far, so callers have to test the error
// before using it.
std::pair<std::string, Error> Execute(const Set& set, const std::string& name) {
  std::string out;
  Error err = ExecuteInto(set, name, 0, out);
  return {std::move(out), err};
}

}  // namespace platform::text_template
