/* INI profile readers: one pass over the file per call, nothing cached, so a
 * caller always sees the file as it is now.
 *
 * Plain C over one fixed line buffer on the stack: the library needs no C++
 * runtime, and no input, however long or endless, makes it use more memory. */
#include "profile.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "decimal.h"
#include "safe_file.h"

static int is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Cuts the blanks off both ends, in place; returns the first kept character. */
static char* trimmed(char* text) {
    while (is_blank(*text)) {
        ++text;
    }
    char* end = text + strlen(text);
    while (end > text && is_blank(end[-1])) {
        --end;
    }
    *end = '\0';
    return text;
}

/* Reads the next line, without its newline, into line. Of a line longer than
 * size - 1 bytes only the first size - 1 are kept; the rest up to its newline
 * is read and dropped, so it never turns into a line of its own. Returns 0 at
 * the end of the input. */
static int read_line(FILE* file, char* line, size_t size) {
    size_t used = 0;
    int got_any = 0;
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        got_any = 1;
        if (used + 1 < size) {
            line[used++] = (char)c;
        }
    }
    line[used] = '\0';
    return c == '\n' || got_any;
}

static int is_comment(const char* line) {
    return line[0] == ';' || line[0] == '#';
}

/* Name of a header line "[name]"; a missing ']' runs to the line end. */
static char* section_name(char* line) {
    char* close = strchr(line + 1, ']');
    if (close != NULL) {
        *close = '\0';
    }
    return trimmed(line + 1);
}

/* The value of a "key = value" line whose key is the given one, or null. */
static char* value_of_key(char* line, const char* key) {
    char* equals = strchr(line, '=');
    if (equals == NULL) {
        return NULL;
    }
    *equals = '\0';
    const char* name = trimmed(line);
    if (name[0] == '\0' || strcasecmp(name, key) != 0) {
        return NULL;
    }
    return trimmed(equals + 1);
}

/* Looks the key up in file; the trimmed value, inside line, or null. */
static char* value_in_file(FILE* file, const char* section, const char* key, char* line,
                           size_t size) {
    int in_section = 0;
    while (read_line(file, line, size)) {
        char* text = trimmed(line);
        if (text[0] == '\0' || is_comment(text)) {
            continue;
        }
        if (text[0] == '[') {
            in_section = strcasecmp(section_name(text), section) == 0;
            continue;
        }
        char* value = in_section ? value_of_key(text, key) : NULL;
        if (value != NULL) {
            return value;
        }
    }
    return NULL;
}

/* Looks the key up in the file at path; the value, inside line, or null. */
static char* find_value(const char* section, const char* key, const char* path, char* line,
                        size_t size) {
    if (section == NULL || key == NULL || path == NULL) {
        return NULL;
    }
    FILE* file = varo_open_input_stream(path);
    if (file == NULL) {
        return NULL;
    }
    char* value = value_in_file(file, section, key, line, size);
    fclose(file);
    return value;
}

unsigned long GetPrivateProfileString(const char* section, const char* key,
                                      const char* default_value, char* buffer, unsigned long size,
                                      const char* path) {
    if (buffer == NULL || size == 0) {
        return 0;
    }
    char line[VARO_PROFILE_LINE_SIZE];
    const char* value = find_value(section, key, path, line, sizeof line);
    if (value == NULL) {
        value = default_value != NULL ? default_value : "";
    }
    /* Cut to fit and always terminate, so callers can use the buffer as a text. */
    const size_t length = strlen(value);
    const unsigned long copied = length < size - 1 ? length : size - 1;
    memcpy(buffer, value, copied);
    buffer[copied] = '\0';
    return copied;
}

int GetPrivateProfileInt(const char* section, const char* key, int default_value,
                         const char* path) {
    char line[VARO_PROFILE_LINE_SIZE];
    const char* value = find_value(section, key, path, line, sizeof line);
    if (value == NULL) {
        return default_value;
    }
    return varo_clamped_decimal(value);
}
