// The parser side of the JSON decoder: validation, syntax error texts and
// the value cursor the record walk in json_decode.hpp moves over.
//
// simdjson does the work: its DOM parser validates the whole text first
// (so invalid JSON fills nothing), then its on-demand parser walks the
// values and hands out the exact bytes of raw values. simdjson does not say
// where an error is, so a rejected text goes once more through Boost.JSON's
// validating parser, which stops at the offending byte.
#include "platform/json/decode.hpp"

#include <pthread.h>
#include <simdjson.h>
#include <utf8proc.h>

#include "platform/json/repair.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstdio>

namespace platform::json {

void AppendText(std::string& out, const RawValue& value) { out.append(value.text); }

void AppendText(std::string& out, const AnyValue& value) {
  out.append(value.text.empty() ? std::string_view("<nil>") : std::string_view(value.text));
}

namespace detail {

namespace {

namespace od = simdjson::ondemand;

// Deep enough for any real event; shallow enough that a text built to be
// deep costs little memory or time.
constexpr std::size_t kMaxDepth = 1000;

constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A failure of the parser itself (memory, or a walk that cannot go on).
Error ParserError(simdjson::error_code error) {
  return Error(std::string("json: ") + simdjson::error_message(error));
}

// "invalid character 'x'<where> at offset N": the byte quoted as 'x' when it
// is printable ASCII, as '\xNN' otherwise.
Error InvalidCharacter(std::string_view text, std::size_t at, std::string_view where) {
  const auto byte = static_cast<unsigned char>(text[at]);
  char quoted[8];
  if (byte == '\'' || byte == '\\') {
    std::snprintf(quoted, sizeof quoted, "'\\%c'", byte);
  } else if (byte >= 0x20 && byte < 0x7f) {
    std::snprintf(quoted, sizeof quoted, "'%c'", byte);
  } else {
    std::snprintf(quoted, sizeof quoted, "'\\x%02x'", byte);
  }
  return Error("invalid character " + std::string(quoted) + std::string(where) + " at offset " + std::to_string(at));
}

//---------------------------------------------------------------------------
// Error location

// Accepts every event: the parser is used only to validate.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Boost.JSON reports a misspelt literal at its first letter when the whole
// word is in the input; move to the letter that is actually wrong.
std::size_t InsideLiteral(std::string_view text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '\n' ||
                        text[before - 1] == '\r')) {
    --before;
  }
  // Only where a value begins; elsewhere the letter itself is the fault.
  if (before > 0 && text[before - 1] != ':' && text[before - 1] != '[' && text[before - 1] != ',') return at;
  for (std::string_view word : {"true", "false", "null"}) {
    if (text[at] != word[0]) continue;
    std::size_t i = 0;
    while (i < word.size() && at + i < text.size() && text[at + i] == word[i]) ++i;
    return at + i;
  }
  return at;
}

// The syntax error of a text simdjson rejected; no error when Boost.JSON
// finds the text valid after all (numbers beyond a double's range).
Error LocateOnThisStack(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<NullHandler> parser(options);
  boost::json::error_code ec;
  std::size_t at = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    if (at == text.size()) return Error();
    return InvalidCharacter(text, at, " after top-level value");
  }
  if (ec == boost::json::error::too_deep) {
    return Error("nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " + std::to_string(at));
  }
  if (ec != boost::json::error::incomplete && at < text.size()) at = InsideLiteral(text, at);
  if (ec == boost::json::error::incomplete || at >= text.size()) return Error(kUnexpectedEnd);
  return InvalidCharacter(text, at, "");
}

// Boost.JSON's parser recurses once per nesting level, which at the depth
// limit takes more stack than a connection thread has in sanitizer builds.
// A text that may nest deeply is therefore checked on a thread of its own
// with room to spare; the opening brackets bound the depth from above.
constexpr std::size_t kInlineDepth = 64;
constexpr std::size_t kLocatorStack = 16u << 20;

