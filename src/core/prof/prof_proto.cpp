/*
 * Collects samples in memory and encodes them as a profile message. Each added stack is resolved
 * at once: strings, functions and locations are interned into tables, and a sample keeps only
 * their ids. String ids are plain indices, with 0 the empty string, while location, function and
 * mapping ids are index plus one, with 0 for none. Serialize writes the tables in index order, so
 * an entry's position must not change once its id is given out.
 */
#include "core/prof/prof_proto.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qz::prof {

namespace {

// Protocol-buffer encoding.
void Varint(std::string& out, uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  // Negative values arrive as large unsigned ones and take ten bytes.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Wire type 0 is a varint and 2 a length-prefixed body, so field 13 with type 2 gives 106.
void Key(std::string& out, int field, int wire) { Varint(out, (static_cast<uint64_t>(field) << 3) | wire); }
void Int(std::string& out, int field, int64_t v) {
  // Zero is the default and is left out; readers see an absent field as 0.
  if (v == 0) return;
  Key(out, field, 0);
  Varint(out, static_cast<uint64_t>(v));
}
void Bytes(std::string& out, int field, const std::string& b) {
  // Written even when empty: string 0 is empty, and skipping it would shift each later string id.
  Key(out, field, 2);
  Varint(out, b.size());
  out += b;
}
template <class T>
void Packed(std::string& out, int field, const std::vector<T>& vs) {
  if (vs.empty()) return;
  std::string body;
  // Zeros are kept here, since a sample's values are matched to the sample types by position.
  for (T v : vs) Varint(body, static_cast<uint64_t>(v));
  Bytes(out, field, body);
}
std::string ValueTypeMsg(std::pair<int64_t, int64_t> vt) {
  std::string m;
  Int(m, 1, vt.first);
  Int(m, 2, vt.second);
  return m;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && d != nullptr) {
    std::string s(d);
    std::free(d);
    return s;
  }
  // Names that aren't mangled, such as those of C functions, fail to demangle and are returned
  // unchanged.
  return name;
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period)
    : period_(period) {
  // Must come first, so that id 0 is the empty string as the format requires.
  Str("");
  for (const auto& t : sampleTypes) sampleTypes_.emplace_back(Str(t.type), Str(t.unit));
  periodType_ = {Str(periodType.type), Str(periodType.unit)};
}

int64_t ProfileBuilder::Str(const std::string& s) {
  auto it = stringIds_.find(s);
  if (it != stringIds_.end()) return it->second;
  int64_t id = static_cast<int64_t>(strings_.size());
  strings_.push_back(s);
  stringIds_.emplace(s, id);
  return id;
}

void ProfileBuilder::LoadMappings() {
  mappingsLoaded_ = true;
  struct Ctx {
    ProfileBuilder* self;
    std::vector<std::pair<Mapping, std::string>> found;
  } ctx{this, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* c = static_cast<Ctx*>(data);
        std::string file = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "";
        if (file.empty()) {
          char buf[4096];
          // The main program is listed with an empty name. readlink adds no terminator, so the
          // length it returns is used.
          ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
          if (n > 0) file.assign(buf, static_cast<size_t>(n));
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // Only executable segments are kept, as the addresses looked up are code.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          Mapping m{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz, ph.p_offset, 0};
          c->found.emplace_back(m, file);
        }
        return 0;
      },
      &ctx);
  for (auto& [m, file] : ctx.found) {
    m.file = Str(file);
    mappings_.push_back(m);
  }
}

