// The window program's --help and --version: printed, with status 0, with
// or without a display, and no window is opened. A command line it does not
// know, and the lack of a display, are said before the window system starts
// (which could only abort): status 2 and 1, and no window either.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// Runs the window program as a child process under env(1), which first unsets or sets the display
// variables, and checks its exit status, standard output and standard error. Two parameterized
// suites share that path: options that must print something and end with status 0 and an empty
// standard error, and refusals that must end with status 2 for a usage error or 1 for a missing
// window system, with a matching line on standard error and nothing on standard output. A last
// test sends standard output to /dev/full so that printing fails. Each child is given 20 seconds.
const std::string kProgram = VZ_APP_PROGRAM;

// The name becomes the test's name through the generator below, so it must be unique within the
// suite and use only letters, digits and underscores.
struct OptionCase {
    const char* name;
    std::vector<std::string> env;  // run under env(1) with these
    std::string option;
    std::string out;  // how standard output begins
};

// Lets gtest show a case by its name, not by its fields, in failure messages.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class WindowProgramOption : public ::testing::TestWithParam<OptionCase> {};

// Options for env(1): each "-u" removes the variable after it, so the program finds neither
// display nor a chosen Qt platform.
const std::vector<std::string> kNoDisplay = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
// Qt's offscreen platform starts a window system without any display server, which stands in for
// having a display.
const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};
const std::string kVersion = std::string("vavavediza ") + PROJECT_VERSION_TEXT + "\n";

TEST_P(WindowProgramOption, PrintsAndEnds)
{
    // env's own options must come before the program's path, or env would pass them to the program
    // as arguments.
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), GetParam().env.begin(), GetParam().env.end());
    argv.push_back(kProgram);
    argv.push_back(GetParam().option);
    const ProgramResult r = RunProgram(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // rfind with position 0 returns 0 only when the output begins with the expected text, so help
    // passes as long as its first line starts with "Usage: vavavediza".
    EXPECT_EQ(r.out.rfind(GetParam().out, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    App, WindowProgramOption,
    ::testing::Values(OptionCase{"HelpWithoutDisplay", kNoDisplay, "--help", "Usage: vavavediza"},
                      OptionCase{"ShortHelpWithoutDisplay", kNoDisplay, "-h", "Usage: vavavediza"},
                      OptionCase{"VersionWithoutDisplay", kNoDisplay, "--version", kVersion},
                      OptionCase{"HelpWithDisplay", kOffscreen, "--help", "Usage: vavavediza"},
                      OptionCase{"VersionWithDisplay", kOffscreen, "--version", kVersion}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::vector<std::string> env;  // run under env(1) with these
    std::vector<std::string> arguments;
    int status;
    std::string err;  // a line of standard error
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WindowProgramRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WindowProgramRefusal, SaysWhyAndEnds)
{
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), GetParam().env.begin(), GetParam().env.end());
    argv.push_back(kProgram);
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const ProgramResult r = RunProgram(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, GetParam().status) << r.err;
    // The message only has to occur somewhere in standard error, so other lines may surround it.
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// The leading newline ends the message's own line, so an expected error reads "vavavediza: unknown
// option '-x'\nTry 'vavavediza --help'.\n".
const std::string kTryHelp = "\nTry 'vavavediza --help'.\n";
// DISPLAY names a server that is not there: Qt finds no window system.
const std::vector<std::string> kDeadDisplay = {"-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "DISPLAY=:9473"};

INSTANTIATE_TEST_SUITE_P(
    App, WindowProgramRefusal,
    ::testing::Values(
        RefusalCase{"UnknownOptionWithoutDisplay", kNoDisplay, {"--stattion"},
                    2, "vavavediza: unknown option '--stattion'" + kTryHelp},
        RefusalCase{"UnknownOptionWithDisplay", kOffscreen, {"--stattion"},
                    2, "vavavediza: unknown option '--stattion'" + kTryHelp},
        RefusalCase{"UnknownOptionBesideHelp", kOffscreen, {"--help", "-x"},
                    2, "vavavediza: unknown option '-x'" + kTryHelp},
        RefusalCase{"UnknownOptionAfterQtsOwn", kNoDisplay, {"-platform", "offscreen", "--bogus"},
                    2, "vavavediza: unknown option '--bogus'" + kTryHelp},
        // Qt takes "-style=fusion" but never "-platform=offscreen".
        RefusalCase{"QtOptionWithAValueItTakesApart", kOffscreen, {"--platform=offscreen"},
                    2, "vavavediza: unknown option '--platform=offscreen'" + kTryHelp},
        RefusalCase{"QtOptionWithoutItsValue", kOffscreen, {"-platform"},
                    2, "vavavediza: -platform needs a value" + kTryHelp},
        RefusalCase{"ArgumentWithDisplay", kOffscreen, {"COM1"},
                    2, "vavavediza: unexpected argument 'COM1'" + kTryHelp},
        RefusalCase{"StationWithoutDisplay", kNoDisplay, {"--station"},
                    1, "vavavediza: the station window needs a display, and there is none (neither DISPLAY nor "
                       "WAYLAND_DISPLAY is set); from a terminal, vavavediza-cli --station runs a station\n"},
        RefusalCase{"WindowWithoutDisplay", kNoDisplay, {},
                    1, "vavavediza: the window needs a display, and there is none (neither DISPLAY nor "
                       "WAYLAND_DISPLAY is set); from a terminal, vavavediza-cli does the same job"},
        // Qt's own options are no usage error.
        RefusalCase{"QtOptionsWithoutDisplay", kNoDisplay, {"-style", "fusion", "--reverse", "-stylesheet=a.qss"},
                    1, "vavavediza: the window needs a display"},
        RefusalCase{"StationOnADisplayThatIsGone", kDeadDisplay, {"--station"},
                    1, "vavavediza: the window system could not be started; from a terminal, vavavediza-cli "
                       "--station runs a station\n"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Writing to /dev/full fails with "no space left", so the help text cannot be delivered; the
// program must notice the failed write and end with status 2 instead of 0.
TEST(WindowProgram, HelpThatCannotBeWrittenIsAnError)
{
    // sh sets $0 to the program's path; exec replaces the shell, so the exit status and standard
    // error are the program's own.
    const ProgramResult r =
        RunProgram({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", kProgram}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("vavavediza: standard output: "), std::string::npos) << r.err;
}

}  // namespace
