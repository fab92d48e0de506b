/*
 * Turns metric names, numbers and outside fields into text by appending to the builder's one
 * string, so the order of calls is the order of the output. The formatting and plain appends pass
 * bytes through unchanged; only the two field methods filter them. The metric functions all write
 * through appendf.
 */
#include "metrics_text.h"

#include <cstdarg>
#include <cstdio>

namespace varo {
namespace {

// Most formatted pieces are shorter and take no second formatting.
constexpr std::size_t kPieceRoom = 256;

// A plain range test, independent of the locale; UTF-8 bytes fail it whether char is signed or
// not.
bool printable_ascii(char c) {
    return c >= ' ' && c <= '~';
}

char shown(char c) {
    return printable_ascii(c) ? c : '?';
}

}  // namespace

void TextBuilder::appendf(const char* format, ...) {
    char piece[kPieceRoom];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    // The length excludes the zero: 255 characters fit the piece, 256 take the second pass. A
    // negative length, a formatting error, appends nothing.
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof piece) {
        text_.append(piece, static_cast<std::size_t>(length));
    } else if (length > 0) {
        // Formatted once more straight into the string; the zero written
        // after the end is the one the string keeps there anyway.
        const std::size_t at = text_.size();
        text_.resize(at + static_cast<std::size_t>(length));
        vsnprintf(&text_[at], static_cast<std::size_t>(length) + 1, format, again);
    }
    va_end(again);
}

void TextBuilder::append(const char* text) {
    text_ += text;
}

void TextBuilder::append_shown(const char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && field[i] != '\0'; ++i)
        text_ += shown(field[i]);
}

void TextBuilder::append_label_value(const char* field, std::size_t size) {
    for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const char c = field[i];
        // Tested before shown(), which would turn a newline into '?'.
        if (c == '\\' || c == '"' || c == '\n') {
            text_ += '\\';
            text_ += c == '\n' ? 'n' : c;
        } else {
            text_ += shown(c);
        }
    }
}

void append_metric_family(TextBuilder& out, const char* name, const char* type, const char* help) {
    out.appendf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void append_sample(TextBuilder& out, const char* name, long long value) {
    out.appendf("%s %lld\n", name, value);
}

void append_metric(TextBuilder& out, const char* name, const char* type, const char* help,
                   long long value) {
    append_metric_family(out, name, type, help);
    append_sample(out, name, value);
}

}  // namespace varo
