/*
 * diskLibRekey.cpp --
 *
 *    Changing the keys of an open encrypted disk: a new data key for its
 *    top link under a key ring, and its descriptors sealed for another ring.
 */

#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "keySafe.h"
#include "log.h"

DiskLibError
DiskLib_Rekey(DiskLibHandle handle, KeySafeUserRing *keyRing)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (keyRing == NULL || KeySafeUserRing_IsEmpty(keyRing)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   Log("DISKLIB-LIB   : Rekey chain %p.\n", (void *)handle->chain);
   return DiskChain_Ops(handle->chain)->rekey(handle->chain, NULL, keyRing);
}

DiskLibError
DiskLib_ReencryptDescriptor(DiskLibHandle handle, KeySafeUserRing *keyRing)
{
   if (!DiskLib_IsInitialized() || !DiskLib_IsValidHandle(handle)) {
      Log("DISKLIB-LIB   : incorrect ReencryptDescriptor operation\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   Log("DISKLIB-LIB   : ReencryptDescriptor\n");
   return DiskChain_Ops(handle->chain)->reencryptDescriptor(handle->chain, keyRing);
}
