/*
 * Checks that IsSupervisorChild depends on the marker variable being non-empty, not on its
 * content: even "0" and a single blank count as set.
 */
#include "core/sys/supervisor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qz::options {
namespace {

TEST(Supervisor, MarkerMustBeNonEmpty) {
  struct Case {
    const char* value;  // nullptr: unset
    bool child;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}, {" ", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_EQ(setenv(kSupervisorEnv, c.value, 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kSupervisorEnv), 0);
    }
    EXPECT_EQ(IsSupervisorChild(), c.child) << (c.value ? c.value : "(unset)");
  }
  // Leaves no marker behind for later tests in this process.
  unsetenv(kSupervisorEnv);
}

}  // namespace
}  // namespace qz::options
