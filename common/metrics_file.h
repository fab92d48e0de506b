/* Publishing a metrics file for the node exporter's textfile collector.
 *
 * The collector reads every "*.prom" file of one folder at each scrape, so a
 * file there must never be seen half written, and the folder may be writable
 * by other accounts than ours. Each call therefore writes the whole text to a
 * new temporary file of an unpredictable name in that folder (created
 * exclusively, never through a link; its name does not end in ".prom", so
 * the collector never reads it) and renames it over the file: a reader sees
 * the old file or the new one, and whatever was planted at the name (a link,
 * a FIFO) is replaced, never followed.
 *
 * Metrics are for the record only: a call never waits (no fsync, no retry),
 * and on any failure it removes its temporary file and reports the call as
 * skipped. It keeps nothing between calls and leaves no descriptor open.
 *
 * Plain C, so that it pulls in no C++ runtime. */
#ifndef VARO_METRICS_FILE_H
#define VARO_METRICS_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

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
 *
 * When `error` is not null it receives the errno of a skipped call and 0
 * otherwise; errno is set alike. */
int varo_metrics_file_write(const char* folder, const char* name, const char* text, size_t length,
                            int* error);

#ifdef __cplusplus
}
#endif

#endif
