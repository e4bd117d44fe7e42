// The prime table behind the last-seen sketches: which odd numbers below 1,498,112 are prime.
#pragma once

#include <cstdint>
#include <vector>

namespace qz::lastseen {

// Words of the bitmap: bit j of word w stands for the odd number 128*w + 2*j + 1.
inline constexpr uint32_t kPrimeWords = 11704;
// The largest prime the table holds.
inline constexpr uint32_t kLargestPrime = 1498097;

// The first n primes not below `from`, ascending; fewer when the table ends first. A `from`
// of 2 or less starts with 2. n of 0 or below gives an empty list.
std::vector<uint32_t> GetPrimesFrom(uint32_t from, int n);

// Whether x is prime, for x below 128 * kPrimeWords (false above).
bool IsTablePrime(uint32_t x);

}  // namespace qz::lastseen
