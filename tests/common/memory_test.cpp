// The memory every memory default follows: the cgroup files on fixtures (the
// machine's own cgroups are left alone), the limit file's text, and the
// answer budget derived from it.
#include "common/memory.h"

#include <gtest/gtest.h>

#include <string>

#include "common/file.h"
#include "web/answer_budget.h"

namespace todo {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string fixtures() { return std::string(TODO_TESTS_DIR) + "common/cgroup/"; }

TEST(Memory, TightestLimitOnTheWayUp) {
  Result<std::string> self = readWholeFile(fixtures() + "proc_self_cgroup");
  ASSERT_TRUE(self.ok()) << self.status().message();
  // v2: the service's own cgroup says "max", its parent slice 512 MiB.
  EXPECT_EQ(cgroupMemoryLimit(*self, fixtures() + "memory_v2"), 512 * kMiB);
  // v1: 256 MiB on the service; the root's "no limit" number is not one.
  EXPECT_EQ(
      cgroupMemoryLimit("4:memory:/system.slice/todo-api.service\n", fixtures() + "memory_v1"),
      256 * kMiB);
  EXPECT_EQ(cgroupMemoryLimit("3:cpu,memory:/\n", fixtures() + "memory_v1"),
            uint64_t{9223372036854771712u});
  // No limit anywhere, or no hierarchy for the memory controller.
  EXPECT_EQ(cgroupMemoryLimit("0::/\n", fixtures() + "memory_v1"), std::nullopt);
  EXPECT_EQ(cgroupMemoryLimit("2:cpu:/x\n", fixtures() + "memory_v1"), std::nullopt);
  // A path the mount does not show (a container's host path): the root's
  // own file still counts, and the v2 root here has none.
  EXPECT_EQ(cgroupMemoryLimit("0::/elsewhere/x\n", fixtures() + "memory_v2"), std::nullopt);
}

TEST(Memory, LimitTexts) {
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"268435456\n", 268435456}, {"max\n", std::nullopt}, {"", std::nullopt},
      {"0\n", std::nullopt},      {"-1\n", std::nullopt},  {"12k\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bytesOfMemoryLimit(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Memory, AnswerBudgetIsAQuarterOfWhatTheProcessMayUse) {
  // A 256 MiB container on a big machine: the container's quarter, not the
  // machine's (which would let the lists alone exceed the limit).
  EXPECT_EQ(web::answerBudgetFor(256 * kMiB), 64 * kMiB);
  EXPECT_EQ(web::answerBudgetFor(std::nullopt), 1024 * kMiB);
  std::optional<uint64_t> usable = usableMemory();
  ASSERT_TRUE(usable.has_value());
  EXPECT_EQ(web::defaultAnswerBudget(), *usable / 4);
}

}  // namespace
}  // namespace todo
