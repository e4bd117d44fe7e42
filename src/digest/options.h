// The tag delimiters as an option value of the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/kit/error.h"

namespace qz::digest {

// Two bytes: the name/value delimiter, then the pair delimiter. Set pads a shorter text with
// blanks and rejects more than 2 bytes.
class DelimitersFlag : public config::Value {
 public:
  DelimitersFlag() = default;
  core::Status Set(std::string_view text) override;
  std::string String() const override;
  char NameDelimiter() const;
  char PairDelimiter() const;
  // Both at once: the name delimiter in the high byte.
  uint16_t Pair() const { return pair_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint16_t> pair_{('=' << 8) | ' '};  // name delimiter in the high byte
};

// The process-wide delimiters that Digest uses; register this object as the option's value.
DelimitersFlag& TagDelimiters();

}  // namespace qz::digest
