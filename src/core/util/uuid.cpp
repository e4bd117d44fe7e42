/*
 * Produces random bytes and their hexadecimal form. Sources are tried in order: getrandom, then
 * /dev/urandom, then for identifiers a generator seeded from random_device and the steady clock.
 */
#include "core/util/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

namespace qz::uuid {

namespace {

bool ReadUrandom(uint8_t* p, size_t n) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // End of file or a real error stops the loop; the final comparison then reports the short fill
    // as failure.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return done == n;
}

}  // namespace

bool ReadRandom(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::getrandom(p + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Keeps the bytes already obtained and asks the device only for the remainder.
      return ReadUrandom(p + done, n - done);
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string Rand(size_t n) {
  std::vector<uint8_t> b(n);
  if (!ReadRandom(b.data(), n)) {
    // No kernel source at all: still never a constant.
    std::random_device rd;
    std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^
                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (auto& x : b) x = static_cast<uint8_t>(g());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (uint8_t x : b) {
    // High half first: byte 0x3f becomes "3f", so each byte gives exactly two digits.
    out += hex[x >> 4];
    out += hex[x & 15];
  }
  return out;
}

}  // namespace qz::uuid
