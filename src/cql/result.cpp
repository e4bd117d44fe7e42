/*
 * Turns the bodies of result and error responses into response objects. A result body starts with
 * its kind, which procResult uses to pick a handler for the remaining bytes. The result object
 * comes from NewResult, is stamped with the frame's time and warnings, and is moved into the
 * handler, which fills it and hands it back. Row and prepared results share one metadata reader,
 * but rows first try a shorter path for the usual shape. A null return means that the body could
 * not be read; the partly filled result then goes away with its pointer.
 */
#include "core/log/log.h"
#include "cql/errors.h"
#include "cql/processors.h"
#include "cql/spares.h"

namespace qz::cstar {

namespace {

// Bits of the metadata flags word. readMetadata refuses values above 7, so no bit beyond these
// three gets past it.
constexpr int32_t kFlagGlobalTableSpec = 0x0001;
constexpr int32_t kFlagHasMorePages = 0x0002;
constexpr int32_t kFlagNoMetadata = 0x0004;

// Go's %v of an error value: "<nil>" when there is none.
std::string ErrText(const core::Error* e) { return e ? e->Text() : "<nil>"; }

// A column type that is its id alone.
bool SimpleType(uint16_t t) { return (t >= 0x0001 && t <= 0x0009) || (t >= 0x000B && t <= 0x0014); }

// Reads one type and, by recursion, its element types. The length counts the bytes from the outer
// id to the end of the last nested type: a list of a simple type, 00 20 00 09, gives length 4 and
// id 0x20. Element ids are checked but not returned.
core::Result<TypeOption> ReadOption(BodyReader& r, int depth) {
  const size_t start = r.Pos();
  auto id = r.Short();
  if (!id.ok()) return id.error();
  // Nesting is bounded by the body; guard the stack against hostile depth.
  if (depth > 1000) return core::Error("unsupported colType nesting");
  const uint16_t t = *id;
  // Id 0 is followed by a type name, read only to move past it.
  if (t == 0x0000) {
    auto name = r.String();
    if (!name.ok()) return name.error();
  } else if (SimpleType(t)) {
    // no parameters
  } else if (t == 0x0020 || t == 0x0022) {
    auto e = ReadOption(r, depth + 1);
    if (!e.ok()) return e.error();
  } else if (t == 0x0021) {
    auto k = ReadOption(r, depth + 1);
    if (!k.ok()) return k.error();
    auto v = ReadOption(r, depth + 1);
    if (!v.ok()) return v.error();
  } else if (t == 0x0031) {
    // The element count precedes the element types. It has the same width as i, so even 65535
    // elements end the loop.
    auto n = r.Short();
    if (!n.ok()) return n.error();
    for (uint16_t i = 0; i < *n; ++i) {
      auto e = ReadOption(r, depth + 1);
      if (!e.ok()) return e.error();
    }
  } else {
    return core::Error(core::Sprintf("unsupported colType %x", t));
  }
  return TypeOption{r.Pos() - start, t};
}

// Big-endian reads at a position the caller checked.
uint16_t Be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Be32(ByteView b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The common metadata of a Rows result, read without a Result per field: a global table spec,
// no paging state, one or more columns of types without parameters. The bytes after it, or
// none when the body is of another shape or short anywhere; the full reader then reads it again
// from the start (and writes its debug line). Sets res.db only on success.
std::optional<ByteView> CommonRowsMetadata(dtResult& res, ByteView b) {
  const size_t size = b.size();
  // The size test must come first, as Be32 checks nothing. The flags must equal the one bit
  // exactly, so a paging state or left-out metadata goes to the full reader.
  if (size < 8 || Be32(b, 0) != kFlagGlobalTableSpec) return std::nullopt;
  const auto n = static_cast<int32_t>(Be32(b, 4));
  if (n <= 0) return std::nullopt;
  size_t at = 8;
  // A [string] at `at`, moved past; false when it does not fit.
  const auto skipString = [&](ByteView* text) {
    // at never passes size, so these subtractions cannot wrap. The length is tested against what
    // remains after its own 2 bytes.
    if (size - at < 2) return false;
    const size_t len = Be16(b, at);
    if (size - at - 2 < len) return false;
    if (text) *text = b.subspan(at + 2, len);
    at += 2 + len;
    return true;
  };
  // Only a view into b until all columns have passed, so giving up midway leaves res.db as it was.
  ByteView ks;
  if (!skipString(&ks) || !skipString(nullptr)) return std::nullopt;
  for (int32_t i = 0; i < n; ++i) {
    // A column is a name and a 2-byte type id: "id" with type 00 09 takes 2 + 2 + 2 = 6 bytes.
    if (!skipString(nullptr) || size - at < 2 || !SimpleType(Be16(b, at))) return std::nullopt;
    at += 2;
  }
  res.db.assign(AsText(ks));
  return b.subspan(at);
}

}  // namespace

std::string dtResult::GoString() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();
  return core::Sprintf("&cstar.dtResult{ts:%d, db:%q, prepareID:%q, fields:%v, rowCount:0x%x, warnings:0x%x, kind:0x%x}",
                       ns, db, prepareID, fields, rowCount, warnings, static_cast<unsigned>(kind));
}

std::string dtError::GoString() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch()).count();
  return core::Sprintf("&cstar.dtError{code:0x%x, ts:%d}", code, ns);
}

