#include "util/md5.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "util/files.h"

namespace veltrano::util {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_md5_ctx() {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest is not available");
  }
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error("MD5 digest failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  CtxPtr ctx = new_md5_ctx();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

std::string md5_file_hex(const std::filesystem::path& path) {
  CtxPtr ctx = new_md5_ctx();
  read_file_chunks(path, [&ctx](const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); });
  return finish_hex(ctx.get());
}

}  // namespace veltrano::util
