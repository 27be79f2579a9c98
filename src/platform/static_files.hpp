// Static file server over one folder: files with their content type,
// directory listings, index.html for folders, Last-Modified with
// If-Modified-Since, and single byte ranges. Nothing outside the folder is
// ever served.
#pragma once

#include <string>

#include "platform/http_server.hpp"

namespace platform::http {

// Serves `name` (the request path with the route's prefix removed) from
// the folder `root`, given in canonical form (see CanonicalRoot).
Response ServeFile(const std::string& root, const std::string& name, const Request& request);

// The folder's absolute path with symbolic links resolved, worked out once
// when the route is set up rather than on every request.
std::string CanonicalRoot(const std::string& folder);

}  // namespace platform::http