core::Result<TypeOption> readRowValueTypeOption(ByteView b) {
  BodyReader r(b);
  auto o = ReadOption(r, 0);
  if (!o.ok()) return o.error();
  return *o;
}

void dtResult::Release() noexcept { Spares<dtResult>::Give(this); }

// Puts the fields back to their empty state, with the vector keeping its capacity. A field added
// to the result needs a reset here too, or a reused object would carry a value over from an
// earlier response.
void dtResult::Recycle() noexcept {
  ts = core::WallTime{};
  db.clear();
  prepareID.clear();
  fields.clear();
  rowCount = 0;
  warnings = 0;
  kind = resultVoid;
}

dtResultPtr NewResult() { return dtResultPtr(Spares<dtResult>::Take()); }

// Walks the metadata in wire order, since each part's position depends on the ones before it.
// Gives nullopt after one debug line when a part is short or out of range; res.db and fields may
// already have changed by then. fields may be null when the caller has no use for the column
// types.
std::optional<Metadata> readMetadata(dtResult& res, ByteView b, uint16_t stream, bool prepared, uint8_t version,
                                     std::vector<fieldType>* fields) {
  BodyReader r(b);
  auto flags = r.Int();
  if (!flags.ok() || *flags > 7 || *flags < 0) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d ERR:%v", stream, flags.ok() ? *flags : 0,
                ErrText(flags.ok() ? nullptr : &flags.error()));
    return std::nullopt;
  }
  const int32_t f = *flags;
  auto count = r.Int();
  // A prepared statement may have no bind variables, so zero is refused only for rows.
  if (!count.ok() || *count < 0 || (!prepared && *count == 0)) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ERR:%v", stream, f, count.ok() ? *count : 0,
                ErrText(count.ok() ? nullptr : &count.error()));
    return std::nullopt;
  }
  const int32_t n = *count;
  // From version 4 a prepared result has a count and that many 2-byte key indexes here. They are
  // read only to reach the table names or columns behind them.
  if (prepared && version >= 4) {
    auto pk = r.Int();
    if (!pk.ok() || *pk < 0) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pkCount ERR:%v", stream, f, n,
                  ErrText(pk.ok() ? nullptr : &pk.error()));
      return std::nullopt;
    }
    for (int32_t i = 0; i < *pk; ++i) {
      auto ix = r.Short();
      if (!ix.ok()) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pk_index_%d/%d ERR:%v", stream, f, n, i, *pk,
                    ix.error());
        return std::nullopt;
      }
    }
  } else if (f & kFlagHasMorePages) {
    auto paging = r.Bytes();
    if (!paging.ok()) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d hasMorePages ERR:%v", stream, f, n, paging.error());
      return std::nullopt;
    }
  }
  // The no-metadata bit wins: with flags 5 no table names are read, although the global bit is
  // set.
  const bool global = (f & kFlagGlobalTableSpec) && !(f & kFlagNoMetadata);
  if (global) {
    auto ks = r.String();
    if (!ks.ok()) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec1 ERR:%v", stream, f, n, ks.error());
      return std::nullopt;
    }
    auto tbl = r.String();
    if (!tbl.ok()) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec2 ERR:%v", stream, f, n, tbl.error());
      return std::nullopt;
    }
    res.db.assign(AsText(*ks));
  }
  Metadata md;
  if (fields) fields->clear();
  if (f & kFlagNoMetadata) {
    md.rest = r.Rest();
    return md;
  }
  // Each column takes at least 4 bytes: a count beyond that cannot be real.
  if (fields && static_cast<size_t>(n) <= r.Left() / 4) fields->reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Without a global spec each column brings its own keyspace and table names; they are skipped
    // and res.db stays unchanged.
    if (!global) {
      auto ks = r.String();
      if (!ks.ok()) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ksname%d ERR:%v", stream, f, n, i, ks.error());
        return std::nullopt;
      }
      auto tbl = r.String();
      if (!tbl.ok()) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d tablename%d ERR:%v", stream, f, n, i, tbl.error());
        return std::nullopt;
      }
    }
    auto name = r.String();
    if (!name.ok()) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d name%d ERR:%v", stream, f, n, i, name.error());
      return std::nullopt;
    }
    // Most columns are of a type without parameters: its id alone, read here.
    if (const ByteView rest = r.Rest(); rest.size() >= 2) {
      // Big-endian, so bytes 00 09 give type 9. Rest() does not move the reader; Raw(2) does that
      // once the type is known to be simple.
      const auto t = static_cast<fieldType>(rest[0] << 8 | rest[1]);
      if (SimpleType(t)) {
        (void)r.Raw(2);
        if (fields) fields->push_back(t);
        continue;
      }
    }
    // Types with parameters, and bodies with fewer than 2 bytes left, end up here. The option is
    // parsed by a separate reader, so r must then be moved by its length, or the next column would
    // start inside this type.
    auto opt = readRowValueTypeOption(r.Rest());
    if (!opt.ok()) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d type%d ERR:%v", stream, f, n, i, opt.error());
      return std::nullopt;
    }
    (void)r.Raw(opt->length);
    if (fields) fields->push_back(opt->id);
  }
  md.rest = r.Rest();
  return md;
}

