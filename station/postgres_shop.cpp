#include "station/postgres_shop.h"

#include <map>

#include "station/pg_connection.h"
#include "station/postgres_schema.h"
#include "station/store_failure.h"

std::optional<std::vector<PgBench>> ReadPgBenches(const std::string& url, std::chrono::seconds fresh,
                                                  std::string& error, std::chrono::milliseconds timeout)
{
    auto result = GuardedStoreCall([&]() -> StoreResult<std::vector<PgBench>> {
        PgConnection connection(url, PgConnection::Settings{timeout, "vavavediza shop page"});
        connection.Connect(connection.Deadline());
        std::vector<PgBench> benches;
        // The slots' table came with version 4.
        if (PgSchemaForReading(connection, connection.Deadline()) < 4)
            return benches;
        const PgRows slots = connection.Exec(
            "SELECT station, slot, state, text, permille, mdn, serial, result, list FROM vavavediza.slots "
            "WHERE reported_at > now() - make_interval(secs => $1) ORDER BY station, slot",
            {PgText(static_cast<std::int64_t>(fresh.count()))}, connection.Deadline());
        std::map<std::string, std::string> listOf;
        for (int row = 0; row < slots.Count(); ++row) {
            const std::string station = slots.Text(row, 0);
            if (benches.empty() || benches.back().station != station)
                benches.push_back(PgBench{station, {}, std::nullopt});
            SlotReport report;
            report.slot = slots.Text(row, 1);
            report.state = slots.Text(row, 2);
            report.text = slots.Text(row, 3);
            report.permille = static_cast<int>(slots.Int(row, 4));
            report.mdn = slots.OptionalText(row, 5);
            report.serial = slots.OptionalText(row, 6);
            report.result = slots.OptionalText(row, 7);
            report.list = slots.Text(row, 8);
            listOf[station] = report.list;
            benches.back().slots.push_back(std::move(report));
        }
        const PgRows counts = connection.Exec(
            "SELECT l.path, e.state, count(*) FROM vavavediza.entries e JOIN vavavediza.lists l ON l.id = e.list_id "
            "WHERE l.path IN (SELECT DISTINCT list FROM vavavediza.slots) GROUP BY l.path, e.state",
            connection.Deadline());
        std::map<std::string, ListCounts> byList;
        for (int row = 0; row < counts.Count(); ++row)
            byList[counts.Text(row, 0)].Add(EntryStateFromName(counts.Text(row, 1)),
                                            static_cast<int>(counts.Int(row, 2)));
        for (PgBench& bench : benches) {
            const auto found = byList.find(listOf[bench.station]);
            if (found != byList.end())
                bench.counts = found->second;
        }
        return benches;
    });
    if (!result.Ok()) {
        error = result.Error().text;
        return std::nullopt;
    }
    return result.Value();
}
