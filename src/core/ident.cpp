/*
 * Computes MD5 digests through OpenSSL and derives 64-bit ids from them: IDFromBytes hashes its
 * input with MD5, which reuses one context per thread and an algorithm handle looked up once, and
 * panics if any step fails.
 */
#include "core/ident.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/fault.h"

namespace qz::ident {

namespace {

const EVP_MD* Md5Algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m ? m : EVP_md5();
  }();
  return md;
}

// One reusable digest context per thread (query ids are computed for every query).
struct Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void MD5(const void* data, size_t len, uint8_t out[16]) {
  thread_local Ctx c;
  unsigned int n = 0;
  if (!c.ctx || EVP_DigestInit_ex(c.ctx, Md5Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data, len) != 1 || EVP_DigestFinal_ex(c.ctx, out, &n) != 1 || n != 16) {
    core::Panic("MD5 is not available");
  }
}

uint64_t IDFromBytes(const void* data, size_t len) {
  uint8_t d[16];
  MD5(data, len, d);
  uint64_t v = 0;
  // Takes the first eight digest bytes, the first as most significant, so the id does not depend
  // on the machine's byte order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

}  // namespace qz::ident
