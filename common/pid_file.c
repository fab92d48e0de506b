/* Writing a process id into a pid file. */
#include "pid_file.h"

#include <stdio.h>

#include "safe_file.h"

int varo_write_pid_file(const char* path, pid_t pid) {
    /* Root writes here, in a folder others may write too. */
    FILE* file = varo_open_output_stream(path, VARO_OUTPUT_TRUNCATE);
    if (file == NULL) {
        return -1;
    }
    fprintf(file, "%d", (int)pid);
    fclose(file);
    return 0;
}
