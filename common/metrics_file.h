/* Publishing a metrics file for the node exporter's textfile collector.
 *
 * The collector reads every "*.prom" file of one folder at each scrape, so a
 * file there must never be seen half written, and the folder may be writable
 * by other accounts than ours. Each call therefore writes the whole text to a
 * new file in that folder that has no name yet (O_TMPFILE), links it under a
 * temporary name of its own (unpredictable while the kernel gives random
 * bytes, taken exclusively, never through a link; not ending in ".prom", so
 * the collector never reads it) and renames it over the file: a reader sees
 * the old file or the new one, and whatever was planted at the name (a link,
 * a FIFO) is replaced, never followed. Where the file system has no unnamed
 * files, or the unnamed file cannot be given a name (no CAP_DAC_READ_SEARCH
 * and no /proc), the temporary file is made under its name from the start.
 *
 * A process killed while it writes (a watchdog timeout's SIGABRT, SIGKILL)
 * leaves nothing when it dies before the link, and the temporary name when
 * it dies between the link and the rename (or while it writes a named one).
 * So the calls of each process that write the file also remove, once through
 * the folder, what earlier ones left: regular files of our own with no other
 * name, named exactly as a temporary file of that name, a bounded number of
 * folder entries read a call. This is all a call keeps from one to the next
 * (how far that sweep has come); it leaves no descriptor open. It is not for
 * two threads at once.
 *
 * Metrics are for the record only: a call waits for nothing but the file
 * system's own calls (no fsync, no lock, no sleep; nothing is tried again
 * but a write cut short by a signal, and a fresh temporary name where one is
 * taken, a few at most). Those do take the file system's time: the text's
 * writes, and a slice of the folder's entries, on a slow or hung disk as
 * long as it holds them. On any failure a call removes its temporary file
 * and reports the call as skipped.
 *
 * Plain C, so that it pulls in no C++ runtime. */
#ifndef VARO_METRICS_FILE_H
#define VARO_METRICS_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable that names the metrics folder, for both
 * programs. */
#define VARO_METRICS_FOLDER_VARIABLE "VARO_METRICS_DIR"

/* What a call did. */
enum varo_metrics_result {
    VARO_METRICS_WRITTEN = 0,        /* the file now holds the whole text */
    VARO_METRICS_NOT_CONFIGURED = 1, /* no folder set, or it does not exist */
    VARO_METRICS_SKIPPED = 2         /* nothing changed; *error says why */
};

/* The longest file name taken: the temporary name adds at most 33
 * characters to it, and a file name may have 255. A longer name is skipped
 * with ENAMETOOLONG. */
#define VARO_METRICS_NAME_LIMIT 200

/* How many folder entries a call reads at most for the sweep of earlier
 * processes' temporary files: a folder of a million entries costs each call
 * a bounded time and no memory, and is read through over many calls. */
#define VARO_METRICS_SWEEP_ENTRIES 1024

/* Replaces the file `name` in `folder` with the `length` bytes of `text`,
 * mode 0644 whatever the umask. Returns one of enum varo_metrics_result.
 *
 * - A null or empty folder, or one that does not exist, is not configured:
 *   nothing is created, the folder least of all.
 * - The folder is the operator's setting, so a folder path that is a link
 *   to a folder is followed; anything else that is not a folder (a file, a
 *   FIFO, a device) is skipped with ENOTDIR, without blocking.
 * - `name` must be a plain file name ("." and ".." and names with a slash
 *   are skipped with EINVAL).
 * - Any failure to write (ENOSPC, EDQUOT, EROFS, EACCES, EIO, ...) or to
 *   rename (EISDIR when a folder lies at the name) leaves the old file as it
 *   was and no temporary file behind.
 * - A written call goes on with the sweep of earlier processes' temporary
 *   files of `name` in the folder (".NAME.tmp.PID.RANDOM", any pid). A link,
 *   a folder, a file of another account or with other names, and every
 *   other name stay. Its failures change nothing of the result.
 *
 * When `error` is not null it receives the errno of a skipped call and 0
 * otherwise; errno is set alike. */
int varo_metrics_file_write(const char* folder, const char* name, const char* text, size_t length,
                            int* error);

#ifdef __cplusplus
}
#endif

#endif
