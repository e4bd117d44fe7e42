#include "cql/compression.h"

#include "cql/errors.h"
#include "cql/lz4.h"
#include "cql/snappy.h"

namespace qz::cstar {

std::optional<std::span<const uint8_t>> decodeSnappyInto(std::span<const uint8_t> body, std::vector<uint8_t>& buf) {
  auto r = snappy::Decode(&buf, body);
  if (!r.ok() || r->empty()) return std::nullopt;
  return std::span<const uint8_t>(*r);
}

core::Result<std::span<const uint8_t>> decodeLz4Into(std::span<const uint8_t> body, std::vector<uint8_t>& buf) {
  if (body.size() < 4) return ErrEOF();
  const int32_t n = static_cast<int32_t>(uint32_t{body[0]} << 24 | uint32_t{body[1]} << 16 |
                                         uint32_t{body[2]} << 8 | uint32_t{body[3]});
  if (n < 0 || n > kMaxLz4BodyLen) return ErrEOF();
  if (n == 0) return std::span<const uint8_t>();
  const auto block = body.subspan(4);
  // Each input byte yields at most 255 output bytes; refuse before allocating what cannot come.
  if (static_cast<uint64_t>(n) > 255 * static_cast<uint64_t>(block.size()) + 16) {
    return ErrUnexpectedEOF();
  }
  if (buf.size() < static_cast<size_t>(n)) buf.resize(static_cast<size_t>(n));
  const std::span<uint8_t> out(buf.data(), static_cast<size_t>(n));
  auto produced = lz4::Decode(out, block);
  if (!produced.ok()) return produced.error();
  if (*produced != out.size()) return ErrUnexpectedEOF();
  return std::span<const uint8_t>(out);
}

std::optional<std::vector<uint8_t>> decodeSnappy(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  auto r = decodeSnappyInto(body, out);
  if (!r) return std::nullopt;
  out.resize(r->size());
  return out;
}

core::Result<std::vector<uint8_t>> decodeLz4(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  auto r = decodeLz4Into(body, out);
  if (!r.ok()) return r.error();
  out.resize(r->size());
  return out;
}

}  // namespace qz::cstar
