// MD5 digests (OpenSSL EVP) for the precise matcher's cache keys.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace veltrano::util {

// A digest fed piece by piece, for bytes that are read and used at once.
class Md5 {
 public:
  // Throws std::runtime_error when MD5 is not available.
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds `bytes` to the digested text.
  void update(std::string_view bytes);
  // Lower-case hexadecimal MD5 of every byte added so far; the digest is then
  // finished and takes no more bytes.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// Lower-case hexadecimal MD5 of `bytes`.
std::string md5_hex(std::string_view bytes);

// Lower-case hexadecimal MD5 of the whole file; throws std::system_error when
// it cannot be read.
std::string md5_file_hex(const std::filesystem::path& path);

}  // namespace veltrano::util
