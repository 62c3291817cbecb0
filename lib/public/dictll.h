/*
 * dictll.h --
 *
 *    The line format of dictionary files (configuration, preference,
 *    message-catalog and machine-configuration files).  One line sets one
 *    name to a value; blank lines and comments are allowed.  Bytes are not
 *    interpreted as characters.
 *
 *    An assignment line is
 *        [blanks] name [blanks] "=" [blanks] value [blanks] ["#" comment]
 *    where blanks are tab and space; a name is one or more bytes other than
 *    NUL, tab, space, "#" and "="; a value is either a double-quoted run of
 *    bytes other than NUL and the double quote, or an unquoted run of bytes
 *    other than NUL, tab, space and "#" (possibly empty).  In the value, "|"
 *    followed by two hexadecimal digits stands for that byte.  Any other
 *    line is not an assignment (the caller decides whether it is a comment,
 *    a blank line or a syntax error); a quote that is never closed makes the
 *    line no assignment.
 *
 *    Lines end with a newline; a carriage return right before it is dropped,
 *    and a last line without a newline is still a line.
 *
 *    Written form of an assignment:  name = "value"\n  with the bytes
 *    0x00-0x08, 0x0a-0x1f, '"', '#', '|' and 0x7f of the value written as
 *    "|" and two lower-case hexadecimal digits, so that whatever is written
 *    reads back unchanged.
 *
 *    Strings handed out are heap blocks the caller frees.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "dynbuf.h"

typedef enum DictLLResult {
   DICTLL_ERROR = 0,   /* read error: errno says why */
   DICTLL_EOF = 1,     /* nothing left */
   DICTLL_LINE = 2,    /* a line */
} DictLLResult;

/*
 * Reads the next line of any length.  *line gets a copy of its text
 * (without the line end; an empty line gives ""); for an assignment *name
 * and *value get allocated copies (the value with its escapes undone), else
 * both are NULL.  On DICTLL_ERROR and DICTLL_EOF all three are NULL.
 */
DictLLResult DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

/*
 * The same on the first line of a memory buffer of `length` bytes (which
 * need not be NUL-terminated).  Returns a pointer just past the line's
 * newline (the buffer's end when there is none), or NULL with all outputs
 * NULL when `length` is 0.
 */
const char *DictLL_UnmarshalLine(const char *buffer, size_t length, char **line,
                                 char **name, char **value);

/*
 * Splits one line's text (no line end) without copying it: true for an
 * assignment, with *name / *value (when asked) allocated as above.
 */
bool DictLL_ParseLine(const char *text, size_t length, char **name, char **value);

/* Whether `name` can be written as the name of an assignment line and read
 * back as the same name: not empty, none of NUL, tab, space, '#', '=', CR
 * and LF. */
bool DictLL_IsValidName(const char *name);

/*
 * Appends one written line to `output`: an assignment when `name` is given,
 * else `value` (NULL for an empty line) as it is.  False when memory runs
 * out; the buffer then holds what it held before.
 */
bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value);

/* Writes one line to a stream; false when it could not be built (errno is
 * then ENOMEM) or written. */
bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);
