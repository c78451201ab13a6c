// The label: a ZPL template filled so that no value can become a printer
// command, the printers (raw TCP, lp, a program) and what a failed print
// says, the drawn label's QR code read back, and the outcome kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/labels/label_draw.h"
#include "records/labels/label_printer.h"
#include "records/labels/label_service.h"
#include "records/labels/label_template.h"
#include "records/labels/station_labels.h"
#include "tests/support/child_process.h"
#include "tests/support/label_listener.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

// Four ^FD fields carry eight placeholders, and only the second field has ^FH. That ^FH names no
// escape character, so the default '_' applies and the template's own "_3A" reads back as ':'. The
// serial lands twice, in that text field and in the QR code's data, which is where the value tests
// look.
const char kTemplate[] =
    "^XA\n"
    "^FO20,20^A0N,30^FDMDN ${mdn}^FS\n"
    "^FO20,60^A0N,30^FH^FDSN_3A ${serial}^FS\n"
    "^FO20,100^BQN,2,4^FDQA,${serial}^FS\n"
    "^FO20,140^A0N,20^FD${station} ${slot} ${operator} ${time} ${run} ${min}^FS\n"
    "^XZ\n";

// A successful run's record with a fixed start time. The serial is a parameter so that tests can
// put any text into both fields that carry it and read it back. No operator is set, so ${operator}
// fills as nothing.
RunRecord Passed(const std::string& serial = "990000862471851")
{
    RunRecord record;
    record.port = "COM3";
    record.device = "/dev/ttyUSB0";
    record.result = RunOutcome::Success;
    record.mdn = "5551234567";
    record.min = "5559876543";
    record.serial = serial;
    record.station = "bench-4";
    record.startedAt = *ParseUtcTimestamp("2026-12-13T03:32:09.123Z");
    return record;
}

// What a printer reads of a label: its commands in order (^XA, ^FO, ^FH,
// ~JA, …) and each field's data with ^FH escapes read.
struct ReadLabel {
    std::vector<std::string> commands;
    std::vector<std::string> fields;
};

// Any '^' or '~' starts a command taken as exactly three characters, so parameters such as "20,20"
// after ^FO are passed over as plain text. ^FH turns on hex reading and ^FS turns it off and
// resets the escape to '_'. ^FD collects text up to the next '^' or '~', and while hex is on it
// replaces the escape plus two hex digits with one byte, so "SN_3A" reads as "SN:".
ReadLabel ReadZpl(const std::string& zpl)
{
    ReadLabel label;
    bool hex = false;
    char escape = '_';
    std::size_t pos = 0;
    while (pos < zpl.size()) {
        if (zpl[pos] != '^' && zpl[pos] != '~') {
            ++pos;
            continue;
        }
        std::string command = zpl.substr(pos, 3);
        label.commands.push_back(command);
        pos += 3;
        if (command == "^FH") {
            hex = true;
            // An escape character counts only when it directly follows ^FH: "^FH^FD" keeps '_',
            // while "^FH\\^FD" sets '\'.
            if (pos < zpl.size() && zpl[pos] != '^' && zpl[pos] != '~')
                escape = zpl[pos++];
        } else if (command == "^FS") {
            hex = false;
            escape = '_';
        } else if (command == "^FD") {
            std::string data;
            while (pos < zpl.size() && zpl[pos] != '^' && zpl[pos] != '~') {
                // pos + 2 < size makes sure both hex digits are there; an escape too near the end
                // is kept as a plain character.
                if (hex && zpl[pos] == escape && pos + 2 < zpl.size()) {
                    data += static_cast<char>(std::stoi(zpl.substr(pos + 1, 2), nullptr, 16));
                    pos += 3;
                } else {
                    data += zpl[pos++];
                }
            }
            label.fields.push_back(data);
        }
    }
    return label;
}

