/*
 * base64.h --
 *
 *    Base64 of the class library over caller-supplied buffers: the standard
 *    alphabet of RFC 4648 with "=" padding, no line breaks, no white space.
 *
 *    targetLength is the capacity on the way in and the length written (or,
 *    for a null target, the length needed) on the way out; it is written
 *    only on success.  The encoding of n bytes takes (n + 2) / 3 * 4
 *    characters and no NUL is written.  A decode target needs
 *    sourceLength / 4 * 3 bytes: every group writes three bytes, the padded
 *    last one included, and the reported length leaves out one byte per "=".
 *
 *    Failures throw zel::RuntimeException: "target buffer too small",
 *    "sourceLen not a multiple of 4", "bad character" (a byte outside the
 *    alphabet, NUL included, or "=" anywhere but closing the last group).
 */
#pragma once

#include <cstdint>

namespace zel {
namespace StringLib {

void Base64Encode(const uint8_t *source, int32_t sourceLength, char *target,
                  int32_t *targetLength);
void Base64Decode(const char *source, int32_t sourceLength, uint8_t *target,
                  int32_t *targetLength);

} // namespace StringLib
} // namespace zel
