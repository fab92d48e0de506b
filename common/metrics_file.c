/* Publishing a metrics file for the node exporter's textfile collector (see
 * the header). */
#define _GNU_SOURCE
#include "metrics_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The mode of the published file: the collector runs under its own account
 * and must be able to read it. */
#define METRICS_FILE_MODE 0644

/* How many fresh temporary names are tried when one is taken already. Each
 * is random, so a name in use means someone planted it; a few attempts make
 * a chance collision harmless without letting a planter keep us busy. */
#define TEMPORARY_NAME_ATTEMPTS 4

static int finish(int result, int error_number, int* error) {
    if (error != NULL) {
        *error = error_number;
    }
    errno = error_number;
    return result;
}

static int skipped(int error_number, int* error) {
    return finish(VARO_METRICS_SKIPPED, error_number, error);
}

static int is_plain_file_name(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

/* 64 bits no one can tell in advance. getrandom must not wait for the
 * kernel's pool early in boot, so it is asked not to; should it refuse, the
 * clock and the attempt stand in: the name is then guessable, which only
 * means a planter may make the call skip, as every open below is exclusive. */
static uint64_t unpredictable_bits(int attempt) {
    uint64_t bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == (ssize_t)sizeof bits) {
        return bits;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint64_t)now.tv_sec << 30) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)attempt << 60);
}

/* Creates a new temporary file for `name` in the folder and writes its name
 * into temporary_name; the descriptor, or -1 with errno set. O_EXCL and
 * O_NOFOLLOW: whatever lies at the name already (a link, a FIFO, a file) is
 * neither followed nor reused. */
static int create_temporary(int folder_fd, const char* name, char* temporary_name, size_t size) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        /* Hidden, and not ending in ".prom", so the collector never reads it. */
        const int length =
            snprintf(temporary_name, size, ".%s.tmp.%ld.%016llx", name, (long)getpid(),
                     (unsigned long long)unpredictable_bits(attempt));
        if (length < 0 || (size_t)length >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(folder_fd, temporary_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                              METRICS_FILE_MODE);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

/* Writes all `length` bytes; 0, or -1 with errno set. */
static int write_whole(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t wrote = write(fd, text + done, length - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0) {
            return -1;
        }
        if (wrote == 0) {
            /* A regular file that takes nothing will not take more later. */
            errno = EIO;
            return -1;
        }
        done += (size_t)wrote;
    }
    return 0;
}

/* Writes the text to a new temporary file and renames it over `name`; 0, or
 * the errno of the first failure, the temporary file then removed. */
static int replace_in_folder(int folder_fd, const char* name, const char* text, size_t length) {
    char temporary_name[NAME_MAX + 1];
    const int fd = create_temporary(folder_fd, name, temporary_name, sizeof temporary_name);
    if (fd < 0) {
        return errno;
    }
    int failure = 0;
    /* The umask may have taken the collector's read bits away. */
    if (fchmod(fd, METRICS_FILE_MODE) != 0 || write_whole(fd, text, length) != 0) {
        failure = errno;
    }
    /* No fsync: a slow or hung disk must not hold the caller, and metrics
     * are rewritten at the next call anyway. close() still reports what a
     * network file system defers to it (ENOSPC, EDQUOT); after EINTR the
     * descriptor is closed all the same on Linux. */
    if (close(fd) != 0 && errno != EINTR && failure == 0) {
        failure = errno;
    }
    /* renameat replaces the directory entry at `name`, whatever it is, and
     * never follows it: a reader holds the old file or the new one. */
    if (failure == 0 && renameat(folder_fd, temporary_name, folder_fd, name) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        unlinkat(folder_fd, temporary_name, 0);
    }
    return failure;
}

int varo_metrics_file_write(const char* folder, const char* name, const char* text, size_t length,
                            int* error) {
    if (folder == NULL || folder[0] == '\0') {
        return finish(VARO_METRICS_NOT_CONFIGURED, 0, error);
    }
    if (name == NULL || !is_plain_file_name(name) || (text == NULL && length > 0)) {
        return skipped(EINVAL, error);
    }
    if (strlen(name) > VARO_METRICS_NAME_LIMIT) {
        return skipped(ENAMETOOLONG, error);
    }
    /* A link to a folder is followed: the path is the operator's setting.
     * O_DIRECTORY refuses anything else before it is opened, and O_NONBLOCK
     * would keep a FIFO from holding the open even so. */
    const int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (folder_fd < 0) {
        /* A missing folder means no collector here; it is never created. */
        return errno == ENOENT ? finish(VARO_METRICS_NOT_CONFIGURED, 0, error)
                               : skipped(errno, error);
    }
    const int failure = replace_in_folder(folder_fd, name, text == NULL ? "" : text, length);
    close(folder_fd);
    return failure == 0 ? finish(VARO_METRICS_WRITTEN, 0, error) : skipped(failure, error);
}
