// Open files for a batch: the soft limit is raised as far as it may be, and
// a batch that still cannot have every port and log open at once is told
// apart before anything is opened.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cli/open_files.h"

namespace {

struct BudgetCase {
    const char* name;
    std::size_t modems;
    std::size_t open;
    std::size_t limit;
    std::string problem;  // empty: it fits
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class OpenFileBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(OpenFileBudget, FitsOrSaysHowManyWould)
{
    const BudgetCase& c = GetParam();
    EXPECT_EQ(OpenFileProblem(c.modems, c.open, c.limit).value_or(""), c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, OpenFileBudget,
    ::testing::Values(
        BudgetCase{"OneModem", 1, 5, 64, ""},
        BudgetCase{"JustFits", 25, 6, 64, ""},  // 6 + 8 + 50
        BudgetCase{"OneTooMany", 26, 6, 64,
                   "26 modems at once need about 66 open files, and the limit is 64 (ulimit -n): at most 25 fit; "
                   "split the batch or raise the limit"},
        BudgetCase{"ThirtyTwoUnderSixtyFour", 32, 6, 64,
                   "32 modems at once need about 78 open files, and the limit is 64 (ulimit -n): at most 25 fit; "
                   "split the batch or raise the limit"},
        BudgetCase{"NoneFit", 2, 10, 12,
                   "2 modems at once need about 22 open files, and the limit is 12 (ulimit -n): at most 0 fit; "
                   "split the batch or raise the limit"},
        BudgetCase{"LimitUnknown", 1000, 6, 0, ""}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const std::size_t raised = RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_GT(after.rlim_cur, 64u);
    EXPECT_EQ(raised, after.rlim_cur);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(OpenFileLimit, OpenDescriptorsCountsWhatIsOpen)
{
    const std::size_t before = OpenDescriptors();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    ::close(fd);
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
