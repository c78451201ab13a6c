/*
 * Tests the one-line JSON form of RunRecord (ToJson and FromJson), the text names of its enums,
 * and the UTC timestamp parser and formatter. RoundTripCases builds records that push each field
 * to an extreme, and the parameterized RoundTrip test checks that each reads back equal and writes
 * back as the same text. BadLines builds lines that must be refused, most of them by editing one
 * field of a good line with WithField, and RejectedLine checks each one. Other tests fix the exact
 * key order, the reading of first-release lines, tolerance of absent nullable fields and unknown
 * keys, and which timestamp texts parse.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "records/run_record.h"
#include "tests/records/record_fixtures.h"

namespace {

using namespace std::chrono;

// One round-trip input; name becomes the test's suffix through the name generator, so it may hold
// only letters, digits and underscores.
struct RecordCase {
    std::string name;
    RunRecord record;
};

// gtest prints a parameter with this overload in failure messages, so a failure shows the case
// name rather than the record's raw bytes.
void PrintTo(const RecordCase& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<RecordCase> RoundTripCases()
{
    std::vector<RecordCase> cases;
    cases.push_back({"Success", SuccessRecord()});

    // An error stopped at a step, with signal and OTA cleared, so an Error record with those two
    // absent must also survive.
    RunRecord stopped = SuccessRecord();
    stopped.result = RunOutcome::Error;
    stopped.failedStep = "Unlock Module";
    stopped.signalDbm.reset();
    stopped.ota.reset();
    stopped.durationMs = 5120;
    cases.push_back({"ErrorAtStep", stopped});

    RunRecord interrupted = SuccessRecord();
    interrupted.result = RunOutcome::Interrupted;
    interrupted.failedStep = "Over-Air Updates";
    interrupted.signalDbm = -97;
    interrupted.ota = OtaOutcome::Bypassed;
    cases.push_back({"Interrupted", interrupted});

    // A default-built record with only port, device, result, start time and program version set,
    // so every nullable field is written and read back as null.
    RunRecord openFailed;
    openFailed.port = "COM7";
    openFailed.device = "/dev/ttyACM0";
    openFailed.result = RunOutcome::OpenFailed;
    openFailed.startedAt = SampleTime();
    openFailed.programVersion = "0.1.0";
    cases.push_back({"OpenFailedWithNulls", openFailed});

    // Copied from openFailed, so it differs only in result, desired rate and duration.
    RunRecord noModem = openFailed;
    noModem.result = RunOutcome::NoModem;
    noModem.desiredRate = 300;
    noModem.durationMs = 8000;
    cases.push_back({"NoModem", noModem});

    // What a noisy line can put into the version reply, and the far ends of
    // the time range.
    RunRecord awkward = SuccessRecord();
    // Quote, backslash, CR, LF, tab and other control bytes must be escaped so the record stays on
    // one line, and multi-byte sequences must pass through unchanged. The 4096 trailing characters
    // check that long text is not cut.
    awkward.version = std::string("quote \" backslash \\ cr \r lf \n tab \t ctl \x01 \x7F utf8 \xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80 ") +
                      std::string(4096, 'v');
    awkward.failedStep = "Step \"with\" quotes";
    awkward.detectedRate = INT_MAX;
    awkward.signalDbm = INT_MIN;
    awkward.durationMs = INT64_MAX;
    // The last millisecond of year 9999, the top of a four-digit year, so formatting and parsing
    // must carry every field at its largest.
    awkward.startedAt = sys_days(year(9999) / December / 31) + hours(23) + minutes(59) + seconds(59) +
                        milliseconds(999);
    cases.push_back({"AwkwardText", awkward});

    RunRecord epoch = openFailed;
    // A zero time point, the clock's epoch, is the opposite end of the range.
    epoch.startedAt = RecordTime{};
    cases.push_back({"Epoch", epoch});

    cases.push_back({"FirstRelease", FirstReleaseRecord()});

    RunRecord everyEnd = SuccessRecord();
    everyEnd.result = RunOutcome::Error;
    everyEnd.failedStep = "Set MDN";
    // One step for each StepEnd value, with zero and UINT32_MAX for start and duration, a quoted
    // non-ASCII name and an empty name. The positional members are name, start, duration and end,
    // as in the JSON key order.
    everyEnd.steps = {
        {"Begin Check Version", 0, 0, StepEnd::Done},
        {"Set MDN", 1, 3000, StepEnd::TimedOut},
        {"Step \"quoted\" \xC3\xB1", UINT32_MAX, UINT32_MAX, StepEnd::Failed},
        {"Wait For Reboot", 5, 6, StepEnd::PortLost},
        {"", 7, 8, StepEnd::Stopped},
    };
    // INT_MIN for entry and an empty station check that a negative entry and an empty string stay
    // distinct from null.
    everyEnd.entry = INT_MIN;
    everyEnd.station = "";
    cases.push_back({"EveryStepEnd", everyEnd});

    // A station's run the operator forced on a modem provisioned before.
    RunRecord forced = SuccessRecord();
    forced.claim = 17;
    forced.reprovision = true;
    cases.push_back({"StationRunProvisionedAgain", forced});
    RunRecord farClaim = SuccessRecord();
    // The largest claim that fits; ClaimNegative below shows negatives are refused, so only the
    // top end is tried here.
    farClaim.claim = INT64_MAX;
    cases.push_back({"StationRunWithTheLastClaim", farClaim});
    // The operator's name byte for byte: quotes, a backslash, letters beyond
    // ASCII.
    RunRecord signedIn = SuccessRecord();
    // Written under the key "operator", as the KeysInOrder test shows.
    signedIn.operatorName = "Zoë \"Z\" O'Brien \\ 李";
    cases.push_back({"WithTheOperator", signedIn});
    return cases;
}

class RoundTrip : public testing::TestWithParam<RecordCase> {};

// Three checks per case: the text has no newline, FromJson accepts it and gives an equal record,
// and writing that record again yields the identical text, so no field is normalized on the way.
TEST_P(RoundTrip, FromJsonGivesBackWhatToJsonWrote)
{
    const RunRecord& record = GetParam().record;
    const std::string line = record.ToJson();
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a record must stay on one line";
    const auto back = RunRecord::FromJson(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, record) << line;
    EXPECT_EQ(back->ToJson(), line);
}

// The lambda turns each case's name into the test name, for example Records/RoundTrip.Epoch.
INSTANTIATE_TEST_SUITE_P(Records, RoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// Pins the exact text: keys in a fixed order, absent optional fields written as null rather than
// left out, and every step carrying limit_ms.
TEST(RunRecordJson, KeysInOrderAndNullsAsNull)
{
    RunRecord record = SuccessRecord();
    EXPECT_EQ(record.ToJson(),
              R"({"port":"COM3","device":"/dev/ttyUSB0",)"
              R"("by_id":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",)"
              R"("by_path":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0","adapter_serial":"A50285BI",)"
              R"("result":"success","failed_step":null,)"
              R"("detected_rate":115200,"desired_rate":9600,"mdn":"5551234567","min":"5551234567",)"
              R"("serial":"990000862471854",)"
              R"("version":"REV 4.2.17 BUILD 0913","signal_dbm":-71,"ota":"done","duration_ms":93412,)"
              R"("started_at":"2026-12-13T03:32:09.123Z","station":"bench-3","user":"tech",)"
              R"("worklist":"/home/tech/van.txt","entry":12,"program_version":"0.1.0",)"
              R"("steps":[{"step":"Begin Check Version","start_ms":2000,"duration_ms":150,"end":"done","limit_ms":0},)"
              R"({"step":"Unlock Module","start_ms":2150,"duration_ms":90,"end":"done","limit_ms":0},)"
              R"({"step":"Wait For Reboot","start_ms":2240,"duration_ms":21000,"end":"done","limit_ms":0},)"
              R"({"step":"Over-Air Updates","start_ms":23240,"duration_ms":70000,"end":"done","limit_ms":0}],)"
              R"("log_file":"runs/20261213T033209.123Z-5551234567.log","claim":null,"reprovision":false,"operator":null})");

    // The first-release record lacks by_id, by_path, adapter_serial, serial, station, user,
    // worklist, entry and steps; with more fields reset it shows every nullable key as null and
    // steps as an empty list.
    record = FirstReleaseRecord();
    record.result = RunOutcome::OpenFailed;
    record.detectedRate.reset();
    record.desiredRate.reset();
    record.version.reset();
    record.signalDbm.reset();
    record.ota.reset();
    record.logFile.reset();
    // .123 s plus 877 ms is exactly one second, so the text must read 10.000 rather than 09.1000.
    record.startedAt += milliseconds(877);  // a carry into the next second
    EXPECT_EQ(record.ToJson(),
              R"({"port":"COM3","device":"/dev/ttyUSB0","by_id":null,"by_path":null,"adapter_serial":null,)"
              R"("result":"open-failed","failed_step":null,)"
              R"("detected_rate":null,"desired_rate":null,"mdn":"5551234567","min":"5551234567","serial":null,)"
              R"("version":null,"signal_dbm":null,"ota":null,"duration_ms":93412,)"
              R"("started_at":"2026-12-13T03:32:10.000Z","station":null,"user":null,"worklist":null,)"
              R"("entry":null,"program_version":"0.1.0","steps":[],"log_file":null,"claim":null,"reprovision":false,"operator":null})");

    record.claim = 17;
    record.reprovision = true;
    record.operatorName = "Ann O'Neil é";
    // Only the tail from "log_file" on is compared, which covers the last three keys; ToJson is
    // called twice, so its output must not vary between calls.
    EXPECT_EQ(record.ToJson().substr(record.ToJson().rfind(R"("log_file")")),
              R"("log_file":null,"claim":17,"reprovision":true,"operator":"Ann O'Neil é"})");
}

// A line the first release wrote, character for character.
TEST(RunRecordJson, FirstReleaseLinesStillRead)
{
    // Lacks every key added since, from by_id to operator, and must still read as
    // FirstReleaseRecord.
    const std::string line =
        R"({"port":"COM3","device":"/dev/ttyUSB0","result":"success","failed_step":null,)"
        R"("detected_rate":115200,"desired_rate":9600,"mdn":"5551234567","min":"5551234567",)"
        R"("version":"REV 4.2.17 BUILD 0913","signal_dbm":-71,"ota":"done","duration_ms":93412,)"
        R"("started_at":"2026-12-13T03:32:09.123Z","program_version":"0.1.0",)"
        R"("log_file":"runs/20261213T033209.123Z-5551234567.log"})";
    const auto record = RunRecord::FromJson(line);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, FirstReleaseRecord());
}

TEST(RunRecordJson, StepEndNamesBothWays)
{
    // Names are lower case with hyphens, as the JSON uses them.
    const std::pair<StepEnd, const char*> ends[] = {
        {StepEnd::Done, "done"},           {StepEnd::Failed, "failed"},   {StepEnd::TimedOut, "timed-out"},
        {StepEnd::PortLost, "port-lost"},  {StepEnd::Stopped, "stopped"},
    };
    for (const auto& [end, name] : ends) {
        EXPECT_STREQ(ToString(end), name);
        EXPECT_EQ(StepEndFromString(name), end);
    }
    // Matching is exact: no case folding and no underscore form.
    for (const char* unknown : {"", "Done", "timed_out", "lost"})
        EXPECT_FALSE(StepEndFromString(unknown).has_value()) << unknown;
}

// ToJson replaces each byte that is not UTF-8 with one replacement character, here two for two
// bytes. The record read back therefore differs from the one written, which is why this case is
// not among the round trips.
TEST(RunRecordJson, BytesThatAreNotUtf8BecomeReplacementCharacters)
{
    RunRecord record = SuccessRecord();
    record.version = std::string("REV \xFF\xFE 1.0");
    const std::string line = record.ToJson();
    ASSERT_FALSE(line.empty());
    const auto back = RunRecord::FromJson(line);
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(back->version, "REV \xEF\xBF\xBD\xEF\xBF\xBD 1.0");
}

TEST(RunRecordJson, EnumNamesBothWays)
{
    const std::pair<RunOutcome, const char*> outcomes[] = {
        {RunOutcome::Success, "success"},         {RunOutcome::Error, "error"},
        {RunOutcome::OpenFailed, "open-failed"},  {RunOutcome::NoModem, "no-modem"},
        {RunOutcome::Interrupted, "interrupted"},
    };
    for (const auto& [outcome, name] : outcomes) {
        EXPECT_STREQ(ToString(outcome), name);
        EXPECT_EQ(RunOutcomeFromString(name), outcome);
    }
    EXPECT_STREQ(ToString(OtaOutcome::Done), "done");
    EXPECT_STREQ(ToString(OtaOutcome::Bypassed), "bypassed");
    EXPECT_EQ(OtaOutcomeFromString("done"), OtaOutcome::Done);
    EXPECT_EQ(OtaOutcomeFromString("bypassed"), OtaOutcome::Bypassed);
    // The trailing-space "done " shows that no trimming happens, and each unknown name is refused
    // by both parsers.
    for (const char* unknown : {"", "Success", "ok", "open_failed", "done "}) {
        EXPECT_FALSE(RunOutcomeFromString(unknown).has_value()) << unknown;
        EXPECT_FALSE(OtaOutcomeFromString(unknown).has_value()) << unknown;
    }
}

// `line` with the value of `key` replaced by `value` (raw JSON text), or the
// key removed when `value` is empty. A list's value is taken to its first
// "]".
std::string WithField(const std::string& line, const std::string& key, const std::string& value)
{
    // The key must appear in line. A string value ends at the next quote, a list at the next ']',
    // anything else at the next ',' or '}'. When removing, the following comma is dropped, or, for
    // the last key, the comma before it. For example, removing b from {"a":1,"b":2} leaves end on
    // '}', so start steps back over the comma, giving {"a":1}.
    const std::string quoted = "\"" + key + "\":";
    std::size_t start = line.find(quoted);
    std::size_t end = start + quoted.size();
    if (line[end] == '"')
        end = line.find('"', end + 1) + 1;
    else if (line[end] == '[')
        end = line.find(']', end) + 1;
    else
        end = line.find_first_of(",}", end);
    if (!value.empty())
        return line.substr(0, start) + quoted + value + line.substr(end);
    if (line[end] == ',')
        ++end;
    else if (line[start - 1] == ',')
        --start;
    return line.substr(0, start) + line.substr(end);
}

struct BadLine {
    const char* name;
    std::string line;
};

void PrintTo(const BadLine& c, std::ostream* out)
{
    *out << c.name;
}

std::vector<BadLine> BadLines()
{
    // A complete record written by ToJson, used as the base for single-field edits.
    const std::string good = SuccessRecord().ToJson();
    // Each entry breaks one rule: not an object, extra text after it, a required key missing, a
    // wrong JSON type, a number outside the field's range, an unknown enum name, a timestamp not
    // in UTC Z form, or a malformed steps list. Steps edits start from FirstReleaseRecord, whose
    // steps write as [], so the replaced span is only those two characters.
    return {
        {"Empty", ""},
        {"Blank", "   "},
        {"Garbage", "garbage"},
        {"NulBytes", std::string(40, '\0')},
        {"Array", "[1,2,3]"},
        {"Null", "null"},
        {"String", "\"success\""},
        {"EmptyObject", "{}"},
        {"TwoRecords", good + good},
        {"TrailingGarbage", good + "x"},
        {"MissingPort", WithField(good, "port", "")},
        {"MissingMdn", WithField(good, "mdn", "")},
        {"MissingStartedAt", WithField(good, "started_at", "")},
        {"MissingDuration", WithField(good, "duration_ms", "")},
        {"MissingProgramVersion", WithField(good, "program_version", "")},
        {"UnknownResult", WithField(good, "result", "\"partly\"")},
        {"ResultNull", WithField(good, "result", "null")},
        {"ResultNumber", WithField(good, "result", "0")},
        {"PortNumber", WithField(good, "port", "3")},
        {"MdnNumber", WithField(good, "mdn", "5551234567")},
        {"RateAsText", WithField(good, "detected_rate", "\"9600\"")},
        {"RateFraction", WithField(good, "detected_rate", "9600.5")},
        {"RateBeyondInt", WithField(good, "desired_rate", "4294967296")},
        {"SignalBool", WithField(good, "signal_dbm", "true")},
        {"UnknownOta", WithField(good, "ota", "\"skipped\"")},
        {"NegativeDuration", WithField(good, "duration_ms", "-1")},
        {"DurationBeyondInt64", WithField(good, "duration_ms", "18446744073709551615")},
        {"StartedAtLocalOffset", WithField(good, "started_at", "\"2026-12-13T03:32:09.123+01:00\"")},
        {"StartedAtNoDate", WithField(good, "started_at", "\"03:32:09\"")},
        {"StartedAtNumber", WithField(good, "started_at", "1797132729123")},
        {"LogFileNumber", WithField(good, "log_file", "7")},
        {"StationNumber", WithField(good, "station", "7")},
        // An escape that spells no character would not write back as itself.
        {"LoneSurrogate", WithField(good, "user", R"("\udc00tech")")},
        {"EntryAsText", WithField(good, "entry", "\"12\"")},
        {"EntryFraction", WithField(good, "entry", "12.5")},
        {"SerialNumber", WithField(good, "serial", "990000862471854")},
        {"ClaimAsText", WithField(good, "claim", "\"17\"")},
        {"ClaimNegative", WithField(good, "claim", "-1")},
        {"ClaimFraction", WithField(good, "claim", "17.5")},
        {"ReprovisionAsText", WithField(good, "reprovision", "\"true\"")},
        {"ReprovisionNumber", WithField(good, "reprovision", "1")},
        {"StepsNotAList", WithField(FirstReleaseRecord().ToJson(), "steps", R"({"step":"x"})")},
        {"StepNotAnObject", WithField(FirstReleaseRecord().ToJson(), "steps", R"(["Set MDN"])")},
        {"StepWithoutDuration",
         WithField(FirstReleaseRecord().ToJson(), "steps", R"([{"step":"x","start_ms":1,"end":"done","limit_ms":0}])")},
        {"StepNegativeStart",
         WithField(FirstReleaseRecord().ToJson(), "steps",
                   R"([{"step":"x","start_ms":-1,"duration_ms":1,"end":"done","limit_ms":0}])")},
        {"StepDurationBeyond32Bits",
         WithField(FirstReleaseRecord().ToJson(), "steps",
                   R"([{"step":"x","start_ms":1,"duration_ms":4294967296,"end":"done","limit_ms":0}])")},
        {"StepUnknownEnd",
         WithField(FirstReleaseRecord().ToJson(), "steps",
                   R"([{"step":"x","start_ms":1,"duration_ms":1,"end":"skipped"}])")},
        {"StepNameNull",
         WithField(FirstReleaseRecord().ToJson(), "steps",
                   R"([{"step":null,"start_ms":1,"duration_ms":1,"end":"done","limit_ms":0}])")},
    };
}

class RejectedLine : public testing::TestWithParam<BadLine> {};

TEST_P(RejectedLine, IsNotARecord)
{
    // Prints the line on failure, since the case name alone does not show the edited text.
    EXPECT_FALSE(RunRecord::FromJson(GetParam().line).has_value()) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Lines, RejectedLine, testing::ValuesIn(BadLines()),
                         [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

// Every proper prefix, the empty one included, must fail; the full line ends in '}', so no cut can
// be a whole object.
TEST(RunRecordJson, EveryCutOfALineIsRejected)
{
    const std::string line = SuccessRecord().ToJson();
    for (std::size_t length = 0; length < line.size(); ++length)
        EXPECT_FALSE(RunRecord::FromJson(line.substr(0, length)).has_value()) << line.substr(0, length);
}

// Every nullable key is removed, steps is set to null and an unknown key is put after the opening
// brace. The result must still parse, and equals FirstReleaseRecord once the fields that record
// carries but the edited line lost are reset.
TEST(RunRecordJson, AbsentNullableFieldsAndUnknownKeysAreAccepted)
{
    std::string line = SuccessRecord().ToJson();
    for (const char* key : {"by_id", "by_path", "adapter_serial", "failed_step", "detected_rate", "desired_rate",
                            "serial", "version", "signal_dbm", "ota", "station", "user", "worklist", "entry",
                            "log_file", "claim", "reprovision"})
        line = WithField(line, key, "");
    line = WithField(line, "steps", "null");
    line.insert(1, R"("written_by":"a later version",)");
    const auto record = RunRecord::FromJson(line);
    ASSERT_TRUE(record.has_value()) << line;
    RunRecord expected = FirstReleaseRecord();
    expected.detectedRate.reset();
    expected.desiredRate.reset();
    expected.version.reset();
    expected.signalDbm.reset();
    expected.ota.reset();
    expected.logFile.reset();
    EXPECT_EQ(*record, expected);
}

struct TimestampCase {
    const char* text;
    std::optional<RecordTime> expected;
};

// Fractions of one to nine digits parse and are cut to milliseconds, not rounded: ".1" is 100 ms,
// 23 less than .123, and ".123999999" stays .123. No fraction is also allowed, but an empty or
// ten-digit fraction is not. Out-of-range fields, a leap day in a non-leap year, a missing or
// lower-case Z, a space for T, trailing text and a signed year are refused.
TEST(UtcTimestamp, ParsesItsOwnFormAndRejectsTheRest)
{
    const RecordTime noon = sys_days(year(2024) / February / 29) + hours(12);
    const TimestampCase cases[] = {
        {"2026-12-13T03:32:09.123Z", SampleTime()},
        {"2026-12-13T03:32:09Z", SampleTime() - milliseconds(123)},
        {"2026-12-13T03:32:09.1Z", SampleTime() - milliseconds(23)},
        {"2026-12-13T03:32:09.123999999Z", SampleTime()},
        {"2024-02-29T12:00:00.000Z", noon},
        {"2026-02-29T12:00:00.000Z", std::nullopt},
        {"2026-13-01T00:00:00.000Z", std::nullopt},
        {"2026-12-13T24:00:00.000Z", std::nullopt},
        {"2026-12-13T03:60:00.000Z", std::nullopt},
        {"2026-12-13T03:32:60.000Z", std::nullopt},
        {"2026-12-13T03:32:09.Z", std::nullopt},
        {"2026-12-13T03:32:09.1234567890Z", std::nullopt},
        {"2026-12-13T03:32:09.123", std::nullopt},
        {"2026-12-13T03:32:09.123z", std::nullopt},
        {"2026-12-13 03:32:09.123Z", std::nullopt},
        {"2026-12-13T03:32:09.123Z ", std::nullopt},
        {"+026-12-13T03:32:09.123Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseUtcTimestamp(c.text), c.expected) << c.text;
    // Formatting always writes three fraction digits, even for a whole hour.
    EXPECT_EQ(FormatUtcTimestamp(noon), "2024-02-29T12:00:00.000Z");
}

}  // namespace
