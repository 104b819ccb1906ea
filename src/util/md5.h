// MD5 digests (OpenSSL EVP) for the precise matcher's cache keys.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veltrano::util {

// Lower-case hexadecimal MD5 of `bytes`.
std::string md5_hex(std::string_view bytes);

// Lower-case hexadecimal MD5 of the whole file; throws std::system_error when
// it cannot be read.
std::string md5_file_hex(const std::filesystem::path& path);

}  // namespace veltrano::util
