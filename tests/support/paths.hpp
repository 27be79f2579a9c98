// Where the built service and the source tree are.
#pragma once

#include <filesystem>

namespace support {

std::filesystem::path ServiceBinary();
std::filesystem::path SourceDir();

}  // namespace support
