/*
 * Returns two paths fixed at compile time by macros.
 */
#include "support/paths.hpp"

namespace support {

std::filesystem::path ServiceBinary() { return VELOMAR_BINARY; }
std::filesystem::path SourceDir() { return VELOMAR_SOURCE_DIR; }

}  // namespace support
