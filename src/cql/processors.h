// Per-opcode processors of requests and responses, and the parsed response records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "cql/connection.h"
#include "cql/frame.h"

namespace qz::cstar {

enum resultType : uint8_t {
  resultVoid = 1,
  resultRows = 2,
  resultSetKeyspace = 3,
  resultPrepared = 4,
  resultSchemaChange = 5,
};

// Top-level CQL option id of a column type.
using fieldType = uint16_t;

// A parsed RESULT.
class dtResult final : public response {
 public:
  dtResult() : response(Kind::kResult) {}
  core::WallTime ts{};
  std::string db;
  std::string prepareID;
  std::vector<fieldType> fields;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  resultType kind = resultVoid;

  std::string TypeName() const override { return "*cstar.dtResult"; }
  std::string GoString() const override;
  void Release() noexcept override;
  void Recycle() noexcept;
};
using dtResultPtr = std::unique_ptr<dtResult, ReleaseDeleter<response>>;
// A cleared result of this thread's spares.
dtResultPtr NewResult();

// A parsed ERROR: the code (never negative) and the frame's capture time.
class dtError final : public response {
 public:
  dtError() : response(Kind::kError) {}
  uint64_t code = 0;
  core::WallTime ts{};

  std::string TypeName() const override { return "*cstar.dtError"; }
  std::string GoString() const override;
};

// The response as a RESULT or an ERROR, or null when it is something else (or none).
inline const dtResult* AsResult(const response* r) {
  return r && r->ResponseKind() == response::Kind::kResult ? static_cast<const dtResult*>(r) : nullptr;
}
inline const dtError* AsError(const response* r) {
  return r && r->ResponseKind() == response::Kind::kError ? static_cast<const dtError*>(r) : nullptr;
}

// AUTH_SUCCESS.
class dtAuthSuccess final : public response {
 public:
  bool success = false;

  std::string TypeName() const override { return "cstar.dtAuthSuccess"; }
  std::string GoString() const override { return success ? "true" : "false"; }
};

// --- Start-up and authentication (no events; the login user of the connection).
// The set of authenticator class names seen (AUTHENTICATE) holds at most this many.
inline constexpr size_t kMaxKnownAuthenticators = 64;
size_t KnownAuthenticatorCount();

pendingPtr procOptions(cassaFrame& frm);
responsePtr procSupported(cassaFrame& frm);
pendingPtr procStartup(cassaFrame& frm);
responsePtr procReady(cassaFrame& frm);
responsePtr procAuthenticate(cassaFrame& frm);
pendingPtr procAuthResponse(cassaFrame& frm);
responsePtr procAuthChallenge(cassaFrame& frm);
responsePtr procAuthSuccess(cassaFrame& frm);

// --- Response processors.
responsePtr procError(cassaFrame& frm);
responsePtr procResult(cassaFrame& frm);

// --- Result parts (the stream id is for log lines only).
dtResultPtr procResultRows(dtResultPtr res, ByteView b, uint16_t stream);
dtResultPtr procResultSetKeyspace(dtResultPtr res, ByteView b, uint16_t stream);
dtResultPtr procResultPrepared(dtResultPtr res, ByteView b, uint16_t stream, uint8_t version);

struct Metadata {
  ByteView rest;  // the bytes after the metadata
};
// Column metadata of a Rows result (prepared false) or the bound variables of a Prepared result.
// The column type ids go to *fields when given (none with the no-metadata flag); every column is
// checked either way.
std::optional<Metadata> readMetadata(dtResult& res, ByteView b, uint16_t stream, bool prepared, uint8_t version,
                                     std::vector<fieldType>* fields = nullptr);

struct TypeOption {
  size_t length = 0;
  fieldType id = 0xFFFF;
};
// One column type option: the bytes it takes and its outermost id.
core::Result<TypeOption> readRowValueTypeOption(ByteView b);

// --- QUERY.
pendingPtr procQuery(cassaFrame& frm);

// --- Prepared statements (prepare.cpp, execute.cpp, batch.cpp).
pendingPtr procPrepare(cassaFrame& frm);
pendingPtr procExecute(cassaFrame& frm);
pendingPtr procBatch(cassaFrame& frm);

class dtQuery final : public pendingState {
 public:
  std::string text;  // the statement, copied out of the request
  core::WallTime reqTs{};
  core::WallTime rspTs{};
  std::string db;
  std::string errcode;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;

  void getQueryEvents(const CassaConnectionState& c, std::vector<query::EventPtr>& out) override;
  procResponseAction processResponse(const response* rsp, CassaConnectionState& c) override;
  void Release() noexcept override;
  void Recycle() noexcept;
};

}  // namespace qz::cstar
