/*
 * vmstdio.h --
 *
 *    Reading one line of any length from a standard C stream, whatever its
 *    line ending: LF and CR LF are both taken off, and a NUL byte inside a
 *    line is kept as part of it.
 */
#pragma once

#include <stddef.h>
#include <stdio.h>

typedef enum StdIO_Status {
   StdIO_Error = 0,   // errno says why: E2BIG, ENOMEM or the stream's error
   StdIO_EOF = 1,     // nothing left to read
   StdIO_Success = 2, // a line
} StdIO_Status;

/*
 * Reads the next line into a new NUL-terminated heap block (*buf, freed by
 * the caller) and its length without the NUL (*count, when asked).  The
 * last line of a stream need not end in a line feed.  With a non-zero
 * `maxBufLength`, a line whose collected bytes pass that limit while more
 * must be read fails with E2BIG (the limit is checked between reads, so a
 * line that arrives in the first read is returned whatever its length).
 */
StdIO_Status StdIO_ReadNextLine(FILE *stream, char **buf, size_t maxBufLength, size_t *count);
