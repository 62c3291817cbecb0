/*
 * diskLibEncryptKeySafe.cpp --
 *
 *    The name under which the host services hand a create's parameters
 *    the user key ring that unlocks the new disk's key safe.
 */

#include "diskLibEncrypt.h"

void
DiskLibEncryptionInfo_SetKeySafe(DiskLibEncryptionInfo *info, KeySafeUserRing *ring)
{
   DiskLibEncryptionInfo_SetUserRing(info, ring);
}
