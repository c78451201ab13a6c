#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/work_list.h"
#include "tests/support/files.h"

// What the station tests share: work lists on disk and what a worker said.

// The station process the tests start, race and kill (claim_worker.cpp).
inline const std::string kClaimWorker = VZ_CLAIM_WORKER;

// A work list of `count` entries, 5550000001 up, at `path`.
inline WorkList WriteList(const std::string& path, int count)
{
    std::ofstream out(path);
    for (int i = 1; i <= count; ++i)
        out << 5550000000LL + i << "\n";
    out.close();
    const CheckedWorkList checked = ReadWorkList(path);
    EXPECT_TRUE(checked.list) << (checked.errors.empty() ? "" : checked.errors.front());
    return checked.list.value_or(WorkList{});
}

// The MDNs a worker said it claimed, in its order.
inline std::vector<std::string> ClaimedBy(const std::string& out)
{
    std::vector<std::string> mdns;
    for (const std::string& line : SplitLines(out)) {
        if (line.rfind("claimed ", 0) == 0)
            mdns.push_back(line.substr(8));
    }
    return mdns;
}
