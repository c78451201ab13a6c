#include "station/postgres_schema.h"

#include <iterator>

namespace {

// Step i brings the tables from version i to i + 1: a later version adds
// its step here, and every store on the server moves up on its first use by
// a station of that version.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE SCHEMA vavavediza;
CREATE TABLE vavavediza.schema_version (
  version integer NOT NULL,
  store_id text NOT NULL DEFAULT md5(random()::text || clock_timestamp()::text)
);
INSERT INTO vavavediza.schema_version (version) VALUES (0);
CREATE SEQUENCE vavavediza.holders AS integer;
CREATE TABLE vavavediza.lists (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  path text NOT NULL UNIQUE,
  imported_at timestamptz NOT NULL
);
CREATE TABLE vavavediza.claims (
  id bigint PRIMARY KEY,
  mdn text NOT NULL,
  slot text NOT NULL,
  port text NOT NULL,
  serial text,
  holder integer NOT NULL,
  retry boolean NOT NULL,
  claimed_at timestamptz NOT NULL,
  ended_at timestamptz,
  outcome text,
  released_at timestamptz
);
CREATE SEQUENCE vavavediza.claim_ids OWNED BY vavavediza.claims.id;
-- The backstop under the claim's own locking: a second open claim of an
-- MDN cannot be written, whatever a statement does.
CREATE UNIQUE INDEX claims_one_open_per_mdn ON vavavediza.claims (mdn) WHERE ended_at IS NULL;
CREATE TABLE vavavediza.entries (
  mdn text PRIMARY KEY,
  list_id bigint NOT NULL REFERENCES vavavediza.lists (id),
  line integer NOT NULL,
  min text NOT NULL,
  rate integer,
  state text NOT NULL DEFAULT 'free' CHECK (state IN ('free', 'claimed', 'tied', 'used')),
  written boolean NOT NULL DEFAULT false,
  attempts integer NOT NULL DEFAULT 0,
  claim_id bigint REFERENCES vavavediza.claims (id) DEFERRABLE INITIALLY DEFERRED,
  CHECK ((state = 'free') = (claim_id IS NULL))
);
CREATE INDEX entries_by_list ON vavavediza.entries (list_id, state, line);
CREATE FUNCTION vavavediza.refuse() RETURNS trigger LANGUAGE plpgsql
  AS $$ BEGIN RAISE EXCEPTION '%', TG_ARGV[0]; END $$;
CREATE TRIGGER used_stays_used BEFORE UPDATE OF state ON vavavediza.entries
  FOR EACH ROW WHEN (OLD.state = 'used' AND NEW.state <> 'used')
  EXECUTE FUNCTION vavavediza.refuse('a used entry stays used');
CREATE TRIGGER only_free_entries_go BEFORE DELETE ON vavavediza.entries
  FOR EACH ROW WHEN (OLD.state <> 'free')
  EXECUTE FUNCTION vavavediza.refuse('only a free entry may leave the store');
CREATE TABLE vavavediza.records (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  digest bytea NOT NULL UNIQUE,
  started_at timestamptz NOT NULL,
  mdn text NOT NULL,
  serial text,
  result text NOT NULL,
  station text,
  record text NOT NULL,
  copied_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX records_by_start ON vavavediza.records (started_at);
CREATE INDEX records_by_mdn ON vavavediza.records (mdn);
)sql",
    // Version 1 kept a serial's text as it came, which a zero byte cut short
    // and bytes not UTF-8 could not enter: a serial is now kept as
    // StoredSerial gives it (printable ASCII as it is, any other byte and a
    // backslash as \xHH), which a plain serial already is.
    R"sql(
CREATE FUNCTION vavavediza.stored_serial(raw bytea) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT coalesce(string_agg(CASE WHEN b BETWEEN 32 AND 126 AND b <> 92 THEN chr(b)
                                  ELSE E'\\x' || upper(lpad(to_hex(b), 2, '0')) END, '' ORDER BY i), '')
  FROM (SELECT i, get_byte(raw, i) AS b FROM generate_series(0, length(raw) - 1) AS i) AS bytes
$$;
UPDATE vavavediza.claims SET serial = vavavediza.stored_serial(convert_to(serial, 'UTF8'))
  WHERE serial ~ '[^ -~]' OR strpos(serial, E'\\') > 0;
UPDATE vavavediza.records SET serial = vavavediza.stored_serial(convert_to(serial, 'UTF8'))
  WHERE serial ~ '[^ -~]' OR strpos(serial, E'\\') > 0;
DROP FUNCTION vavavediza.stored_serial(bytea);
)sql",
    // A claim the operator forced for a modem already provisioned; a
    // modem's successful runs looked up by its serial before each claim.
    R"sql(
