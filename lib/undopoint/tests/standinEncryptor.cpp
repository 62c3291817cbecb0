/* TEMPORARY test-only stand-in until the machine encryptor's key lookup lands. */
#include "undopointInt.h"
int
VMEncryptor_GetDataFileKey(Dictionary *, const char *, CryptoKey **, KeySafeUserRing **ring)
{
   *ring = nullptr;
   return 0;
}
