// Static file server over one folder: files with their content type,
// directory listings, index.html for folders, Last-Modified with
// If-Modified-Since, and single byte ranges. Nothing outside the folder is
// ever served.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/server.hpp"

namespace platform::http {

// The folder a static route serves: its path with symbolic links resolved,
// worked out once, and the folder itself, kept open between requests. It is
// opened again every second, and whenever a name is missing from it, so that
// a folder replaced by another (as a deployment does) is served within a
// second.
class StaticRoot {
 public:
  explicit StaticRoot(const std::string& folder);
  const std::string& Path() const { return path_; }
  // The open folder (null if it cannot be opened); opened anew if `reopen`.
  std::shared_ptr<const OpenFile> Dir(bool reopen = false) const;

 private:
  std::string path_;
  mutable std::atomic<std::shared_ptr<const OpenFile>> dir_;
  mutable std::atomic<std::int64_t> opened_at_ms_{0};
};

// Serves `name` (the request path with the route's prefix removed) from
// the folder.
Response ServeFile(const StaticRoot& root, const std::string& name, const Request& request);

}  // namespace platform::http