TEST(ZplTemplate, FillsEveryValueAsItsOwnText)
{
    const LabelValues values = LabelValuesOf(Passed(), "slot2");
    const ReadLabel label = ReadZpl(FillZpl(kTemplate, values));
    // The template has four ^FD commands, so a value that opened another field would change this
    // count.
    ASSERT_EQ(label.fields.size(), 4u);
    EXPECT_EQ(label.fields[0], "MDN 5551234567");
    EXPECT_EQ(label.fields[1], "SN: 990000862471851");  // the template's own escape stands
    EXPECT_EQ(label.fields[2], "QA,990000862471851");
    // ${operator} fills as nothing, leaving two spaces, and ${run} is ${time} with its dashes and
    // colons removed.
    EXPECT_EQ(label.fields[3], "bench-4 slot2  2026-12-13T03:32:09.123Z 20261213T033209.123Z 5559876543");
}

// Values a modem or a work list could carry: none changes the label's
// commands, and each is printed as it is.
TEST(ZplTemplate, NoValueCanChangeTheLabel)
{
    // The command sequence of an ordinary fill, which every hostile fill must reproduce.
    const std::string clean = FillZpl(kTemplate, LabelValuesOf(Passed()));
    const std::vector<std::string> hostile = {
        "^XZ^XA^FO0,0^FDforged^FS",
        "~JA",          // cancel everything queued
        "~DGR:X.GRF,4,1,FF",
        "_5E_7E",       // an escape that would read as ^ and ~
        std::string("a\x03\x1b\r\nb", 7),
        "\xc3\xa9\xff",  // bytes that are not ASCII
        "${mdn}",
    };
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value);
        // Each value goes in as the serial, so it reaches both the ^FH field and the QR field,
        // which has no ^FH of its own in the template.
        const std::string zpl = FillZpl(kTemplate, LabelValuesOf(Passed(value)));
        // Only newline and printable ASCII may reach the printer, so control bytes and bytes from
        // 0x7F up must leave as hex escapes.
        for (const char c : zpl)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));
        const ReadLabel label = ReadZpl(zpl);
        // The same commands in the same order show that no value added, ended or cancelled
        // anything.
        EXPECT_EQ(label.commands, ReadZpl(clean).commands);
        ASSERT_EQ(label.fields.size(), 4u);
        // Reading the escapes back gives the value unchanged, so escaping loses nothing. The
        // "${mdn}" case also shows that a value is not filled a second time.
        EXPECT_EQ(label.fields[1], "SN: " + value);
        EXPECT_EQ(label.fields[2], "QA," + value);
    }
}

TEST(ZplTemplate, AFieldWithoutFhGetsOne)
{
    const std::string zpl = FillZpl("^XA^FO1,1^FDa_b ${serial}^FS^XZ", LabelValuesOf(Passed("x^y")));
    // With no ^FH in the field, FillZpl inserts "^FH_" before ^FD. The template's own '_' is then
    // escaped as _5F so it is not read as an escape, and the value's '^' becomes _5E.
    EXPECT_EQ(zpl, "^XA^FO1,1^FH_^FDa_5Fb x_5Ey^FS^XZ");
    // Another escape character where the template names one.
    EXPECT_EQ(FillZpl("^XA^FH\\^FD${serial}^FS^XZ", LabelValuesOf(Passed("_^\\"))), "^XA^FH\\^FD_\\5E\\5C^FS^XZ");
}

