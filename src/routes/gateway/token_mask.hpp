// The gateway token in the forms it may take in text that quotes a request
// to the gateway: a reply, a header, an error that echoes the URL. The token
// is an opaque text that may hold any byte, so it is sent percent-encoded,
// and it is masked in every form it can show up in: as it is (a URL
// decoded), percent-encoded with upper- or lower-case hex digits (with a
// space as "%20" or "+"), and JSON-escaped (quotes, backslashes and
// controls; and as some encoders write them, "/" as "\/", "<", ">" and "&"
// as \u003c, \u003e, \u0026, characters beyond ASCII as \u escapes).
#pragma once

#include <string>
#include <vector>

namespace routes {

class TokenMask {
 public:
  // What stands in the token's place in a line.
  static constexpr const char* kShown = "***";

  explicit TokenMask(const std::string& token);

  // The token as it goes into a URL's query: unreserved bytes as they
  // are, every other one as %XX.
  const std::string& InUrl() const { return in_url_; }
  // The text with each form of the token replaced by kShown.
  std::string Apply(std::string text) const;

 private:
  std::string in_url_;
  std::vector<std::string> forms_;  // longest first, so none masks part of another
};

}  // namespace routes
