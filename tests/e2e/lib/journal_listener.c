/*
 * journal_listener [-t] SOCKET RECORD
 *
 * A stand-in for the system logger: binds a datagram socket at SOCKET (for
 * the scenarios, /dev/log inside the sandbox) and appends every message it
 * receives to RECORD as one line, exactly as sent, without a trailing
 * newline or zero bytes the sender may add. With -t each line starts with
 * the moment the message was read, in milliseconds of the monotonic clock,
 * and a blank (for a service manager's stand-in, to see the gaps between
 * keep-alive messages). It runs until it is killed.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void append_line(const char* path, int stamped, char* message, size_t length) {
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\0'))
        --length;
    char line[8256];
    size_t used = 0;
    if (stamped) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        used = (size_t)snprintf(line, sizeof line, "%lld ",
                                (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    }
    memcpy(line + used, message, length);
    used += length;
    line[used++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    /* One write per message, so a reader never sees half a line. */
    if (write(fd, line, used) < 0)
        perror("journal_listener: write");
    close(fd);
}

int main(int argc, char** argv) {
    int stamped = argc > 1 && strcmp(argv[1], "-t") == 0;
    argv += stamped;
    argc -= stamped;
    if (argc != 3) {
        fprintf(stderr, "usage: journal_listener [-t] SOCKET RECORD\n");
        return 2;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof address.sun_path) {
        fprintf(stderr, "journal_listener: socket path too long\n");
        return 2;
    }
    strcpy(address.sun_path, argv[1]);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        perror("journal_listener: socket");
        return 2;
    }
    unlink(argv[1]);
    if (bind(sock, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("journal_listener: bind");
        return 2;
    }
    chmod(argv[1], 0666);
    /* Syslog messages are at most a few kilobytes; one byte is kept for the newline. */
    char message[8192];
    for (;;) {
        ssize_t got = recv(sock, message, sizeof message - 1, 0);
        if (got < 0)
            continue; /* interrupted */
        append_line(argv[2], stamped, message, (size_t)got);
    }
}
