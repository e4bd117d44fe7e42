// The only translation unit that includes Boost.Beast (HTTP/1.1 messages).
#include "net/http_wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>

namespace qz::xnet::wire {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A synchronous Beast stream over a Conn; keeps the Conn's own error text.
struct ConnStream {
  Conn* conn;
  std::optional<core::Error> err;
  bool got = false;
  std::string out;

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn->Read(static_cast<char*>(b.data()), b.size());
      // Before any byte of the answer, an improper close is a plain end of stream.
      if (!r && !got && IsUnexpectedEOF(r.error())) {
        ec = asio::error::eof;
        return 0;
      }
      if (!r) {
        err = r.error();
        ec = asio::error::connection_aborted;
        return 0;
      }
      if (r.value() == 0) {
        ec = asio::error::eof;
        return 0;
      }
      got = true;
      return r.value();
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // One write (one TLS record, one system call) for the whole sequence.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    out.clear();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
    }
    if (out.empty()) return 0;
    auto r = conn->Write(out.data(), out.size());
    if (!r) {
      err = r.error();
      ec = asio::error::connection_aborted;
      return 0;
    }
    return r.value();
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

core::Error StreamError(const ConnStream& s, const error_code& ec) {
  if (s.err) return *s.err;
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return core::Error("EOF");
  if (ec == http::error::partial_message) return core::Error("unexpected EOF");
  if (ec == http::error::header_limit) return core::Error("net/http: server response headers exceeded 65536 bytes");
  return core::Error("malformed HTTP response: " + ec.message());
}

}  // namespace

core::Status WriteRequest(Conn& c, const std::string& method, const std::string& target, const std::string& host,
                          const Header& fields, const std::string* body) {
  // Beast writes field values as given: a CR or LF in one would start another field.
  if (auto st = CheckRequestHead(method, target, host, fields); !st) return st;
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(http::field::host, host);
  for (const auto& f : fields.Fields()) req.insert(f.first, f.second);
  if (body) {
    req.body() = *body;
    req.content_length(body->size());
  }
  ConnStream s{&c, std::nullopt, false, {}};
  error_code ec;
  http::write(s, req, ec);
  if (ec) return StreamError(s, ec);
  return core::Ok();
}

struct ResponseReader::Impl {
  ConnStream stream;
  boost::beast::flat_buffer buffer;  // bytes read past one head stay here for the next
  // A parser reads one message: each head after an interim one gets a fresh parser.
  std::optional<http::response_parser<http::buffer_body>> parser;
  Header fields;
  bool noBody;

  void NewParser() {
    auto& p = parser.emplace();
    p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // our callers cap bodies
    p.eager(false);
    if (noBody) p.skip(true);
    fields = Header();
  }
};

ResponseReader::ResponseReader(Conn& c, bool noBody) : impl_(std::make_unique<Impl>()) {
  impl_->stream.conn = &c;
  impl_->noBody = noBody;
  impl_->NewParser();
}

ResponseReader::~ResponseReader() = default;

core::Status ResponseReader::ReadHead() {
  error_code ec;
  http::read_header(impl_->stream, impl_->buffer, *impl_->parser, ec);
  if (ec) return StreamError(impl_->stream, ec);
  for (const auto& f : impl_->parser->get()) impl_->fields.Add(std::string(f.name_string()), std::string(f.value()));
  return core::Ok();
}

core::Status ResponseReader::ReadFinalHead() {
  for (int interim = 0;; ++interim) {
    auto s = ReadHead();
    if (!s) {
      // The answer began and was cut before its final head.
      if (interim > 0 && s.error().Text() == "EOF") return core::Error(kUnexpectedEOF);
      return s;
    }
    int code = StatusCode();
    if (code < 100 || code > 199) return core::Ok();
    if (code == 101) return core::Error("net/http: unexpected 101 Switching Protocols");
    if (interim == kMaxInterimHeads) return core::Error("net/http: too many 1xx informational responses");
    impl_->NewParser();
  }
}

int ResponseReader::StatusCode() const { return static_cast<int>(impl_->parser->get().result_int()); }
// The reason phrase comes from the network and ends up in error texts: printable ASCII only.
std::string ResponseReader::Reason() const {
  std::string r(impl_->parser->get().reason());
  for (auto& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return r;
}
const Header& ResponseReader::Fields() const { return impl_->fields; }

int64_t ResponseReader::ContentLength() const {
  // These answers have no body, whatever length they declare.
  int code = StatusCode();
  if (code == 204 || code == 304 || (code >= 100 && code < 200)) return 0;
  auto n = impl_->parser->content_length();
  if (n) return static_cast<int64_t>(*n);
  return -1;
}

bool ResponseReader::KeepAlive() const { return impl_->parser->keep_alive(); }

core::Result<size_t> ResponseReader::ReadBody(char* buf, size_t n) {
  auto& p = *impl_->parser;
  if (n == 0) return size_t(0);
  for (;;) {
    if (p.is_done()) return size_t(0);
    p.get().body().data = buf;
    p.get().body().size = n;
    error_code ec;
    http::read_some(impl_->stream, impl_->buffer, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = n - p.get().body().size;
    if (ec) {
      if (got > 0) return got;  // the error shows again on the next call
      return StreamError(impl_->stream, ec);
    }
    if (got > 0) return got;
  }
}

bool ResponseReader::Done() const { return impl_->parser->is_done(); }
bool ResponseReader::Leftover() const { return impl_->buffer.size() > 0; }
bool ResponseReader::GotBytes() const { return impl_->stream.got; }

}  // namespace qz::xnet::wire
