// The CPU quota of the process's control groups: read from fake trees of /proc and /sys/fs/cgroup
// (cgroup v2, v1, both, none, nested groups, containers' views, broken files), and in a real group
// of the kernel's when the machine lets the test make one.
#include "core/encode/cpu_quota.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encode/x264_threads.hpp"
#include "core/link/testing/temp_folder.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// Mount lines as systemd makes them: the unified hierarchy alone, and v1's cpu controller.
constexpr const char* kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The v1 mount of the cpu,cpuacct hierarchy. `kContainer` and `kDocker` lie under its mount point,
// and its last field lists the cpu controller that the v1 cases rely on.
constexpr const char* kCpuMount =
    "33 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:10 - cgroup "
    "cgroup rw,cpu,cpuacct\n";
// A v1 mount carrying only cpuset, so quota files laid out under it sit in a hierarchy without the
// cpu controller.
constexpr const char* kCpusetMount =
    "34 25 0:31 / /sys/fs/cgroup/cpuset rw,nosuid,nodev,noexec,relatime shared:11 - cgroup cgroup "
    "rw,cpuset\n";
// The unified hierarchy mounted beside v1 at /sys/fs/cgroup/unified, so that hybrid cases can
// place a cpu.max next to v1's files.
constexpr const char* kHybridUnifiedMount =
    "42 25 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

using Files = std::vector<std::pair<std::string, std::string>>;

// One expectation: the files to lay out under a temporary root, and the core count
// `cpu_quota_cores` should return for them.
struct Case {
    // Streamed into the failure message, to tell which case failed.
    const char* what;
    Files files;  // path under the fake root, contents
    // Nothing means no limit is expected.
    std::optional<unsigned> cores;
};

// Writes each file under a new temporary folder, making parent folders first, then asks
// `cpu_quota_cores` with that folder as root. The folder lives only for this call, and an empty
// text still makes an empty file.
std::optional<unsigned> quota_in(const Files& files) {
    testing::TempFolder root;
    for (const auto& [path, text] : files) {
        const fs::path file = root.path() / path;
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before `cpu_quota_cores` reads the file.
        std::ofstream(file) << text;
    }
    return cpu_quota_cores(root.path());
}

// Every case runs even after a failure, since EXPECT_EQ records a failure without returning.
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(quota_in(c.files), c.cores) << c.what;
    }
}

// A process in "/app.slice/cast.service" of the unified hierarchy, with these cpu.max files.
Files unified(Files limits) {
    // With the mount rooted at "/", the group named by the 0:: line has its files in
    // sys/fs/cgroup/app.slice/cast.service.
    Files files = {{"proc/self/cgroup", "0::/app.slice/cast.service\n"},
                   {"proc/self/mountinfo", kUnifiedMount}};
    // The limits are written after the two process files, because `quota_in` writes in order.
    files.insert(files.end(), limits.begin(), limits.end());
    return files;
}

// A process in "/docker/4f1e" of cgroup v1's cpu hierarchy, with these quota files.
Files cpu_controller(Files limits) {
    // The cpu,cpuacct line sits among cpuset, named and unified lines, so the code under test must
    // pick the one for the cpu controller.
    Files files = {{"proc/self/cgroup",
                    "5:cpu,cpuacct:/docker/4f1e\n3:cpuset:/docker/4f1e\n"
                    "1:name=systemd:/docker/4f1e\n0::/docker/4f1e\n"},
                   {"proc/self/mountinfo", kCpuMount}};
    files.insert(files.end(), limits.begin(), limits.end());
    return files;
}

// cpu.max of the group and of its parent slice, under kUnifiedMount's mount point.
constexpr const char* kService = "sys/fs/cgroup/app.slice/cast.service/cpu.max";
constexpr const char* kSlice = "sys/fs/cgroup/app.slice/cpu.max";
// Folders of the v1 group and of its parent. Each ends in a slash so that a file name can be
// appended.
constexpr const char* kContainer = "sys/fs/cgroup/cpu,cpuacct/docker/4f1e/";
constexpr const char* kDocker = "sys/fs/cgroup/cpu,cpuacct/docker/";

