// Read cursor of a protocol decoder over one direction's buffered packets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture/pkt.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace qz::bitutils {

// The n low bytes of v in reverse order; n of 9 or more raises the fault "length?".
uint64_t SwitchEndianness(uint64_t v, uint8_t n);

}  // namespace qz::bitutils

namespace qz::sniffer {

// One direction's packets, ascending by sequence number; every held packet owns its payload.
using PacketList = std::vector<pkt::TcpPacket>;

// b continues a when it starts where a ends (32-bit wrapping). Acknowledgement numbers play no
// part: a client that pipelines requests acknowledges responses between two segments of one
// request.
inline bool Continues(const pkt::TcpPacket& a, const pkt::TcpPacket& b) {
  return b.Seq == uint32_t(a.Seq + uint32_t(a.Payload.size()));
}

// The contiguous run at the head of a packet list (the bytes a reader at the start can read),
// kept by the list's owner as packets arrive and by the reader as it drops them, so that no
// call walks the whole list.
struct ReadableRun {
  uint32_t packets = 0;
  uint64_t bytes = 0;
  // Takes in the packets after the run that continue it (each packet is visited once).
  void Extend(std::span<const pkt::TcpPacket> l);
  void Reset() { packets = 0, bytes = 0; }
};

// Work counter of the readers of this thread: packets stepped over or summed (for tests that
// check that reading stays linear).
uint64_t PacketsVisited();

// The end-of-data error ("EOF").
const core::Error& ErrEOF();
bool IsEOF(const core::Error& e);
bool IsEOF(const core::Status& s);

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = 0, packetOffset = 0; }
  bool operator==(const Offset&) const = default;
};

// A count with an error: Read and Seek report how many bytes were available even on EOF.
struct CountResult {
  int64_t n = 0;
  core::Status err;
  bool ok() const { return err.ok(); }
};

struct PayloadStatsResult {
  uint32_t unreadPackets = 0;    // packets from the current one on (not counting it when used up)
  uint32_t readablePackets = 0;  // packets of the contiguous run from the position
  uint32_t readableBytes = 0;    // bytes of that run from the position
  bool operator==(const PayloadStatsResult&) const = default;
};

// Reads the contiguous run at the head of a list (see Continues); reading never crosses a break,
// a shortage is EOF with the position unchanged.
class TcpReader {
 public:
  // Measures the run itself (one pass over the list).
  explicit TcpReader(PacketList& packets);
  // Uses the run its owner keeps for the list and keeps it up to date.
  TcpReader(PacketList& packets, ReadableRun& run)
      : list_(&packets), data_(packets.data()), size_(uint32_t(packets.size())), run_(&run) {
    if (run.packets > packets.size()) run.Reset(), run.Extend(packets);
  }
  // Reads one packet in place, as a list holding only it: Clear and TrimAndSave drop it from
  // the reader's view alone (Packets() then is empty), the packet itself is left alone.
  explicit TcpReader(pkt::TcpPacket& single)
      : data_(&single), size_(1), run_(&own_), own_{1, single.Payload.size()} {}
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;

