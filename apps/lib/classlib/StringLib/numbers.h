/*
 * numbers.h --
 *
 *    Reading numbers out of text with an explicit length: the readers are
 *    applied to borrowed pieces of larger texts, so they never look past
 *    text + length and need no NUL.
 *
 *    32-bit readers (ParseInt base 10, ParseHex base 16): leading white
 *    space, a sign and, in base 16, a "0x"/"0X" prefix are accepted as the
 *    C library's strtol accepts them.  A value outside int32 throws
 *    NumberRangeException; anything but white space (space, tab, line feed,
 *    carriage return) after the number throws NumberFormatException whose
 *    message is the rest of the text within the length.  Empty or blank
 *    text reads as 0.
 *
 *    64-bit readers: ParseInt64 takes an optional sign and decimal digits,
 *    ParseHex64 an optional lower-case "0x" (only when the text has at least
 *    3 characters) and hexadecimal digits.  Any other character throws
 *    NumberFormatException with the rest of the text from it; a value that
 *    does not fit throws NumberRangeException.  Length 0 and a lone sign
 *    read as 0.
 */
#pragma once

#include <cstdint>

namespace zel {
namespace StringLib {

int32_t ParseInt(const char *text, int32_t length);
int32_t ParseHex(const char *text, int32_t length);
int64_t ParseInt64(const char *text, int32_t length);
uint64_t ParseHex64(const char *text, int32_t length);

} // namespace StringLib
} // namespace zel
