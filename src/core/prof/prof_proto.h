// The pprof profile format: a gzip-compressed profile.proto message, written by hand, with
// function names from dladdr.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/error.h"

namespace qz::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period);

  // One sample: the stack innermost first (addresses inside the code), one value per sample
  // type, and text labels.
  void AddSample(const uintptr_t* pcs, int n, std::vector<int64_t> values,
                 const std::vector<std::pair<std::string, std::string>>& labels = {});
  void SetTimeNanos(int64_t t) { timeNanos_ = t; }
  void SetDurationNanos(int64_t d) { durationNanos_ = d; }
  void AddComment(const std::string& c) { comments_.push_back(Str(c)); }

  // The serialized message, uncompressed (for tests) and gzip-compressed (what is uploaded).
  std::string Serialize();
  core::Result<std::string> Gzipped();

 private:
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
    std::vector<std::pair<int64_t, int64_t>> labels;
  };
  struct Mapping {
    uint64_t start, limit, offset;
    int64_t file;
  };
  int64_t Str(const std::string& s);
  uint64_t LocationOf(uintptr_t pc);
  void LoadMappings();

  std::vector<std::pair<int64_t, int64_t>> sampleTypes_;
  std::pair<int64_t, int64_t> periodType_;
  int64_t period_;
  int64_t timeNanos_ = 0;
  int64_t durationNanos_ = 0;
  std::vector<int64_t> comments_;
  std::vector<Sample> samples_;
  std::vector<std::string> strings_;
  std::map<std::string, int64_t> stringIds_;
  std::vector<Mapping> mappings_;
  bool mappingsLoaded_ = false;
  std::map<uintptr_t, uint64_t> locationIds_;  // address -> id
  struct Location {
    uintptr_t address;
    uint64_t mapping;
    uint64_t function;
  };
  std::vector<Location> locations_;
  std::map<std::string, uint64_t> functionIds_;
  struct Function {
    int64_t name, file;
  };
  std::vector<Function> functions_;
};

// gzip of the bytes (zlib, default level).
core::Result<std::string> Gzip(const std::string& bytes);

}  // namespace qz::prof
