/*
 * Reads one direction's packets as a byte stream through a cursor of packet index and offset.
 * Read, ReadByte, Seek and the integer readers go through Take, which moves the cursor only when
 * the full count is there, so a decoder can try again once more bytes have arrived. The run caches
 * the length of the contiguous head of the list and before_ the bytes of it already passed; their
 * difference is what remains readable. TrimAndSave drops finished packets and has to keep list,
 * run and before_ in step.
 */
#include "capture/tcpreader.h"

#include <algorithm>
#include <cstring>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::bitutils {

uint64_t SwitchEndianness(uint64_t v, uint8_t n) {
  if (n > 8) core::Panic("length?");
  uint64_t out = 0;
  for (uint8_t k = 0; k < n; k++) {
    // The lowest byte goes in first and ends up highest: 0x0102 with n = 2 gives 0x02, then
    // 0x0201.
    out = (out << 8) | ((v >> (8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace qz::bitutils

namespace qz::sniffer {

const core::Error& ErrEOF() {
  static const core::Error e("EOF");
  return e;
}
// Compares the text, so a separately built error reading "EOF" counts too.
bool IsEOF(const core::Error& e) { return e.Text() == "EOF"; }
bool IsEOF(const core::Status& s) { return !s.ok() && IsEOF(s.error()); }

namespace {
thread_local uint64_t g_visited = 0;
}  // namespace

uint64_t PacketsVisited() { return g_visited; }

void ReadableRun::Extend(std::span<const pkt::TcpPacket> l) {
  // A run longer than the list is stale and is measured afresh.
  if (packets > l.size()) Reset();
  if (packets == 0) {
    if (l.empty()) return;
    packets = 1;
    bytes = l[0].Payload.size();
    ++g_visited;
  }
  // Resumes at the run's last packet. After Seq 100 with 50 bytes, a packet at 150 joins and one
  // at 160 ends the run.
  while (packets < l.size() && Continues(l[packets - 1], l[packets])) {
    bytes += l[packets].Payload.size();
    ++packets;
    ++g_visited;
  }
}

TcpReader::TcpReader(PacketList& packets)
    : list_(&packets), data_(packets.data()), size_(uint32_t(packets.size())), run_(&own_) {
  own_.Extend(packets);
}

bool TcpReader::Take(uint32_t n, uint8_t* out, uint32_t* got) {
  const pkt::TcpPacket* p = data_;
  const uint32_t size = size_;
  *got = 0;
  if (ix_ >= size) return n == 0;
  const bool inRun = InRun();
  uint32_t i = ix_, off = offset_, need = n, have = 0;
  for (;;) {
    const uint32_t plen = uint32_t(p[i].Payload.size());
    // A used-up packet gives 0 here, and the loop steps on.
    const uint32_t take = off < plen ? std::min(need, plen - off) : 0;
    if (take > 0) {
      if (out != nullptr) std::memcpy(out + have, p[i].Payload.data() + off, take);
      have += take;
      need -= take;
      off += take;
    }
    // Tested before stepping on: a read that ends with its packet leaves the cursor at that
    // packet's end, not at the next one's start.
    if (need == 0) break;
    const bool next = inRun ? i + 1 < run_->packets : (i + 1 < size && Contiguous(i));
    if (!next) break;
    i++;
    off = 0;
    ++g_visited;
  }
  *got = have;
  if (need > 0) return false;
  // The cursor is written only after the shortage check; until then the loop works on copies.
  ix_ = i;
  offset_ = off;
  if (inRun) before_ += n;
  return true;
}

CountResult TcpReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return CountResult{0, core::Ok()};
  uint32_t want = buf.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(buf.size());
  uint32_t got = 0;
  if (Take(want, buf.data(), &got)) return CountResult{got, core::Ok()};
  return CountResult{got, ErrEOF()};
}

CountResult TcpReader::Peek(std::span<uint8_t> buf) {
  const uint32_t ix = ix_, off = offset_;
  const uint64_t before = before_;
  CountResult c = Read(buf);
  // before_ goes back with the position, or the remaining byte count would be wrong.
  ix_ = ix, offset_ = off, before_ = before;
  return c;
}

core::Result<uint8_t> TcpReader::ReadByte() {
  uint8_t b = 0;
  uint32_t got = 0;
  if (!Take(1, &b, &got)) return ErrEOF();
  return b;
}

core::Result<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t n) {
  if (ix_ >= size_) return ErrEOF();
  uint8_t buf[255];
  uint32_t got = 0;
  if (!Take(n, buf, &got)) return ErrEOF();
  uint64_t v = 0;
  for (uint32_t k = 0; k < n && k < 8; k++) v |= uint64_t(buf[k]) << (8 * k);
  return v;
}

core::Result<uint64_t> TcpReader::ReadUnsignedInt_be(uint8_t n) {
  // Checked before reading, so the fault comes with the position unmoved.
  if (n > 8) core::Panic("length?");
  core::Result<uint64_t> r = ReadUnsignedInt_le(n);
  if (!r.ok()) return r.error();
  return bitutils::SwitchEndianness(*r, n);
}

PayloadStatsResult TcpReader::PayloadStats() const {
  const pkt::TcpPacket* p = data_;
  const uint32_t size = size_;
  if (ix_ == size) return PayloadStatsResult{};
  if (ix_ > size) {
    core::Panic(core::Sprintf("runtime error: index out of range [%d] with length %d", ix_, size));
  }
  const uint32_t plen = uint32_t(p[ix_].Payload.size());
  const uint32_t rest = offset_ < plen ? plen - offset_ : 0;
  PayloadStatsResult r;
  // A used-up current packet is not counted: 3 packets with the cursor at the end of the first
  // give 2.
  r.unreadPackets = size - ix_ - (rest == 0 ? 1 : 0);
  if (InRun()) {
    r.readablePackets = run_->packets - ix_ - (rest == 0 ? 1 : 0);
    r.readableBytes = Clamp32(run_->bytes - before_);
    return r;
  }
  r.readablePackets = rest > 0 ? 1 : 0;
  r.readableBytes = rest;
  // Past the run nothing is cached, so the bytes are summed up to the first break.
  for (uint32_t k = ix_; k + 1 < size && Contiguous(k); k++) {
    r.readablePackets++;
    r.readableBytes += uint32_t(p[k + 1].Payload.size());
    ++g_visited;
  }
  return r;
}

CountResult TcpReader::Seek(int64_t offset, int whence) {
  if (whence != 0 && whence != 1) return CountResult{0, ErrEOF()};
  // The rewind stays in force even when the skip below ends in EOF.
  if (whence == 0) {
    ix_ = 0;
    offset_ = 0;
    before_ = 0;
  }
  uint32_t got = 0;
  uint32_t n = uint32_t(offset);
  if (Take(n, nullptr, &got)) return CountResult{int64_t(n), core::Ok()};
  return CountResult{got, ErrEOF()};
}

CountResult TcpReader::SkipUntil(const bool (&stop)[256], uint32_t max) {
  const pkt::TcpPacket* p = data_;
  const uint32_t size = size_;
  uint32_t skipped = 0;
  if (ix_ >= size) return CountResult{0, ErrEOF()};
  const bool inRun = InRun();
  for (;;) {
    const std::span<const uint8_t> pl = p[ix_].Payload;
    while (offset_ < pl.size()) {
      // Tested before the limit: with max 3, a stop byte right after 3 skipped bytes is still
      // found.
      if (stop[pl[offset_]]) return CountResult{skipped, core::Ok()};
      if (skipped == max) return CountResult{skipped, ErrEOF()};
      ++offset_;
      ++skipped;
      if (inRun) ++before_;
    }
    const bool next = inRun ? ix_ + 1 < run_->packets : (ix_ + 1 < size && Contiguous(ix_));
    if (!next) return CountResult{skipped, ErrEOF()};
    ++ix_;
    offset_ = 0;
    ++g_visited;
  }
}

std::string TcpReader::GetOrigin() const {
  if (size_ == 0) core::Panic("runtime error: index out of range [0] with length 0");
  return data_[0].GetSrc();
}

Offset TcpReader::TrimAndSave() {
  if (ix_ > 0) {
    const uint32_t n = std::min<uint32_t>(ix_, size_);
    const bool inRun = InRun();
    if (inRun) {
      run_->packets -= n;
      // before_ - offset_ is the size of the dropped packets: 10 bytes into the second packet
      // after one of 100, it is 110 - 10 = 100. This needs the old before_, so it precedes the
      // reset below.
      run_->bytes -= before_ - offset_;
    }
    DropFront(n);
    ix_ = 0;
    if (!inRun) {
      // The position lay past the run: the current packet heads the list now.
      run_->Reset();
      run_->Extend(Packets());
    }
    before_ = offset_;
  }
  return Offset{0, offset_};
}

void TcpReader::DropListFront(uint32_t n) {
  if (n == size_) {
    list_->clear();
  } else {
    // Erasing shifts the rest forward without reallocating, so data_ still points at the first
    // packet.
    list_->erase(list_->begin(), list_->begin() + long(n));
  }
  size_ = uint32_t(list_->size());
}

void TcpReader::LoadBefore() {
  before_ = 0;
  if (InRun()) {
    for (uint32_t k = 0; k < ix_; ++k) before_ += data_[k].Payload.size();
    g_visited += ix_;
    before_ += offset_;
  }
}

void TcpReader::ValidateStream() const {
  const pkt::TcpPacket* p = data_;
  const size_t size = size_;
  // One past the last packet with offset 0 is valid; an empty list has no other position.
  if (ix_ == size && offset_ == 0) return;
  if (ix_ >= size) {
    core::Panic(core::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, size, offset_));
  }
  const size_t plen = p[ix_].Payload.size();
  // An offset equal to the payload length passes, since Take stops there.
  if (offset_ > plen) {
    core::Panic(core::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_,
                              size, offset_, plen));
  }
}

}  // namespace qz::sniffer
