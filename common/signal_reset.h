/* Undoing the signal state a starter may leave to a program it starts.
 * Plain C, shared by both programs. */
#ifndef VARO_SIGNAL_RESET_H
#define VARO_SIGNAL_RESET_H

#ifdef __cplusplus
extern "C" {
#endif

/* SIGCHLD, SIGPIPE, SIGTERM, SIGINT and SIGUSR1 go back to their default
 * dispositions, then no signal stays blocked. An ignored SIGCHLD alone would
 * make every wait for a child fail (system() gives -1), and a blocked SIGTERM
 * or SIGINT would keep the program from ever being stopped. */
void varo_reset_inherited_signals(void);

#ifdef __cplusplus
}
#endif

#endif
