/* Reading a decimal number from a text. Plain C, shared by both programs. */
#ifndef VARO_DECIMAL_H
#define VARO_DECIMAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The number at the start of text as strtol with base 10 reads it (blanks,
 * sign, leading digits), clamped to the int range. A 32-bit long saturates
 * exactly there, so 32-bit and 64-bit builds read every text alike, and
 * "4294967297" can never come out as 1. */
int varo_clamped_decimal(const char* text);

#ifdef __cplusplus
}
#endif

#endif
