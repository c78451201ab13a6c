// Work lists, checked whole before anything is handed out: every fault is
// reported with its line, as batch lines are, and a good file gives its
// entries in file order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "station/work_list.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(WorkList, EntriesInFileOrderWithTheBatchDefaults)
{
    const CheckedWorkList checked = CheckWorkList(
        "\xEF\xBB\xBF# issued 2026-03-02\r\n"
        "5551230001\r\n"
        "\n"
        "  5551230002 , 5559870002 , 115200   # the van\n"
        "5551230003,,1200\n"
        "   \t\n",
        "/lists/march.txt");
    ASSERT_EQ(checked.errors, std::vector<std::string>{});
    ASSERT_TRUE(checked.list);
    const WorkList& list = *checked.list;
    EXPECT_EQ(list.path, "/lists/march.txt");
    ASSERT_EQ(list.entries.size(), 3u);

    EXPECT_EQ(list.entries[0].line, 2);
    EXPECT_EQ(list.entries[0].numbers.mdn, "5551230001");
    EXPECT_EQ(list.entries[0].numbers.min, "5551230001");
    EXPECT_FALSE(list.entries[0].numbers.rate.has_value());

    EXPECT_EQ(list.entries[1].line, 4);
    EXPECT_EQ(list.entries[1].numbers.min, "5559870002");
    EXPECT_EQ(list.entries[1].numbers.rate, 115200);

    EXPECT_EQ(list.entries[2].line, 5);
    EXPECT_EQ(list.entries[2].numbers.min, "5551230003");
    EXPECT_EQ(list.entries[2].numbers.rate, 1200);
}

struct BadList {
    const char* name;
    std::string text;
    std::vector<std::string> errors;  // exactly these, in this order
};

void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }

class BadWorkList : public ::testing::TestWithParam<BadList> {};

TEST_P(BadWorkList, IsReportedByLineAndHandsOutNothing)
{
    const CheckedWorkList checked = CheckWorkList(GetParam().text, "/lists/w.txt");
    EXPECT_EQ(checked.errors, GetParam().errors);
    EXPECT_FALSE(checked.list.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Station, BadWorkList,
    ::testing::Values(
        BadList{"LettersInMdn", "5551234567\n# x\n55512a4567\n",
                {"line 3: the MDN '55512a4567' may hold digits only"}},
        BadList{"LettersInMin", "5551234567,5559x\n", {"line 1: the MIN '5559x' may hold digits only"}},
        BadList{"UnknownRate", "5551234567,,14400\n",
                {"line 1: the rate '14400' is not a rate (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                 "115200)"}},
        BadList{"MdnTooLong", "5551234567890123\n", {"line 1: the MDN has 16 digits, more than 15"}},
        BadList{"MissingMdn", ",5559876543\n", {"line 1: the MDN is missing: mdn[,min[,rate]]"}},
        BadList{"TooManyFields", "5551234567,5551234567,9600,1\n",
                {"line 1: too many fields (4): mdn[,min[,rate]]"}},
        BadList{"ABatchLineIsNoEntry", "COM3,5551234567\n", {"line 1: the MDN 'COM3' may hold digits only"}},
        BadList{"ControlCharactersAreNotEchoed", "555\x1b[2J\n", {"line 1: the MDN '555?[2J' may hold digits only"}},
        BadList{"MdnTwiceNamesBothLines", "5551234567\n5551234568\n\n5551234567,5550000000\n",
                {"line 4: the MDN 5551234567 is on line 1 already"}},
        BadList{"MdnTwiceBesideABadMin", "5551234567,x\n5551234567\n",
                {"line 1: the MIN 'x' may hold digits only", "line 2: the MDN 5551234567 is on line 1 already"}},
        BadList{"EveryFaultInLineOrder", "1\n1\nx\n2,,7\n1\n",
                {"line 2: the MDN 1 is on line 1 already", "line 3: the MDN 'x' may hold digits only",
                 "line 4: the rate '7' is not a rate (300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)",
                 "line 5: the MDN 1 is on line 1 already"}},
        BadList{"CommentsAlone", "# nothing yet\n\n",
                {"/lists/w.txt holds no entry: mdn[,min[,rate]], one a line"}}),
    [](const testing::TestParamInfo<BadList>& info) { return std::string(info.param.name); });

TEST(WorkListFile, IsKnownByItsAbsolutePathWithLinksResolved)
{
    TempDir dir("vz_work_list");
    std::ofstream(dir.File("list.txt")) << "5551230001\n5551230002,,9600\n";
    std::filesystem::create_symlink(dir.File("list.txt"), dir.File("today.txt"));
    const std::string real = std::filesystem::canonical(dir.File("list.txt")).string();

    const CheckedWorkList direct = ReadWorkList(dir.File("list.txt"));
    ASSERT_EQ(direct.errors, std::vector<std::string>{});
    EXPECT_EQ(direct.list->path, real);
    EXPECT_EQ(direct.list->entries.size(), 2u);

    EXPECT_EQ(ReadWorkList(dir.File("today.txt")).list->path, real);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const CheckedWorkList relative = ReadWorkList("list.txt");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(relative.list);
    EXPECT_EQ(relative.list->path, real);
}

TEST(WorkListFile, WhatIsNoListIsOneErrorNamingIt)
{
    TempDir dir("vz_work_list");
    std::filesystem::create_directory(dir.File("folder"));
    ::mkfifo(dir.File("fifo").c_str(), 0600);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const Case& c : {Case{dir.File("gone.txt"), dir.File("gone.txt") + ": No such file or directory"},
                          Case{dir.File("folder"), dir.File("folder") + " is a folder, not a work list"},
                          Case{dir.File("fifo"), dir.File("fifo") + " is not a regular file"}}) {
        const CheckedWorkList checked = ReadWorkList(c.path);
        EXPECT_EQ(checked.errors, std::vector<std::string>{c.error}) << c.path;
        EXPECT_FALSE(checked.list.has_value()) << c.path;
    }
}

}  // namespace
