// Extension table and the sniffing signatures (after the WHATWG MIME
// sniffing rules, the subset a small web front meets).
#include "platform/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace platform::mime {
namespace {

// Finds a content type in two independent ways: ByExtension looks the lower-cased extension up in
// a fixed table, and Sniff judges the leading bytes of a body. Sniff tries HTML tags first, then
// the XML declaration, the fixed signatures and WebP, and returns at the first match. What is left
// is split into text and binary by whether a control byte occurs in it.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsWhiteSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text.
bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, and bytes from 0x7f
  // up count as text, so UTF-8 passes.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A signature compared byte for byte, case included, at the very start of the body.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Signatures that begin with a zero byte give their length, since a string_view made from a plain
// literal ends at the first zero. "\x00" and "asm" are separate literals because the hex escape
// would otherwise take in the 'a'.
constexpr std::array kExact = {
    Exact{"%PDF-", "application/pdf"},
    Exact{"%!PS-Adobe-", "application/postscript"},
    Exact{"\xfe\xff", "text/plain; charset=utf-16be"},
    Exact{"\xff\xfe", "text/plain; charset=utf-16le"},
    Exact{"\xef\xbb\xbf", "text/plain; charset=utf-8"},
    Exact{"GIF87a", "image/gif"},
    Exact{"GIF89a", "image/gif"},
    Exact{"\x89PNG\x0d\x0a\x1a\x0a", "image/png"},
    Exact{"\xff\xd8\xff", "image/jpeg"},
    Exact{"BM", "image/bmp"},
    Exact{std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    Exact{"PK\x03\x04", "application/zip"},
    Exact{"\x1f\x8b\x08", "application/x-gzip"},
    Exact{std::string_view("\x00" "asm", 4), "application/wasm"},
    Exact{"OggS\x00", "application/ogg"},
};

// Tags that make a text HTML when followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// Just the data is upper-cased, so the prefix has to be written in upper case already.
bool StartsWithNoCase(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ByExtension(std::string_view extension) {
  static const std::map<std::string, std::string> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Keys hold the dot and are lower case: ".PNG" finds image/png, while "png" finds nothing and
  // gives an empty string.
  const auto it = kTypes.find(Lower(extension));
  return it == kTypes.end() ? std::string() : it->second;
}

std::string Sniff(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  // Leading white space is skipped for the HTML and XML tests alone; the signatures below are
  // compared with the untrimmed data.
  size_t first = 0;
  while (first < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view text = data.substr(first);
  for (std::string_view tag : kHtmlTags) {
    // The size test protects the read of the byte after the tag. That byte keeps short tags from
    // matching longer ones: "<body>" fails "<B" because 'o' follows, then matches "<BODY".
    if (StartsWithNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // This runs before the binary test because UTF-16 text usually holds zero bytes, which would
  // make it binary; its byte order mark settles the type here.
  for (const auto& e : kExact) {
    if (data.substr(0, e.prefix.size()) == e.prefix) return std::string(e.type);
  }
  // Bytes 4 to 7 hold the RIFF size and are ignored. The length test comes first because substr(8)
  // throws on data shorter than 8 bytes.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";

  // An empty body has no binary byte and so comes out as plain text.
  const bool binary = std::any_of(data.begin(), data.end(),
                                  [](char c) { return IsBinary(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace platform::mime
