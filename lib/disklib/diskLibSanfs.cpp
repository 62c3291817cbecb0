/*
 * diskLibSanfs.cpp --
 *
 *    What this platform has of shared storage: the "sanfs" extent tables,
 *    which refuse every disk of that kind, the host's services for
 *    block-list disks (the SCSI enumeration stubs and no lease service),
 *    and the disk library's hooks that have no work here.
 */

#include "diskLibNetwork.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "scsiEnum.h"

namespace {

// Refuses every attempt to open or create a "sanfs" extent, and sends block-list and SAN work
// through two replaceable tables of functions. Both extent tables hold the same entries, and since
// open and the create check answer NOTSUPPORTED, the entries that need an open extent are never
// reached. The pointers gPlatform and gSanHooks start at this host's own tables; a setter swaps
// the pointer and hands back the old one. The DiskLib_San calls at the end go through whichever
// hooks are current at that moment.
DiskLibError
SanfsOpen(uint32_t, uint32_t, const char *, const char *, size_t, uint64_t, uint64_t,
          DiskLibDataKey *, DiskExtent **extent)
{
   ASSERT(extent != NULL);
   *extent = NULL;
   Warning("VmfsExtentOpen: Vmfs not supported on this product.\n");
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

/* No extent of these kinds is ever open, so only the table's name can be asked. */
DiskLibError
SanfsClose(DiskExtent *)
{
   NOT_REACHED();
}

// The caller must already have picked this table by extent type; any other type is a programming
// error, while the two expected types get an ordinary refusal.
DiskLibError
SanfsCheckCreateParams(const DiskLibExtentCreateParam *params)
{
   ASSERT(params != NULL &&
          (params->type == DISK_EXTENT_SANFS || params->type == DISK_EXTENT_SANFS_SPARSE));
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError
SanfsGetInfo(DiskExtent *, DiskExtentInfo **)
{
   NOT_REACHED();
}

// An initializer rather than a shared object, so each of the two tables below is a full constant
// of its own. Entries are matched to DiskExtentOps by position, so a change of order there must be
// repeated here.
#define SANFS_TABLE                                                                       \
   {                                                                                       \
      "sanfs", SanfsOpen, SanfsClose, DiskExtent_HeldAsyncIO, NULL, SanfsCheckCreateParams, \
         DiskExtentDefault_CreateSpaceNeeded, DiskExtentDefault_Create,                    \
         DiskExtentDefault_MakeCreateLine, DiskExtentDefault_GetLineArgs,                  \
         DiskExtentDefault_GetCreateSize, SanfsGetInfo, DiskExtentDefault_SetInfo,         \
         DiskExtentDefault_GetFragmentation, DiskExtentDefault_Defragment,                 \
         DiskExtentDefault_Shrink, DiskExtentDefault_GetSize, DiskExtentDefault_Check,     \
         DiskExtentDefault_Repair, DiskExtentDefault_FreeCheckResult,                      \
         DiskExtentDefault_GetDDB, DiskExtentDefault_SetDDB, DiskExtentDefault_Drain,      \
         DiskExtentDefault_SetMode, DiskExtentDefault_IdleFlush,                           \
         DiskExtentDefault_GetAllocationBitmap,                                            \
   }

/* SCSI enumeration's "not available" becomes the block-list client's own code. */
int
HostScsiInit(void)
{
   // Whatever the enumeration error was, the caller sees the one block-list code; the log line is
   // the only place that keeps the actual reason.
   ScsiEnumError error = ScsiEnum_Init();
   if (error != SCSIENUM_SUCCESS) {
      Log("DISKLIB-BLKLST: %s.\n", ScsiEnum_ErrorText(error));
      return BLOCKLIST_NOT_INITIALIZED;
   }
   return BLOCKLIST_SUCCESS;
}

// Unlike HostScsiInit, passes the enumeration's code on as a number without translating it.
int
HostPrepareLun(const char *lunName, uint32_t flags)
{
   return (int)ScsiEnum_PrepareLun(lunName, flags);
}

// Never NULL: it starts at the host table, whose address is a constant, so it is set before any
// code runs.
const BlklstPlatformOps *gPlatform = &Blklst_HostPlatform;

}  // namespace

const DiskExtentOps SanfsExtent_Ops = SANFS_TABLE;
const DiskExtentOps SanfsSparseExtent_Ops = SANFS_TABLE;

bool
DiskLib_IsVmfsFile(const char *)
{
   return false;
}

const BlklstPlatformOps Blklst_HostPlatform = {
   HostScsiInit,     ScsiEnum_Exit,      ScsiEnum_GetLunPath, HostPrepareLun,
   ScsiEnum_ReleaseLun, LeaseRenewal_Start, LeaseRenewal_Stop,
};

// Keeps the pointer, not a copy, so the table must outlive its use. NULL brings back the host
// table. The old table is returned so that a caller can restore it: setting A on a fresh process
// returns the host table, and a following NULL returns A.
const BlklstPlatformOps *
DiskLib_BlklstSetPlatform(const BlklstPlatformOps *ops)
{
   const BlklstPlatformOps *previous = gPlatform;
   gPlatform = ops != NULL ? ops : &Blklst_HostPlatform;
   return previous;
}

const BlklstPlatformOps *
DiskLib_BlklstPlatform(void)
{
   return gPlatform;
}

// Always fails with -1 and leaves the lease argument untouched, so LeaseRenewal_Stop has nothing
// to end.
int
LeaseRenewal_Start(uint32_t, BlklstLease *)
{
   Log("DISKLIB-BLKLST: No lease renewal service on this platform.\n");
   return -1;
}

void
LeaseRenewal_Stop(int)
{
}

namespace {

// Opening and closing a hierarchy succeed for any handle because there is nothing to do, whereas
// combining links is refused, since success there would claim a merge that did not happen.
DiskLibError
HostOpenHierarchy(DiskLibHandle)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError
HostCloseHierarchy(DiskLibHandle)
{
   return DISKLIBERR_SUCCESS;
}

/* No storage server here to hand a block-list disk's links to. */
DiskLibError
HostCombineLinks(DiskChain *, uint32_t, uint32_t)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

const DiskLibSanHooks *gSanHooks = &DiskLib_HostSanHooks;

}  // namespace

const DiskLibSanHooks DiskLib_HostSanHooks = {
   HostOpenHierarchy,
   HostCloseHierarchy,
   HostCombineLinks,
};

// Follows the same rules as DiskLib_BlklstSetPlatform: the pointer is kept, NULL means the host
// hooks, and the previous table is returned.
const DiskLibSanHooks *
DiskLib_SanSetHooks(const DiskLibSanHooks *hooks)
{
   const DiskLibSanHooks *previous = gSanHooks;
   gSanHooks = hooks != NULL ? hooks : &DiskLib_HostSanHooks;
   return previous;
}

DiskLibError
DiskLib_SanOpenHierarchy(DiskLibHandle handle)
{
   return gSanHooks->openHierarchy(handle);
}

// Looks up the hooks afresh, so a table swapped in after the open gets the close.
DiskLibError
DiskLib_SanCloseHierarchy(DiskLibHandle handle)
{
   return gSanHooks->closeHierarchy(handle);
}

DiskLibError
DiskLib_SanCombineLinks(DiskChain *chain, uint32_t firstLink, uint32_t numLinks)
{
   return gSanHooks->combineLinks(chain, firstLink, numLinks);
}
