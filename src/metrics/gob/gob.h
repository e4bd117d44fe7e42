// The typed record stream of the metrics-agent link, in Go's gob format: a stream of
// length-prefixed messages, each either one type definition (negative id) or one value (type id,
// then the value's fields as number deltas, zero fields left out).
//
// The encoder writes QuerySample records; the decoder reads MetricAgentData records, matching
// their fields by name and skipping every other field by its wire type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "capture/connection.h"
#include "core/kit/error.h"
#include "core/links/links.h"

namespace qz::gob {

// Predefined type ids.
enum : int32_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
  kFirstUserId = 65,
};

// Limits of the decoder: larger messages, more or bigger type definitions, or deeper values
// are "not a valid record".
inline constexpr size_t kMaxMessage = 1 << 20;
inline constexpr size_t kMaxTypes = 256;
inline constexpr size_t kMaxTypeBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;

void AppendUint(std::string& b, uint64_t u);
void AppendInt(std::string& b, int64_t i);
void AppendFloat(std::string& b, double f);
void AppendBytes(std::string& b, std::string_view s);

// Writes QuerySample records on one stream; the first record is preceded by its type
// definitions. A new connection needs a new encoder (or Reset).
class QuerySampleEncoder {
 public:
  // Appends the record's messages to out.
  void Encode(const apiclient::QuerySample& s, std::string& out);
  void Reset() { typesSent_ = false; }

 private:
  bool typesSent_ = false;
  std::string msg_;
};

// The bytes of one stream read in order; returns what it read (0 and an error at the end).
using ReadFunc = std::function<common::IoResult(void* buf, size_t n)>;

// Reads MetricAgentData records from one stream.
class MetricAgentDataDecoder {
 public:
  explicit MetricAgentDataDecoder(ReadFunc read);

  // The next record. Errors: the source's own (for example "EOF"), "unexpected EOF" when the
  // stream ends inside a message, and "not a valid record: ..." for bytes that are not one.
  core::Result<sniffer::MetricAgentData> Next();

  struct WireField {
    std::string name;
    int32_t id = 0;
  };
  struct WireType {
    enum Kind { kArray, kSlice, kStruct, kMap, kEncoded } kind = kStruct;
    std::string name;
    int32_t elem = 0;
    int32_t key = 0;
    int64_t len = 0;
    std::vector<WireField> fields;
    // For a struct: the field index of Type, Name and Value (-1: absent); checked once.
    bool matched = false;
    int typeIx = -1, nameIx = -1, valueIx = -1;
  };

 private:
  core::Status Fill(size_t need);
  core::Result<uint64_t> StreamUint();

  ReadFunc read_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string msg_;
  std::map<int32_t, WireType> types_;
  size_t typeBytes_ = 0;
};

}  // namespace qz::gob
