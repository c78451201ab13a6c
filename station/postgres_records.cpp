#include "station/postgres_records.h"

#include <optional>

#include "station/postgres_schema.h"

namespace {

// Rows fetched at a time: a long history is never held whole.
constexpr int kFetchRows = 1000;

}  // namespace

std::int64_t InsertPgRecords(PgConnection& connection, const std::vector<RunRecord>& records, PgDeadline deadline)
{
    std::vector<std::optional<std::string>> lines, keys, starts, mdns, serials, results, stations;
    for (const RunRecord& record : records) {
        lines.push_back(record.ToJson());
        starts.push_back(FormatUtcTimestamp(record.startedAt));
        // A run is its start, to the millisecond, on its station's port with
        // its MDN: what no later version of the record's JSON changes.
        keys.push_back(*starts.back() + '\x1f' + record.mdn + '\x1f' + record.port + '\x1f' + record.device + '\x1f' +
                       record.station.value_or(""));
        mdns.push_back(record.mdn);
        serials.push_back(StoredSerial(record.serial));
        results.push_back(ToString(record.result));
        stations.push_back(record.station);
    }
    return connection
        .Exec("INSERT INTO vavavediza.records (digest, started_at, mdn, serial, result, station, record) "
              "SELECT sha256(convert_to(r.key, 'UTF8')), r.started_at::timestamptz, r.mdn, r.serial, r.result, "
              "r.station, r.record "
              "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[]) "
              "AS r(record, key, started_at, mdn, serial, result, station) "
              "ON CONFLICT (digest) DO NOTHING",
              {PgTextArray(lines), PgTextArray(keys), PgTextArray(starts), PgTextArray(mdns), PgTextArray(serials),
               PgTextArray(results), PgTextArray(stations)},
              deadline)
        .Affected();
}

bool ScanPgRecords(const std::string& url, const HistoryFilter& filter,
                   const std::function<bool(RunRecord&&)>& take, std::string* error,
                   std::chrono::milliseconds timeout)
{
    if (error != nullptr)
        error->clear();
    auto result = GuardedStoreCall([&]() -> StoreResult<bool> {
        PgConnection connection(url, PgConnection::Settings{timeout, "vavavediza history"});
        connection.Connect(connection.Deadline());
        if (PgSchemaForReading(connection, connection.Deadline()) == 0)
            return true;
        // The server narrows by the fields it keeps apart; the filter itself
        // decides on each record, as it does on the local history.
        std::string where = "true";
        PgParams params;
        auto narrow = [&](const char* condition, std::string value) {
            params.push_back(std::move(value));
            where += std::string(" AND ") + condition + " $" + std::to_string(params.size());
        };
        if (!filter.partial && !filter.mdn.empty())
            narrow("mdn =", filter.mdn);
        // A plain serial reads the same in every version of the tables.
        if (!filter.partial && !filter.serial.empty() && StoredSerial(filter.serial) == filter.serial)
            narrow("serial =", filter.serial);
        if (filter.result)
            narrow("result =", ToString(*filter.result));
        if (filter.since)
            narrow("started_at >=", FormatUtcTimestamp(*filter.since));
        if (filter.before)
            narrow("started_at <", FormatUtcTimestamp(*filter.before));

        PgTransaction transaction(connection, connection.Deadline(), "BEGIN READ ONLY");
        connection.Exec("DECLARE newest NO SCROLL CURSOR FOR SELECT record FROM vavavediza.records WHERE " + where +
                            " ORDER BY started_at DESC, id DESC",
                        params, connection.Deadline());
        for (;;) {
            const PgRows rows =
                connection.Exec("FETCH " + std::to_string(kFetchRows) + " FROM newest", connection.Deadline());
            for (int row = 0; row < rows.Count(); ++row) {
                auto record = RunRecord::FromJson(rows.Text(row, 0));
                if (record && filter.Matches(*record) && !take(std::move(*record)))
                    return true;
            }
            if (rows.Count() < kFetchRows)
                return true;
        }
    });
    if (!result.Ok() && error != nullptr)
        *error = result.Error().text;
    return result.Ok();
}
