// One debug or journal line formatted into a fixed buffer; longer text is
// cut. Shared by every writer of the watchdog's lines.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace watchdog {

struct FormattedLine {
    char text[1024] = {};
};

__attribute__((format(printf, 1, 0))) inline FormattedLine format_line(const char* format,
                                                                       va_list arguments) {
    FormattedLine line;
    vsnprintf(line.text, sizeof(line.text), format, arguments);
    return line;
}

__attribute__((format(printf, 1, 2))) inline FormattedLine formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const FormattedLine line = format_line(format, arguments);
    va_end(arguments);
    return line;
}

}  // namespace watchdog
