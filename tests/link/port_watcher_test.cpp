#include "link/port_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "link/port_map.h"
#include "tests/link/pty_pair.h"

namespace fs = std::filesystem;

namespace {

// inotify queues an event before the call that caused it returns, so each
// case acts and drains at once: no waiting.
struct WatchCase {
    const char* name;
    bool linkedBefore;  // the extra device "modem" is there when watching starts
    std::function<void(const TempDir&, const std::string& pty)> act;
    bool reported;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class PortWatcherTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(PortWatcherTest, ReportsOnlyChangesThatCanChangeTheList)
{
    const WatchCase& c = GetParam();
    TempDir dir;
    PtyPair pty;
    ASSERT_FALSE(pty.slavePath.empty());
    const std::string sys = dir.File("sys");
    fs::create_directories(sys + "/class/tty");
    if (c.linkedBefore)
        fs::create_directory_symlink(pty.slavePath, dir.File("modem"));
    // A second extra in the same folder shares the watch: "modem" must
    // still matter once it is added.
    PortMap map(sys, dir.File("modem") + ":" + dir.File("spare"));

    PortWatcher watcher(map);
    ASSERT_GE(watcher.Fd(), 0);
    EXPECT_FALSE(watcher.Drain());
    c.act(dir, pty.slavePath);
    EXPECT_EQ(watcher.Drain(), c.reported);
    // Drained: the same events are not reported twice.
    EXPECT_FALSE(watcher.Drain());
}

INSTANTIATE_TEST_SUITE_P(
    Events, PortWatcherTest,
    ::testing::Values(
        WatchCase{"ExtraLinkAppears", false,
                  [](const TempDir& d, const std::string& pty) { fs::create_directory_symlink(pty, d.File("modem")); },
                  true},
        WatchCase{"ExtraLinkRemoved", true, [](const TempDir& d, const std::string&) { fs::remove(d.File("modem")); },
                  true},
        WatchCase{"ExtraLinkReplacedByRename", true,
                  [](const TempDir& d, const std::string& pty) {
                      fs::create_directory_symlink(pty, d.File("modem.new"));
                      fs::rename(d.File("modem.new"), d.File("modem"));
                  },
                  true},
        WatchCase{"ExtraLinkRenamedAway", true,
                  [](const TempDir& d, const std::string&) { fs::rename(d.File("modem"), d.File("modem.old")); },
                  true},
        WatchCase{"OtherFileInExtraFolder", true,
                  [](const TempDir& d, const std::string&) {
                      std::ofstream(d.File("notes.txt")) << "x";
                      fs::remove(d.File("notes.txt"));
                  },
                  false},
        WatchCase{"TtyClassEntryAdded", false,
                  [](const TempDir& d, const std::string&) { fs::create_directory(d.File("sys/class/tty/ttyUSB0")); },
                  true}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

TEST(PortWatcherFolderTest, LostWatchIsReportedAsAChange)
{
    // The folder of the extras went away: whatever was in it is gone.
    TempDir dir;
    const std::string folder = dir.File("links");
    fs::create_directory(folder);
    PortMap map(dir.File("sys"), folder + "/modem");
    PortWatcher watcher(map);
    ASSERT_GE(watcher.Fd(), 0);
    EXPECT_FALSE(watcher.Drain());
    fs::remove(folder);
    EXPECT_TRUE(watcher.Drain());
}

}  // namespace
