/*
 * url.h --
 *
 *    Web addresses of the information pages for numbered problems:
 *    "http://" URL_INFO_HOST "/info?id=<page>", optionally followed by the
 *    extra parameters the page carries ("&logFile=<escaped path>").  Only
 *    the pages of a fixed list have addresses.
 *
 *    The extra parameters are process-wide and unlocked: they are set at
 *    start-up (the log sets "logFile" when it opens its file) and read when
 *    an address is built.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The maker's information web site. */
#define URL_INFO_HOST "www.tamric.com"

/* Extra parameters, as bits of the set a page carries. */
typedef enum URLParameter {
   URL_PARAM_LOG_FILE = 1,        // "logFile"
   URL_PARAM_CORE_LOCATION = 2,   // "coreLocation"
} URLParameter;

/*
 * Replaces the parameter's value with a copy of `value` (NULL clears it)
 * and returns the stored copy, which the module owns; NULL also when the
 * copy could not be made.
 */
const char *URL_SetParameter(URLParameter param, const char *value);
/*
 * A new heap string with the page's address (with its parameters when
 * `withParameters` is set), or NULL for page 0, a page not in the list, or
 * no memory.
 */
char *URL_GetInfoURL(uint32_t page, bool withParameters);
/*
 * Writes `text` into `buf` with every byte but an ASCII letter or digit as
 * "%" and two upper-case hexadecimal digits, cut to `size` (terminator
 * included).  When memory for the escaped copy runs out, the text is
 * written unescaped.
 */
void URL_Escape(const char *text, char *buf, size_t size);
/* Frees the values of all parameters. */
void URL_Destroy(void);
