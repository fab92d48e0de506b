/*
 * subreaper STATUS_FILE PROGRAM [ARGS...]
 *
 * Runs PROGRAM as its child and adopts every process below it that is
 * orphaned (a daemon that detaches from the process that launched it lands
 * here instead of on the namespace's first process). For every process it
 * reaps it appends one line "<pid> <status>" to STATUS_FILE, the status being
 * the exit status, or 128 plus the signal number for a process that a signal
 * ended. The first line, "started <pid>", names PROGRAM's process. It ends
 * when no process is left below it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void note(const char* path, const char* line) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    /* One write per line, so a reader never sees half a line. */
    if (write(fd, line, strlen(line)) < 0)
        perror("subreaper: write");
    close(fd);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: subreaper STATUS_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        perror("subreaper: prctl");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("subreaper: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        perror("subreaper: exec");
        _exit(127);
    }
    char line[64];
    snprintf(line, sizeof line, "started %d\n", (int)child);
    note(argv[1], line);
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; /* ECHILD: nobody left */
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        snprintf(line, sizeof line, "%d %d\n", (int)pid, code);
        note(argv[1], line);
    }
    return 0;
}