ALTER TABLE vavavediza.claims ADD COLUMN reprovision boolean NOT NULL DEFAULT false;
CREATE INDEX claims_by_serial ON vavavediza.claims (serial, outcome);
)sql",
    // Who did the work, kept with the claim; each record's place in its
    // station's chain, so that the server knows a later hash than a file
    // whose end was cut off.
    R"sql(
ALTER TABLE vavavediza.claims ADD COLUMN operator text;
ALTER TABLE vavavediza.records ADD COLUMN line_sha256 text, ADD COLUMN prev text;
CREATE INDEX records_by_prev ON vavavediza.records (prev);
)sql",
    // Each station's slots as they stand, reported every few seconds, for
    // the page of every bench sharing the store.
    R"sql(
CREATE TABLE vavavediza.slots (
  station text NOT NULL,
  slot text NOT NULL,
  state text NOT NULL,
  text text NOT NULL,
  permille integer NOT NULL,
  mdn text,
  serial text,
  result text,
  list text NOT NULL,
  reported_at timestamptz NOT NULL,
  PRIMARY KEY (station, slot)
);
)sql",
};
static_assert(std::size(kMigrations) == kPgSchemaVersion);

// The schema's version and id; version 0 with no schema, -1 for a schema
// "vavavediza" without our version table.
struct Found {
    int version = 0;
    std::string storeId;
};

Found Look(PgConnection& connection, PgDeadline deadline)
{
    const PgRows schema = connection.Exec(
        "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'vavavediza'), "
        "to_regclass('vavavediza.schema_version') IS NOT NULL",
        deadline);
    if (!schema.Bool(0, 0))
        return Found{};
    if (!schema.Bool(0, 1))
        return Found{-1, {}};
    const PgRows version =
        connection.Exec("SELECT max(version), min(store_id) FROM vavavediza.schema_version", deadline);
    if (version.Null(0, 0))
        return Found{-1, {}};
    return Found{static_cast<int>(version.Int(0, 0)), version.Text(0, 1)};
}

void Refuse(PgConnection& connection, const Found& found)
{
    if (found.version < 0)
        ThrowStoreError(StoreError::Kind::Unavailable,
                        connection.Name() + " has a schema vavavediza of another program, not a claim store; "
                                            "nothing was written to it");
    if (found.version > kPgSchemaVersion)
        ThrowStoreError(StoreError::Kind::Unavailable,
                        connection.Name() + " is a claim store of version " + std::to_string(found.version) +
                            "; this program reads version " + std::to_string(kPgSchemaVersion));
}

}  // namespace

std::string PreparePgSchema(PgConnection& connection, PgDeadline deadline)
{
    Found found = Look(connection, deadline);
    Refuse(connection, found);
    if (found.version == kPgSchemaVersion)
        return found.storeId;

    PgTransaction transaction(connection, deadline);
    connection.Exec("SELECT pg_advisory_xact_lock($1, $2)",
                    {PgText(kPgLockSpace + 2), PgText(kPgSchemaLock)}, deadline);
    // Another station may have done it while this one waited for the lock.
    found = Look(connection, deadline);
    Refuse(connection, found);
    for (int version = found.version; version < kPgSchemaVersion; ++version)
        connection.ExecScript(kMigrations[version], deadline);
    connection.Exec("UPDATE vavavediza.schema_version SET version = $1", {PgText(kPgSchemaVersion)}, deadline);
    found = Look(connection, deadline);
    transaction.Commit();
    return found.storeId;
}

int PgSchemaForReading(PgConnection& connection, PgDeadline deadline)
{
    const Found found = Look(connection, deadline);
    Refuse(connection, found);
    return found.version;
}
