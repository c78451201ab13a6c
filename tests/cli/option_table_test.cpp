// The option table itself: rows that the parser, the requests and the
// station's checks can all rely on, and the reading of what the parser found
// into both requests.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/option_table.h"

namespace {

// Options as given on a command line, in order: a name without its dashes
// and its value (none for a switch).
using Given = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What the parser would find of `given`.
ParsedLine Parsed(const Given& given)
{
    const std::vector<OptionRow>& table = OptionTable();
    ParsedLine parsed;
    parsed.values.resize(table.size());
    for (const auto& [name, value] : given) {
        parsed.names.push_back(name);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const std::vector<std::string>& names = table[i].names;
            if (value && std::find(names.begin(), names.end(), name) != names.end())
                parsed.values[i].push_back(*value);
        }
    }
    return parsed;
}

// A value each row takes when the line is otherwise right, and what it
// needs beside it.
Given Sample(const OptionRow& row)
{
    static const std::map<std::string, Given> samples{
        {"port", {{"port", "COM2"}}},
        {"json", {{"json", std::nullopt}}},
        {"events", {{"events", std::nullopt}}},
        {"store", {{"store", "postgresql://bench@server/vavavediza"}}},
        {"store-password-file",
         {{"store", "postgresql://bench@server/vavavediza"}, {"store-password-file", "password.txt"}}},
        {"station", {}},
        {"worklist", {}},
        {"settle-ms", {{"settle-ms", "0"}}},
        {"release", {}},
        {"reprovision", {{"reprovision", "SN1"}}},
        {"operator", {{"operator", "Zoë"}}},
        {"require-operator", {{"require-operator", std::nullopt}}},
        {"label", {{"label", "label.zpl"}, {"printer", "raw://printer:9100"}}},
        {"printer", {{"label", "drawn"}, {"printer", "lp:Zebra"}}},
        {"scan-each-label", {{"label", "drawn"}, {"printer", "lp"}, {"scan-each-label", std::nullopt}}},
        {"scan-modem-first", {{"scan-modem-first", std::nullopt}}},
        {"scan-fifo", {{"scan-modem-first", std::nullopt}, {"scan-fifo", "/tmp/scans"}}},
        {"serve", {{"serve", "127.0.0.1:8080"}}},
    };
    const auto sample = samples.find(row.names.back());
    if (sample != samples.end())
        return sample->second;
    ADD_FAILURE() << row.Shown() << " has no sample value here";
    return {};
}

