// A claim store's URL as it is shown: without its password in every form
// libpq reads, also where libpq refuses the URL and quotes it back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/pg_connection.h"
#include "station/store_choice.h"

namespace {

struct ShownCase {
    const char* name;
    std::string store;
    std::string shown;                 // StoreUrlWithoutPassword
    std::vector<std::string> secrets;  // what no message may hold
};

class StoreUrlShown : public testing::TestWithParam<ShownCase> {};

TEST_P(StoreUrlShown, HoldsNoPasswordAndKeepsTheRest)
{
    const ShownCase& c = GetParam();
    const std::string shown = StoreUrlWithoutPassword(c.store);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(StoreUrlHasPassword(c.store), !c.secrets.empty());
    EXPECT_FALSE(StoreUrlHasPassword(shown)) << shown;
    // The name messages use is the same.
    EXPECT_EQ(StoreDisplayName(c.store, "/state"), c.shown);
    // libpq's words about it, whatever they quote.
    const std::string problem = PgUrlProblem(c.store).value_or("");
    const std::string scrubbed = WithoutStorePassword("said: " + c.store + " / " + problem, c.store);
    for (const std::string& secret : c.secrets) {
        EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
        EXPECT_EQ(scrubbed.find(secret), std::string::npos) << scrubbed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreUrlShown,
    testing::Values(
        ShownCase{"NoPassword", "postgresql://vz@db.lan:5433/shop", "postgresql://vz@db.lan:5433/shop", {}},
        ShownCase{"UserAndPassword", "postgresql://vz:Sekr1tPW@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Sekr1tPW"}},
        ShownCase{"ShortScheme", "postgres://vz:Sekr1tPW@db.lan/shop", "postgres://vz@db.lan/shop", {"Sekr1tPW"}},
        ShownCase{"EmptyUser", "postgresql://:Sekr1tPW@db.lan/shop", "postgresql://@db.lan/shop", {"Sekr1tPW"}},
        ShownCase{"PercentEncoded", "postgresql://vz:Se%40kr%3A1t@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Se%40kr%3A1t", "Se@kr:1t"}},
        ShownCase{"MalformedPercent", "postgresql://vz:Sekr1t%zzPW@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Sekr1t%zzPW"}},
        ShownCase{"PercentZero", "postgresql://vz:Sekr1t%00PW@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Sekr1t%00PW"}},
        ShownCase{"RawAtSign", "postgresql://vz:Sek@r1t@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Sek@r1t", "Sek"}},
        ShownCase{"RawColon", "postgresql://vz:Sek:r1t@db.lan/shop", "postgresql://vz@db.lan/shop",
                  {"Sek:r1t"}},
        ShownCase{"RawSlash", "postgresql://vz:Sek/r1t@db.lan/shop", "postgresql://vz@db.lan/shop", {"Sek/r1t"}},
        ShownCase{"BadHostAfterIt", "postgresql://vz:Sekr1tPW@[::1/shop", "postgresql://vz@[::1/shop",
                  {"Sekr1tPW"}},
        ShownCase{"PasswordOption", "postgresql://vz@db.lan/shop?password=Sekr1t%zz&sslmode=require",
                  "postgresql://vz@db.lan/shop?sslmode=require", {"Sekr1t%zz"}},
        ShownCase{"PasswordOptionLast", "postgresql://vz@db.lan/shop?sslmode=require&password=Sekr1tPW",
                  "postgresql://vz@db.lan/shop?sslmode=require", {"Sekr1tPW"}},
        ShownCase{"PasswordOptionAlone", "postgresql://vz@db.lan/shop?pass%77ord=Sekr1tPW",
                  "postgresql://vz@db.lan/shop", {"Sekr1tPW"}},
        ShownCase{"KeyValue", "host=db.lan user=vz password=Sekr1tPW dbname=shop",
                  "host=db.lan user=vz dbname=shop", {"Sekr1tPW"}},
        ShownCase{"KeyValueQuoted", "host=db.lan password = 'Se kr\\'1t' dbname=shop", "host=db.lan dbname=shop",
                  {"Se kr\\'1t", "Se kr'1t"}},
        ShownCase{"KeyValueLast", "dbname=shop password=Sekr1tPW", "dbname=shop", {"Sekr1tPW"}},
        ShownCase{"KeyValueUnterminated", "dbname=shop password='Sekr1tPW", "dbname=shop", {"Sekr1tPW"}},
        ShownCase{"KeyValueWithoutEquals", "dbname=shop password 'Sekr1tPW'", "dbname=shop", {"Sekr1tPW"}},
        ShownCase{"OtherScheme", "mysql://vz:Sekr1tPW@db/vz", "mysql://vz@db/vz", {"Sekr1tPW"}}),
    [](const testing::TestParamInfo<ShownCase>& info) { return std::string(info.param.name); });

TEST(StoreUrl, LibpqsParseErrorDoesNotQuoteThePassword)
{
    // libpq's own words quote the password whole.
    const std::string url = "postgresql://vz:Sekr1t%zzPW@db.lan/shop";
    const std::optional<std::string> problem = PgUrlProblem(url);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "the password: invalid percent-encoded token: \"***\"");
    const std::optional<std::string> chosen = StoreChoiceProblem(url);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->find("Sekr1t"), std::string::npos) << *chosen;

    // A fault elsewhere is said as libpq says it, without the password.
    const std::optional<std::string> elsewhere = PgUrlProblem("postgresql://vz:Sekr1tPW@db.lan/shop?colour=red");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(*elsewhere, "invalid URI query parameter: \"colour\"");
}

TEST(StoreUrl, APasswordLibpqWouldReadOtherwiseIsRefused)
{
    for (const std::string url : {"postgresql://vz:Sek@r1t@db.lan/shop", "postgresql://vz:Sek/r1t@db.lan/shop",
                                  "postgresql://vz:Sek?r1t@db.lan/shop"}) {
        const std::optional<std::string> problem = StoreChoiceProblem(url);
        ASSERT_TRUE(problem) << url;
        EXPECT_EQ(problem->find("r1t"), std::string::npos) << *problem;
    }
    EXPECT_FALSE(StoreChoiceProblem("postgresql://vz:Sek%40r1t@db.lan/shop"));
    EXPECT_FALSE(StoreChoiceProblem("postgresql://vz@db.lan/shop"));
}

TEST(StoreUrl, APasswordGivenApartIsAddedForTheConnectionOnly)
{
    struct Case {
        std::string store, password, joined;
    };
    for (const Case& c : std::vector<Case>{
             {"postgresql://vz@db.lan/shop", "Se@k r%1t", "postgresql://vz@db.lan/shop?password=Se%40k%20r%251t"},
             {"postgresql://vz@db.lan/shop?sslmode=require", "pw", "postgresql://vz@db.lan/shop?sslmode=require&password=pw"},
             {"postgresql://vz:old@db.lan/shop", "new", "postgresql://vz@db.lan/shop?password=new"},
             {"postgresql://vz@db.lan/shop", "", "postgresql://vz@db.lan/shop"},
             {"host=db.lan", "it's", "host=db.lan password='it\\'s'"}}) {
        const std::string joined = StoreUrlWithPassword(c.store, c.password);
        EXPECT_EQ(joined, c.joined);
        EXPECT_FALSE(PgUrlProblem(joined)) << joined;
        EXPECT_EQ(StoreUrlWithoutPassword(joined), StoreUrlWithoutPassword(c.store));
        EXPECT_EQ(StoreUrlPassword(joined), c.password);
    }
}

}  // namespace