  // Fills the whole buffer and advances; fewer bytes available: they are copied, n tells how
  // many, the error is EOF and the position stays.
  CountResult Read(std::span<uint8_t> buf);
  // Copies up to the buffer's length of readable bytes without moving; n tells how many.
  CountResult Peek(std::span<uint8_t> buf);
  // The next n readable bytes in place, when they lie in one packet: *out views them and the
  // position moves past them. False (nothing moves) when they are split over packets or fewer
  // are readable. The view is valid as long as the packet.
  bool View(uint32_t n, std::span<const uint8_t>* out) {
    uint32_t i = 0, off = 0;
    if (!Locate(n, out, &i, &off)) return false;
    if (n == 0) return true;
    if (i < run_->packets) before_ += n;
    ix_ = i;
    offset_ = off + n;
    return true;
  }
  // View without moving: the next n readable bytes in place when they lie in one packet (the
  // bytes View would give); false when they are split over packets or fewer are readable.
  bool ViewAhead(uint32_t n, std::span<const uint8_t>* out) const {
    uint32_t i = 0, off = 0;
    return Locate(n, out, &i, &off);
  }
  core::Result<uint8_t> ReadByte();
  // n readable bytes (0..8) as a little-endian number; EOF leaves the position.
  core::Result<uint64_t> ReadUnsignedInt_le(uint8_t n);
  // n readable bytes (0..8) as a big-endian number; n above 8 raises "length?".
  core::Result<uint64_t> ReadUnsignedInt_be(uint8_t n);
  uint32_t RemainingBytes() const {
    if (!InRun()) return PayloadStats().readableBytes;
    return Clamp32(run_->bytes - before_);
  }
  PayloadStatsResult PayloadStats() const;
  // whence 0: from the start, 1: from the position; the result counts skipped bytes.
  CountResult Seek(int64_t offset, int whence);
  // Capture time of the packet holding the next readable byte; the zero time when none.
  core::WallTime GetTimestamp() const {
    const pkt::TcpPacket* p = data_;
    if (ix_ >= size_) return core::WallTime{};
    if (offset_ < p[ix_].Payload.size()) return p[ix_].Timestamp;
    if (NextContinues(ix_)) return p[ix_ + 1].Timestamp;
    return core::WallTime{};
  }
  // Source endpoint of the first packet (GetSrc form); the list must not be empty.
  std::string GetOrigin() const;
  // Drops the packets before the current one; returns (0, offset).
  Offset TrimAndSave();
  // Sets and validates the position (an invalid one raises a fault).
  void Load(Offset o) {
    ix_ = o.packetIx;
    offset_ = o.packetOffset;
    if (ix_ >= size_ || offset_ > data_[ix_].Payload.size()) [[unlikely]] ValidateStream();
    if (ix_ != 0) [[unlikely]] {
      LoadBefore();
      return;
    }
    before_ = InRun() ? offset_ : 0;
  }
  // Drops the readable run (everything, unless packets wait behind a gap) and rewinds.
  void Clear() {
    DropFront(std::min<uint32_t>(run_->packets, size_));
    run_->Reset();
    ix_ = 0;
    offset_ = 0;
    before_ = 0;
  }
  // Skips bytes until one that `stop` accepts, within the readable bytes and at most `max`
  // bytes; n counts the bytes skipped, EOF when none was found (the position then stands after
  // the last byte looked at).
  CountResult SkipUntil(const bool (&stop)[256], uint32_t max);

  Offset Position() const { return Offset{ix_, offset_}; }
  // The packets the reader reads (the owner's list, or the one packet read in place).
  std::span<pkt::TcpPacket> Packets() const { return {data_, size_}; }

 private:
  static uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }
  // Moves past n bytes; false (position unchanged) when fewer are readable. Copies into out
  // when given. *got receives the number of bytes available.
  bool Take(uint32_t n, uint8_t* out, uint32_t* got);
  bool Contiguous(uint32_t k) const { return Continues(data_[k], data_[k + 1]); }
  bool InRun() const { return ix_ < run_->packets; }
  // Packet i+1 is readable after packet i (in the run, or continuing it past the run).
  bool NextContinues(uint32_t i) const {
    if (i < run_->packets) return i + 1 < run_->packets;
    return i + 1 < size_ && Contiguous(i);
  }
  void ValidateStream() const;
  // Load past the first packet: sums the run's bytes before the position.
  void LoadBefore();
  // Where the next n readable bytes lie in one packet: *out views them, *pi and *poff give
  // their packet and offset (not set for n == 0). False when split over packets or fewer.
  bool Locate(uint32_t n, std::span<const uint8_t>* out, uint32_t* pi, uint32_t* poff) const {
    const pkt::TcpPacket* p = data_;
    if (n == 0) {
      *out = {};
      return true;
    }
    if (ix_ >= size_) return false;
    uint32_t i = ix_, off = offset_;
    if (off >= p[i].Payload.size()) {
      // At the end of a packet: the bytes start in the next one, when it continues this one.
      if (!NextContinues(i)) return false;
      ++i;
      off = 0;
    }
    const std::span<const uint8_t> pl = p[i].Payload;
    if (pl.size() - off < n) return false;
    *out = pl.subspan(off, n);
    *pi = i;
    *poff = off;
    return true;
  }

  // Drops the first n packets from the reader's view and from the owner's list.
  void DropFront(uint32_t n) {
    if (list_ != nullptr) [[unlikely]] {
      DropListFront(n);
      return;
    }
    data_ += n;
    size_ -= n;
  }
  void DropListFront(uint32_t n);

  PacketList* list_ = nullptr;  // the owner's list; none while reading one packet in place
  pkt::TcpPacket* data_;        // the packets read: the list's, or the one packet
  uint32_t size_;
  ReadableRun* run_;
  ReadableRun own_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
  uint64_t before_ = 0;  // bytes of the run before the position (while InRun)
};

}  // namespace qz::sniffer