Given Joined(Given first, const Given& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const Given kStationLine{{"station", std::nullopt}, {"worklist", "list.txt"}, {"port", "COM1"}};
const Given kReleaseLine{{"release", "5551234567"}};

// Whether `message` names `option` ("--store", and not as the start of
// "--store-password-file").
bool Names(const std::string& message, const std::string& option)
{
    return std::regex_search(message, std::regex(option + "(?![-a-z])"));
}

TEST(OptionsTable, EveryRowHasANameHelpAModeAndAField)
{
    for (const OptionRow& row : OptionTable()) {
        ASSERT_FALSE(row.names.empty());
        EXPECT_FALSE(row.help.empty()) << row.Shown();
        EXPECT_NE(row.modes, 0u) << row.Shown() << " belongs to no mode";
        EXPECT_TRUE(row.fill != nullptr || row.fillStation != nullptr) << row.Shown() << " fills nothing";
    }
}

TEST(OptionsTable, NoNameTwice)
{
    std::set<std::string> seen;
    for (const OptionRow& row : OptionTable()) {
        for (const std::string& name : row.names)
            EXPECT_TRUE(seen.insert(name).second) << name << " is in two rows";
    }
}

// A station's line is filled only by the rows of a station or a release: a
// station row without its field would be dropped without a word.
TEST(OptionsTable, TheStationsRowsAndNoOthersFillTheStationsLine)
{
    for (const OptionRow& row : OptionTable())
        EXPECT_EQ(row.fillStation != nullptr, row.ForStation()) << row.Shown();
}

// What the table says a station takes is what its check accepts: each of its
// rows beside --station is taken, each other row is named as not taken.
TEST(OptionsTable, AStationTakesItsRowsAndRefusesTheOthers)
{
    for (const OptionRow& row : OptionTable()) {
        if ((row.modes & kRelease) != 0 && (row.modes & kStation) == 0)
            continue;  // --release goes alone: below
        SCOPED_TRACE(row.Shown());
        if (row.ForStation()) {
            const CommandLines lines = ReadCommandLines(Parsed(Joined(kStationLine, Sample(row))));
            EXPECT_TRUE(lines.station.others.empty()) << lines.station.others.front();
            const CheckedStationRequest checked = CheckStationCommandLine(lines.station);
            EXPECT_TRUE(checked.request.has_value()) << checked.error;
        } else {
            const std::optional<std::string> value = row.valueName.empty() ? std::nullopt : std::optional("1");
            const CommandLines lines = ReadCommandLines(Parsed(Joined(kStationLine, {{row.names.back(), value}})));
            EXPECT_EQ(lines.station.others, std::vector<std::string>{row.Shown()});
            const CheckedStationRequest checked = CheckStationCommandLine(lines.station);
            EXPECT_FALSE(checked.request.has_value());
            EXPECT_NE(checked.error.find("--station takes "), std::string::npos) << checked.error;
            EXPECT_NE(checked.error.find("not " + row.Shown()), std::string::npos) << checked.error;
        }
    }
}

TEST(OptionsTable, AReleaseTakesItsRowsAndNothingElse)
{
    for (const OptionRow& row : OptionTable()) {
        SCOPED_TRACE(row.Shown());
        if ((row.modes & kRelease) != 0) {
            const CommandLines lines = ReadCommandLines(Parsed(Joined(kReleaseLine, Sample(row))));
            const CheckedStationRequest checked = CheckStationCommandLine(lines.station);
            ASSERT_TRUE(checked.request.has_value()) << checked.error;
            EXPECT_EQ(checked.request->mode, StationRequest::Mode::Release);
        } else {
            const std::optional<std::string> value = row.valueName.empty() ? std::nullopt : std::optional("1");
            const CommandLines lines = ReadCommandLines(Parsed(Joined(kReleaseLine, {{row.names.back(), value}})));
            const CheckedStationRequest checked = CheckStationCommandLine(lines.station);
            EXPECT_FALSE(checked.request.has_value());
            EXPECT_NE(checked.error.find("--release goes alone"), std::string::npos) << checked.error;
        }
    }
}

// The refusals list what a station and a release take, in words of their
// own: every row of theirs is among them, and no other.
TEST(OptionsTable, TheRefusalsNameWhatAStationAndAReleaseTake)
{
    StationCommandLine station;
    station.station = true;
    station.others = {"--mdn"};
    const std::string stationTakes = CheckStationCommandLine(station).error;
    StationCommandLine release;
    release.release = "5551234567";
    release.json = true;
    const std::string releaseTakes = CheckStationCommandLine(release).error;
    ASSERT_NE(stationTakes.find("--station takes "), std::string::npos) << stationTakes;
    ASSERT_NE(releaseTakes.find("--release goes alone"), std::string::npos) << releaseTakes;
    const std::string stationList = stationTakes.substr(0, stationTakes.find(", not "));
    for (const OptionRow& row : OptionTable()) {
        SCOPED_TRACE(row.Shown());
        EXPECT_EQ(Names(stationList, row.Shown()), (row.modes & kStation) != 0) << stationList;
        EXPECT_EQ(Names(releaseTakes, row.Shown()), (row.modes & kRelease) != 0) << releaseTakes;
    }
}

TEST(OptionsTable, FillsBothLinesFromWhatWasGiven)
{
    const CommandLines lines = ReadCommandLines(Parsed({{"port", "COM1"},
                                                        {"mdn", "5551234567"},
                                                        {"min", "5557654321"},
                                                        {"rate", "9600"},
                                                        {"baud", "115200"},
                                                        {"serial", "SN9"},
                                                        {"since", "2026-01-02"},
                                                        {"result", "passed"},
                                                        {"csv", std::nullopt},
                                                        {"store", "postgresql://bench@server/db"},
                                                        {"store-password-file", "pw"},
                                                        {"worklist", "list.txt"},
                                                        {"settle-ms", "10"},
                                                        {"reprovision", "SN1"},
                                                        {"port", "COM2"},
                                                        {"reprovision", "SN2"},
                                                        {"events", std::nullopt}}));
    const CommandLine& line = lines.line;
    EXPECT_FALSE(line.help || line.version || line.listPorts || line.history || line.json || line.query.stats);
    EXPECT_TRUE(line.events);
    EXPECT_EQ(line.port, "COM2");  // the parser's one value is the last
    EXPECT_EQ(line.mdn, "5551234567");
    EXPECT_EQ(line.min, "5557654321");
    EXPECT_EQ(line.rate, "9600");
    EXPECT_EQ(line.baud, "115200");
    EXPECT_EQ(line.batch, std::nullopt);
    EXPECT_EQ(line.query.serial, "SN9");
    EXPECT_EQ(line.query.since, "2026-01-02");
    EXPECT_EQ(line.query.result, "passed");
    EXPECT_TRUE(line.query.csv);
    EXPECT_EQ(line.store, "postgresql://bench@server/db");
    EXPECT_EQ(line.storePasswordFile, "pw");

    const StationCommandLine& station = lines.station;
    EXPECT_FALSE(station.station || station.json);
    EXPECT_TRUE(station.events);
    EXPECT_EQ(station.ports, (std::vector<std::string>{"COM1", "COM2"}));
    EXPECT_EQ(station.reprovision, (std::vector<std::string>{"SN1", "SN2"}));
    EXPECT_EQ(station.worklist, "list.txt");
    EXPECT_EQ(station.settleMs, "10");
    EXPECT_EQ(station.release, std::nullopt);
    EXPECT_EQ(station.store, "postgresql://bench@server/db");
    EXPECT_EQ(station.storePasswordFile, "pw");
    // The options a station does not take, in the order given, each once.
    EXPECT_EQ(station.others, (std::vector<std::string>{"--mdn", "--min", "--rate", "--baud", "--serial", "--since",
                                                        "--result", "--csv"}));
    // One modem has one port; a station a port for each slot.
    EXPECT_EQ(line.repeated, (std::vector<std::string>{"--port", "--reprovision"}));
    EXPECT_TRUE(station.repeated.empty());
}

TEST(OptionsTable, AnOptionGivenTwiceIsRepeatedInBothLinesOnce)
{
    const CommandLines lines = ReadCommandLines(Parsed(
        {{"h", std::nullopt}, {"mdn", "1"}, {"worklist", "a"}, {"mdn", "2"}, {"worklist", "b"}, {"h", std::nullopt}}));
    EXPECT_TRUE(lines.line.help);
    EXPECT_EQ(lines.line.mdn, "2");
    EXPECT_EQ(lines.line.repeated, (std::vector<std::string>{"--mdn", "--worklist"}));
    EXPECT_EQ(lines.station.repeated, (std::vector<std::string>{"--mdn", "--worklist"}));
    // A short name is shown as given.
    EXPECT_EQ(lines.station.others, (std::vector<std::string>{"-h", "--mdn"}));
}

}  // namespace
