/*
 * Computes MD5 through an OpenSSL context that an Md5 object owns from construction to
 * destruction; the two free functions each feed a fresh object and then call hex() once.
 */
#include "util/md5.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "util/files.h"

namespace veltrano::util {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("MD5 digest is not available");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Md5::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) throw std::runtime_error("MD5 digest failed");
  static const char hex_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f gives "3f".
    out += hex_digits[digest[i] >> 4];
    out += hex_digits[digest[i] & 0xF];
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  Md5 md5;
  md5.update(bytes);
  return md5.hex();
}

std::string md5_file_hex(const std::filesystem::path& path) {
  Md5 md5;
  read_file_chunks(path, [&md5](const char* data, std::size_t size) { md5.update(std::string_view(data, size)); });
  return md5.hex();
}

}  // namespace veltrano::util
