/*
 * randomWin32.cpp --
 *
 *    Random bytes from the system's preferred generator on Windows.
 */

#include <windows.h>
#include <bcrypt.h>

#include "panic.h"
#include "random.h"

// Fills the buffer in pieces, moving the pointer on after each one; the first failing status is
// logged and ends the fill with false.
bool
Random_Crypto(size_t size, void *buffer)
{
   unsigned char *out = (unsigned char *)buffer;
   while (size > 0) {
      // The length parameter is a 32-bit ULONG, so a larger size_t has to be split before the
      // cast.
      ULONG piece = size > 0x10000000 ? 0x10000000 : (ULONG)size;
      NTSTATUS status = BCryptGenRandom(NULL, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status != 0) {
         Log("Random_Crypto: BCryptGenRandom failed: %#lx\n", (unsigned long)status);
         return false;
      }
      out += piece;
      size -= piece;
   }
   return true;
}
