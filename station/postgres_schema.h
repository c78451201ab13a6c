#pragma once

#include <cstdint>
#include <string>

#include "station/pg_connection.h"

// The tables a workshop's stations share in a PostgreSQL database, in a
// schema of their own, "vavavediza", so that nothing else in the database is
// taken for ours or touched:
//   schema_version  the version of these tables and the store's id
//   lists, entries  the work lists and their entries, the MDN the key of
//                   every entry of every list
//   claims          every claim ever made; at most one open per MDN; the
//                   modem's serial as StoredSerial gives it (also in records)
//   holders         a sequence: each station's session holds an advisory
//                   lock on a number of its own
//   records         a copy of every station's run records, each with the
//                   SHA-256 of its line in the station's runs.jsonl and its
//                   link to the line before
//   slots           each station's slots as they stand, for the shop's page

inline constexpr int kPgSchemaVersion = 5;
// The first version whose records keep the chain of runs.jsonl (each
// record's line_sha256 and prev).
inline constexpr int kPgChainVersion = 4;

// The first key of every advisory lock the stations take ("VZCL"), so that
// another program's advisory locks in the same database never meet ours.
inline constexpr std::int32_t kPgLockSpace = 0x565A434C;
// Second keys under kPgLockSpace + 2.
inline constexpr std::int32_t kPgSchemaLock = 0;
inline constexpr std::int32_t kPgImportLock = 1;
// Under kPgLockSpace + 1: a modem's own claims, keyed by the hash of its
// serial (or slot and port).

// Makes the tables on first use, in one transaction that stations starting
// together take turns at, and brings those of an older version up to this
// one. Refuses a store of a newer version and a schema "vavavediza" that is
// not ours. The store's id (the copy of the records keeps its place in the
// state folder per store).
std::string PreparePgSchema(PgConnection& connection, PgDeadline deadline);

// For reading: the tables' version, 0 when there are none yet (nothing is
// made). Refuses as PreparePgSchema does.
int PgSchemaForReading(PgConnection& connection, PgDeadline deadline);
