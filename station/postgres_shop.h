#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "station/claim_store.h"

// What the workshop's server knows of every bench for the shop's page: the
// slots each station reported lately (ClaimStore::ReportSlots), and the
// counts of the lists they work on.
struct PgBench {
    std::string station;
    std::vector<SlotReport> slots;
    std::optional<ListCounts> counts;  // of the list its slots name
};

// The benches that reported within `fresh`, by station name. A server
// without the slots' table yet has no benches. One line in `error` when
// the server cannot be read; each wait bounded by `timeout`.
std::optional<std::vector<PgBench>> ReadPgBenches(const std::string& url, std::chrono::seconds fresh,
                                                  std::string& error,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
