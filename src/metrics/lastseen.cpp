#include "metrics/lastseen.h"

#include <array>
#include <cstddef>

namespace qz::lastseen {

namespace {

using Bitmap = std::array<uint64_t, kPrimeWords>;

// Sieve over the odd numbers: index i stands for 2i+1. Kept out of line with its size as an
// argument, so the compiler does not try to evaluate it while building.
[[gnu::noinline]] void Sieve(uint64_t* words, uint32_t nWords) {
  for (uint32_t w = 0; w < nWords; ++w) words[w] = ~uint64_t{0};
  const uint32_t odds = nWords * 64;
  auto clear = [&](uint32_t i) { words[i / 64] &= ~(uint64_t{1} << (i % 64)); };
  auto isSet = [&](uint32_t i) { return (words[i / 64] >> (i % 64)) & 1; };
  clear(0);  // 1 is not prime
  for (uint32_t i = 1; i < odds; ++i) {
    uint64_t p = 2 * uint64_t{i} + 1;
    if (p * p >= 2 * uint64_t{odds}) break;
    if (!isSet(i)) continue;
    for (uint64_t j = (p * p) / 2; j < odds; j += p) clear(static_cast<uint32_t>(j));
  }
}

// Built on first use.
const Bitmap& Primes() {
  static const Bitmap* table = [] {
    auto* b = new Bitmap;
    Sieve(b->data(), static_cast<uint32_t>(b->size()));
    return b;
  }();
  return *table;
}

}  // namespace

bool IsTablePrime(uint32_t x) {
  if (x == 2) return true;
  if (x % 2 == 0 || x / 128 >= kPrimeWords) return false;
  const Bitmap& b = Primes();
  uint32_t i = x / 2;
  return (b[i / 64] >> (i % 64)) & 1;
}

std::vector<uint32_t> GetPrimesFrom(uint32_t from, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  size_t want = static_cast<size_t>(n);
  if (from <= 2) {
    out.push_back(2);
    if (out.size() == want) return out;
    from = 3;
  }
  uint32_t w = from / 128;
  if (w >= kPrimeWords) return out;
  const Bitmap& b = Primes();
  uint32_t j = (from / 2) % 64;
  for (; w < kPrimeWords; ++w, j = 0) {
    uint64_t word = b[w] >> j;
    while (word != 0) {
      unsigned skip = static_cast<unsigned>(__builtin_ctzll(word));
      j += skip;
      out.push_back(128 * w + 2 * j + 1);
      if (out.size() == want) return out;
      word >>= skip;
      word >>= 1;
      ++j;
    }
  }
  return out;
}

}  // namespace qz::lastseen
