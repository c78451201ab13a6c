// Linked into every test program that runs the main dialog: each run leaves
// a record in the state folder, and a test's records go to a folder of the
// program's own, never to the user's. Set before main, so before any dialog
// reads it; removed when the program ends.

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

struct OwnStateDir {
    OwnStateDir() { ::setenv("VAVAVEDIZA_STATE_DIR", dir.path.c_str(), 1); }
    TempDir dir{"vz_test_state"};
};

const OwnStateDir ownStateDir;

}  // namespace
