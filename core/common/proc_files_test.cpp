// /proc reading: fields of a stat line counted past a command name that holds blanks and ')', the
// kilobytes of a status line, and both read from this very process.
#include "core/common/proc_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tovimar {
namespace {

TEST(ProcFiles, StatFieldsAreCountedFromTheEndOfTheName) {
    const std::string line =
        "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 100 0 0 0 734 121 0 0 20 0 3 0\n";
    EXPECT_EQ(proc_stat_field(line, 3), "S");
    EXPECT_EQ(proc_stat_field(line, 4), "1");
    EXPECT_EQ(proc_stat_field(line, 14), "734");
    EXPECT_EQ(proc_stat_field(line, 15), "121");
    EXPECT_EQ(proc_stat_field(line, 21), "0");
    EXPECT_EQ(proc_stat_field(line, 22), std::nullopt);  // past the end
    EXPECT_EQ(proc_stat_field(line, 2), std::nullopt);   // the name is not a field of this kind
    EXPECT_EQ(proc_stat_field("4242 (no end S 1", 4), std::nullopt);
}

TEST(ProcFiles, StatusKilobytes) {
    const std::string status = "Name:\tx\nVmPeak:\t  9000 kB\nVmHWM:\t    5120 kB\nVmHWMx:\t1 kB\n";
    EXPECT_EQ(proc_status_kilobytes(status, "VmHWM"), 5120u);
    EXPECT_EQ(proc_status_kilobytes(status, "VmPeak"), 9000u);
    EXPECT_EQ(proc_status_kilobytes(status, "VmRSS"), std::nullopt);
    EXPECT_EQ(proc_status_kilobytes("VmHWM:\t-3 kB\n", "VmHWM"), std::nullopt);
    EXPECT_EQ(proc_status_kilobytes("VmHWM:", "VmHWM"), std::nullopt);
}

TEST(ProcFiles, ThisProcess) {
    const auto stat = read_proc_file(getpid(), "stat");
    ASSERT_TRUE(stat);
    EXPECT_EQ(proc_stat_field(*stat, 4), std::to_string(getppid()));
    EXPECT_TRUE(parse_whole_number<std::uint64_t>(proc_stat_field(*stat, 14).value_or("")));
    const auto status = read_proc_file(getpid(), "status");
    ASSERT_TRUE(status);
    EXPECT_GT(proc_status_kilobytes(*status, "VmHWM").value_or(0), 0u);
    EXPECT_EQ(read_proc_file(-1, "stat"), std::nullopt);
}

}  // namespace
}  // namespace tovimar
