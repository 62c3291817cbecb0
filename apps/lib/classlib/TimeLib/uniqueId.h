/*
 * uniqueId.h --
 *
 *    Identifier texts and the session directory.  NewUniqueId gives a text
 *    of the shape "%8x-%4x-%4x-%4x-%4x%4x%4x" (hexadecimal padded with
 *    spaces) from four random 32-bit values split into their halves; the
 *    values come from the system's strong random source, so the call
 *    disturbs no one's random generator.
 */
#pragma once

namespace zel {

class String;

void NewUniqueId(String &result);
/* "/var/tmp/session". */
void GetSessionDirectory(String &result);

} // namespace zel