uint64_t ProfileBuilder::LocationOf(uintptr_t pc) {
  auto it = locationIds_.find(pc);
  if (it != locationIds_.end()) return it->second;
  if (!mappingsLoaded_) LoadMappings();
  uint64_t mapping = 0;
  for (size_t i = 0; i < mappings_.size(); ++i) {
    if (pc >= mappings_[i].start && pc < mappings_[i].limit) {
      mapping = i + 1;
      break;
    }
  }
  std::string name;
  std::string file;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
    if (info.dli_sname != nullptr) name = Demangle(info.dli_sname);
    if (info.dli_fname != nullptr) file = info.dli_fname;
  }
  // dladdr can succeed without a symbol, as for a static function, so the address itself becomes
  // the name.
  if (name.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(pc));
    name = buf;
  }
  // Keyed by name alone, so the file seen first for a name is kept.
  auto fit = functionIds_.find(name);
  uint64_t fn;
  if (fit == functionIds_.end()) {
    functions_.push_back({Str(name), Str(file)});
    fn = functions_.size();
    functionIds_.emplace(name, fn);
  } else {
    fn = fit->second;
  }
  locations_.push_back({pc, mapping, fn});
  uint64_t id = locations_.size();
  locationIds_.emplace(pc, id);
  return id;
}

void ProfileBuilder::AddSample(const uintptr_t* pcs, int n, std::vector<int64_t> values,
                               const std::vector<std::pair<std::string, std::string>>& labels) {
  Sample s;
  s.locations.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s.locations.push_back(LocationOf(pcs[i]));
  s.values = std::move(values);
  for (const auto& [k, v] : labels) s.labels.emplace_back(Str(k), Str(v));
  samples_.push_back(std::move(s));
}

std::string ProfileBuilder::Serialize() {
  // Loading interns file names, so it has to happen before the string table is written below.
  if (!mappingsLoaded_) LoadMappings();
  std::string out;
  for (const auto& st : sampleTypes_) Bytes(out, 1, ValueTypeMsg(st));
  for (const auto& s : samples_) {
    std::string m;
    Packed(m, 1, s.locations);
    Packed(m, 2, s.values);
    for (const auto& [k, v] : s.labels) {
      std::string l;
      Int(l, 1, k);
      Int(l, 2, v);
      Bytes(m, 3, l);
    }
    Bytes(out, 2, m);
  }
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const auto& mp = mappings_[i];
    std::string m;
    Int(m, 1, static_cast<int64_t>(i + 1));
    Int(m, 2, static_cast<int64_t>(mp.start));
    Int(m, 3, static_cast<int64_t>(mp.limit));
    Int(m, 4, static_cast<int64_t>(mp.offset));
    Int(m, 5, mp.file);
    Int(m, 7, 1);  // has_functions
    Bytes(out, 3, m);
  }
  for (size_t i = 0; i < locations_.size(); ++i) {
    const auto& lc = locations_[i];
    std::string m;
    Int(m, 1, static_cast<int64_t>(i + 1));
    Int(m, 2, static_cast<int64_t>(lc.mapping));
    Int(m, 3, static_cast<int64_t>(lc.address));
    std::string line;
    Int(line, 1, static_cast<int64_t>(lc.function));
    Bytes(m, 4, line);
    Bytes(out, 4, m);
  }
  for (size_t i = 0; i < functions_.size(); ++i) {
    std::string m;
    Int(m, 1, static_cast<int64_t>(i + 1));
    Int(m, 2, functions_[i].name);
    Int(m, 3, functions_[i].name);
    Int(m, 4, functions_[i].file);
    Bytes(out, 5, m);
  }
  for (const auto& s : strings_) Bytes(out, 6, s);
  Int(out, 9, timeNanos_);
  Int(out, 10, durationNanos_);
  Bytes(out, 11, ValueTypeMsg(periodType_));
  Int(out, 12, period_);
  Packed(out, 13, comments_);
  return out;
}

core::Result<std::string> ProfileBuilder::Gzipped() { return Gzip(Serialize()); }

core::Result<std::string> Gzip(const std::string& bytes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // 15 is the largest window, and the added 16 asks zlib for a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Error("gzip: cannot start the compressor");
  }
  std::string out;
  // deflateBound covers the worst case, so one Z_FINISH call should reach the end of the stream;
  // another result is an error.
  out.resize(deflateBound(&z, bytes.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return core::Error("gzip: compression failed");
  out.resize(produced);
  return out;
}

}  // namespace qz::prof
