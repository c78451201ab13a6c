// Linked into every test program that runs the main dialog: each run leaves
// a record in the state folder, and a test's records go to a folder of the
// program's own, never to the user's. Set before main, so before any dialog
// reads it; removed when the program ends.
//
// So do the settings a window remembers (the station's), in a config folder
// of the program's own.
//
// Likewise the desktop's session bus is out of reach: a run that ends while
// the window is not the active one is told to the desktop's notification
// service, and a test's runs must not reach the user's desktop. A test that
// wants notifications starts a bus of its own and names it before its first
// use.

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

struct OwnStateDir {
    OwnStateDir()
    {
        ::setenv("VAVAVEDIZA_STATE_DIR", dir.path.c_str(), 1);
        // Nothing listens there.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path + "/no-session-bus").c_str(), 1);
        // The windows' remembered settings (QSettings) go there too.
        ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
    }
    TempDir dir{"vz_test_state"};
};

const OwnStateDir ownStateDir;

}  // namespace
