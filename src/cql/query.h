// The query event: the decoder's account of one finished query, read by the metrics and
// sampling side. Events are immutable once sent and shared by their consumers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "digest/digest.h"

namespace qz::query {

// A name and value pair taken from a comment in a query text.
using Tag = digest::Tag;

// Accessors return references into the event, which lives as long as any holder of its
// EventPtr, so reading an event never allocates.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual core::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual core::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual core::WallTime Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Optional second interface: extra raw fields of an event. Ask with dynamic_cast.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

using EventPtr = std::shared_ptr<const QueryEvent>;

}  // namespace qz::query
