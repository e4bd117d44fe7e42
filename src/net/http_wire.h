// HTTP/1.1 message framing over a Conn (the one place that knows the wire format): request
// heads and bodies out, response heads (at most 64 KiB each) and bodies (fixed length, chunked
// or up to the end of the stream) in. A body shorter than its length, cut inside a chunk, or
// ended by a TLS close without close_notify fails with "unexpected EOF".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/kit/error.h"
#include "net/conn.h"
#include "net/http.h"

namespace qz::xnet::wire {

inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Interim (1xx) heads read past before the final answer; one more is an error.
inline constexpr int kMaxInterimHeads = 5;

// Writes one request: method, target (origin form, absolute form or host:port for CONNECT),
// the Host field, the given fields, Content-Length when a body is given, and the body. A head
// that CheckRequestHead refuses is not written at all.
core::Status WriteRequest(Conn& c, const std::string& method, const std::string& target, const std::string& host,
                          const Header& fields, const std::string* body);

// Reads one response from a connection (which must outlive the reader).
class ResponseReader {
 public:
  // noBody: the answer to HEAD or CONNECT (the head alone).
  ResponseReader(Conn& c, bool noBody);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads heads until the final answer: interim heads (100, 102, 103...; no body) are dropped,
  // at most kMaxInterimHeads of them ("net/http: too many 1xx informational responses"). A
  // 101 is an error, as no upgrade is ever asked for; a stream that ends after an interim
  // head is "unexpected EOF". The caller's read deadline covers all the heads.
  core::Status ReadFinalHead();
  int StatusCode() const;
  std::string Reason() const;
  const Header& Fields() const;
  // Declared length; 0 for a 1xx, 204 or 304 answer (never a body); -1 when unknown (chunked,
  // or up to the end of the stream).
  int64_t ContentLength() const;
  // The connection may carry another request after this response.
  bool KeepAlive() const;

  // Reads body bytes; 0 at the end of the body.
  core::Result<size_t> ReadBody(char* buf, size_t n);
  // The whole message was read.
  bool Done() const;
  // Bytes beyond the message were read (the connection is not reusable).
  bool Leftover() const;
  // At least one byte of the answer arrived.
  bool GotBytes() const;

 private:
  // Reads one status line and its header fields (an interim 1xx head too).
  core::Status ReadHead();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz::xnet::wire
