// The template engine: definitions, calls, blocks, trimming and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

#include "platform/text_template.hpp"

namespace {

namespace tt = platform::text_template;

// Parses small templates into a set, executes one by name and compares the output and the exact
// error text. A file becomes a template under its own name, and its define and block actions add
// more to the same set, so files can call and override each other's templates. The last test loads
// real files from a temporary directory through ParseGlob.
struct File {
  const char* name;
  const char* text;
};

// Parses the files in order into one set and executes `name`.
std::pair<std::string, std::string> Render(const std::vector<File>& files, const char* name) {
  tt::Set set;
  for (const auto& f : files) {
    // The first file that does not parse ends the rendering, with no output.
    if (auto err = tt::Parse(set, f.name, f.text)) return {"", err.Message()};
  }
  // The output is returned along with the error, because execution can fail after some text is
  // written: "before " stays when the template called next does not exist.
  auto [out, err] = tt::Execute(set, name);
  return {out, err ? err.Message() : ""};
}

// A "-" trims the white space next to it, line breaks included, only when a space separates it
// from the action, so "{{-3}}" is an unsupported action. A later definition replaces an earlier
// one unless it holds nothing but white space.
TEST(TextTemplate, Executes) {
  const struct {
    const char* what;
    std::vector<File> files;
    const char* name;
    const char* out;
    const char* err;
  } cases[] = {
      {"plain text, no escaping", {{"index", "<b>a & b</b> 100%\n"}}, "index", "<b>a & b</b> 100%\n", ""},
      {"define and call", {{"index.html", "{{define \"index\"}}[{{template \"x\" .}}]{{end}}{{define \"x\"}}X{{end}}"}},
       "index", "[X]", ""},
      {"file named after itself", {{"page.txt", "body{{/* comment */}}!"}}, "page.txt", "body!", ""},
      {"trim markers around a comment", {{"t", "a  \n {{- /* c */ -}} \n  b"}}, "t", "ab", ""},
      {"a dash without a space is no trim marker", {{"t", "a {{-3}}"}}, "t", "", "template: t:1: unsupported action {{-3}}"},
      {"trim both sides", {{"t", "a \n{{- template \"u\" -}}\n b"}, {"u", "U"}}, "t", "aUb", ""},
      {"block defaults, later file overrides",
       {{"base", "<{{block \"title\" .}}default{{end}}>"}, {"other", "{{define \"title\"}}custom{{end}}"}},
       "base", "<custom>", ""},
      {"empty redefinition keeps the old one",
       {{"a", "{{define \"x\"}}full{{end}}"}, {"b", "{{define \"x\"}}  {{end}}"}}, "x", "full", ""},
      {"missing template", {{"index.html", "hi"}}, "index", "",
       "template: no template \"index\" associated with template \"index.html\""},
      {"call of an undefined template keeps the output before it", {{"index", "before {{template \"nope\"}} after"}},
       "index", "before ", "template: index:1: executing \"index\": template \"nope\" not defined"},
      {"endless recursion stops", {{"index", "{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}"}},
       "index", "", "template: exceeded maximum template depth (100)"},
  };
  for (const auto& c : cases) {
    const auto [out, err] = Render(c.files, c.name);
    EXPECT_EQ(err, c.err) << c.what;
    // Output counts when nothing failed or when the expected error arose while executing. For the
    // other errors, the recursion limit among them, only the message is compared.
    if (err.empty() || std::string(c.err).find("executing") != std::string::npos) {
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

TEST(TextTemplate, ParseErrorsNameFileAndLine) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"line1\n{{.Name}}", "template: f:2: unsupported action {{.Name}}"},
      {"{{if true}}x{{end}}", "template: f:1: unsupported action {{if true}}"},
      {"a\nb\n{{define \"x\"}}never closed", "template: f:3: unexpected EOF"},
      {"{{end}}", "template: f:1: unexpected {{end}}"},
      {"{{template \"x\"", "template: f:1: unclosed action"},
      {"{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "template: f:1: define not at top level"},
      {"{{template x}}", "template: f:1: missing name in template"},
  };
  for (const auto& c : cases) {
    // A new set for each row, so templates of an earlier row cannot affect this one.
    tt::Set set;
    EXPECT_EQ(tt::Parse(set, "f", c.text).Message(), c.err) << c.text;
  }
}

TEST(TextTemplate, ParseGlobLoadsEveryFileOrFails) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("tt-" + std::to_string(::getpid()));
  // Files left by an earlier run with the same id would make the pattern match, and the first
  // check needs an empty directory.
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  const std::string pattern = (dir / "www").string() + "/*";

  auto [empty, none] = tt::ParseGlob(pattern);
  EXPECT_EQ(none.Message(), "template: pattern matches no files: `" + pattern + "`");

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // ParseGlob reads it. The call names "part.html" without its directory, as the set does.
  std::ofstream(dir / "www" / "index") << "{{template \"part.html\"}}";
  std::ofstream(dir / "www" / "part.html") << "part";
  auto [set, err] = tt::ParseGlob(pattern);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(tt::Execute(set, "index").first, "part");

  // The new directory matches the pattern too, and it fails the whole load although both files are
  // still good.
  fs::create_directories(dir / "www" / "sub");
  EXPECT_NE(tt::ParseGlob(pattern).second.Message().find("is a directory"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
