// SHA-256 over a stream of bytes, for checking files against a manifest as
// they pass by and for naming OCI blobs.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tavik::travel {

class Sha256 {
 public:
  Sha256();
  void Update(const void *data, std::size_t size);
  // "sha256:" and 64 lower-case hexadecimal digits; the hasher starts over.
  std::string Finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace tavik::travel
