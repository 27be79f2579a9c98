// The static file server.
#include "platform/static_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/mime.hpp"
#include "platform/router.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;

// Keeps the query string, so that "docs" with the query "a=1" redirects to "docs?a=1".
Response Redirect(const std::string& location, const Request& request) {
  Response res;
  res.status = 301;
  res.headers = {{"Location", location + (request.query.empty() ? "" : "?" + request.query)}};
  return res;
}

// Accepts the one date form in the pattern and nothing after it. Other text gives nullopt, which
// NotModified treats as if the header were absent. timegm reads the fields as UTC, whatever the
// local time zone.
std::optional<std::time_t> ParseHttpTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

bool NotModified(const Request& request, std::time_t modified) {
  const auto header = request.headers[boost::beast::http::field::if_modified_since];
  if (header.empty() || modified <= 0) return false;
  if (request.method != boost::beast::http::verb::get && request.method != boost::beast::http::verb::head) {
    return false;
  }
  const auto since = ParseHttpTime(std::string(header));
  return since && modified <= *since;
}

// Works in a single pass, so the "&" of an entity it has just written is not escaped again. Both
// quote characters are covered because Listing puts the result inside an attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Response Listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A failure here only leaves off the slash: increment sets ec afresh before the loop tests it.
    // An error from increment ends the listing with the names found so far.
    if (it->is_directory(ec)) name += '/';
    names.push_back(std::move(name));
  }
  // Sorts by bytes with the slash already added, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  Response res;
  res.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  res.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // "./" keeps a name with a colon from reading as a URL scheme.
    std::string href = EncodePath(name);
    if (name.find(':') != std::string::npos) href = "./" + href;
    res.body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  res.body += "</pre>\n";
  return res;
}

// A single "bytes=" range against a file of `size` bytes: nullopt when the
// header is absent or not one range (the whole file is served then);
// {size, 0} for an unsatisfiable range.
std::optional<std::pair<unsigned long long, unsigned long long>> ParseRange(std::string_view header,
                                                                            unsigned long long size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = header.substr(0, dash);
  const auto last = header.substr(dash + 1);
  // The whole text must be digits that fit the type. A sign, a stray character or an overflow
  // makes the header count as no range at all.
  auto number = [](std::string_view s, unsigned long long& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  unsigned long long a = 0, b = 0;
  if (first.empty()) {  // the last b bytes
    if (!number(last, b)) return std::nullopt;
    if (b == 0 || size == 0) return std::make_pair(size, 0ULL);
    // For 1000 bytes, "bytes=-200" gives {800, 200}; "bytes=-5000" is cut to the file's size and
    // gives {0, 1000}.
    b = std::min(b, size);
    return std::make_pair(size - b, b);
  }
  if (!number(first, a)) return std::nullopt;
  if (a >= size) return std::make_pair(size, 0ULL);
  if (last.empty()) return std::make_pair(a, size - a);
  // A reversed range such as "bytes=500-400" is ignored rather than refused, so the whole file is
  // sent.
  if (!number(last, b) || b < a) return std::nullopt;
  // For 1000 bytes, "bytes=900-5000" has its end cut to 999 and gives {900, 100}. The subtraction
  // cannot wrap, because a < size means size is at least 1.
  b = std::min(b, size - 1);
  return std::make_pair(a, b - a + 1);
}

Response Content(const fs::path& file, const Request& request) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return NotFound();
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (NotModified(request, st.st_mtime)) {
    Response res;
    res.status = 304;
    res.headers = {{"Last-Modified", HttpDate(st.st_mtime)}};
    return res;
  }

  std::string type = mime::ByExtension(file.extension().string());
  if (type.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 512 bytes would otherwise be sniffed together with the padding zeros.
    head.resize(static_cast<size_t>(in.gcount()));
    type = mime::Sniff(head);
  }

  Response res;
  res.headers = {{"Accept-Ranges", "bytes"},
                 {"Content-Type", type},
                 {"Last-Modified", HttpDate(st.st_mtime)}};
  // The content is not read here; the response carries the path, an offset and a length instead.
  res.file = file.string();
  res.file_length = size;
  const auto range_header = request.headers[boost::beast::http::field::range];
  if (const auto range = ParseRange(range_header, size)) {
    if (range->second == 0) {
      Response bad = TextError(416, "invalid range: failed to overlap");
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
    res.status = 206;
    res.file_offset = range->first;
    res.file_length = range->second;
    // The header names the last byte, not the one after it: offset 900 and length 100 of 1000
    // bytes give "bytes 900-999/1000".
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->first + range->second - 1) + "/" +
                                                  std::to_string(size));
  }
  if (size == 0) res.file.clear();
  return res;
}

}  // namespace

// Turns the name into a path inside the root, then answers with a file, a folder's index.html, a
// listing or a redirect to the proper form of the address. The root has to be canonical, as
// CanonicalRoot returns it, because the containment test compares path components as text.
Response ServeFile(const std::string& root, const std::string& name, const Request& request) {
  // A NUL cannot name a file; backslashes are ordinary characters here and
  // cannot climb out of the folder once the path is cleaned.
  if (name.find('\0') != std::string::npos) return NotFound();
  const std::string upath = name.starts_with("/") ? name : "/" + name;
  const std::string clean = CleanPath(upath);
  const std::string request_path = request.path;

  // Decided from the request path before the disk is looked at, so it applies whether or not the
  // file exists.
  if (request_path.ends_with("/index.html")) return Redirect("./", request);

  std::string trimmed = clean;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string last = fs::path(trimmed).filename().string();

  // The cleaned name can no longer hold "..", and symbolic links must not
  // lead out of the folder either.
  std::error_code ec;
  // The leading slash is removed because joining an absolute path would replace the root.
  // weakly_canonical accepts a missing tail, so a file that does not exist is reported by the
  // status check below.
  const fs::path target = fs::weakly_canonical(fs::path(root) / trimmed.substr(1), ec);
  if (ec) return NotFound();
  const auto rel = target.lexically_relative(root);
  // With the root "/srv/www", a link leading to "/srv/other/x" gives "../other/x" and is refused.
  if (rel.empty() || *rel.begin() == "..") return NotFound();

  const auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return NotFound();
  if (::access(target.c_str(), R_OK) != 0) return TextError(403, "403 Forbidden");

  if (fs::is_directory(status)) {
    // Without the final slash a browser would resolve the listing's relative links against the
    // parent folder. From "/static/docs" the target "docs/" leads to "/static/docs/".
    if (!request_path.ends_with("/")) return Redirect(EncodePath(last) + "/", request);
    const fs::path index = target / "index.html";
    if (fs::is_regular_file(index, ec)) return Content(index, request);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && NotModified(request, st.st_mtime)) {
      Response res;
      res.status = 304;
      return res;
    }
    return Listing(target);
  }
  // From "/static/a.txt/" the target "../a.txt" leads to "/static/a.txt".
  if (request_path.ends_with("/")) return Redirect("../" + EncodePath(last), request);
  return Content(target, request);
}

std::string CanonicalRoot(const std::string& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return canonical.string();
}

}  // namespace platform::http
