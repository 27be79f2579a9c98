// Image download into downloads/images/.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/error.hpp"

namespace routes {

// The folder avatars are stored in, relative to the working folder.
inline constexpr const char* kImagesFolder = "downloads/images/";

// GETs the url and stores the body as downloads/images/<file_name> when the
// status is 200. file_name must be one plain file name. The file is replaced
// only once the whole body is written; a download that takes more than 30 s
// or a picture over 4 MiB fails and leaves the previous file. Returns the
// failure, if any; a failure to write the file is also printed, with its
// path. The download is awaited on the caller's event loop; the file is
// written on one of files' threads.
boost::asio::awaitable<platform::Error> downloadFile(platform::BlockingPool& files, std::string url,
                                                     std::string file_name);

}  // namespace routes
