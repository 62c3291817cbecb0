/*
 * logHexDump.cpp --
 *
 *    The log's hexadecimal dump, 16 bytes a line with their printable
 *    characters beside them.  Kept apart from the log file's machinery so
 *    that the Windows libraries, which log through the runtime's hooks
 *    only, dump the same way.
 */

#include <stdio.h>
#include <string.h>

#include "log.h"
#include "runtimeHooks.h"

void
Log_HexDump(const char *prefix, const void *data, size_t length)
{
   const unsigned char *bytes = static_cast<const unsigned char *>(data);
   for (size_t off = 0; off < length; off += 16) {
      char hex[16 * 3 + 1];
      char text[16 + 1];
      for (size_t i = 0; i < 16; i++) {
         if (off + i < length) {
            unsigned char b = bytes[off + i];
            snprintf(hex + i * 3, 4, "%02x ", b);
            text[i] = (b < 32 || b > 126) ? '.' : (char)b;
         } else {
            memcpy(hex + i * 3, "   ", 4);
            text[i] = ' ';
         }
      }
      text[16] = '\0';
      Log("%s%s%s\n", prefix, hex, text);
   }
}
