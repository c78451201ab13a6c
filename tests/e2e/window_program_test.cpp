// The window program's --help and --version: printed, with status 0, with
// or without a display, and no window is opened.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

const std::string kProgram = VZ_APP_PROGRAM;

struct OptionCase {
    const char* name;
    std::vector<std::string> env;  // run under env(1) with these
    std::string option;
    std::string out;  // how standard output begins
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class WindowProgramOption : public ::testing::TestWithParam<OptionCase> {};

const std::vector<std::string> kNoDisplay = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};
const std::string kVersion = std::string("vavavediza ") + PROJECT_VERSION_TEXT + "\n";

TEST_P(WindowProgramOption, PrintsAndEnds)
{
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), GetParam().env.begin(), GetParam().env.end());
    argv.push_back(kProgram);
    argv.push_back(GetParam().option);
    const ProgramResult r = RunProgram(argv, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 0) << r.err;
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

TEST(WindowProgram, HelpThatCannotBeWrittenIsAnError)
{
    const ProgramResult r =
        RunProgram({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", kProgram}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("vavavediza: standard output: "), std::string::npos) << r.err;
}

}  // namespace
