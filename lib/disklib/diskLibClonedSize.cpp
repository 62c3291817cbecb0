/*
 * diskLibClonedSize.cpp --
 *
 *    The size a full copy of an open disk's chain needs, under the name
 *    the machine-level callers use.
 */
#include "diskLibMaintain.h"

DiskLibError
DiskLib_GetClonedSize(DiskLibHandle handle, uint64_t *bytes)
{
   return DiskLib_SpaceForClone(handle, bytes);
}