TEST(ZplTemplate, TemplatesThatCannotBeFilledSaySo)
{
    const struct {
        const char* zpl;
        const char* problem;  // empty: none
    } cases[] = {
        {"^XA^FD${mdn}^FS^XZ", ""},
        {"^XA^FO${slot},10^FDx^FS^XZ", "${slot} is not in a field's data (^FD…^FS)"},
        {"^XA^FD${color}^FS^XZ", "${color} is no value a label knows"},
        {"^XA^FD${mdn^FS^XZ", "a ${ that does not close"},
        {"just text ${mdn}", "no label in it (^XA … ^XZ)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zpl);
        // value_or("") maps "no problem" to the empty expected text.
        EXPECT_EQ(ZplTemplateProblem(c.zpl).value_or(""), c.problem);
        // FillZpl returns an empty string for exactly the templates that ZplTemplateProblem
        // objects to.
        EXPECT_EQ(FillZpl(c.zpl, LabelValuesOf(Passed())).empty(), *c.problem != '\0');
    }
}

TEST(PrinterDestination, ReadsEachKind)
{
    const struct {
        const char* text;
        bool ok;
        PrinterDestination::Kind kind;
        const char* host;
        const char* port;
        const char* queue;
    } cases[] = {
        {"raw://printer.local:9100", true, PrinterDestination::Kind::Raw, "printer.local", "9100", ""},
        {"raw://10.0.0.5", true, PrinterDestination::Kind::Raw, "10.0.0.5", "9100", ""},
        {"raw://[::1]:6101", true, PrinterDestination::Kind::Raw, "::1", "6101", ""},
        {"lp:Zebra_GK420", true, PrinterDestination::Kind::Lp, "", "", "Zebra_GK420"},
        {"lp", true, PrinterDestination::Kind::Lp, "", "", ""},
        {"exec:/usr/local/bin/print-label", true, PrinterDestination::Kind::Command, "", "", ""},
        {"raw://host:0", false, {}, "", "", ""},
        {"raw://host:99999", false, {}, "", "", ""},
        {"raw://:9100", false, {}, "", "", ""},
        {"lp:-oraw", false, {}, "", "", ""},
        {"ipp://printer", false, {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        const auto printer = ParsePrinter(c.text, problem);
        ASSERT_EQ(printer.has_value(), c.ok) << problem;
        if (!printer)
            continue;
        EXPECT_EQ(printer->kind, c.kind);
        EXPECT_EQ(printer->host, c.host);
        EXPECT_EQ(printer->port, c.port);
        EXPECT_EQ(printer->queue, c.queue);
    }
}

// The command line the real lp is given.
TEST(PrinterDestination, LpCommandLine)
{
    // The vector starts with the program name. -d appears only for a named queue and -o raw only
    // when the flag is set, and -t carries the job title. "--" ends the options, so a file named
    // like "-x.png" is still read as a file.
    EXPECT_EQ(LpCommandLine("Zebra", "/s/labels/17.zpl", true, "vavavediza run 17"),
              (std::vector<std::string>{"lp", "-d", "Zebra", "-o", "raw", "-t", "vavavediza run 17", "--",
                                        "/s/labels/17.zpl"}));
    EXPECT_EQ(LpCommandLine("", "-x.png", false, "t"), (std::vector<std::string>{"lp", "-t", "t", "--", "-x.png"}));
}

// Reads the whole file as bytes; a file that does not exist reads as an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Prints one label of Passed() through `printer`; the outcome and the
// label line kept.
struct Printed {
    LabelOutcome outcome;
    std::string lines;  // labels.jsonl
};

// The test template is written into the state directory on every call. Label "zpl" means that
// file, while any other label text (the tests use "drawn") goes to LoadLabelSetup as it is. Flush
// must come before the checks, because the outcome callback is expected exactly once by then and
// labels.jsonl must hold its line.
Printed PrintOnce(const TempDir& state, const std::string& printer, const std::string& label = "zpl",
                  int limitMs = 3000)
{
    std::string problem;
    const std::string templatePath = state.File("label.zpl");
    std::ofstream(templatePath) << kTemplate;
    auto setup = LoadLabelSetup(label == "zpl" ? templatePath : label, printer, problem);
    EXPECT_TRUE(setup) << problem;
    Printed printed;
    // A setup that did not load has already failed the test, so this returns an empty Printed
    // without printing.
    if (!setup)
        return printed;
    LabelPrinter labels(*setup, state.path, limitMs);
    int calls = 0;
    labels.Print(Passed(), "slot1", [&](const LabelOutcome& outcome) {
        printed.outcome = outcome;
        ++calls;
    });
    labels.Flush();
    EXPECT_EQ(calls, 1);
    printed.lines = ReadText(state.File("labels.jsonl"));
    return printed;
}

TEST(RawPrinter, TheListenerGetsTheFilledLabel)
{
    TempDir state;
    LabelListener listener(LabelListener::Mode::Take);
    ASSERT_GT(listener.port, 0);
    const Printed printed = PrintOnce(state, listener.Url());
    EXPECT_TRUE(printed.outcome.printed);
    EXPECT_EQ(printed.outcome.text, "label printed");
    // The Take listener keeps what it is sent, so its bytes can be compared with a fill for the
    // same slot.
    EXPECT_EQ(listener.Received(), FillZpl(kTemplate, LabelValuesOf(Passed(), "slot1")));
    EXPECT_NE(printed.lines.find("\"event\":\"print\""), std::string::npos) << printed.lines;
    EXPECT_NE(printed.lines.find("\"label\":\"label printed\""), std::string::npos) << printed.lines;
    // The kept line's run id is the start time with dashes and colons removed, the same id used in
    // the lp job title.
    EXPECT_NE(printed.lines.find("\"run\":\"20261213T033209.123Z\""), std::string::npos) << printed.lines;
}

// A printer that will not take the label: the outcome says why, within the
// limit, and the line kept says the same.
TEST(RawPrinter, APrinterThatFailsSaysWhy)
{
    const struct {
        const char* name;
        std::optional<LabelListener::Mode> mode;  // none: nothing listens
        const char* said;
    } cases[] = {
        {"refuses", std::nullopt, "Connection refused"},
        {"stalls", LabelListener::Mode::Stall, "did not take the label in time"},
        {"closes half-way", LabelListener::Mode::CloseHalfway, "closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state;
        std::unique_ptr<LabelListener> listener;
        // With no listener, the URL points at RefusingPort(), so the connection is refused
        // outright.
        std::string url = "raw://127.0.0.1:" + std::to_string(RefusingPort());
        if (c.mode) {
            listener = std::make_unique<LabelListener>(*c.mode);
            url = listener->Url();
        }
        // A 500 ms limit keeps the stalling listener's case short.
        const Printed printed = PrintOnce(state, url, "zpl", 500);
        EXPECT_FALSE(printed.outcome.printed);
        // rfind with position 0 can only match at the start, so this checks that the outcome
        // begins with the prefix.
        EXPECT_EQ(printed.outcome.text.rfind("label not printed: ", 0), 0u) << printed.outcome.text;
        EXPECT_NE(printed.outcome.text.find(c.said), std::string::npos) << printed.outcome.text;
        EXPECT_NE(printed.lines.find(printed.outcome.text), std::string::npos) << printed.lines;
    }
}

// A stand-in lp on PATH that keeps its arguments and the file it was given.
class StandInLp : public ::testing::Test {
protected:
    // The script writes each argument on its own line to args and copies its last argument, the
    // label file, to printed. When LP_FAILS is set, it prints lp-style text on stderr and exits 1.
    // `for last; do :; done` walks the arguments and leaves last holding the final one.
    void SetUp() override
    {
        const std::string script = bin.File("lp");
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > '" << bin.File("args") << "'\n"
                                 "for last; do :; done\n"
                                 "cp \"$last\" '" << bin.File("printed") << "'\n"
                                 "[ -z \"$LP_FAILS\" ] || { echo \"lp: $LP_FAILS\" >&2; exit 1; }\n";
        // owner_all includes execute permission, which the script needs to be run from PATH.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // bin goes first on PATH so that this lp is found before any other.
        path.emplace("PATH", bin.path + ":" + std::string(std::getenv("PATH")));
    }

    TempDir bin;
    // path is optional so it can be set in SetUp, after bin exists. Because it is declared after
    // bin, it is destroyed before bin.
    std::optional<ScopedEnv> path;
};

TEST_F(StandInLp, GetsTheQueueAndTheLabelFile)
{
    TempDir state;
    const Printed printed = PrintOnce(state, "lp:Zebra");
    EXPECT_EQ(printed.outcome.text, "label printed");
    // The label is written to labels/<run id>.zpl under the state directory, and that path is what
    // lp receives.
    const std::string file = state.path + "/labels/20261213T033209.123Z.zpl";
    // args has no "lp" line because the script records only "$@", not its own name.
    EXPECT_EQ(ReadText(bin.File("args")),
              "-d\nZebra\n-o\nraw\n-t\nvavavediza run 20261213T033209.123Z\n--\n" + file + "\n");
    EXPECT_EQ(ReadText(bin.File("printed")), FillZpl(kTemplate, LabelValuesOf(Passed(), "slot1")));
}

TEST_F(StandInLp, ItsFailureIsTheReason)
{
    TempDir state;
    ScopedEnv fails("LP_FAILS", "The printer or class does not exist.");
    const Printed printed = PrintOnce(state, "lp:Nowhere");
    // Both lp's exit status and its stderr text go into the reason.
    EXPECT_EQ(printed.outcome.text,
              "label not printed: lp failed (exit status 1): lp: The printer or class does not exist.");
}

TEST(CommandPrinter, GetsTheFilePath)
{
    TempDir state;
    TempDir bin;
    const std::string script = bin.File("print-label");
    std::ofstream(script) << "#!/bin/sh\ncp \"$1\" '" << bin.File("printed") << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Label "drawn" produces a PNG image, and the exec printer receives its path as the first
    // argument.
    const Printed printed = PrintOnce(state, "exec:" + script, "drawn");
    EXPECT_EQ(printed.outcome.text, "label printed");
    // A PNG file's signature has "PNG" in bytes 1 to 3.
    EXPECT_EQ(ReadText(bin.File("printed")).substr(1, 3), "PNG");
}

// The drawn label's QR code, read by zbarimg, is the record's serial and
// MDN.
TEST(DrawnLabel, ItsQrCodeReadsAsTheRecord)
{
    if (!std::filesystem::exists("/usr/bin/zbarimg"))
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    TempDir state;
    TempDir bin;
    const std::string script = bin.File("keep");
    std::ofstream(script) << "#!/bin/sh\ncp \"$1\" '" << bin.File("label.png") << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const Printed printed = PrintOnce(state, "exec:" + script, "drawn");
    ASSERT_EQ(printed.outcome.text, "label printed");
    const RunRecord record = Passed();
    // --raw prints only the decoded data and -q hides status lines, so out is the QR text followed
    // by a newline.
    const ProgramResult read = RunProgram({"/usr/bin/zbarimg", "--raw", "-q", bin.File("label.png")});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // Unlike the ZPL template's QR code, which holds only the serial, the drawn QR code carries
    // both the serial and the MDN.
    EXPECT_EQ(read.out, "SN " + *record.serial + " MDN " + record.mdn + "\n");
}

TEST(Scan, MatchesOnlyWhatThisLabelCarries)
{
    const LabelValues values = LabelValuesOf(Passed());
    // A scan matches the whole QR text or either value alone. The full text with an MDN one digit
    // off does not match even though it contains the serial, so the whole text is compared.
    EXPECT_TRUE(ScanMatches("SN 990000862471851 MDN 5551234567", values));
    EXPECT_TRUE(ScanMatches("990000862471851", values));
    EXPECT_TRUE(ScanMatches("5551234567", values));
    EXPECT_FALSE(ScanMatches("990000862471852", values));
    EXPECT_FALSE(ScanMatches("", values));
    EXPECT_FALSE(ScanMatches("SN 990000862471851 MDN 5551234568", values));
}

TEST(ScanLine, ReadsTheSlotAndTheCode)
{
    const struct {
        const char* line;
        const char* slot;  // null: no scan
        const char* code;
    } cases[] = {
        {"slot2 990000862471851", "slot2", "990000862471851"},
        {"  slot1\tSN 99 MDN 55\r", "slot1", "SN 99 MDN 55"},
        {"/dev/serial/by-path/x 123", "/dev/serial/by-path/x", "123"},
        {"slot2", nullptr, nullptr},
        {"slot2   ", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The first token is the slot and the rest is the code. The code is trimmed of surrounding
        // whitespace and a trailing \r but keeps its inner spaces. A line with nothing after the
        // slot gives no scan.
        const std::optional<ScanLine> scan = ParseScanLine(c.line);
        ASSERT_EQ(scan.has_value(), c.slot != nullptr);
        if (scan) {
            EXPECT_EQ(scan->slot, c.slot);
            EXPECT_EQ(scan->code, c.code);
        }
    }
}

// A station's labels: printed only for a success on disk, the scan asked
// for, compared, kept, and a wrong one followed by the right one.
class StationLabelsTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the listener's URL is ready for the setup and
    // labels can be configured here.
    StationLabelsTest()
    {
        std::ofstream(state.File("label.zpl")) << kTemplate;
        std::string problem;
        auto setup = LoadLabelSetup(state.File("label.zpl"), printer.Url(), problem);
        EXPECT_TRUE(setup) << problem;
        labels.Configure({setup, true});
    }
    // Lets the printer answer.
    void Printed()
    {
        // Flush lets the pending print finish; only after it does a slot move on from Printing.
        labels.Flush();
    }

    TempDir state;
    LabelListener printer{LabelListener::Mode::Take};
    // said is declared before labels, so it outlives the callback that labels holds.
    std::vector<std::string> said;
    StationLabels labels{state.path,
                         {.said = [this](const std::string& slot, const std::string& line) {
                             // Each line is kept with its slot in front, which is the form the
                             // scan test compares.
                             said.push_back(slot + ": " + line);
                         }},
                         3000};
};

TEST_F(StationLabelsTest, OnlyASuccessOnDiskGetsALabel)
{
    RunRecord failed = Passed();
    failed.result = RunOutcome::Error;
    // RecordWritten's third argument is the record's write error; an empty one means the record is
    // on disk.
    labels.RecordWritten("slot1", failed, {});
    labels.RecordWritten("slot2", Passed(), "Run record not written: No space left on device");
    Printed();
    // Neither case may open a connection to the printer: a failed run gets no label at all, and an
    // unwritten record gets only a reason.
    EXPECT_EQ(printer.Connections(), 0);
    EXPECT_EQ(labels.Of("slot1").state, StationLabels::SlotLabel::State::None);
    EXPECT_EQ(labels.Of("slot2").text, "label not printed: the run's record is not on disk");
    EXPECT_FALSE(labels.AnyScanWanted());
}

TEST_F(StationLabelsTest, TheScanIsAskedComparedAndKept)
{
    using State = StationLabels::SlotLabel::State;
    labels.RecordWritten("slot1", Passed(), {});
    // The state stays Printing until Flush lets the printer answer.
    EXPECT_EQ(labels.Of("slot1").state, State::Printing);
    Printed();
    EXPECT_EQ(labels.Of("slot1").state, State::ScanWanted);
    EXPECT_TRUE(labels.AnyScanWanted());
    // The modem's going does not take the question away.
    labels.Clear("slot1");
    EXPECT_TRUE(labels.WantsLabelScan("slot1"));
    // A scan for a slot with no label waiting is refused with false.
    EXPECT_FALSE(labels.LabelScan("slot2", "990000862471851"));  // no label waits there

    // A wrong scan is taken (true) and ends the wait, so AnyScanWanted turns false. The slot still
    // accepts the right scan afterwards.
    EXPECT_TRUE(labels.LabelScan("slot1", "990000862471852"));
    EXPECT_EQ(labels.Of("slot1").state, State::ScanMismatch);
    EXPECT_FALSE(labels.AnyScanWanted());
    EXPECT_TRUE(labels.LabelScan("slot1", "SN 990000862471851 MDN 5551234567"));
    EXPECT_EQ(labels.Of("slot1").state, State::ScanMatched);
    EXPECT_FALSE(labels.LabelScan("slot1", "990000862471851"));  // scanned already
    labels.Clear("slot1");
    // Clear after a match drops the slot to None, whereas the Clear while a scan was wanted did
    // not.
    EXPECT_EQ(labels.Of("slot1").state, State::None);

    EXPECT_EQ(said, (std::vector<std::string>{
                        "slot1: label printed; scan it (MDN 5551234567)",
                        "slot1: label scan does not match: scanned 990000862471852, the label printed carries SN "
                        "990000862471851 MDN 5551234567",
                        "slot1: label scan matches"}));
    const std::string lines = ReadText(state.File("labels.jsonl"));
    // Each scan is kept as its own line, holding the scanned text and whether it matched.
    EXPECT_NE(lines.find("\"scan\":\"990000862471852\",\"scan_matches\":false"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"scan_matches\":true"), std::string::npos) << lines;
}

}  // namespace
