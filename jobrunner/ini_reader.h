// The job runner's reader of one item of an INI-style settings file.
#pragma once

#include <string>

// Sets value to the text of the first item `key` in `section` of `file`.
// When the file, the section or the item is absent, or that first item is
// empty, value is left as it was; a file that cannot be opened is logged.
void get_ini_item(const char* file, const char* section, const char* key, std::string& value);
