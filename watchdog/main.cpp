// varomgrmon: keeps the product's manager process running.
#include "globals.h"
#include "signal_reset.h"
#include "startup.h"

int main(int argc, char** argv) {
    // Before anything else, so that no inherited signal state reaches the
    // handlers, the waits or the scripts.
    varo_reset_inherited_signals();
    watchdog::set_environment_defaults();
    if (watchdog::has_debug_switch(argc, argv)) {
        g_bDebug = true;
    }
    close_all_file();
    start_daemon();
    ServiceStart();
    return 0;
}
