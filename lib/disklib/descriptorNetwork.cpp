/*
 * descriptorNetwork.cpp --
 *
 *    Descriptors of disks named by a network block device name or a
 *    block-list name.  No descriptor text exists for them: the name is
 *    opened as the one extent of its kind, and what the extent reports of
 *    itself (its legacy disk values) becomes the descriptor, as for the
 *    first file of a legacy copy-on-write disk.  Nothing is written back.
 */

#include <stdlib.h>

#include "diskLibNetwork.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

struct NetworkKind {
   const DiskExtentOps *ops;
   uint32_t extentType;
   bool generationIsCID;
   const char *openFailure;
   const char *infoFailure;
};

const NetworkKind kNbd = {
   &NbdExtent_Ops,
   DISK_EXTENT_NBD,
   false,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open NBD extent.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on NBD extent.\n",
};

const NetworkKind kBlklst = {
   &BlklstExtent_Ops,
   DISK_EXTENT_BLKLST,
   true,
   "DISKLIB-DSCPTR: : \"%s\" : Failed to open BLKLST extent.\n",
   "DISKLIB-DSCPTR: : \"%s\" : Failed to get info on block list extent.\n",
};

/* The parts of the descriptor that the values give, as a legacy disk has them. */
void
FillFromValues(DiskDescriptor *desc, const LegacyDiskValues *values, const NetworkKind &kind)
{
   desc->numExtents = 1;
   desc->extents = static_cast<DescriptorExtent *>(Util_SafeCalloc(1, sizeof *desc->extents));
   desc->extents[0].type = kind.extentType;
   desc->extents[0].access = DISK_EXTENT_ACCESS_READ_WRITE;
   desc->extents[0].numSectors = values->capacity;
   desc->extents[0].location = NULL;
   desc->createType = DISK_CREATETYPE_CUSTOM;
   desc->CID = kind.generationIsCID ? values->generation : 0;
   if (values->virtualHWVersion != 0) {
      DDB_SetFormatted(desc->ddb, "virtualHWVersion", "%u", values->virtualHWVersion);
   }
   if (values->toolsVersion != 0) {
      DDB_SetFormatted(desc->ddb, "toolsVersion", "%u", values->toolsVersion);
   }
   if (values->adapterType >= DISK_ADAPTER_IDE && values->adapterType <= DISK_ADAPTER_LAST) {
      char *word = DiskLib_AdapterTypeToString(values->adapterType);
      DDB_Set(desc->ddb, "adapterType", word);
      free(word);
   }
   if (values->isChild) {
      desc->parentCID = values->parentGeneration;
      if (values->parentFileName != NULL) {
         free(desc->parentFileNameHint);
         desc->parentFileNameHint = UTIL_STRDUP(values->parentFileName);
      }
   } else {
      desc->parentCID = DESCRIPTOR_NO_PARENT_CID;
      DDB_SetFormatted(desc->ddb, "geometry.cylinders", "%u", values->cylinders);
      DDB_SetFormatted(desc->ddb, "geometry.heads", "%u", values->heads);
      DDB_SetFormatted(desc->ddb, "geometry.sectors", "%u", values->sectors);
   }
}

DiskLibError
NetworkDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent,
                      const NetworkKind &kind)
{
   ASSERT(desc != NULL && desc->fileName != NULL && firstExtent != NULL);
   *firstExtent = NULL;
   DiskExtent *extent = NULL;
   DiskLibError err = kind.ops->open(openFlags, DISK_EXTENT_ACCESS_READ_WRITE, desc->fileName,
                                     ".", sizeof(DiskExtentNode), 0, 0, NULL, &extent);
   if (DISKLIB_FAILED(err)) {
      Log(kind.openFailure, desc->fileName);
      return err;
   }
   LegacyDiskValues *values = NULL;
   err = kind.ops->getDDB(extent, &values);
   /* A disk without sectors would make an extent the link cannot place. */
   if (DISKLIB_SUCCEEDED(err) && (values->capacity == 0 || values->capacity > INT64_MAX / 512)) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   if (DISKLIB_FAILED(err)) {
      Log(kind.infoFailure, desc->fileName);
      DiskLib_FreeLegacyDiskValues(values);
      kind.ops->close(extent);
      return err;
   }
   FillFromValues(desc, values, kind);
   DiskLib_FreeLegacyDiskValues(values);

   DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
   node->extent = extent;
   node->access = DISK_EXTENT_ACCESS_READ_WRITE;
   node->startSector = 0;
   node->numSectors = desc->extents[0].numSectors;
   node->next = NULL;
   *firstExtent = extent;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
NbdDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags, DiskExtent **firstExtent)
{
   return NetworkDescriptorOpen(descriptor, openFlags, firstExtent, kNbd);
}

DiskLibError
BlklstDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags, DiskExtent **firstExtent)
{
   return NetworkDescriptorOpen(descriptor, openFlags, firstExtent, kBlklst);
}
