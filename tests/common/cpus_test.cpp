// The CPU count every per-core default follows: the cgroup files' parsers on
// fixtures (the machine's own cgroups are left alone), and the count itself
// against this process's affinity mask.
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "common/file.h"

namespace todo {
namespace {

std::string fixture(const std::string& name) {
  Result<std::string> text = readWholeFile(std::string(TODO_TESTS_DIR) + "common/cgroup/" + name);
  EXPECT_TRUE(text.ok()) << text.status().message();
  return text.ok() ? *text : "";
}

TEST(Cpus, QuotaFilesAsTheKernelWritesThem) {
  EXPECT_EQ(cpusOfQuota(fixture("cpu.max.quota")), 2u);  // 1.5 CPUs' worth: rounded up
  EXPECT_EQ(cpusOfQuota(fixture("cpu.max.none")), std::nullopt);
}

TEST(Cpus, QuotaTexts) {
  const struct {
    const char* text;
    std::optional<size_t> cpus;
  } cases[] = {
      {"100000 100000", 1},       {"200000 100000\n", 2},
      {"1000 100000", 1},  // a sliver is still one
      {"400001 100000", 5},       {"max 100000", std::nullopt},
      {"", std::nullopt},         {"100000", std::nullopt},
      {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
      {"0 100000", std::nullopt}, {"1e5 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpusOfQuota(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(Cpus, CgroupPathIsTheUnifiedHierarchysLine) {
  EXPECT_EQ(cgroupV2Path(fixture("proc_self_cgroup")), "/system.slice/todo-api.service");
  EXPECT_EQ(cgroupV2Path("0::/\n"), "/");
  EXPECT_EQ(cgroupV2Path("0::/a/b/\n"), "/a/b");
  // Outside this namespace's root: the mounted hierarchy's root is ours.
  EXPECT_EQ(cgroupV2Path("0::/../../x\n"), "/");
  EXPECT_EQ(cgroupV2Path("4:memory:/x\n2:cpu,cpuacct:/x\n"), std::nullopt);  // v1 only
  EXPECT_EQ(cgroupV2Path(""), std::nullopt);
}

TEST(Cpus, NoMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const size_t mask = static_cast<size_t>(CPU_COUNT(&set));
  EXPECT_GE(usableCpus(), 1u);
  EXPECT_LE(usableCpus(), mask);

  // Narrowed to one CPU of the mask, the count follows at once.
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace todo