dtResultPtr procResultRows(dtResultPtr res, ByteView b, uint16_t stream) {
  ByteView rest;
  if (auto common = CommonRowsMetadata(*res, b)) {
    rest = *common;
  } else {
    auto md = readMetadata(*res, b, stream, false, 0);
    if (!md) return nullptr;
    rest = md->rest;
  }
  BodyReader r(rest);
  // The row count stands right behind the metadata. The rows themselves are not read, so rowCount
  // is the number the response declares.
  auto rows = r.Int();
  if (!rows.ok() || *rows < 0) {
    log::Debugf("!!!!! procResultRows stream=%d ROWS rowsCount=%d ERR:%v", stream, rows.ok() ? *rows : 0,
                ErrText(rows.ok() ? nullptr : &rows.error()));
    return nullptr;
  }
  res->rowCount = static_cast<uint64_t>(*rows);
  return res;
}

dtResultPtr procResultSetKeyspace(dtResultPtr res, ByteView b, uint16_t stream) {
  BodyReader r(b);
  auto ks = r.String();
  if (!ks.ok()) {
    log::Debugf("!!!!! procResult stream=%d USE ERR:%v", stream, ks.error());
    return nullptr;
  }
  // The keyspace name must fill the body exactly; trailing bytes reject the result, logged with
  // "<nil>" because no read failed.
  if (!r.AtEnd()) {
    log::Debugf("!!!!! procResult stream=%d USE ERR:%v", stream, ErrText(nullptr));
    return nullptr;
  }
  res->db.assign(AsText(*ks));
  log::Debugln("!!!!! USE keyspace", res->db);
  return res;
}

// An empty id is refused. fields receives the types of the bind variables, in order, and whatever
// follows their metadata is left unread.
dtResultPtr procResultPrepared(dtResultPtr res, ByteView b, uint16_t stream, uint8_t version) {
  BodyReader r(b);
  auto id = r.ShortBytes();
  if (!id.ok() || id->empty()) {
    log::Debugf("!!!!! procResultPrepared stream=%d PREPARE ERR:%v", stream, ErrText(id.ok() ? nullptr : &id.error()));
    return nullptr;
  }
  res->prepareID.assign(AsText(*id));
  auto md = readMetadata(*res, r.Rest(), stream, true, version, &res->fields);
  if (!md) return nullptr;
  return res;
}

responsePtr procResult(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto kind = r.Int();
  // The range is checked before the cast below, so the switch sees no kind outside it. Kinds in
  // range without a handler, such as void, return with only the time, warnings and kind set.
  if (!kind.ok() || *kind < resultVoid || *kind > resultSchemaChange) {
    log::Debugf("!!!!! procResult stream=%d %d ERR:%v", frm.stream, kind.ok() ? *kind : 0,
                ErrText(kind.ok() ? nullptr : &kind.error()));
    return nullptr;
  }
  dtResultPtr res = NewResult();
  res->ts = frm.ts;
  res->warnings = frm.warnings;
  res->kind = static_cast<resultType>(*kind);
  switch (res->kind) {
    case resultRows:
      return procResultRows(std::move(res), r.Rest(), frm.stream);
    case resultSetKeyspace:
      return procResultSetKeyspace(std::move(res), r.Rest(), frm.stream);
    case resultPrepared:
      return procResultPrepared(std::move(res), r.Rest(), frm.stream, frm.version);
    default:
      return res;
  }
}

responsePtr procError(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto code = r.Int();
  if (!code.ok() || *code < 0) {
    log::Debugf("!!!!! procError %d %d ERR:%v", frm.stream, code.ok() ? *code : 0,
                ErrText(code.ok() ? nullptr : &code.error()));
    return nullptr;
  }
  // The message is read only to prove that the body holds it; the code and the time are all that
  // is kept.
  auto msg = r.String();
  if (!msg.ok()) {
    log::Debugf("!!!!! procError %d %d %d/%d ERR:%v", frm.stream, *code, 0, r.Left(), msg.error());
    return nullptr;
  }
  auto e = std::make_unique<dtError>();
  e->code = static_cast<uint64_t>(*code);
  e->ts = frm.ts;
  return e;
}

}  // namespace qz::cstar
