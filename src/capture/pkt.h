// In-place decoder of captured frames into TCP segments.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/kit/clock.h"

namespace qz::pkt {

// Result of a decode; the names below are the keys of the capture statistics.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,
  kLong = 1,
  kShort = 2,
  kSll = 3,
  kEth = 4,
  kBsd = 5,
  kUnkDlt = 6,
  kInvIP4 = 7,
  kInvTCP4 = 8,
  kInv4 = 9,
  kInvIP6 = 10,
  kInvTCP6 = 11,
  kInv6 = 12,
  kUnknown = 13,
};

inline constexpr int kNumDecodeStatus = 14;
inline constexpr std::array<std::string_view, kNumDecodeStatus> kDecodeStatusNames = {
    "ok",   "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
    "invip4", "invtcp4", "inv4", "invip6", "invtcp6", "inv6", "unknown"};

// Name of a status code; codes above 13 are "unknown".
std::string_view String(PktDecodeStatus s);
std::string_view StatusName(unsigned code);

// Link types understood by the decoder.
inline constexpr int32_t kDltNull = 0;       // BSD loopback
inline constexpr int32_t kDltEthernet = 1;   // Ethernet
inline constexpr int32_t kDltLinuxSll = 113; // Linux cooked capture
inline constexpr int32_t kDltLinuxSll2 = 276; // Linux cooked capture v2 (tcpdump -i any)

// Whether the decoder takes frames of this link type.
inline bool DecodableLinkType(int32_t dlt) {
  return dlt == kDltNull || dlt == kDltEthernet || dlt == kDltLinuxSll || dlt == kDltLinuxSll2;
}

// libpcap's largest snapshot length: no captured frame is longer.
inline constexpr int32_t kMaxCaptureLength = 262144;
// The decoder follows stacked VLAN tags as long as they fit in the captured bytes: at most this
// many in the longest frame, behind an Ethernet header and before the smallest IPv4 and TCP
// headers.
inline constexpr int32_t kMaxVlanTags = (kMaxCaptureLength - 14 - 20 - 20) / 4;

// TCP flag bits as they stand in the low 9 bits of the offset/flags word.
inline constexpr uint16_t kFlagFIN = 0x001;
inline constexpr uint16_t kFlagSYN = 0x002;
inline constexpr uint16_t kFlagRST = 0x004;
inline constexpr uint16_t kFlagPSH = 0x008;
inline constexpr uint16_t kFlagACK = 0x010;
inline constexpr uint16_t kFlagURG = 0x020;
inline constexpr uint16_t kFlagECE = 0x040;
inline constexpr uint16_t kFlagCWR = 0x080;
inline constexpr uint16_t kFlagNS = 0x100;

// The capture header of one frame (the fields of libpcap's).
struct CaptureHeader {
  int64_t tsSec = 0;
  int64_t tsUsec = 0;
  uint32_t caplen = 0;  // bytes captured
  uint32_t len = 0;     // bytes on the wire
};

// One decoded TCP segment. Address words hold the address bytes as they lie in the packet
// (the first byte is the least significant byte of word 0); IPv4 uses word 0 only.
struct TcpPacket {
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;
  bool IsRequest = false;  // set by the connection tracking: client to server
  bool Saved = false;      // Payload lives in memory this record (and its copies) own
  bool IsIPv4 = false;
  core::WallTime Timestamp{};
  // The TCP payload; points into the capture buffer unless Saved.
  std::span<const uint8_t> Payload;
  // Owner of the payload bytes of a saved record, shared by its plain copies.
  std::shared_ptr<const uint8_t[]> storage;

  // Source and destination endpoint texts: "a.b.c.d:port" or "[ipv6]:port".
  std::string GetSrc() const;
  std::string GetDst() const;

  // Copies `bytes` into memory of this record's own and sets Saved.
  void SetOwnedPayload(std::span<const uint8_t> bytes);
  // A copy whose payload is memory of its own (shares the bytes when this one is Saved).
  TcpPacket OwnedCopy() const;

  // The 16 (IPv6) or 4 (IPv4) address bytes in wire order.
  std::array<uint8_t, 16> SrcBytes() const;
  std::array<uint8_t, 16> DstBytes() const;
};

// Decodes one frame of `hdr.caplen` bytes at `data` into `pkt`. Only kOk leaves a complete
// record; other results may have overwritten some fields. Never reads past hdr.caplen bytes.
PktDecodeStatus NewPacketAllocless(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType,
                                   TcpPacket& pkt);

// NewPacketAllocless without its path for the common untagged Ethernet/IPv4/TCP frame: the
// same results for every frame (the tests and the fuzz target hold the two side by side).
PktDecodeStatus DecodeGeneral(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType,
                              TcpPacket& pkt);

// Decodes into a fresh record; nothing when the frame is refused.
std::optional<TcpPacket> NewPacket2(const CaptureHeader& hdr, const uint8_t* data, int32_t linkType);

}  // namespace qz::pkt
