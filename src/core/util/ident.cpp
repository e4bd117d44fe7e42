#include "core/util/ident.h"

// The digest-level MD5 functions work on a context on the stack: no allocation per query id,
// which the provider-based EVP calls of OpenSSL 3.0 make on every initialisation.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>

#include <cstdlib>

#include "core/kit/fault.h"

namespace qz::ident {

void MD5(const void* data, size_t len, uint8_t out[16]) {
  MD5_CTX c;
  if (MD5_Init(&c) != 1 || MD5_Update(&c, data, len) != 1 || MD5_Final(out, &c) != 1) {
    core::Panic("MD5 is not available");
  }
}

uint64_t IDFromBytes(const void* data, size_t len) {
  uint8_t d[16];
  MD5(data, len, d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

}  // namespace qz::ident
