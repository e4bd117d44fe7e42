// The connection sniffer's capture source, and its libpcap-backed implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/pcap.h"
#include "capture/pkt.h"
#include "capture/stat.h"
#include "core/kit/error.h"

namespace qz::sniffer {

class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  // Next decoded TCP packet; the EOF error at the end of a file.
  virtual core::Result<pkt::TcpPacket> GetPacket() = 0;
  virtual core::Result<stat::Stat> GetStats() = 0;
  // The loops return pcap_loop's result (-1 on a capture error, -2 after a break).
  virtual int LoopWithCallback(int count, pcap::LoopCallback cb) = 0;
  virtual int LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) = 0;
  virtual core::Result<uint32_t> Setfilter(const std::string& filter) = 0;
  // libpcap's text of the last error (for a loop that returned -1).
  virtual std::string LastError() = 0;
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<pcap::Pcap> h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  core::Result<pkt::TcpPacket> GetPacket() override;
  core::Result<stat::Stat> GetStats() override { return h_->Getstats(); }
  int LoopWithCallback(int count, pcap::LoopCallback cb) override {
    return h_->LoopWithCallback(count, std::move(cb));
  }
  int LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) override {
    return h_->LoopWithCallbackAllocless(count, std::move(cb));
  }
  core::Result<uint32_t> Setfilter(const std::string& filter) override {
    return h_->Setfilter(filter);
  }
  std::string LastError() override { return h_->GetErr().Text(); }
  const std::shared_ptr<pcap::Pcap>& Handle() const { return h_; }

 private:
  std::shared_ptr<pcap::Pcap> h_;
};

// Capture counters of a source with the number of tracked connections added (none: 0).
// The caller holds snifferMutex and has checked that the sniffer is registered.
core::Result<stat::Stat> ReadPacketStats(TcpPacketGenerator* source, size_t trackedConnections);

}  // namespace qz::sniffer
