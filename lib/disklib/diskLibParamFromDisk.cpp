/*
 * diskLibParamFromDisk.cpp --
 *
 *    Questions the snapshot library asks of an open disk before it puts a
 *    child on it: the create request of a disk like it at another name,
 *    and whether it is encrypted.  Thin readings of the disk's
 *    description and its database; a layout that cannot be a child's
 *    (flat, device) is asked for as the sparse layout of the same shape.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibMaintain.h"

DiskLibError
DiskLib_CreateParamFromDisk(DiskLibHandle handle, const char *newFileName,
                            DiskLibCreateParam *params)
{
   if (newFileName == NULL || params == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   memset(params, 0, sizeof *params);
   params->createType = info->createType;
   params->fileName = newFileName;
   params->capacity = info->capacity;
   const DiskCreateTypeInfo *typeInfo = DiskLib_CreateTypeInfo(info->createType);
   if (typeInfo == NULL || !typeInfo->childType) {
      // Flat and device disks get children of the sparse layout alike.
      params->createType = info->createType == DISK_CREATETYPE_SPLIT_FLAT
                              ? DISK_CREATETYPE_SPLIT_SPARSE
                              : DISK_CREATETYPE_MONOLITHIC_SPARSE;
      typeInfo = DiskLib_CreateTypeInfo(params->createType);
   }
   if (typeInfo != NULL && typeInfo->grainedSparse && !typeInfo->legacy) {
      params->grainSize = 128;
   }
   DiskLib_FreeInfo(info);

   char *adapter = NULL;
   if (DISKLIB_SUCCEEDED(DiskLib_DBGet(handle, "adapterType", &adapter)) && adapter != NULL) {
      params->adapterType = DiskLib_AdapterTypeFromString(adapter);
   }
   free(adapter);
   return DISKLIBERR_SUCCESS;
}

bool
DiskLib_IsEncrypted(DiskLibHandle handle)
{
   return DiskLib_IsValidHandle(handle) &&
          (DiskLib_GetKeyID(handle) != 0 || DiskLib_GetDataCipher(handle) != NULL);
}