TEST(CpuQuota, TheUnifiedHierarchysCpuMaxOfTheGroupAndItsParents) {
    // Worked cases: 150000 over 100000 is 1.5 and expected as 2; 50000 over 10000 is 5. In the
    // container case the mount root /docker/4f1e maps group /docker/4f1e/app to sys/fs/cgroup/app,
    // whose parent at the mount point allows 2.
    expect_cases({
        {"no files at all", {}, std::nullopt},
        {"no cpu.max anywhere", unified({}), std::nullopt},
        {"max: no limit", unified({{kService, "max 100000\n"}}), std::nullopt},
        {"one processor", unified({{kService, "100000 100000\n"}}), 1},
        {"a fifth of one: still one", unified({{kService, "20000 100000\n"}}), 1},
        {"one and a half: rounded up", unified({{kService, "150000 100000\n"}}), 2},
        {"a period of its own", unified({{kService, "50000 10000\n"}}), 5},
        {"the parent's limit", unified({{kService, "max 100000\n"}, {kSlice, "300000 100000\n"}}),
         3},
        {"the smaller one, below",
         unified({{kService, "100000 100000\n"}, {kSlice, "400000 100000\n"}}), 1},
        {"the smaller one, above",
         unified({{kService, "400000 100000\n"}, {kSlice, "200000 100000\n"}}), 2},
        {"at the mount point",
         unified({{"sys/fs/cgroup/cpu.max", "200000 100000\n"}, {kService, "max 100000"}}), 2},
        {"nothing above the mount point is read", unified({{"sys/fs/cpu.max", "100000 100000\n"}}),
         std::nullopt},
        {"a container's view: the mount shows its own group at the mount point",
         {{"proc/self/cgroup", "0::/docker/4f1e/app\n"},
          {"proc/self/mountinfo",
           "30 23 0:26 /docker/4f1e /sys/fs/cgroup rw - cgroup2 cgroup2 "
           "rw\n"},
          {"sys/fs/cgroup/app/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"a group outside the container's view",
         {{"proc/self/cgroup", "0::/../other\n"},
          {"proc/self/mountinfo", kUnifiedMount},
          {"sys/fs/other/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"a group the mount does not show",
         {{"proc/self/cgroup", "0::/elsewhere\n"},
          {"proc/self/mountinfo",
           "30 23 0:26 /docker/4f1e /sys/fs/cgroup rw - cgroup2 cgroup2 "
           "rw\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"a mount point with a space in its name",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", "30 23 0:26 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n"},
          {"run/my groups/cpu.max", "100000 100000\n"}},
         1},
    });
}

TEST(CpuQuota, CgroupV1sCpuControllerQuotaOverPeriod) {
    // 250000 over a 100000 period is 2.5, expected as 3. A quota of -1 sets no limit, so the
    // parent's 100000/100000 gives 1. In the hybrid case v1 allows 4 and unified 3, and the
    // smaller wins.
    expect_cases({
        {"-1: no limit",
         cpu_controller({{kContainer + std::string("cpu.cfs_quota_us"), "-1\n"},
                         {kContainer + std::string("cpu.cfs_period_us"), "100000\n"}}),
         std::nullopt},
        {"two and a half processors: three",
         cpu_controller({{kContainer + std::string("cpu.cfs_quota_us"), "250000\n"},
                         {kContainer + std::string("cpu.cfs_period_us"), "100000\n"}}),
         3},
        {"the parent's limit",
         cpu_controller({{kContainer + std::string("cpu.cfs_quota_us"), "-1\n"},
                         {kContainer + std::string("cpu.cfs_period_us"), "100000\n"},
                         {kDocker + std::string("cpu.cfs_quota_us"), "100000\n"},
                         {kDocker + std::string("cpu.cfs_period_us"), "100000\n"}}),
         1},
        {"the cpuset controller's files are not a quota",
         {{"proc/self/cgroup", "3:cpuset:/docker/4f1e\n"},
          {"proc/self/mountinfo", kCpusetMount},
          {"sys/fs/cgroup/cpuset/docker/4f1e/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuset/docker/4f1e/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"both hierarchies: v1 holds the cpu controller, the unified one has no cpu.max",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/\n0::/\n"},
          {"proc/self/mountinfo", std::string(kCpuMount).append(kHybridUnifiedMount)},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2},
        {"both hierarchies with a limit: the smaller",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/\n0::/\n"},
          {"proc/self/mountinfo", std::string(kCpuMount).append(kHybridUnifiedMount)},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/cpu.max", "300000 100000\n"}},
         3},
    });
}

TEST(CpuQuota, AMalformedFileSetsNoLimit) {
    std::vector<Case> cases;
    // Texts with zero or negative numbers, a missing or extra field, exponent notation, a value
    // past 64 bits and a zero period. Each one must leave its own group with no limit.
    for (const char* text :
         {"", "max", "100000", "abc 100000", "100000 abc", "100000 0", "0 100000", "-100000 100000",
          "100000 100000 7", "1e5 100000", "99999999999999999999999 100000", "100000 -100000"}) {
        cases.push_back({text, unified({{kService, text}}), std::nullopt});
    }
    // Quota and period pairs for v1's two files, each broken in one of them.
    for (const auto& [quota, period] :
         std::vector<std::pair<std::string, std::string>>{{"100000", ""},
                                                          {"", "100000"},
                                                          {"x", "100000"},
                                                          {"100000", "0"},
                                                          {"100000 100000", "100000"},
                                                          {"-2", "100000"}}) {
        cases.push_back({"v1",
                         cpu_controller({{kContainer + std::string("cpu.cfs_quota_us"), quota},
                                         {kContainer + std::string("cpu.cfs_period_us"), period}}),
                         std::nullopt});
    }
    // The broken limit counts as none, so the parent's 200000/100000 still gives 2.
    cases.push_back({"a malformed group's parent still counts",
                     unified({{kService, "abc 100000"}, {kSlice, "200000 100000"}}), 2});
    // The largest 64-bit quota over a 1 µs period exceeds any unsigned count; it is expected to
    // come out as the largest unsigned rather than wrap around.
    cases.push_back({"a huge quota", unified({{kService, "18446744073709551615 1"}}),
                     std::numeric_limits<unsigned>::max()});
    // Broken /proc/self/cgroup texts, each paired with a valid limit at the mount point. No group
    // can be found in them, so no limit is expected.
    for (const char* groups : {"", "garbage", "0:", "0::", "0::relative/path", "::::", "\n\n"}) {
        cases.push_back({groups,
                         {{"proc/self/cgroup", groups},
                          {"proc/self/mountinfo", kUnifiedMount},
                          {"sys/fs/cgroup/cpu.max", "100000 100000"}},
                         std::nullopt});
    }
    // Mount lines cut short, without the " - " separator, or lacking the fields before it. None of
    // them may be taken as a cgroup2 mount.
    for (const char* mounts : {"", "garbage", "30 23 0:26 / /sys/fs/cgroup - cgroup2",
                               "- cgroup2 cgroup2 rw", "30 23 0:26 / /sys/fs/cgroup rw cgroup2"}) {
        cases.push_back({mounts,
                         {{"proc/self/cgroup", "0::/\n"},
                          {"proc/self/mountinfo", mounts},
                          {"sys/fs/cgroup/cpu.max", "100000 100000"}},
                         std::nullopt});
    }
    expect_cases(cases);
}

// A control group of the test's own in the machine's real hierarchy, limited to `quota_us` per
// 100 ms, removed with the object.
class RealCpuGroup {
  public:
    // Nothing, and why not in `why_not`, where the machine does not let the test make one.
    static std::optional<RealCpuGroup> make(long quota_us, std::string& why_not) {
        // Making a group needs root, so without it the test is skipped rather than failed.
        if (geteuid() != 0) {
            why_not = "making a control group needs root";
            return std::nullopt;
        }
        const fs::path unified = "/sys/fs/cgroup";
        const fs::path cpu = "/sys/fs/cgroup/cpu";
        // The root's subtree_control lists the controllers enabled for its children. With cpu
        // among them, a new child gets a cpu.max. A missing file reads as no controllers.
        std::ifstream subtree(unified / "cgroup.subtree_control");
        std::string controller;
        bool unified_cpu = false;
        while (subtree >> controller) {
            unified_cpu = unified_cpu || controller == "cpu";
        }
        // A quota file at the root of v1's cpu hierarchy means a child made there gets quota files
        // of its own.
        const bool v1 = fs::exists(cpu / "cpu.cfs_quota_us");
        if (!unified_cpu && !v1) {
            why_not =
                "neither cgroup v2 with the cpu controller enabled at /sys/fs/cgroup nor cgroup "
                "v1's cpu hierarchy at /sys/fs/cgroup/cpu";
            return std::nullopt;
        }
        // v2 is preferred when both hierarchies are there. The pid in the name keeps test
        // processes running side by side from sharing a group.
        RealCpuGroup group((unified_cpu ? unified : cpu) /
                           ("tovimar-quota-test-" + std::to_string(getpid())));
        // mkdir in a cgroup filesystem creates the group. On failure the path is cleared, so the
        // destructor removes nothing the test did not make.
        if (::mkdir(group.folder_.c_str(), 0755) != 0) {
            why_not = "cannot make " + group.folder_.string() + ": " + std::strerror(errno);
            group.folder_.clear();
            return std::nullopt;
        }
        // v2 takes quota and period in one write to cpu.max. v1 writes each to its own file, the
        // period first.
        const bool limited =
            unified_cpu ? write(group.folder_ / "cpu.max", std::to_string(quota_us) + " 100000")
                        : write(group.folder_ / "cpu.cfs_period_us", "100000") &&
                              write(group.folder_ / "cpu.cfs_quota_us", std::to_string(quota_us));
        // The folder is still set here, so destroying `group` on return removes the group.
        if (!limited) {
            why_not = "cannot set the quota of " + group.folder_.string();
            return std::nullopt;
        }
        return group;
    }
    // Moving empties the source's path, so only the object left holding it removes the group.
    RealCpuGroup(RealCpuGroup&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    // The result of rmdir is ignored. The child that joined the group has already exited by the
    // time the group is removed.
    ~RealCpuGroup() {
        if (!folder_.empty()) {
            ::rmdir(folder_.c_str());
        }
    }

    // usable_cores() in a child process moved into the group; nothing when it could not move.
    std::optional<unsigned> usable_cores_inside() const {
        // Only the forked child writes its pid into cgroup.procs, so the test process itself stays
        // outside the group. The child's exit status carries the count back.
        const pid_t child = fork();
        if (child == 0) {
            if (!write(folder_ / "cgroup.procs", std::to_string(getpid()))) {
                _exit(255);
            }
            // An exit status holds 0 to 255, and 255 marks a failed move, so the count is capped
            // at 254.
            _exit(static_cast<int>(std::min(usable_cores(), 254U)));
        }
        int status = 0;
        // Nothing is returned when fork or waitpid fails, when the child did not exit normally, or
        // when it reports 255.
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) == 255) {
            return std::nullopt;
        }
        return static_cast<unsigned>(WEXITSTATUS(status));
    }

  private:
    explicit RealCpuGroup(fs::path folder) : folder_(std::move(folder)) {}
    // The stream is flushed before its state is read, so a write refused at flush time shows up in
    // the returned value.
    static bool write(const fs::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::flush;
        return static_cast<bool>(out);
    }
    fs::path folder_;
};

TEST(CpuQuota, AProcessInARealGroupGetsNoMoreCoresThanItsQuota) {
    // The test's group hangs from the top of the hierarchy: only the affinity limits it further.
    cpu_set_t set;
    // A pid of 0 means this process. CPU_COUNT gives how many processors it may run on, and the
    // expected count for the 250000 quota is capped by that number.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const auto affinity = static_cast<unsigned>(CPU_COUNT(&set));
    // 100000 µs per 100 ms is one processor. 20000 is a fifth, still expected as one. 250000 is
    // 2.5, rounded up to 3 unless fewer processors are allowed.
    for (const auto& [quota_us, cores] : std::vector<std::pair<long, unsigned>>{
             {100'000, 1U}, {20'000, 1U}, {250'000, std::min(3U, affinity)}}) {
        std::string why_not;
        const std::optional<RealCpuGroup> group = RealCpuGroup::make(quota_us, why_not);
        // GTEST_SKIP returns from the test, so once one group cannot be made, the later quotas are
        // not tried.
        if (!group) {
            GTEST_SKIP() << why_not;
        }
        const std::optional<unsigned> inside = group->usable_cores_inside();
        if (!inside) {
            GTEST_SKIP() << "a process could not be moved into the test's control group";
        }
        // The message gives the quota and the affinity count, the two values the expected count
        // comes from.
        EXPECT_EQ(*inside, cores) << quota_us << " µs per 100 ms, " << affinity << " cores";
    }
}

}  // namespace
}  // namespace tovimar
