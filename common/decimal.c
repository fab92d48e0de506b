/* Reading a decimal number from a text. */
#include "decimal.h"

#include <limits.h>
#include <stdlib.h>

int varo_clamped_decimal(const char* text) {
    const long number = strtol(text, NULL, 10);
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return (int)number;
}
