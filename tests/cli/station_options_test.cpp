// A station's command line and --release, as a table: what is refused (and
// why), and what an accepted line asks for.

#include <gtest/gtest.h>

#include "cli/station_options.h"

namespace {

struct StationLineCase {
    const char* name;
    StationCommandLine line;
    std::string error;  // a part of the message; empty: accepted
};

// Lets googletest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const StationLineCase& c, std::ostream* os) { *os << c.name; }

// Builds a line that the checker accepts: --station, a work list and two different ports. The
// change then alters that line, so each refusal row differs from an accepted line only in the
// fields its lambda sets.
template <typename Change>
StationCommandLine Station(Change change)
{
    StationCommandLine line;
    line.station = true;
    line.worklist = "list.txt";
    // The two ports are a COM name and a long by-path name with colons in it. Because they differ,
    // PortTwice becomes a duplicate only when it pushes COM1 a second time.
    line.ports = {"COM1", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
    change(line);
    return line;
}

// Starts from a line with only --release set and every other field at its default. Any field a
// change sets is then extra, which is what the "--release goes alone" rows depend on.
template <typename Change>
StationCommandLine Release(Change change)
{
    StationCommandLine line;
    // Ten digits are accepted. ReleaseLetters adds a letter and ReleaseTooLong uses sixteen
    // digits, and both are refused.
    line.release = "5551234567";
    change(line);
    return line;
}

// A change that does nothing, giving the plain accepted Station or Release line.
const auto kAsIs = [](StationCommandLine&) {};

// The fixture holds no state; each row carries everything it needs.
class StationLineCheck : public ::testing::TestWithParam<StationLineCase> {};

TEST_P(StationLineCheck, RefusesWithAReasonOrAccepts)
{
    // Every row must count as a station request, including the rows with no --station (a lone
    // worklist, reprovision, require-operator or serve). A row that fails this assertion ends
    // before CheckStationCommandLine runs.
    ASSERT_TRUE(AsksForStation(GetParam().line));
    const CheckedStationRequest checked = CheckStationCommandLine(GetParam().line);
    if (GetParam().error.empty()) {
        // The streamed error explains an unexpected refusal of a row meant to be accepted.
        EXPECT_TRUE(checked.request.has_value()) << checked.error;
    } else {
        EXPECT_FALSE(checked.request.has_value());
        // A substring match lets the table hold only the telling part of each message, not the
        // full text.
        EXPECT_NE(checked.error.find(GetParam().error), std::string::npos) << checked.error;
    }
}

// The naming lambda turns each row's name into the test's name, so names must be unique and usable
// as googletest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cli, StationLineCheck,
    ::testing::Values(
        StationLineCase{"Station", Station(kAsIs), ""},
        StationLineCase{"StationWithAnOperatorRequired", Station([](auto& l) {
                            // A name with a non-ASCII letter is accepted; only control characters,
                            // such as the tab below, are refused.
                            l.operatorName = "Zoë";
                            l.requireOperator = true;
                        }),
                        ""},
        StationLineCase{"OperatorEmpty", Station([](auto& l) { l.operatorName = ""; }),
                        "--operator wants the operator's name"},
        StationLineCase{"OperatorWithAControlCharacter", Station([](auto& l) { l.operatorName = "Ann\t"; }),
                        "a name may not hold control characters"},
        StationLineCase{"RequireOperatorWithoutAStation", [] {
                            // The lambda is called at once, giving a line with neither --station
                            // nor --release, so the requirement for --station is what gets
                            // refused.
                            StationCommandLine line;
                            line.requireOperator = true;
                            return line;
                        }(),
                        "--require-operator goes with --station"},
        StationLineCase{"OperatorWithARelease", Release([](auto& l) { l.operatorName = "Ann"; }),
                        "--release goes alone"},
        StationLineCase{"StationJsonSettle", Station([](auto& l) {
                            l.json = true;
                            // Zero is the low end of the accepted range 0 to 600000. By the rows
                            // below, 600001 is refused as too long, and a 20-digit value gets the
                            // general --settle-ms message.
                            l.settleMs = "0";
                        }),
                        ""},
        StationLineCase{"NoWorklist", Station([](auto& l) { l.worklist.reset(); }), "wants --worklist FILE"},
        StationLineCase{"EmptyWorklist", Station([](auto& l) { l.worklist = ""; }), "wants --worklist FILE"},
        StationLineCase{"NoPort", Station([](auto& l) { l.ports.clear(); }), "a --port for each slot"},
        StationLineCase{"EmptyPort", Station([](auto& l) { l.ports.push_back(""); }), "--port wants a port"},
        StationLineCase{"AutoPort", Station([](auto& l) { l.ports = {"auto"}; }), "names each slot's port"},
        StationLineCase{"PortTwice", Station([](auto& l) { l.ports.push_back("COM1"); }), "'COM1' is given twice"},
        StationLineCase{"SettleLetters", Station([](auto& l) { l.settleMs = "2s"; }), "--settle-ms wants"},
        StationLineCase{"SettleNegative", Station([](auto& l) { l.settleMs = "-1"; }), "--settle-ms wants"},
        StationLineCase{"SettleTooLong", Station([](auto& l) { l.settleMs = "600001"; }), "0 to 600000"},
        StationLineCase{"SettleHuge", Station([](auto& l) { l.settleMs = "99999999999999999999"; }),
                        "--settle-ms wants"},
        StationLineCase{"OtherMode", Station([](auto& l) { l.others = {"--mdn"}; }), "not --mdn"},
        StationLineCase{"WorklistTwice", Station([](auto& l) { l.repeated = {"--worklist"}; }),
                        "--worklist is given more than once"},
        StationLineCase{"WorklistAlone", [] {
                            // A work list without --station must still be routed here by
                            // AsksForStation and then refused.
                            StationCommandLine line;
                            line.worklist = "list.txt";
                            return line;
                        }(),
                        "go with --station"},
        StationLineCase{"Release", Release(kAsIs), ""},
        StationLineCase{"ReleaseLetters", Release([](auto& l) { l.release = "55x"; }), "--release: the MDN"},
        StationLineCase{"ReleaseTooLong", Release([](auto& l) { l.release = "1234567890123456"; }),
                        "--release: the MDN"},
        StationLineCase{"ReleaseWithStation", Release([](auto& l) { l.station = true; }), "--release goes alone"},
        StationLineCase{"ReleaseWithPort", Release([](auto& l) { l.ports = {"COM1"}; }), "--release goes alone"},
        StationLineCase{"ReleaseWithJson", Release([](auto& l) { l.json = true; }), "--release goes alone"},
        StationLineCase{"ReleaseWithEvents", Release([](auto& l) { l.events = true; }), "--release goes alone"},
        StationLineCase{"StationEvents", Station([](auto& l) { l.events = true; }), ""},
        StationLineCase{"StationEventsAndJson", Station([](auto& l) { l.events = l.json = true; }),
                        "--events and --json go one at a time"},
        StationLineCase{"StationOnAServer", Station([](auto& l) { l.store = "postgresql://vz@db.lan/shop"; }), ""},
        StationLineCase{"ReleaseOnAServer", Release([](auto& l) { l.store = "postgres://vz@10.1.2.3:5433/shop"; }),
                        ""},
        StationLineCase{"StoreEmpty", Station([](auto& l) { l.store = ""; }), "--store wants a server's URL"},
        StationLineCase{"StoreAFile", Station([](auto& l) { l.store = "/var/lib/station.sqlite"; }),
                        "--store: a store is a server's URL"},
        StationLineCase{"ReleaseStoreLibpqRefuses",
                        Release([](auto& l) { l.store = "postgresql://vz@db.lan/shop?colour=red"; }),
                        "--store: not a PostgreSQL URL"},
        StationLineCase{"StoreTwice", Station([](auto& l) {
                            // A valid store is set so that the repeated --store, listed in
                            // repeated, is the line's only fault.
                            l.store = "postgresql://vz@db.lan/shop";
                            l.repeated = {"--store"};
                        }),
                        "--store is given more than once"},
        StationLineCase{"PasswordFile", Station([](auto& l) {
                            // A password file is accepted only next to a store. The Release row
                            // without --store is refused.
                            l.store = "postgresql://vz@db.lan/shop";
                            l.storePasswordFile = "pw";
                        }),
                        ""},
        StationLineCase{"ReleasePasswordFileWithoutStore", Release([](auto& l) { l.storePasswordFile = "pw"; }),
                        "--store-password-file goes with --store"},
        StationLineCase{"StationReprovisioning", Station([](auto& l) { l.reprovision = {"A1", "B2"}; }), ""},
        StationLineCase{"ReprovisionEmpty", Station([](auto& l) { l.reprovision = {""}; }),
                        "--reprovision wants the modem's serial number"},
        StationLineCase{"ReprovisionAlone", [] {
                            // Reprovisioning with no station line at all is refused.
                            StationCommandLine line;
                            line.reprovision = {"A1"};
                            return line;
                        }(),
                        "--reprovision go with --station"},
        StationLineCase{"ReleaseWithReprovision", Release([](auto& l) { l.reprovision = {"A1"}; }),
                        "--release goes alone"},
        StationLineCase{"StationServes", Station([](auto& l) { l.serve = "8080"; }), ""},
        StationLineCase{"StationServesEveryAddress", Station([](auto& l) { l.serve = "0.0.0.0:8080"; }), ""},
        StationLineCase{"ServeNotAPort", Station([](auto& l) { l.serve = "http"; }), "--serve wants [ADDRESS:]PORT"},
        StationLineCase{"ServeAName", Station([](auto& l) { l.serve = "shop.lan:8080"; }),
                        "--serve wants an IP address"},
        StationLineCase{"ReleaseServes", Release([](auto& l) { l.serve = "8080"; }), "--release goes alone"},
        StationLineCase{"ServeAloneWithoutServer", [] {
                            // --serve on its own needs a PostgreSQL store; without one it is
                            // refused.
                            StationCommandLine line;
                            line.serve = "8080";
                            return line;
                        }(),
                        "wants --store postgresql://"},
        StationLineCase{"ServeAloneWithPort", [] {
                            // With a store, --serve may run without --station, but then it takes
                            // no ports, so COM1 makes this line refused.
                            StationCommandLine line;
                            line.serve = "8080";
                            line.store = "postgresql://vz@db.lan/shop";
                            line.ports = {"COM1"};
                            return line;
                        }(),
                        "--serve without --station goes alone"},
        StationLineCase{"ServeAloneOnAServer", [] {
                            // Serve plus store and nothing else is the accepted form of --serve
                            // without --station.
                            StationCommandLine line;
                            line.serve = "8080";
                            line.store = "postgresql://vz@db.lan/shop";
                            return line;
                        }(),
                        ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that an accepted line's values reach the StationRequest, not just that the line passes.
TEST(StationLine, AcceptedLineCarriesItsValues)
{
    const CheckedStationRequest checked = CheckStationCommandLine(Station([](auto& l) {
        l.json = true;
        // The text "250" must arrive as the unsigned number 250 below.
        l.settleMs = "250";
    }));
    ASSERT_TRUE(checked.request);
    const StationRequest& request = *checked.request;
    EXPECT_EQ(request.mode, StationRequest::Mode::Run);
    EXPECT_FALSE(request.events);
    // Without --store the request carries an empty store string.
    EXPECT_EQ(request.store, "");
    EXPECT_EQ(request.worklist, "list.txt");
    // Both ports of the Station line are kept.
    EXPECT_EQ(request.ports.size(), 2u);
    EXPECT_EQ(request.settleMs, 250u);
    EXPECT_TRUE(request.json);
    // Without --settle-ms: two seconds.
    EXPECT_EQ(CheckStationCommandLine(Station(kAsIs)).request->settleMs, 2000u);
    // With no --reprovision, the list is empty.
    EXPECT_TRUE(request.reprovision.empty());
    const CheckedStationRequest again =
        CheckStationCommandLine(Station([](auto& l) { l.reprovision = {"A1", "990000862471854"}; }));
    ASSERT_TRUE(again.request) << again.error;
    // Serials are kept in the given order; a 15-digit serial is accepted as is.
    EXPECT_EQ(again.request->reprovision, (std::vector<std::string>{"A1", "990000862471854"}));

    // Without --operator, the name is empty and no operator is required.
    EXPECT_EQ(request.operatorName, "");
    EXPECT_FALSE(request.requireOperator);
    const CheckedStationRequest signedIn = CheckStationCommandLine(Station([](auto& l) {
        // An apostrophe and a non-ASCII letter pass the control-character check and are carried
        // through unchanged.
        l.operatorName = "Zoë O'Brien";
        l.requireOperator = true;
    }));
    ASSERT_TRUE(signedIn.request) << signedIn.error;
    EXPECT_EQ(signedIn.request->operatorName, "Zoë O'Brien");
    EXPECT_TRUE(signedIn.request->requireOperator);

    const CheckedStationRequest release = CheckStationCommandLine(Release(kAsIs));
    ASSERT_TRUE(release.request);
    // A release line gives Release mode and carries the MDN text exactly as given.
    EXPECT_EQ(release.request->mode, StationRequest::Mode::Release);
    EXPECT_EQ(release.request->mdn, "5551234567");

    // --events combined with --store is accepted; only --events together with --json is refused.
    const CheckedStationRequest shared = CheckStationCommandLine(Station([](auto& l) {
        l.events = true;
        l.store = "postgresql://vz@db.lan/shop";
    }));
    ASSERT_TRUE(shared.request) << shared.error;
    EXPECT_TRUE(shared.request->events);
    EXPECT_EQ(shared.request->store, "postgresql://vz@db.lan/shop");
    const CheckedStationRequest sharedRelease =
        CheckStationCommandLine(Release([](auto& l) { l.store = "postgresql://vz@db.lan/shop"; }));
    ASSERT_TRUE(sharedRelease.request) << sharedRelease.error;
    EXPECT_EQ(sharedRelease.request->store, "postgresql://vz@db.lan/shop");
}

}  // namespace
