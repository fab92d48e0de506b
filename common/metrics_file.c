/* Publishing a metrics file for the node exporter's textfile collector (see
 * the header). */
#define _GNU_SOURCE
#include "metrics_file.h"

#include <dirent.h>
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

/* What the temporary name adds to the file's name: ".", ".tmp.", the pid
 * (digits) and "." with 16 hexadecimal digits. */
#define TEMPORARY_SUFFIX ".tmp."
#define TEMPORARY_PID_DIGITS_MAX 10
#define TEMPORARY_RANDOM_DIGITS 16

/* Set by replace_unnamed when the file system cannot give an unnamed file a
 * name (no O_TMPFILE, or no way to link it): the named temporary file is
 * used instead. Not an errno: those are positive. */
#define UNNAMED_UNSUPPORTED (-1)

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
 * means a planter may make the call skip, as every name taken below is taken
 * exclusively. */
static uint64_t unpredictable_bits(int attempt) {
    uint64_t bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == (ssize_t)sizeof bits) {
        return bits;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint64_t)now.tv_sec << 30) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)attempt << 60);
}

/* A fresh temporary name for `name`; 0, or -1 with errno set. Hidden, and
 * not ending in ".prom", so the collector never reads it. */
static int format_temporary_name(const char* name, int attempt, char* temporary_name, size_t size) {
    const int length = snprintf(temporary_name, size, ".%s" TEMPORARY_SUFFIX "%ld.%016llx", name,
                                (long)getpid(), (unsigned long long)unpredictable_bits(attempt));
    if (length < 0 || (size_t)length >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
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

/* Gives the new file its mode and the whole text; 0 or the errno. */
static int fill(int fd, const char* text, size_t length) {
    /* The umask may have taken the collector's read bits away. */
    if (fchmod(fd, METRICS_FILE_MODE) != 0 || write_whole(fd, text, length) != 0) {
        return errno;
    }
    return 0;
}

/* Closes the new file; 0 or the errno. No fsync: a slow or hung disk must not
 * hold the caller longer than the writes do, and metrics are rewritten at the
 * next call anyway. close() still reports what a network file system defers
 * to it (ENOSPC, EDQUOT); after EINTR the descriptor is closed all the same
 * on Linux. */
static int close_filled(int fd) {
    return close(fd) != 0 && errno != EINTR ? errno : 0;
}

/* renameat replaces the directory entry at `name`, whatever it is, and never
 * follows it: a reader holds the old file or the new one. 0 or the errno;
 * on failure the temporary name goes. */
static int rename_into_place(int folder_fd, const char* temporary_name, const char* name) {
    if (renameat(folder_fd, temporary_name, folder_fd, name) == 0) {
        return 0;
    }
    const int failure = errno;
    unlinkat(folder_fd, temporary_name, 0);
    return failure;
}

/* ---- the unnamed temporary file ---- */

/* The errors of an O_TMPFILE open that mean the file system or the kernel
 * has none: an old kernel takes the flag for O_DIRECTORY alone. */
static int unnamed_unsupported(int error_number) {
    return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

/* Links the unnamed file at fd as `temporary_name`; 0, or -1 with errno set.
 * AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH (ENOENT without it); the file's
 * /proc entry does not, but needs /proc. linkat never replaces or follows
 * what lies at the new name (EEXIST). */
static int link_unnamed(int fd, int folder_fd, const char* temporary_name) {
    if (linkat(fd, "", folder_fd, temporary_name, AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return -1;
    }
    char own_entry[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, own_entry, folder_fd, temporary_name, AT_SYMLINK_FOLLOW);
}

/* Gives the unnamed file a fresh temporary name; 0, the errno, or
 * UNNAMED_UNSUPPORTED when no way of linking it works here. */
static int name_unnamed(int fd, int folder_fd, const char* name, char* temporary_name,
                        size_t size) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        if (format_temporary_name(name, attempt, temporary_name, size) != 0) {
            return errno;
        }
        if (link_unnamed(fd, folder_fd, temporary_name) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno == ENOENT ? UNNAMED_UNSUPPORTED : errno;
        }
    }
    return EEXIST;
}

/* Writes the text to a file that has no name until it is whole, then names
 * it and renames it over `name`. A process ended before the link leaves
 * nothing; one ended between the link and the rename leaves the temporary
 * name, for the sweep of a later process. 0, the errno, or
 * UNNAMED_UNSUPPORTED. */
static int replace_unnamed(int folder_fd, const char* name, const char* text, size_t length) {
    const int fd =
        openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, METRICS_FILE_MODE);
    if (fd < 0) {
        return unnamed_unsupported(errno) ? UNNAMED_UNSUPPORTED : errno;
    }
    char temporary_name[NAME_MAX + 1];
    int failure = fill(fd, text, length);
    if (failure == 0) {
        failure = name_unnamed(fd, folder_fd, name, temporary_name, sizeof temporary_name);
    }
    const int closed = close_filled(fd);
    if (failure != 0) {
        return failure;
    }
    if (closed != 0) {
        unlinkat(folder_fd, temporary_name, 0);
        return closed;
    }
    return rename_into_place(folder_fd, temporary_name, name);
}

/* ---- the named temporary file, where there is no unnamed one ---- */

/* Creates a new temporary file for `name` in the folder and writes its name
 * into temporary_name; the descriptor, or -1 with errno set. O_EXCL and
 * O_NOFOLLOW: whatever lies at the name already (a link, a FIFO, a file) is
 * neither followed nor reused. */
static int create_named(int folder_fd, const char* name, char* temporary_name, size_t size) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        if (format_temporary_name(name, attempt, temporary_name, size) != 0) {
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

/* Writes the text to a new named temporary file and renames it over `name`;
 * 0, or the errno of the first failure, the temporary file then removed. A
 * process ended meanwhile leaves the file, for the sweep of a later one. */
static int replace_named(int folder_fd, const char* name, const char* text, size_t length) {
    char temporary_name[NAME_MAX + 1];
    const int fd = create_named(folder_fd, name, temporary_name, sizeof temporary_name);
    if (fd < 0) {
        return errno;
    }
    int failure = fill(fd, text, length);
    const int closed = close_filled(fd);
    if (failure == 0) {
        failure = closed;
    }
    if (failure != 0) {
        unlinkat(folder_fd, temporary_name, 0);
        return failure;
    }
    return rename_into_place(folder_fd, temporary_name, name);
}

static int replace_in_folder(int folder_fd, const char* name, const char* text, size_t length) {
    const int failure = replace_unnamed(folder_fd, name, text, length);
    return failure == UNNAMED_UNSUPPORTED ? replace_named(folder_fd, name, text, length) : failure;
}

/* ---- the sweep of earlier processes' temporary files ---- */

/* Past the run of characters of `digits` that `text` starts with, when it
 * is min to max long (only max are taken); NULL when it is shorter. */
static const char* skip_digits(const char* text, const char* digits, int min, int max) {
    int count = 0;
    while (count < max && text[count] != '\0' && strchr(digits, text[count]) != NULL) {
        ++count;
    }
    return count >= min ? text + count : NULL;
}

/* Whether `entry` is exactly a temporary name that format_temporary_name
 * gives `name`, under any pid. */
static int is_temporary_name_of(const char* entry, const char* name) {
    const size_t name_length = strlen(name);
    if (entry[0] != '.' || strncmp(entry + 1, name, name_length) != 0) {
        return 0;
    }
    const char* rest = entry + 1 + name_length;
    if (strncmp(rest, TEMPORARY_SUFFIX, strlen(TEMPORARY_SUFFIX)) != 0 ||
        rest[strlen(TEMPORARY_SUFFIX)] == '0') {
        return 0;
    }
    rest = skip_digits(rest + strlen(TEMPORARY_SUFFIX), "0123456789", 1, TEMPORARY_PID_DIGITS_MAX);
    if (rest == NULL || rest[0] != '.') {
        return 0;
    }
    rest =
        skip_digits(rest + 1, "0123456789abcdef", TEMPORARY_RANDOM_DIGITS, TEMPORARY_RANDOM_DIGITS);
    return rest != NULL && rest[0] == '\0';
}

/* Removes the entry when it is what one of our processes left: a regular
 * file of our own, with no other name. A link, a folder or anything else
 * named alike stays, and nothing is followed (unlinkat removes a name, never
 * what a link leads to). */
static void remove_if_left_by_us(int folder_fd, const char* entry) {
    struct stat status;
    if (fstatat(folder_fd, entry, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid() && status.st_nlink == 1) {
        unlinkat(folder_fd, entry, 0);
    }
}

/* How far the sweep has come: one sweep for each process, folder and file
 * name. A forked child sweeps again for itself. */
static struct {
    pid_t pid;
    dev_t device;
    ino_t inode;
    char name[VARO_METRICS_NAME_LIMIT + 1];
    off_t position; /* of the next entry to read */
    int finished;
} sweep;

static void start_sweep_if_new(const struct stat* folder, const char* name) {
    if (sweep.pid == getpid() && sweep.device == folder->st_dev && sweep.inode == folder->st_ino &&
        strcmp(sweep.name, name) == 0) {
        return;
    }
    sweep.pid = getpid();
    sweep.device = folder->st_dev;
    sweep.inode = folder->st_ino;
    snprintf(sweep.name, sizeof sweep.name, "%s", name);
    sweep.position = 0;
    sweep.finished = 0;
}

/* Reads one buffer of entries from `position` on, handling at most `room`
 * of them; the count handled, 0 at the folder's end, -1 on an error. Sets
 * *position past the last entry handled. */
static int sweep_buffer(int folder_fd, int reader, const char* name, off_t* position, int room) {
    char buffer[8192] __attribute__((aligned(8)));
    if (lseek(reader, *position, SEEK_SET) < 0) {
        return -1;
    }
    const ssize_t got = getdents64(reader, buffer, sizeof buffer);
    if (got <= 0) {
        return (int)got;
    }
    int handled = 0;
    for (ssize_t at = 0; at < got && handled < room; ++handled) {
        const struct dirent64* entry = (const struct dirent64*)(buffer + at);
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
            is_temporary_name_of(entry->d_name, name)) {
            remove_if_left_by_us(folder_fd, entry->d_name);
        }
        *position = entry->d_off;
        at += entry->d_reclen;
    }
    return handled;
}

/* Takes the next slice of the sweep: removes the temporary files of `name`
 * that earlier processes left when they ended between making one and
 * renaming it, VARO_METRICS_SWEEP_ENTRIES entries at most a call, until the
 * folder has been read through once. The folder's own offsets carry the
 * sweep from one call to the next, so it keeps no descriptor open. A writer
 * of the same name in the same folder at the same time (which one instance
 * of each program never is) may see its temporary file go and skip that
 * write. */
static void sweep_slice(int folder_fd, const char* name) {
    struct stat folder;
    if (fstat(folder_fd, &folder) != 0) {
        return;
    }
    start_sweep_if_new(&folder, name);
    if (sweep.finished) {
        return;
    }
    const int reader = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (reader < 0) {
        return;
    }
    for (int done = 0; done < VARO_METRICS_SWEEP_ENTRIES;) {
        const int handled = sweep_buffer(folder_fd, reader, name, &sweep.position,
                                         VARO_METRICS_SWEEP_ENTRIES - done);
        if (handled <= 0) {
            sweep.finished = handled == 0;
            break;
        }
        done += handled;
    }
    close(reader);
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
    /* Only a folder that takes writes is swept: one that refuses them would
     * refuse the removals as well. */
    if (failure == 0) {
        sweep_slice(folder_fd, name);
    }
    close(folder_fd);
    return failure == 0 ? finish(VARO_METRICS_WRITTEN, 0, error) : skipped(failure, error);
}
