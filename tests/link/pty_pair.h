#pragma once

#include "tests/support/temp_dir.h"

#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A pseudo-terminal pair standing in for a modem cable: the test talks on
// the master, the port under test opens the slave by path. The slave stays
// open here too, so the master does not see a hang-up between opens.
class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            slavePath = name;
    }
    ~PtyPair()
    {
        CloseMaster();
        if (slave >= 0)
            ::close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    int master = -1;
    int slave = -1;
    std::string slavePath;
};

