/* Opening the files a root daemon reads and writes, safely.
 *
 * Every file the programs touch lies in folders that other accounts may be
 * able to write, so any of them may turn out to be a FIFO, a device, a
 * folder, a link or endless. The rules, in one place:
 * - Inputs open without blocking and close-on-exec; only a regular file
 *   counts (anything else is treated as a file that cannot be opened), and
 *   at most kInputReadLimit bytes of it are ever read.
 * - Outputs never follow a link, are created with mode 0644 whatever the
 *   umask, and only a regular file is written or truncated.
 *
 * Plain C, so that the common library needs no C++ runtime for it. */
#ifndef VARO_SAFE_FILE_H
#define VARO_SAFE_FILE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What lies beyond this many bytes of an input is ignored. */
#define VARO_INPUT_READ_LIMIT (1024L * 1024L)

/* The mode of every file the programs create. */
#define VARO_CREATED_FILE_MODE 0644

/* An input file's descriptor, or -1 (errno set) when it cannot be opened or
 * is not a regular file. */
int varo_open_input(const char* path);

/* A stdio stream over an input that reports end of file after
 * VARO_INPUT_READ_LIMIT bytes; null as varo_open_input fails. */
FILE* varo_open_input_stream(const char* path);

/* Reads at most size - 1 bytes, and never more than VARO_INPUT_READ_LIMIT,
 * from the start of an input into buffer and zero-terminates them. Returns
 * the number of bytes read, or -1 when the file cannot be opened (the buffer
 * then holds an empty text). */
long varo_read_input(const char* path, char* buffer, size_t size);

/* How an output is opened. */
enum varo_output_mode {
    VARO_OUTPUT_TRUNCATE, /* write from the start, emptied first */
    VARO_OUTPUT_APPEND,   /* every write goes to the end */
    VARO_OUTPUT_KEEP      /* read and write, content kept (for a lock) */
};

/* An output file's descriptor, created when missing, or -1 (errno set):
 * a link (ELOOP), anything but a regular file, or any other open failure.
 * extra_flags are added to the open flags (e.g. O_SYNC). */
int varo_open_output(const char* path, enum varo_output_mode mode, int extra_flags);

/* The same, and *created tells whether this open created the file (1) or
 * found it (0): of two processes that open a missing file at once, exactly
 * one creates it. */
int varo_open_or_create_output(const char* path, enum varo_output_mode mode, int extra_flags,
                               int* created);

/* The same as a stdio stream ("w" or "a" alike); null on failure. */
FILE* varo_open_output_stream(const char* path, enum varo_output_mode mode);

#ifdef __cplusplus
}
#endif

#endif
