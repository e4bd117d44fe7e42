// Per-protocol digest levels: a short ladder of digest settings per database protocol, raised one
// step at a time to make digests coarser and reset to step 0.
//   qz::digestlevel::mysql, qz::digestlevel::pgsql  extra SqlDigestFlags (0, then 0x2a0)
//   qz::digestlevel::redis                           qz::redis::CurrentFlags (1, then 4)
//   qz::digestlevel::mongo                           sort and strip settings ((2,2), (3,2), (3,3))
// Each module's CurrentLevel() is the one object handed to the digest-rate guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "digest/digest.h"

namespace qz::digestlevel {

class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // One step coarser; false, with nothing changed, when already at the top step.
  virtual bool Increase() = 0;
  // Back to step 0.
  virtual void Reset() = 0;
};

namespace mysql {
class Level : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int64_t Value() const { return level_.load(); }

 private:
  std::atomic<int64_t> level_{0};
};
Level* CurrentLevel();
// The option bits that the current step stands for.
digest::SqlDigestFlags ExtraDigestFlags();
}  // namespace mysql

namespace pgsql {
class Level : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int64_t Value() const { return level_.load(); }

 private:
  std::atomic<int64_t> level_{0};
};
Level* CurrentLevel();
digest::SqlDigestFlags ExtraDigestFlags();
}  // namespace pgsql

namespace redis {
class Level : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int64_t Value() const { return level_.load(); }

 private:
  std::atomic<int64_t> level_{0};
};
Level* CurrentLevel();
}  // namespace redis

namespace mongo {
using SortType = uint8_t;
using StripType = uint8_t;
class Level : public DigestLevel {
 public:
  bool Increase() override;
  void Reset() override;
  int64_t Value() const { return level_.load(); }
  // Stores the settings and moves to the lowest step that covers them.
  void SetLevels(SortType sort, StripType strip);

 private:
  std::atomic<int64_t> level_{0};
};
Level* CurrentLevel();
SortType CurrentSort();
StripType CurrentStrip();
}  // namespace mongo

}  // namespace qz::digestlevel
