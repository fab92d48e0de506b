/* Opening the files a root daemon reads and writes, safely (see the header). */
#define _GNU_SOURCE
#include "safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_regular(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

/* Keeps the descriptor only when it is a regular file. */
static int regular_or_close(int fd) {
    if (fd < 0) {
        return -1;
    }
    if (!is_regular(fd)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int varo_open_input(const char* path) {
    if (path == NULL) {
        errno = EINVAL;
        return -1;
    }
    /* O_NONBLOCK: opening a FIFO with no writer would otherwise wait for ever. */
    return regular_or_close(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

/* The stream's state: the descriptor and how much may still be read. */
struct limited_input {
    int fd;
    long remaining;
};

static ssize_t limited_read(void* cookie, char* buffer, size_t size) {
    struct limited_input* input = (struct limited_input*)cookie;
    if (input->remaining <= 0) {
        return 0;
    }
    if ((long)size > input->remaining) {
        size = (size_t)input->remaining;
    }
    ssize_t got;
    do {
        got = read(input->fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        input->remaining -= got;
    }
    return got;
}

static int limited_close(void* cookie) {
    struct limited_input* input = (struct limited_input*)cookie;
    const int result = close(input->fd);
    memset(input, 0, sizeof *input);
    free(input);
    return result;
}

FILE* varo_open_input_stream(const char* path) {
    const int fd = varo_open_input(path);
    if (fd < 0) {
        return NULL;
    }
    struct limited_input* input = (struct limited_input*)malloc(sizeof *input);
    if (input == NULL) {
        close(fd);
        return NULL;
    }
    input->fd = fd;
    input->remaining = VARO_INPUT_READ_LIMIT;
    const cookie_io_functions_t functions = {limited_read, NULL, NULL, limited_close};
    FILE* stream = fopencookie(input, "r", functions);
    if (stream == NULL) {
        close(fd);
        free(input);
    }
    return stream;
}

long varo_read_input(const char* path, char* buffer, size_t size) {
    if (buffer == NULL || size == 0) {
        return -1;
    }
    buffer[0] = '\0';
    const int fd = varo_open_input(path);
    if (fd < 0) {
        return -1;
    }
    /* However large the buffer, no more than the input limit is read. */
    size_t wanted = size - 1;
    if (wanted > (size_t)VARO_INPUT_READ_LIMIT) {
        wanted = (size_t)VARO_INPUT_READ_LIMIT;
    }
    size_t used = 0;
    while (used < wanted) {
        const ssize_t got = read(fd, buffer + used, wanted - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
    }
    buffer[used] = '\0';
    close(fd);
    return (long)used;
}

/* Opens an existing output, or creates it with exactly the mode we want;
 * *created tells which. */
static int open_or_create(const char* path, int flags, int* created) {
    *created = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(path, flags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        const int new_fd = open(path, flags | O_CREAT | O_EXCL, VARO_CREATED_FILE_MODE);
        if (new_fd >= 0) {
            /* The umask may have taken bits away. */
            if (fchmod(new_fd, VARO_CREATED_FILE_MODE) != 0) {
                /* the file stays usable with the mode it got */
            }
            *created = 1;
            return new_fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        /* Someone else created it in between: open theirs. */
    }
    return -1;
}

int varo_open_output(const char* path, enum varo_output_mode mode, int extra_flags) {
    int created;
    return varo_open_or_create_output(path, mode, extra_flags, &created);
}

int varo_open_or_create_output(const char* path, enum varo_output_mode mode, int extra_flags,
                               int* created) {
    *created = 0;
    if (path == NULL) {
        errno = EINVAL;
        return -1;
    }
    /* O_NONBLOCK keeps a planted FIFO from holding the open; it is refused
     * below like every other file that is not a regular one. */
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags;
    flags |= mode == VARO_OUTPUT_KEEP ? O_RDWR : O_WRONLY;
    if (mode == VARO_OUTPUT_APPEND) {
        flags |= O_APPEND;
    }
    const int fd = regular_or_close(open_or_create(path, flags, created));
    if (fd < 0) {
        return -1;
    }
    /* Back to blocking writes now that it is known to be a plain file. */
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags >= 0) {
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
    }
    if (mode == VARO_OUTPUT_TRUNCATE && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE* varo_open_output_stream(const char* path, enum varo_output_mode mode) {
    const int fd = varo_open_output(path, mode, 0);
    if (fd < 0) {
        return NULL;
    }
    FILE* stream = fdopen(fd, mode == VARO_OUTPUT_APPEND ? "a" : "w");
    if (stream == NULL) {
        close(fd);
    }
    return stream;
}
