/*
 * metrics_watch FOLDER NAME KEEP
 *
 * Keeps every version of the file FOLDER/NAME that it sees, as KEEP/00001,
 * KEEP/00002, ... in the order seen: a scenario reads the metrics file the
 * way a scraper would, at every change, and checks each version afterwards.
 *
 * It wakes on inotify's word that a file of FOLDER was closed after writing
 * or moved in (a new version is renamed over the name), and at least every
 * 50 ms besides, and reads the file at once; a version whose bytes equal the
 * last one kept is not kept again. A read of the name never follows a link
 * and never waits on a FIFO, and only a regular file counts: the watcher
 * must not be what a planted name catches. Each copy is written beside its
 * name and renamed there, so the scenario never reads half of one. It runs
 * until it is killed; KEEP/count holds how many versions it has kept.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

/* The watchdog's file is a few kilobytes; anything larger is cut here. */
enum { kMaxFile = 1 << 20, kPollMilliseconds = 50 };

static char g_last[kMaxFile];
static size_t g_last_length;
static int g_have_last;
static unsigned long g_kept;

/* Reads the whole regular file at path into buffer; its length, or -1. */
static ssize_t read_version(const char* path, char* buffer) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    size_t used = 0;
    for (;;) {
        ssize_t got = read(fd, buffer + used, kMaxFile - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (size_t)got;
        if (used == kMaxFile)
            break;
    }
    close(fd);
    return (ssize_t)used;
}

static void write_file(const char* keep, const char* name, const char* bytes, size_t length) {
    char temporary[4096], final_path[4096];
    snprintf(temporary, sizeof temporary, "%s/.%s.part", keep, name);
    snprintf(final_path, sizeof final_path, "%s/%s", keep, name);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("metrics_watch: keep");
        exit(2);
    }
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = write(fd, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            perror("metrics_watch: write");
            exit(2);
        }
        done += (size_t)wrote;
    }
    close(fd);
    if (rename(temporary, final_path) != 0) {
        perror("metrics_watch: rename");
        exit(2);
    }
}

static void look(const char* path, const char* keep) {
    static char buffer[kMaxFile];
    ssize_t length = read_version(path, buffer);
    if (length < 0)
        return;
    if (g_have_last && (size_t)length == g_last_length &&
        memcmp(buffer, g_last, (size_t)length) == 0)
        return;
    memcpy(g_last, buffer, (size_t)length);
    g_last_length = (size_t)length;
    g_have_last = 1;
    char name[32], count[32];
    snprintf(name, sizeof name, "%05lu", ++g_kept);
    write_file(keep, name, buffer, (size_t)length);
    int n = snprintf(count, sizeof count, "%lu\n", g_kept);
    write_file(keep, "count", count, (size_t)n);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: metrics_watch FOLDER NAME KEEP\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", argv[1], argv[2]);
    int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0 ||
        inotify_add_watch(notify, argv[1], IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        perror("metrics_watch: inotify");
        return 2;
    }
    write_file(argv[3], "count", "0\n", 2);
    for (;;) {
        look(path, argv[3]);
        struct pollfd ready = {notify, POLLIN, 0};
        if (poll(&ready, 1, kPollMilliseconds) > 0) {
            char events[8192];
            while (read(notify, events, sizeof events) > 0) {
            }
        }
    }
}
