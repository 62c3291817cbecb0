/*
 * fmtConv.h --
 *
 *    printf formats turned into the insert formats of the Windows message
 *    functions ("%s" becomes "%1!s!"), so that a translated message may
 *    reorder its arguments.
 */
#pragma once

#include <stddef.h>

enum {
   FMTCONV_OK = 0,
   FMTCONV_NO_MEMORY = -1,
   FMTCONV_MALFORMED = -2,
   FMTCONV_FLOATING_POINT = -3,   /* the message functions cannot insert these */
};

/* Plain text of the format (a "%%" arrives as one '%'). */
typedef int (*FmtConvLiteralFn)(void *clientData, const char *text, size_t length);
/* One conversion: its argument number as decimal text (the explicit one, or
 * the running count when the format numbers none), and its directive text
 * after the '%' and the number, up to and including the conversion
 * character. */
typedef int (*FmtConvConversionFn)(void *clientData, const char *number, size_t numberLength,
                                   const char *directive, size_t directiveLength);

/* Walks the format: FMTCONV_OK, the first negative answer of a callback, or
 * FMTCONV_MALFORMED (a number without '$', numbered and unnumbered
 * conversions mixed, or the format ending inside a conversion). */
int FmtConv_Parse(FmtConvLiteralFn literalFn, FmtConvConversionFn conversionFn, void *clientData,
                  const char *format);
/* FMTCONV_OK with *result a newly allocated message format, or a negative
 * code with *result NULL. */
int FmtConv_ToFormatMessage(const char *format, char **result);
