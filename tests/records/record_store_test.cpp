/*
 * Tests how a RecordStore resolves its state folder from the environment, writes each run's log
 * file and its line in runs.jsonl, and reports what goes wrong. Most tests build a store over a
 * TempDir, write with WriteRunLog and then Append, and read the result back with ReadWholeFile,
 * SplitLines, RunRecord::FromJson or ReadHistory. Failing system calls come from FailCall and
 * BeforeOpen objects held in a block, so each one ends before the checks read the files. Each
 * record line is chained: WithPrev adds the SHA-256 of the line before it, or kChainStart for the
 * first line, and the tests rebuild the expected lines the same way. One test forks several
 * writers onto a single folder to check that lines are neither lost nor mixed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "records/record_store.h"
#include "tests/records/failing_calls.h"
#include "tests/records/record_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Returns the permission bits of path, following links, or 0 when stat fails.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type
    // bits.
    return st.st_mode & 07777;
}

// Replaces the file's content with text exactly, creating the file if needed; binary mode keeps
// line ends untranslated.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- where the state folder is ----

struct StateDirCase {
    const char* name;
    // A case that wants a variable absent passes std::nullopt to ScopedEnv; an empty string is a
    // distinct case.
    std::optional<std::string> own;   // VAVAVEDIZA_STATE_DIR
    std::optional<std::string> xdg;   // XDG_STATE_HOME
    std::optional<std::string> home;  // HOME
    std::string expected;
};

// Lets gtest show a failing case by its name rather than as raw bytes.
void PrintTo(const StateDirCase& c, std::ostream* out)
{
    *out << c.name;
}

class StateDirResolution : public testing::TestWithParam<StateDirCase> {};

TEST_P(StateDirResolution, FollowsTheEnvironment)
{
    const StateDirCase& c = GetParam();
    // All three variables are held for the whole body, so StateDir() sees them together.
    ScopedEnv own("VAVAVEDIZA_STATE_DIR", c.own);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(StateDir(), c.expected);
}

// The expected order: the program's own variable is used as given, even when relative, unless it
// is empty. Next, XDG_STATE_HOME counts only when absolute, has any trailing slash dropped and
// gets "/vavavediza" appended, so "/x/state/" gives "/x/state/vavavediza". Otherwise HOME plus
// "/.local/state/vavavediza" is used. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Environment, StateDirResolution,
    testing::Values(
        StateDirCase{"OwnVariableFirst", "/srv/vz", "/x/state", "/h", "/srv/vz"},
        StateDirCase{"OwnVariableMayBeRelative", "rel/vz", "/x/state", "/h", "rel/vz"},
        StateDirCase{"EmptyOwnVariableIsIgnored", "", "/x/state", "/h", "/x/state/vavavediza"},
        StateDirCase{"XdgStateHome", std::nullopt, "/x/state", "/h", "/x/state/vavavediza"},
        StateDirCase{"XdgWithTrailingSlash", std::nullopt, "/x/state/", "/h", "/x/state/vavavediza"},
        StateDirCase{"RelativeXdgIsIgnored", std::nullopt, "x/state", "/h",
                     "/h/.local/state/vavavediza"},
        StateDirCase{"EmptyXdgIsIgnored", std::nullopt, "", "/h", "/h/.local/state/vavavediza"},
        StateDirCase{"Home", std::nullopt, std::nullopt, "/h", "/h/.local/state/vavavediza"},
        StateDirCase{"HomeWithTrailingSlash", std::nullopt, std::nullopt, "/h/",
                     "/h/.local/state/vavavediza"}),
    [](const testing::TestParamInfo<StateDirCase>& info) { return info.param.name; });

TEST(StateDirResolution, WithoutHomeTheAccountsHomeFolder)
{
    // With all three variables cleared, the expected folder comes from the password entry of the
    // current uid. The test is skipped when the account has no home folder.
    const passwd* account = ::getpwuid(::getuid());
    if (account == nullptr || account->pw_dir == nullptr || account->pw_dir[0] == '\0')
        GTEST_SKIP() << "this account has no home folder";
    const std::string expected = std::string(account->pw_dir) + "/.local/state/vavavediza";
    ScopedEnv own("VAVAVEDIZA_STATE_DIR", std::nullopt);
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(StateDir(), expected);
}

TEST(StateDirResolution, CreatesNothing)
{
    TempDir tmp("vz_records");
    ScopedEnv own("VAVAVEDIZA_STATE_DIR", std::nullopt);
    ScopedEnv xdg("XDG_STATE_HOME", tmp.File("xdg"));
    // StateDir only computes a path: the xdg folder it names must still not exist afterwards.
    EXPECT_EQ(StateDir(), tmp.File("xdg") + "/vavavediza");
    EXPECT_FALSE(LinkExists(tmp.File("xdg")));
}

// ---- writing ----

// Writes a run's log as the front ends do, into a file of its own named in
// the record; the reason when it could not be written.
std::string WriteRunLog(const RecordStore& store, RunRecord& record, const std::string& text)
{
    // The log name is built from the start time and the digits of the MDN, and Append stamps the
    // text with startedAt.
    RunLogFile log(store, record.startedAt, record.mdn);
    log.Append(text, record.startedAt);
    std::string error;
    // Finish gives a name relative to the state folder, or nothing with error filled in. The
    // record takes either result, so a log that failed leaves logFile empty.
    record.logFile = log.Finish(error);
    return error;
}

// A log of one line as WriteRunLog leaves it for SuccessRecord().
std::string OneLineLog(const std::string& line)
{
    // Every log line begins with the stamp of its time and a space; here that time is
    // SampleTime().
    return "2026-12-13T03:32:09.123Z " + line;
}

// Each part found in `text`, in this order.
void ExpectPartsInOrder(const std::string& text, const std::vector<std::string>& parts)
{
    // A report must be a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    std::size_t at = 0;
    for (const std::string& part : parts) {
        // The search goes on past each match, so the parts must come in order without overlap. A
        // part that is missing fails without moving `at`, so the parts after it are still
        // searched. When parts is empty, only the single-line check runs.
        const std::size_t found = text.find(part, at);
        EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in: " << text;
        if (found != std::string::npos)
            at = found + part.size();
    }
}

TEST(RecordStoreWrite, CreatesTheFoldersTheLogAndTheRecordLine)
{
    TempDir tmp("vz_records");
    // None of a, a/b or state exists yet, so the store must create all three.
    const std::string state = tmp.File("a/b/state");
    RecordStore store(state);
    RunRecord record = SuccessRecord();
    // A stale name shows that Finish replaces logFile rather than keeping it.
    record.logFile = "stale name the log must replace";
    const std::string log = "12:00:00 Check Version\nAT+VER\r\nREV 4.2.17\r\nOK\n";

    EXPECT_EQ(WriteRunLog(store, record, log), "");
    const RecordWriteResult result = store.Append(record);

    EXPECT_TRUE(result.Ok()) << result.message;
    EXPECT_EQ(record.logFile, "runs/20261213T033209.123Z-5551234567.log");
    // Every line is stamped, whether it ends in "\n" or "\r\n", and the "\r" stays in as text.
    EXPECT_EQ(ReadWholeFile(state + "/" + *record.logFile),
              "2026-12-13T03:32:09.123Z 12:00:00 Check Version\n"
              "2026-12-13T03:32:09.123Z AT+VER\r\n"
              "2026-12-13T03:32:09.123Z REV 4.2.17\r\n"
              "2026-12-13T03:32:09.123Z OK\n");
    // As the only line, it links to kChainStart.
    EXPECT_EQ(ReadWholeFile(state + "/runs.jsonl"), WithPrev(record.ToJson(), kChainStart) + "\n");
    EXPECT_EQ(store.RecordsPath(), state + "/runs.jsonl");

    // Folders the store made are private; files too.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // umask can only be read by setting it, so the two calls above read it and put it back. Each
    // folder from a down to runs is checked, which shows that the parents the store made are
    // private too.
    for (const std::string& folder : {tmp.File("a"), tmp.File("a/b"), state, state + "/runs"})
        EXPECT_EQ(ModeOf(folder), 0700 & ~mask) << folder;
    EXPECT_EQ(ModeOf(state + "/runs.jsonl"), 0600 & ~mask);
    EXPECT_EQ(ModeOf(state + "/" + *record.logFile), 0600 & ~mask);

    // The next run appends; the first line stays as it was.
    RunRecord second = SuccessRecord();
    // Five minutes later, so the name stamp differs even though the record is otherwise the same.
    second.startedAt += minutes(5);
    second.mdn = "5559876543";
    EXPECT_EQ(WriteRunLog(store, second, "second run\n"), "");
    ASSERT_TRUE(store.Append(second).Ok());
    // The second line links to the hash of the first line as written, with that line's own prev
    // field included.
    const std::string firstLine = WithPrev(record.ToJson(), kChainStart);
    EXPECT_EQ(ReadWholeFile(state + "/runs.jsonl"),
              firstLine + "\n" + WithPrev(second.ToJson(), Sha256Hex(firstLine)) + "\n");
    EXPECT_EQ(second.logFile, "runs/20261213T033709.123Z-5559876543.log");
}

TEST(RecordStoreWrite, LogFileNameKeepsOnlyTheMdnDigits)
{
    // Every non-digit is dropped, so "+1 (555) 123" gives "1555123". Text without digits, the
    // empty string among it, gives "none", and 100 nines are cut to 32.
    const std::pair<std::string, std::string> cases[] = {
        {"5551234567", "5551234567"},
        {"555-123-4567", "5551234567"},
        {"+1 (555) 123", "1555123"},
        {"../../etc/passwd", "none"},
        {"", "none"},
        {"\xC3\xA9\n\t", "none"},
        {std::string(100, '9'), std::string(32, '9')},
    };
    for (const auto& [mdn, inName] : cases) {
        // Each case gets a fresh folder, so no name is already taken and gets a suffix.
        TempDir tmp("vz_records");
        RecordStore store(tmp.path);
        RunRecord record = SuccessRecord();
        record.mdn = mdn;
        ASSERT_EQ(WriteRunLog(store, record, "log\n"), "") << mdn;
        EXPECT_EQ(record.logFile, "runs/20261213T033209.123Z-" + inName + ".log") << mdn;
        // value_or keeps a missing name from throwing; the comparison then fails instead.
        EXPECT_EQ(ReadWholeFile(tmp.path + "/" + record.logFile.value_or("")), OneLineLog("log\n")) << mdn;
    }
}

// A result that never reached a run (a port that would not open) has a
// record and no log.
TEST(RecordStoreWrite, ARecordWithoutALogMakesNoLogFolder)
{
    TempDir tmp("vz_records");
    RecordStore store(tmp.path);
    RunRecord record = SuccessRecord();
    // A record with no log, as for a port that never opened.
    record.logFile.reset();
    const RecordWriteResult result = store.Append(record);
    EXPECT_TRUE(result.Ok()) << result.message;
    // The runs folder is made only when a log needs it.
    EXPECT_FALSE(LinkExists(tmp.File("runs")));
    // at(0) throws if no line was written, which fails the test.
    const auto back = RunRecord::FromJson(SplitLines(ReadWholeFile(tmp.File("runs.jsonl"))).at(0));
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->logFile.has_value());
}

TEST(RecordStoreWrite, SameMdnInTheSameMillisecondNeverOverwritesALog)
{
    TempDir tmp("vz_records");
    RecordStore store(tmp.path);
    // A file someone else left under the first name.
    ASSERT_EQ(::mkdir(tmp.File("runs").c_str(), 0700), 0);
    WriteFile(tmp.File("runs/20261213T033209.123Z-5551234567.log"), "not ours");

    std::vector<std::string> names;
    // Three runs share the same time and MDN, so their base names are identical.
    for (int i = 0; i < 3; ++i) {
        RunRecord record = SuccessRecord();
        ASSERT_EQ(WriteRunLog(store, record, "run " + std::to_string(i)), "");
        names.push_back(record.logFile.value_or(""));
    }
    // The taken base name is skipped and suffixes count up from 2, one per run.
    EXPECT_EQ(names, (std::vector<std::string>{"runs/20261213T033209.123Z-5551234567-2.log",
                                               "runs/20261213T033209.123Z-5551234567-3.log",
                                               "runs/20261213T033209.123Z-5551234567-4.log"}));
    // The file already there is never opened for writing.
    EXPECT_EQ(ReadWholeFile(tmp.File("runs/20261213T033209.123Z-5551234567.log")), "not ours");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadWholeFile(tmp.path + "/" + names[i]), OneLineLog("run " + std::to_string(i)));
}

// ---- writing that fails ----

// A system call made to fail for files whose path ends so.
struct Injection {
    // The call to fail, the end of the path it applies to, and the errno value the call reports.
    FailingCall call;
    const char* pathEnd;
    int error;
};

struct FailureCase {
    const char* name;
    // Spoils the state folder `state` inside `tmp`; returns the folder to use.
    std::function<std::string(const TempDir& tmp)> setUp;
    std::vector<std::string> logError;       // parts in this order; empty: the log is written
    std::vector<std::string> recordMessage;  // the same for the record
    // Without an injection, only the spoiled folder makes the failure.
    std::optional<Injection> inject = std::nullopt;
    // What else must hold afterwards: nothing written through a link.
    std::function<void(const TempDir& tmp)> check = nullptr;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<FailureCase> FailureCases()
{
    // Shared by every case in which runs.jsonl is a symbolic link.
    const std::vector<std::string> recordIsALink = {"Run record not written: ",
                                                    "/runs.jsonl: a symbolic link, not a regular file"};
    // The last four cases leave the folder sound and inject an errno instead. A failed write or
    // fsync on runs.jsonl fails only the record, while one on a .log file fails only the log. Each
    // message carries the system's text for that errno.
    return {
        {"StateFolderUnderAFile",
         [](const TempDir& tmp) {
             // A regular file sits where a parent folder should be, so both the log and the record
             // fail on that file.
             WriteFile(tmp.File("file"), "x");
             return tmp.File("file/state");
         },
         {"/file: Not a directory"},
         {"Run record not written: ", "/file: Not a directory"}},
        {"StateFolderIsAFile",
         [](const TempDir& tmp) {
             // The state path itself is a regular file.
             WriteFile(tmp.File("state"), "x");
             return tmp.File("state");
         },
         {"/state: Not a directory"},
         {"Run record not written: ", "/state: Not a directory"}},
        {"LogFolderIsAFile",
         [](const TempDir& tmp) {
             // When runs is a file, only the log fails; the record is still appended, because it
             // needs no runs folder.
             WriteFile(tmp.File("runs"), "x");
             return tmp.path;
         },
         {"/runs: Not a directory"},
         {}},
        {"LogFolderLinksToAFolder",
         [](const TempDir& tmp) {
             // runs links to a real folder. The store must refuse it, and the check confirms that
             // nothing landed in the target.
             EXPECT_EQ(::mkdir(tmp.File("elsewhere").c_str(), 0700), 0);
             EXPECT_EQ(::symlink(tmp.File("elsewhere").c_str(), tmp.File("runs").c_str()), 0);
             return tmp.path;
         },
         {"/runs: a symbolic link, not a folder"},
         {},
         std::nullopt,
         [](const TempDir& tmp) { EXPECT_TRUE(fs::is_empty(tmp.File("elsewhere"))); }},
        {"RecordsFileIsAFolder",
         [](const TempDir& tmp) {
             ::mkdir(tmp.File("runs.jsonl").c_str(), 0700);
             // The log is written, and the record is refused with the file's type named.
             return tmp.path;
         },
         {},
         {"Run record not written: ", "/runs.jsonl: a folder, not a regular file"}},
        {"RecordsFileLinksToDevNull",
         [](const TempDir& tmp) {
             // /dev/null takes writes, yet the link is still refused rather than written through.
             EXPECT_EQ(::symlink("/dev/null", tmp.File("runs.jsonl").c_str()), 0);
             return tmp.path;
         },
         {},
         recordIsALink},
        {"RecordsFileLinksToAFile",
         [](const TempDir& tmp) {
             // The check confirms that the link's target keeps its content.
             WriteFile(tmp.File("elsewhere.jsonl"), "someone else's\n");
             EXPECT_EQ(::symlink(tmp.File("elsewhere.jsonl").c_str(), tmp.File("runs.jsonl").c_str()), 0);
             return tmp.path;
         },
         {},
         recordIsALink,
         std::nullopt,
         [](const TempDir& tmp) { EXPECT_EQ(ReadWholeFile(tmp.File("elsewhere.jsonl")), "someone else's\n"); }},
        {"RecordsFileIsADanglingLink",
         [](const TempDir& tmp) {
             // The check confirms that no file is created at the missing target.
             EXPECT_EQ(::symlink(tmp.File("missing").c_str(), tmp.File("runs.jsonl").c_str()), 0);
             return tmp.path;
         },
         {},
         recordIsALink,
         std::nullopt,
         [](const TempDir& tmp) { EXPECT_FALSE(LinkExists(tmp.File("missing"))); }},
        {"RecordsFileIsAFifo",
         [](const TempDir& tmp) {
             // A FIFO is refused by its type.
             EXPECT_EQ(::mkfifo(tmp.File("runs.jsonl").c_str(), 0600), 0);
             return tmp.path;
         },
         {},
         {"Run record not written: ", "/runs.jsonl: a FIFO, not a regular file"}},
        {"DiskFull",
         [](const TempDir& tmp) { return tmp.path; },
         {},
         {"Run record not written: ", "/runs.jsonl: No space left on device"},
         Injection{FailingCall::Write, "/runs.jsonl", ENOSPC}},
        {"RecordNotSynced",
         [](const TempDir& tmp) { return tmp.path; },
         {},
         {"Run record not written: ", "/runs.jsonl: Input/output error"},
         Injection{FailingCall::Fsync, "/runs.jsonl", EIO}},
        {"LogNotWritten",
         [](const TempDir& tmp) { return tmp.path; },
         {"/runs/20261213T033209.123Z-5551234567.log: No space left on device"},
         {},
         Injection{FailingCall::Write, ".log", ENOSPC}},
        {"LogNotSynced",
         [](const TempDir& tmp) { return tmp.path; },
         {"/runs/20261213T033209.123Z-5551234567.log: Input/output error"},
         {},
         Injection{FailingCall::Fsync, ".log", EIO}},
    };
}

class RecordStoreFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RecordStoreFailure, ReportsOneLineAndDoesNotThrow)
{
    const FailureCase& c = GetParam();
    TempDir tmp("vz_records");
    // setUp spoils the folder and returns the state path the store is given.
    const std::string state = c.setUp(tmp);
    RecordStore store(state);
    RunRecord record = SuccessRecord();

    std::string logError;
    RecordWriteResult result;
    {
        // The injection is made only for cases that have one, and it ends with this block.
        std::optional<FailCall> failing;
        if (c.inject)
            failing.emplace(c.inject->call, c.inject->pathEnd, c.inject->error);
        // Failures must come back as values, not as exceptions.
        EXPECT_NO_THROW(logError = WriteRunLog(store, record, "the run's log\n"));
        EXPECT_NO_THROW(result = store.Append(record));
    }

    // logFile is set exactly when no log error is expected.
    EXPECT_EQ(record.logFile.has_value(), c.logError.empty());
    EXPECT_EQ(logError.empty(), c.logError.empty()) << logError;
    ExpectPartsInOrder(logError, c.logError);
    EXPECT_EQ(result.Ok(), c.recordMessage.empty()) << result.message;
    ExpectPartsInOrder(result.message, c.recordMessage);
    // A log that failed leaves nothing behind that no record names.
    if (!c.logError.empty() && fs::is_directory(fs::symlink_status(state + "/runs"))) {
        EXPECT_TRUE(fs::is_empty(state + "/runs"));
    }
    // A written record must be the only line and must name the same log, or no log.
    if (result.Ok()) {
        const auto lines = SplitLines(ReadWholeFile(state + "/runs.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        const auto back = RunRecord::FromJson(lines[0]);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->logFile, record.logFile);
    }
    if (c.check)
        c.check(tmp);
}

INSTANTIATE_TEST_SUITE_P(Spoiled, RecordStoreFailure, testing::ValuesIn(FailureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- a record is in runs.jsonl whole or not at all ----

struct PartWriteCase {
    const char* name;
    std::string before;  // runs.jsonl before the append
    Injection inject;
    std::size_t allowedBytes;  // what the disk takes before it is full
    // The system's text for the injected errno, expected in the message.
    std::string reason;
};

void PrintTo(const PartWriteCase& c, std::ostream* out)
{
    *out << c.name;
}

class RecordWrittenWholeOrNot : public testing::TestWithParam<PartWriteCase> {};

// A full disk or a failed sync leaves the file as it was, and the record is
// written, before the next one, by the next append of the store or a copy
// of it (a run's record is written from a copy).
TEST_P(RecordWrittenWholeOrNot, LeavesTheFileAsItWasAndKeepsTheRecord)
{
    const PartWriteCase& c = GetParam();
    TempDir tmp("vz_records");
    WriteFile(tmp.File("runs.jsonl"), c.before);
    RecordStore store(tmp.path);
    RunRecord first = SuccessRecord();
    first.mdn = "5550000001";
    RecordWriteResult failed;
    {
        // Writes succeed up to allowedBytes and then fail with the injected errno.
        FailCall failing(c.inject.call, c.inject.pathEnd, c.inject.error, c.allowedBytes);
        failed = store.Append(first);
    }
    // The failed append reports its reason and leaves the file byte for byte as before, with the
    // record held back: Unwritten() counts one.
    EXPECT_FALSE(failed.Ok());
    ExpectPartsInOrder(failed.message, {"Run record not written: ", "/runs.jsonl: ", c.reason,
                                        "; kept to be written with the next record"});
    EXPECT_EQ(ReadWholeFile(tmp.File("runs.jsonl")), c.before);
    EXPECT_EQ(store.Unwritten(), 1u);

    // The copy shares the held-back records, so appending through it also empties
    // store.Unwritten().
    const RecordStore copy = store;
    RunRecord second = SuccessRecord();
    second.mdn = "5550000002";
    ASSERT_TRUE(copy.Append(second).Ok());
    EXPECT_EQ(store.Unwritten(), 0u);
    const std::string text = ReadWholeFile(tmp.File("runs.jsonl"));
    // The record cut back links to the line before it as it is now, not to
    // anything of its own cut-off attempt.
    const std::string firstLine = WithPrev(first.ToJson(), LinkAfter(c.before));
    const std::string secondLine = WithPrev(second.ToJson(), Sha256Hex(firstLine));
    // Only the tail is compared, because before may hold lines that come ahead of these two.
    ASSERT_GE(text.size(), firstLine.size() + secondLine.size() + 2);
    EXPECT_EQ(text.substr(text.size() - firstLine.size() - secondLine.size() - 2),
              firstLine + "\n" + secondLine + "\n");
    // ReadHistory returns both records, oldest first, after whatever came before them.
    const auto history = store.ReadHistory(10);
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[history.size() - 2], first);
    EXPECT_EQ(history.back(), second);
}

// The first case cuts the line after 400 bytes. The second allows a single byte after an unended
// hand-written line, and that byte must be gone too. The third lets nothing through. The fourth
// writes the whole line and then fails the fsync, yet the line must still be gone.
INSTANTIATE_TEST_SUITE_P(
    DiskTrouble, RecordWrittenWholeOrNot,
    testing::Values(
        PartWriteCase{"DiskFullInTheMiddleOfTheLine", SuccessRecord().ToJson() + "\n",
                      Injection{FailingCall::Write, "/runs.jsonl", ENOSPC}, 400, "No space left on device"},
        PartWriteCase{"DiskFullAfterTheLineEndOfAnUnendedLine", "# checked by Ann",
                      Injection{FailingCall::Write, "/runs.jsonl", ENOSPC}, 1, "No space left on device"},
        PartWriteCase{"NothingWritten", "", Injection{FailingCall::Write, "/runs.jsonl", ENOSPC}, 0,
                      "No space left on device"},
        PartWriteCase{"WrittenButNotSynced", SuccessRecord().ToJson() + "\n",
                      Injection{FailingCall::Fsync, "/runs.jsonl", EIO}, 0, "Input/output error"}),
    [](const testing::TestParamInfo<PartWriteCase>& info) { return info.param.name; });

TEST(RecordWrittenWholeOrNot, RecordsWaitingGoInOldestFirst)
{
    TempDir tmp("vz_records");
    RecordStore store(tmp.path);
    // Three records that differ only in the last digit of the MDN.
    std::vector<RunRecord> records(3, SuccessRecord());
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].mdn = "555000000" + std::to_string(i);
    {
        FailCall failing(FailingCall::Write, "/runs.jsonl", ENOSPC);
        EXPECT_FALSE(store.Append(records[0]).Ok());
        // The second failure message counts the records already held back.
        const RecordWriteResult again = store.Append(records[1]);
        ExpectPartsInOrder(again.message, {"No space left on device",
                                           "; kept with 1 earlier records to be written with the next one"});
    }
    // Nothing reached the file while the writes failed.
    EXPECT_EQ(ReadWholeFile(tmp.File("runs.jsonl")), "");
    // One good append writes all three records, in the order they were first tried.
    ASSERT_TRUE(store.Append(records[2]).Ok());
    EXPECT_EQ(store.ReadHistory(10), records);
}

// The check before the open sees no link; one put in its place just then is
// refused all the same, and nothing reaches the file it points to.
TEST(RecordStoreLink, SwappedInBetweenTheCheckAndTheOpenIsRefused)
{
    // Both cases are tried: runs.jsonl already present as a file, and runs.jsonl missing.
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "runs.jsonl was a file" : "runs.jsonl was missing");
        TempDir tmp("vz_records");
        if (existed)
            WriteFile(tmp.File("runs.jsonl"), "");
        WriteFile(tmp.File("elsewhere.jsonl"), "someone else's\n");
        RecordStore store(tmp.path);
        RecordWriteResult result;
        {
            // Just before runs.jsonl is opened, the callback replaces a non-link with a link to
            // elsewhere.jsonl. The is_symlink check keeps it from acting twice if it is called
            // again.
            BeforeOpen swap("/runs.jsonl", [&] {
                if (!fs::is_symlink(tmp.File("runs.jsonl"))) {
                    ::unlink(tmp.File("runs.jsonl").c_str());
                    EXPECT_EQ(::symlink(tmp.File("elsewhere.jsonl").c_str(), tmp.File("runs.jsonl").c_str()), 0);
                }
                return 0;
            });
            result = store.Append(SuccessRecord());
        }
        ExpectPartsInOrder(result.message,
                           {"Run record not written: ", "/runs.jsonl: a symbolic link, not a regular file"});
        EXPECT_EQ(ReadWholeFile(tmp.File("elsewhere.jsonl")), "someone else's\n");
        // The link is left in place rather than removed or replaced.
        EXPECT_TRUE(fs::is_symlink(tmp.File("runs.jsonl")));
    }
}

// ---- what is already in runs.jsonl ----

struct ExistingFileCase {
    const char* name;
    // Written only when not empty, so the Missing case has no file at all.
    std::string before;    // runs.jsonl before the append
    std::size_t records;   // records read back after it, the new one last
};

void PrintTo(const ExistingFileCase& c, std::ostream* out)
{
    *out << c.name;
}

class AppendAfter : public testing::TestWithParam<ExistingFileCase> {};

// Whatever the file ends in, the new record is a line of its own and no
// earlier record is lost.
TEST_P(AppendAfter, TheNewRecordStartsALineOfItsOwn)
{
    const ExistingFileCase& c = GetParam();
    TempDir tmp("vz_records");
    if (!c.before.empty())
        WriteFile(tmp.File("runs.jsonl"), c.before);
    RecordStore store(tmp.path);
    RunRecord next = SuccessRecord();
    next.mdn = "5550000000";
    ASSERT_TRUE(store.Append(next).Ok());

    const std::string text = ReadWholeFile(tmp.File("runs.jsonl"));
    // Linked to the line before it as that line was, ended or not.
    const std::string line = WithPrev(next.ToJson(), LinkAfter(c.before)) + "\n";
    ASSERT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(text.size() - line.size()), line);
    const std::size_t at = text.size() - line.size();
    // The new line begins at the start of the file or right after a line end, so an unended last
    // line gets its line end first.
    EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << text;
    const auto history = store.ReadHistory(10);
    // Lines that are not records are skipped, so a comment line or a blank line leaves only the
    // new record.
    ASSERT_EQ(history.size(), c.records);
    EXPECT_EQ(history.back(), next);
}

// FirstReleaseRecord lacks the later fields, so this also checks that lines in the older shape
// still read back.
INSTANTIATE_TEST_SUITE_P(
    RecordsFile, AppendAfter,
    testing::Values(ExistingFileCase{"Missing", "", 1}, ExistingFileCase{"Terminated", SuccessRecord().ToJson() + "\n", 2},
                    ExistingFileCase{"LastRecordWithoutItsLineEnd", SuccessRecord().ToJson(), 2},
                    ExistingFileCase{"TwoRecordsTheLastUnterminated",
                                     SuccessRecord().ToJson() + "\n" + FirstReleaseRecord().ToJson(), 3},
                    ExistingFileCase{"EditedByHandWithoutLineEnd", "# checked by Ann  ", 1},
                    ExistingFileCase{"BlankLine", "\n", 1}),
    [](const testing::TestParamInfo<ExistingFileCase>& info) { return info.param.name; });

// ---- the run's log ----

struct LogCase {
    const char* name;
    std::vector<std::pair<int, std::string>> pieces;  // ms after the start, text
    std::string expected;
};

TEST(RunLog, EveryLineStartsWithTheUtcTimeOfItsFirstText)
{
    // A line is stamped at its first text. In ALineInPieces, "ER\n" at 5 ms does not restamp, and
    // "REV" at 7 ms gives ".130". A line end arriving alone only ends the line before it, so
    // "next" at 30001 ms gets ".124" thirty seconds on. An empty line is the stamp with no
    // trailing space, and no text gives an empty file.
    const LogCase cases[] = {
        {"WholeLines", {{0, "Check Version\nOK\n"}}, "2026-12-13T03:32:09.123Z Check Version\n2026-12-13T03:32:09.123Z OK\n"},
        {"ALineInPieces",
         {{0, "AT+V"}, {5, "ER\n"}, {7, "REV"}},
         "2026-12-13T03:32:09.123Z AT+VER\n2026-12-13T03:32:09.130Z REV"},
        {"EmptyLinesAreTheTimeAlone",
         {{0, "\n** banner **\n"}, {1000, "\n"}},
         "2026-12-13T03:32:09.123Z\n2026-12-13T03:32:09.123Z ** banner **\n2026-12-13T03:32:10.123Z\n"},
        {"ALineEndAloneEndsTheLineBefore",
         {{0, "waiting"}, {30000, "\n"}, {30001, "next"}},
         "2026-12-13T03:32:09.123Z waiting\n2026-12-13T03:32:39.124Z next"},
        {"CarriageReturnsAreText", {{0, "a\rb\r\n"}}, "2026-12-13T03:32:09.123Z a\rb\r\n"},
        {"NothingWrittenNothingStamped", {{0, ""}}, ""},
    };
    for (const LogCase& c : cases) {
        TempDir tmp("vz_records");
        RecordStore store(tmp.path);
        RunLogFile log(store, SampleTime(), "5551234567");
        for (const auto& [ms, text] : c.pieces)
            log.Append(text, SampleTime() + milliseconds(ms));
        std::string error;
        // The name is relative to the state folder; it is read back through tmp.File.
        const auto name = log.Finish(error);
        ASSERT_TRUE(name.has_value()) << c.name << ": " << error;
        EXPECT_EQ(ReadWholeFile(tmp.File(*name)), c.expected) << c.name;
    }
}

TEST(RecordStoreWrite, NoStateFolderAtAll)
{
    // An empty path means there is no state folder. The log, the record and the history each
    // report that, and none of them writes anything.
    RecordStore store("");
    RunRecord record = SuccessRecord();
    EXPECT_NE(WriteRunLog(store, record, "log").find("no state folder"), std::string::npos);
    EXPECT_FALSE(record.logFile.has_value());
    const RecordWriteResult result = store.Append(record);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(result.message.rfind("Run record not written: no state folder", 0), 0u) << result.message;
    std::string error;
    EXPECT_TRUE(store.ReadHistory(10, &error).empty());
    EXPECT_EQ(error.rfind("no state folder", 0), 0u) << error;
}

// ---- several processes at once ----

constexpr int kWriters = 8;
// Together these make 1600 lines from 8 writers.
constexpr int kRecordsPerWriter = 200;

// Long enough that a torn or interleaved write would show.
std::string VersionOf(int writer, int index)
{
    // The repeated letter depends on the writer, so text read back shows whose bytes went into a
    // line.
    return "writer " + std::to_string(writer) + " record " + std::to_string(index) + " " +
           std::string(4096, static_cast<char>('a' + writer));
}

TEST(RecordStoreConcurrency, ProcessesAppendingAtOnceLoseAndMixNoLine)
{
    TempDir tmp("vz_records");
    const std::string state = tmp.File("state");
    // Every writer uses the same start times and MDN, so the log names collide.
    std::vector<pid_t> children;
    // What gtest has buffered must not come out once per child.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int w = 0; w < kWriters; ++w) {
        // Each child opens its own store on the same, not yet created, folder and exits with
        // _exit, so gtest's handlers and buffers do not run in the child.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RecordStore store(state);
            // Counts bad records; only the first one is printed, to keep the output short.
            int failures = 0;
            for (int i = 0; i < kRecordsPerWriter; ++i) {
                RunRecord record = SuccessRecord();
                record.port = "COM" + std::to_string(w);
                record.min = std::to_string(i);
                record.version = VersionOf(w, i);
                // Every writer uses the same start times and MDN, so their log names collide and
                // must be told apart.
                record.startedAt = SampleTime() + milliseconds(i);
                // One record in four gets a log.
                const bool withLog = i % 4 == 0;
                std::string logError;
                if (withLog)
                    logError = WriteRunLog(store, record, "log of " + *record.version);
                else
                    record.logFile.reset();
                const RecordWriteResult result = store.Append(record);
                // A record fails if its append or its log failed, or if it has a log name when it
                // should not, or lacks one when it should.
                if (!result.Ok() || !logError.empty() || record.logFile.has_value() != withLog) {
                    if (failures++ == 0)
                        std::fprintf(stderr, "writer %d record %d: %s%s\n", w, i, result.message.c_str(),
                                     logError.c_str());
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    const std::string text = ReadWholeFile(state + "/runs.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = SplitLines(text);
    // Every record from every writer is present, one per line.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kRecordsPerWriter));
    std::map<int, std::vector<int>> seen;  // writer -> indexes in file order
    std::set<std::string> logNames;
    for (const std::string& line : lines) {
        const auto record = RunRecord::FromJson(line);
        ASSERT_TRUE(record.has_value()) << line.substr(0, 200);
        // The writer comes from "COM<w>" and the index from min, both set in the child.
        const int w = std::stoi(record->port.substr(3));
        const int i = std::stoi(record->min);
        // An exact match shows that no other writer's bytes were mixed into the line.
        EXPECT_EQ(record->version, VersionOf(w, i));
        seen[w].push_back(i);
        if (record->logFile) {
            // Log names must be unique across all writers.
            EXPECT_TRUE(logNames.insert(*record->logFile).second) << "two runs share " << *record->logFile;
            // A single stamped line with no line end, because the text had none.
            EXPECT_EQ(ReadWholeFile(state + "/" + *record->logFile),
                      FormatUtcTimestamp(record->startedAt) + " log of " + VersionOf(w, i));
        }
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
    // Each writer's records appear in the order that writer appended them.
    for (const auto& [w, indexes] : seen) {
        ASSERT_EQ(indexes.size(), static_cast<std::size_t>(kRecordsPerWriter)) << "writer " << w;
        for (int i = 0; i < kRecordsPerWriter; ++i)
            EXPECT_EQ(indexes[i], i) << "writer " << w;
    }
    // 8 × 200 / 4 gives 400 logs.
    EXPECT_EQ(logNames.size(), static_cast<std::size_t>(kWriters * kRecordsPerWriter / 4));
}

// ---- history ----

TEST(HistoryFile, ALineCutByACrashDoesNotSwallowTheNextRecord)
{
    TempDir tmp("vz_records");
    // Record text that looks like the start of a record must not mislead.
    RunRecord first = SuccessRecord();
    // Once in JSON, this text contains a brace and "port" in the middle of a record.
    first.version = R"(x {"port":"COM9"} y)";
    const std::string line = first.ToJson();
    // The cut falls inside the version string, so the torn line ends in text that looks like the
    // start of a record.
    const std::size_t cut = line.find("COM9");
    ASSERT_NE(cut, std::string::npos);
    // A whole record, then the torn prefix with no line end.
    WriteFile(tmp.File("runs.jsonl"), line + "\n" + line.substr(0, cut));
    RecordStore store(tmp.path);
    RunRecord next = SuccessRecord();
    next.mdn = "5550000000";
    ASSERT_TRUE(store.Append(next).Ok());

    const auto history = store.ReadHistory(10);
    // The torn line is dropped, and the new record that follows it is not lost.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], first);
    EXPECT_EQ(history[1], next);
}


constexpr int kHistorySize = 10000;

// The index goes into min and gives the start time in seconds, so every record differs.
RunRecord HistoryRecord(int i)
{
    RunRecord record = SuccessRecord();
    record.min = std::to_string(i);
    record.startedAt = SampleTime() + seconds(i);
    // Now and then a line longer than any read block.
    if (i % 1000 == 7)
        record.version = std::string(150 * 1024, 'L');
    return record;
}

class History : public testing::Test {
protected:
    void SetUp() override
    {
        // Between index 9994 and 9995 come a line of text, a blank line and a JSON object missing
        // most fields, none of them records.
        std::string text;
        for (int i = 0; i < kHistorySize; ++i) {
            text += HistoryRecord(i).ToJson() + "\n";
            if (i == kHistorySize - 6)
                text += "not a record\n\n{\"port\":\"COM1\"}\n";
        }
        // The last run died half-way through its line.
        const std::string torn = HistoryRecord(kHistorySize).ToJson();
        // Cut short by 10 characters, so the final line is not a record.
        text += torn.substr(0, torn.size() - 10);
        WriteFile(tmp.File("runs.jsonl"), text);
    }

    // The records with these indexes, in this order.
    static std::vector<RunRecord> Expected(int first, int last)
    {
        std::vector<RunRecord> records;
        for (int i = first; i <= last; ++i)
            records.push_back(HistoryRecord(i));
        return records;
    }

    // Initialised before SetUp runs, so the folder is ready to write into.
    TempDir tmp{"vz_records"};
};

TEST_F(History, LastRecordsOldestFirstSkippingWhatIsNotARecord)
{
    RecordStore store(tmp.path);
    // A count of 5 reaches only past the junk lines, while 6 reaches across them. Counts of 10000
    // or more return all 10000 records, including the long lines.
    const std::size_t counts[] = {1, 5, 6, 20, 1500, kHistorySize, kHistorySize + 50};
    for (const std::size_t n : counts) {
        std::string error;
        const auto records = store.ReadHistory(n, &error);
        EXPECT_EQ(error, "");
        // For example, n = 20 gives indexes 9980 through 9999.
        const int wanted = static_cast<int>(std::min<std::size_t>(n, kHistorySize));
        ASSERT_EQ(records.size(), static_cast<std::size_t>(wanted)) << n;
        EXPECT_EQ(records, Expected(kHistorySize - wanted, kHistorySize - 1)) << n;
    }
    EXPECT_TRUE(store.ReadHistory(0).empty());
}

TEST(HistoryFile, MissingIsEmptyUnreadableSaysWhy)
{
    TempDir tmp("vz_records");
    std::string error = "stale";
    // A missing state folder means an empty history and an error cleared from its stale value.
    EXPECT_TRUE(RecordStore(tmp.File("nothing")).ReadHistory(5, &error).empty());
    EXPECT_EQ(error, "");

    WriteFile(tmp.File("file"), "x");
    EXPECT_TRUE(RecordStore(tmp.File("file")).ReadHistory(5, &error).empty());
    // When the state path is a file, the error names the records path and the system's text.
    EXPECT_NE(error.find("/file/runs.jsonl: Not a directory"), std::string::npos) << error;
}

TEST(HistoryFile, ReadsOnlyTheEndOfAHugeFile)
{
    // A terabyte of hole before the last records: reading the file whole, or
    // from its start, cannot finish.
    TempDir tmp("vz_records");
    const std::string path = tmp.File("runs.jsonl");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Grows the file to 2^40 bytes without writing any data; the test is skipped where the
        // file system refuses.
        const bool sparse = ::ftruncate(fd, off_t{1} << 40) == 0;
        ::close(fd);
        if (!sparse)
            GTEST_SKIP() << "this file system has no terabyte sparse files";
    }
    // The leading line end separates the hole's zero bytes from the first record.
    std::string tail = "\n";
    for (int i = 0; i < 3; ++i)
        tail += HistoryRecord(i).ToJson() + "\n";
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << tail;
    }
    std::string error;
    // Asks for exactly the three records at the end, and must find them without error.
    const auto records = RecordStore(tmp.path).ReadHistory(3, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back(), HistoryRecord(2));
}

}  // namespace