Error LocateSyntaxError(std::string_view text, simdjson::error_code simdjson_error) {
  const auto openers = std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  if (static_cast<std::size_t>(openers) <= kInlineDepth) return LocateOnThisStack(text);

  struct Job {
    std::string_view text;
    Error result;
  } job{text, Error()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLocatorStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = LocateOnThisStack(j->text);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return ParserError(simdjson_error);
  pthread_join(thread, nullptr);
  return job.result;
}

void WalkError(Context& ctx, simdjson::error_code error) {
  if (!ctx.first_error) ctx.first_error = ParserError(error);
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace

//---------------------------------------------------------------------------
// Cursor

class Cursor {
 public:
  od::value value;
};

Kind KindOf(Cursor& c) {
  od::json_type type;
  if (c.value.type().get(type)) return Kind::kNull;
  switch (type) {
    case od::json_type::array: return Kind::kArray;
    case od::json_type::object: return Kind::kObject;
    case od::json_type::number: return Kind::kNumber;
    case od::json_type::string: return Kind::kString;
    case od::json_type::boolean: return Kind::kBool;
    case od::json_type::null: return Kind::kNull;
  }
  return Kind::kNull;
}

void ReadString(Cursor& c, std::string& out) {
  std::string_view s;
  if (!c.value.get_string().get(s)) out.assign(s);
}

bool ReadBool(Cursor& c) {
  bool b = false;
  if (c.value.get_bool().get(b)) return false;
  return b;
}

bool ReadInt64(Cursor& c, std::int64_t& out) {
  std::string_view token = TrimTrailingSpace(c.value.raw_json_token());
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return false;
  out = n;
  return true;
}

std::string_view ReadRaw(Cursor& c) {
  std::string_view raw;
  switch (KindOf(c)) {
    case Kind::kObject: {
      od::object object;
      if (c.value.get_object().get(object) || object.raw_json().get(raw)) return {};
      break;
    }
    case Kind::kArray: {
      od::array array;
      if (c.value.get_array().get(array) || array.raw_json().get(raw)) return {};
      break;
    }
    default:
      raw = c.value.raw_json_token();
  }
  return TrimTrailingSpace(raw);
}

void ForEachMember(Cursor& c, Context& ctx, FunctionRef<void(std::string_view, Cursor&)> visit) {
  od::object object;
  if (auto error = c.value.get_object().get(object)) return WalkError(ctx, error);
  for (auto member : object) {
    od::field field;
    if (auto error = std::move(member).get(field)) return WalkError(ctx, error);
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return WalkError(ctx, error);
    Cursor value{field.value()};
    visit(key, value);
  }
}

void ForEachElement(Cursor& c, Context& ctx, FunctionRef<void(Cursor&)> visit) {
  od::array array;
  if (auto error = c.value.get_array().get(array)) return WalkError(ctx, error);
  for (auto element : array) {
    Cursor value;
    if (auto error = std::move(element).get(value.value)) return WalkError(ctx, error);
    visit(value);
  }
}

void TypeError(Context& ctx, Cursor& c, Kind received, const Where& where, const std::string& type,
               bool show_number) {
  if (ctx.first_error) return;
  std::string text = "json: cannot unmarshal ";
  text += KindName(received);
  if (show_number && received == Kind::kNumber) {
    text += ' ';
    text += TrimTrailingSpace(c.value.raw_json_token());
  }
  if (where.record.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    text += where.record;
    text += '.';
    text += where.key;
  }
  text += " of type ";
  text += type;
  ctx.first_error = Error(std::move(text));
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto is_ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  };
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
  // Code point by code point under simple case mapping: the Kelvin sign
  // matches k, which takes a different number of bytes.
  const auto* pa = reinterpret_cast<const utf8proc_uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  utf8proc_ssize_t left_a = static_cast<utf8proc_ssize_t>(a.size());
  utf8proc_ssize_t left_b = static_cast<utf8proc_ssize_t>(b.size());
  while (left_a > 0 && left_b > 0) {
    utf8proc_int32_t ca = 0;
    utf8proc_int32_t cb = 0;
    const utf8proc_ssize_t na = utf8proc_iterate(pa, left_a, &ca);
    const utf8proc_ssize_t nb = utf8proc_iterate(pb, left_b, &cb);
    if (na <= 0 || nb <= 0) return false;
    if (ca != cb && utf8proc_tolower(ca) != utf8proc_tolower(cb) && utf8proc_toupper(ca) != utf8proc_toupper(cb)) {
      return false;
    }
    pa += na;
    pb += nb;
    left_a -= na;
    left_b -= nb;
  }
  return left_a == 0 && left_b == 0;
}

// Parser buffers kept per thread up to this document size; the smallest
// allocation, so that short events do not make the buffers grow in steps.
constexpr std::size_t kKeptCapacity = 64u << 10;
constexpr std::size_t kMinCapacity = 4096;

struct Parsers {
  simdjson::dom::parser validator;
  od::parser walker;
};

struct KeptParsers {
  bool wanted = false;
  std::unique_ptr<Parsers> parsers;
  bool busy = false;
};

KeptParsers& ThreadParsers() {
  thread_local KeptParsers kept;
  return kept;
}

// The thread's kept pair of parsers when it asked for one, is not using it
// already (a decoder that decodes) and the text is of usual size; else a
// pair of its own, freed with the lease.
class ParserLease {
 public:
  explicit ParserLease(std::size_t size) : kept_(ThreadParsers()) {
    if (kept_.wanted && !kept_.busy && size <= kKeptCapacity) {
      if (!kept_.parsers) kept_.parsers = std::make_unique<Parsers>();
      kept_.busy = true;
      parsers_ = kept_.parsers.get();
    } else {
      parsers_ = &own_.emplace();
    }
  }
  ~ParserLease() {
    if (!own_) kept_.busy = false;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  Parsers& Get() { return *parsers_; }

 private:
  KeptParsers& kept_;
  std::optional<Parsers> own_;
  Parsers* parsers_ = nullptr;
};

}  // namespace detail

namespace {
std::string& SpareBuffer() {
  thread_local std::string spare;
  return spare;
}
}  // namespace

Document::Document(std::string_view text) {
  // Invalid UTF-8 and lone surrogate escapes become U+FFFD first.
  const std::optional<std::string> repaired = RepairUnicode(text);
  if (repaired) text = *repaired;
  // One buffer serves both parsers: the validator reads the text alone,
  // the walk the wrapped form.
  text_size_ = text.size();
  buffer_.swap(SpareBuffer());
  buffer_.clear();
  buffer_.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
  buffer_.push_back('[');
  buffer_.append(text);
  buffer_.push_back(']');

  detail::ParserLease lease(buffer_.size());
  auto& validator = lease.Get().validator;
  simdjson::error_code error = simdjson::SUCCESS;
  if (validator.capacity() < text.size() || validator.max_depth() != detail::kMaxDepth) {
    error = validator.allocate(std::max<std::size_t>(buffer_.size(), detail::kMinCapacity), detail::kMaxDepth);
  }
  if (!error) error = validator.parse(buffer_.data() + 1, text.size(), false).error();
  if (error) syntax_ = detail::LocateSyntaxError(Text(), error);
}

Document::~Document() {
  std::string& spare = SpareBuffer();
  if (buffer_.capacity() <= detail::kKeptCapacity && buffer_.capacity() > spare.capacity()) spare.swap(buffer_);
}

Error Document::Walk(std::string_view value, detail::FunctionRef<void(detail::Cursor&, detail::Context&)> decode) const {
  namespace od = simdjson::ondemand;
  if (syntax_) return syntax_;
  // A value inside the text that is an object or an array is walked where
  // it stands (the bracket that closes it ends it); the whole text, in its
  // brackets. A value that is a bare scalar, null or nothing at all is
  // decoded from a copy as a text of its own, as it was before it was
  // found in this one.
  const auto address = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const bool whole = value.data() == Text().data() && value.size() == text_size_;
  const bool inside = !value.empty() && address(value.data()) > address(buffer_.data()) &&
                      address(value.data()) + value.size() < address(buffer_.data()) + buffer_.size() &&
                      (value.front() == '{' || value.front() == '[');
  if (!whole && !inside) {
    const Document own(value);
    return own.Walk(own.Text(), decode);
  }
  const char* const begin = whole ? buffer_.data() : value.data();
  const std::size_t length = whole ? buffer_.size() : value.size();
  const std::size_t room = buffer_.capacity() - static_cast<std::size_t>(begin - buffer_.data());

  detail::ParserLease lease(length);
  od::parser& walker = lease.Get().walker;
  if (walker.capacity() < length || walker.max_depth() != detail::kMaxDepth + 1) {
    if (auto error = walker.allocate(std::max<std::size_t>(length, detail::kMinCapacity), detail::kMaxDepth + 1)) {
      return detail::ParserError(error);
    }
  }
  detail::Context ctx;
  od::document document;
  if (auto error = walker.iterate(begin, length, room).get(document)) return detail::ParserError(error);
  if (whole) {
    od::array outer;
    if (auto error = document.get_array().get(outer)) return detail::ParserError(error);
    for (auto element : outer) {
      detail::Cursor cursor;
      if (auto error = std::move(element).get(cursor.value)) {
        detail::WalkError(ctx, error);
        break;
      }
      decode(cursor, ctx);
      break;
    }
    return ctx.first_error;
  }
  detail::Cursor cursor;
  if (auto error = document.get_value().get(cursor.value)) return detail::ParserError(error);
  decode(cursor, ctx);
  return ctx.first_error;
}

void KeepParsersOnThisThread() { detail::ThreadParsers().wanted = true; }

}  // namespace platform::json
