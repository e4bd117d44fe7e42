// An in-memory connection for the network fuzzers: reads serve the input in slices whose
// sizes come from the input itself; writes are swallowed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "net/conn.h"

namespace qz::xnet::fuzzing {

// Borrows the input without copying it, so the buffer must outlive the connection. Once closed,
// Read, Write and a second Close return errors.
class MemConn : public Conn {
 public:
  // A slice of 0 is raised to 1; otherwise Read would return 0, its end-of-input result, with
  // bytes still unread.
  MemConn(const uint8_t* data, size_t size, size_t slice) : data_(data), size_(size), slice_(slice ? slice : 1) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return core::Error("read: use of closed network connection");
    // The smallest of the caller's room, the unread rest and the slice: 10 bytes with slice 4 and
    // a large buffer arrive as 4, 4, 2, then 0 without an error.
    size_t k = std::min({n, size_ - pos_, slice_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  core::Result<size_t> Write(const char*, size_t n) override {
    if (closed_) return core::Error("write: use of closed network connection");
    sent_ += n;
    return n;
  }
  core::Status Close() override {
    if (closed_) return core::Error("close: use of closed network connection");
    closed_ = true;
    return core::Ok();
  }
  std::string LocalAddr() const override { return "mem:1"; }
  std::string RemoteAddr() const override { return "mem:2"; }
  // Reads and writes here never wait, so deadlines are accepted and ignored.
  core::Status SetReadDeadline(Mono) override { return core::Ok(); }
  core::Status SetWriteDeadline(Mono) override { return core::Ok(); }
  int Fd() const override { return -1; }
  void BindCancel(std::shared_ptr<CancelSlot>) override {}
  bool IdleAlive() override { return !closed_; }
  uint64_t Sent() const override { return sent_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t slice_;
  size_t pos_ = 0;
  bool closed_ = false;
  uint64_t sent_ = 0;
};

}  // namespace qz::xnet::fuzzing
