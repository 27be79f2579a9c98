// Static file server over one folder: files with their content type,
// directory listings, index.html for folders, Last-Modified with
// If-Modified-Since, and single byte ranges. Nothing outside the folder is
// ever served.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/http_server.hpp"

namespace platform::http {

// The folder a static route serves: its path with symbolic links resolved,
// worked out once, and the folder itself, opened once and opened again when
// a name is missing from it (the folder may have been replaced since).
class StaticRoot {
 public:
  explicit StaticRoot(const std::string& folder);
  const std::string& Path() const { return path_; }
  // The open folder (null if it cannot be opened); opened anew if `reopen`.
  std::shared_ptr<const OpenFile> Dir(bool reopen = false) const;

 private:
  std::string path_;
  mutable std::atomic<std::shared_ptr<const OpenFile>> dir_;
};

// Serves `name` (the request path with the route's prefix removed) from
// the folder.
Response ServeFile(const StaticRoot& root, const std::string& name, const Request& request);

}  // namespace platform::http
