#include "metrics/lastseen32.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kit/gofmt.h"
#include "metrics/lastseen.h"

namespace qz::lastseen32 {

core::Result<Sketch> NewSketch(int64_t n) {
  static const core::Error unsupported("NewSketch unsupported size");
  // Checked before the conversion: a negative or huge start value is out of the table anyway,
  // and converting one to unsigned would be undefined.
  if (n < 0 || n > kMaxKeys) return unsupported;
  auto from = static_cast<uint32_t>(std::ceil(static_cast<double>(n * 10) / 7.0));
  std::vector<uint32_t> primes = lastseen::GetPrimesFrom(from, kRows);
  if (primes.size() < static_cast<size_t>(kRows)) return unsupported;
  auto rows = std::make_shared<Sketch::Rows>();
  size_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    rows->len[i] = primes[i];
    rows->magic[i] = std::numeric_limits<uint64_t>::max() / primes[i];
    rows->offset[i] = total;
    total += primes[i];
  }
  rows->slots.assign(total, 0);
  Sketch s;
  s.rows_ = std::move(rows);
  return s;
}

void Sketch::Update(uint64_t key, uint32_t v) {
  Rows& r = *rows_;
  for (int i = 0; i < kRows; ++i) r.slots[Index(r, i, key)] = v;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  const Rows& r = *rows_;
  // An empty slot is 0, so the smallest value is 0 whenever one is empty. All seven are read
  // before any is looked at, so the loads overlap.
  uint32_t v[kRows];
  for (int i = 0; i < kRows; ++i) v[i] = r.slots[Index(r, i, key)];
  uint32_t min = v[0];
  for (int i = 1; i < kRows; ++i) min = std::min(min, v[i]);
  return min;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t v) {
  Rows& r = *rows_;
  uint32_t min = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kRows; ++i) {
    uint32_t& slot = r.slots[Index(r, i, key)];
    min = std::min(min, slot);
    slot = v;
  }
  return min;
}

void Sketch::Reset() {
  if (rows_) std::fill(rows_->slots.begin(), rows_->slots.end(), 0);
}

std::array<uint32_t, kRows> Sketch::RowLengths() const { return rows_ ? rows_->len : std::array<uint32_t, kRows>{}; }

std::string Sketch::String() const {
  std::string out;
  if (!rows_) return out;
  for (int i = 0; i < kRows; ++i) {
    out += core::Sprintf("Modulus %d: [", rows_->len[i]);
    for (uint32_t j = 0; j < rows_->len[i]; ++j) {
      if (j) out += ' ';
      out += std::to_string(rows_->slots[rows_->offset[i] + j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qz::lastseen32
