#pragma once

#include <gtest/gtest.h>

#include "tests/support/pg_cluster.h"

// A test that needs the PostgreSQL server of its process (TestServer()):
// skipped, saying why, only where the server's programs are not installed.
#define NEED_SERVER()                                                            \
    do {                                                                         \
        if (TestServer().Missing())                                              \
            GTEST_SKIP() << TestServer().Problem();                              \
        ASSERT_TRUE(TestServer().Problem().empty()) << TestServer().Problem();   \
    } while (0)
