// Reading one field out of a multipart/form-data body. No library of ours
// parses multipart bodies (Beast reads HTTP messages, not their parts), so
// the delimiting is written out here; header parameters are read with
// Beast's parameter list.
#include "routes/events/multipart.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace routes {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDisposition = "content-disposition";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The part's name from its header lines (everything before the blank line).
std::optional<std::string> PartName(std::string_view headers) {
  while (!headers.empty()) {
    const auto end = headers.find(kCrlf);
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + kCrlf.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (boost::beast::iequals(Trim(line.substr(0, colon)), kDisposition)) {
      return HeaderParam(line.substr(colon + 1), "name");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  const auto semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  for (const auto& [key, param] : boost::beast::http::param_list(value.substr(semicolon))) {
    if (boost::beast::iequals(key, name)) return std::string(param);
  }
  return std::nullopt;
}

std::optional<std::string_view> MultipartField(std::string_view body, std::string_view boundary,
                                               std::span<const std::string_view> names) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // The first delimiter may open the body itself, without the CRLF before
  // it; anything else before it is a preamble, passed over.
  const std::string_view opening = std::string_view(delimiter).substr(kCrlf.size());
  std::size_t at = 0;
  if (body.starts_with(opening)) {
    at = opening.size();
  } else {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += delimiter.size();
  }
  for (;;) {
    // After a delimiter: "--" closes the body; otherwise optional white
    // space and a CRLF open the next part.
    if (body.substr(at, 2) == "--") return std::nullopt;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, kCrlf.size()) != kCrlf) return std::nullopt;
    const std::size_t start = at + kCrlf.size();
    const std::size_t end = body.find(delimiter, start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = body.substr(start, end - start);
    // Headers, a blank line, the content (a part without headers starts
    // with the blank line).
    const std::size_t blank = part.substr(0, kCrlf.size()) == kCrlf ? 0 : part.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
      const std::string_view headers = part.substr(0, blank);
      const std::size_t content = blank == 0 ? kCrlf.size() : blank + 2 * kCrlf.size();
      if (const auto name = PartName(headers)) {
        for (const std::string_view wanted : names) {
          if (*name == wanted) return part.substr(content);
        }
      }
    }
    at = end + delimiter.size();
  }
}

}  // namespace routes
