/*
 * scsiEnum.cpp --
 *
 *    The enumeration of storage-network SCSI units, absent on this
 *    platform.  Each call logs once what was asked and answers "not
 *    available"; a block-list open turns that into its own error.
 */

#include <stddef.h>

#include "runtimeHooks.h"
#include "scsiEnum.h"

ScsiEnumError
ScsiEnum_Init(void)
{
   Log("SCSIENUM: SCSI enumeration is not available on this platform.\n");
   return SCSIENUM_NOT_IMPLEMENTED;
}

void
ScsiEnum_Exit(void)
{
}

ScsiEnumError
ScsiEnum_PrepareLun(const char *lunName, uint32_t flags)
{
   (void)flags;
   Log("SCSIENUM: Cannot prepare unit '%s': not available on this platform.\n",
       lunName != NULL ? lunName : "");
   return SCSIENUM_NOT_IMPLEMENTED;
}

char *
ScsiEnum_GetLunPath(const char *lunName)
{
   Log("SCSIENUM: No device path for unit '%s': not available on this platform.\n",
       lunName != NULL ? lunName : "");
   return NULL;
}

void
ScsiEnum_ReleaseLun(const char *lunName)
{
   (void)lunName;
}

const char *
ScsiEnum_ErrorText(ScsiEnumError error)
{
   switch (error) {
   case SCSIENUM_SUCCESS:
      return "Success";
   case SCSIENUM_NOT_IMPLEMENTED:
      return "SCSI enumeration is not available on this platform";
   }
   return "Unknown SCSI enumeration error";
}
