// INI profile readers of the product's common library.
//
// Both readers look up one key in one section of an INI-form file such as an
// ODBC data-source file (odbc.ini):
//
//   ; comment            a line whose first non-blank character is ';' or '#'
//   [VARO]               a section header: the name runs up to the first ']'
//   Servername = 10.0.0.5
//
// Rules:
// - Section and key names match without regard to ASCII letter case, as ODBC
//   data-source files are conventionally read ("[varo]" finds "VARO").
// - Blanks (spaces, tabs, carriage returns) around section names, keys and
//   values are trimmed. A key line splits at its first '='; a line without '='
//   or with an empty key is skipped.
// - Values are taken literally: quotes are kept and a ';' or '#' inside a value
//   is part of it (only whole lines are comments).
// - The first matching key wins, in file order; a section that appears twice
//   is searched in both places.
// - A missing file, section or key gives the default. Nothing is reported.
//
// Limits, so that no file can make a reader hang or grow:
// - Only a regular file is read. A FIFO, a folder or a device counts as a
//   missing file, and opening one never waits for a writer.
// - At most VARO_INPUT_READ_LIMIT bytes of a file are read (safe_file.h);
//   anything beyond counts as not there.
// - A line holds at most VARO_PROFILE_LINE_SIZE - 1 bytes. Of a longer line
//   only that many are read as the line (a value there comes out cut); the
//   rest up to its newline is skipped, never read as a line of its own.
// - A zero byte ends a line's text; the rest of that line is ignored.
#pragma once

// Size of the one line buffer each reader uses.
#define VARO_PROFILE_LINE_SIZE 4096

// The library is built with hidden visibility; these two are its interface.
#define VARO_PROFILE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `key` in `section` of the file at `path`, or
// `default_value` (an empty text when null) when absent, into `buffer`.
// At most size - 1 characters are copied and the text is always
// zero-terminated; a longer value is cut. Returns the number of characters
// copied, without the terminating zero. With a null buffer or a size of 0
// nothing is written and 0 is returned.
VARO_PROFILE_EXPORT unsigned long GetPrivateProfileString(const char* section, const char* key,
                                                          const char* default_value, char* buffer,
                                                          unsigned long size, const char* path);

// Returns the value of `key` in `section` of the file at `path` read as a
// decimal number the way strtol with base 10 reads it (leading blanks and a
// sign accepted, conversion stops at the first non-digit, no digits give 0),
// limited to the range of int; `default_value` when the key is absent.
VARO_PROFILE_EXPORT int GetPrivateProfileInt(const char* section, const char* key,
                                             int default_value, const char* path);

#ifdef __cplusplus
}
#endif
