/*
 * escape.h --
 *
 *    Byte-string escaping.  An escape set is a table of 256 flags, one per
 *    byte value; a flagged byte is written as the escape character followed
 *    by its value in two upper-case hexadecimal digits, high nibble first
 *    ("|22" for a double quote when the escape character is "|").  The
 *    escape character itself must be flagged, so that every output can be
 *    read back.  Reading back accepts upper- and lower-case digits, because
 *    other writers of the same forms use lower case.
 *
 *    Every function returns a new NUL-terminated heap block that the caller
 *    frees, or NULL when memory ran out; the optional out length excludes
 *    the terminator.  The input may contain NUL bytes.
 */
#pragma once

#include <stddef.h>

/* Flags for the 256 byte values: non-zero means "write escaped". */
typedef int EscapeSet[256];

char *Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);
/*
 * Replaces every escape character followed by two hexadecimal digits with
 * the byte they denote; any other use of the escape character (too few or
 * non-hexadecimal digits, at the end of the input) is kept as text.
 */
char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* Drops the carriage return of every CR LF pair; a lone CR stays. */
char *Escape_CrlfToLf(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/*
 * The input as one word for a POSIX shell: enclosed in single quotes, each
 * single quote inside written as '"'"'.
 */
char *Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut);
/* The value of a hexadecimal digit of either case, or -1. */
int Escape_HexDigitValue(unsigned char c);
