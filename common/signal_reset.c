/* Undoing the signal state a starter may leave to a program it starts. */
#include "signal_reset.h"

#include <signal.h>
#include <string.h>

void varo_reset_inherited_signals(void) {
    static const int kResetSignals[] = {SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGUSR1};
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    /* Dispositions first, so that a signal left pending meets its default
     * once it is unblocked, not a handler or an ignore inherited with it. */
    for (size_t i = 0; i < sizeof kResetSignals / sizeof kResetSignals[0]; ++i) {
        sigaction(kResetSignals[i], &default_action, NULL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}
