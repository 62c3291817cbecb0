/*
 * diskLibNetwork.h --
 *
 *    Disks that live on the network or on shared storage rather than in
 *    host files: the "nbd" extent (a disk a network block device server
 *    offers), the "blklst" extent (a read-only disk whose blocks lie on
 *    storage units of a storage network, found through the block-list
 *    client), and the "sanfs" extents, which refuse every disk of that
 *    kind on this platform.
 *
 *    Names.  A network block device disk is named by a text with "@" and a
 *    ":" after the first "@" (host1@host2.example:disk).  A block-list disk
 *    is named "blklst://PATH@SERVER[?OPTION1[/OPTION2]]", the prefix
 *    compared without regard to case; the path runs to the first "@".
 *    Either name is the single extent's location.
 *
 *    Platform.  A block-list disk opens its storage units through the SCSI
 *    enumeration and keeps its map's lease alive through a lease renewal
 *    service.  This platform has neither: opening such a disk fails with a
 *    BLKLST error instead of stopping the program.  Both services are
 *    reached through one table (BlklstPlatformOps), which tests replace
 *    with stand-ins that map storage units to files.  Likewise the network
 *    block device client of this build answers NBD_ERR_NOT_IMPLEMENTED
 *    (nbdClient.h), so opening an "nbd" extent fails with NBD carrying 18.
 *
 *    Extent objects of these kinds are used by the thread that opened
 *    them; the lease's renewal runs in that thread too.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "blockList.h"
#include "diskDescriptor.h"
#include "diskLib.h"
#include "diskLibExtent.h"

extern const DiskExtentOps NbdExtent_Ops;
extern const DiskExtentOps BlklstExtent_Ops;
/* One table for SANFS extents and one for SANFSSPARSE; both refuse to open. */
extern const DiskExtentOps SanfsExtent_Ops;
extern const DiskExtentOps SanfsSparseExtent_Ops;

bool DiskLib_IsNbdName(const char *name);
bool DiskLib_IsBlklstName(const char *name);

/* The parts of a block-list name; absent options are empty texts. */
typedef struct BlklstName {
   char *path;
   char *server;
   char *option1;
   char *option2;
} BlklstName;

/* False (and nothing allocated) for a text that is no block-list name. */
bool DiskLib_BlklstSplitName(const char *name, BlklstName *parts);
void DiskLib_BlklstFreeName(BlklstName *parts);

/* The map of an open "blklst" extent (its disk database lives there). */
BlockListMap *DiskLib_BlklstGetMap(DiskExtent *extent);
/* The block-list client's text for a code the library carries in BLKLST. */
const char *DiskLib_BlklstErrorText(uint32_t code);

/*
 * The lease of a block-list map.  `status` is 0 while the lease is good;
 * the renewal stores the client's code there, and any code but 0 fails
 * every later transfer of the extent.
 */
typedef struct BlklstLease {
   BlockListClient *client;
   BlockListMap *map;
   int status;
   void (*renew)(struct BlklstLease *lease);
} BlklstLease;

/* How often a block-list map's lease is renewed. */
#define BLKLST_LEASE_PERIOD_SECONDS 150

/*
 * The platform services a block-list extent uses.  `scsiInit` answers a
 * BlockListError; `prepareLun` answers 0 when the unit may be opened;
 * `getLunPath` a new device path or NULL.  `leaseStart` calls the lease's
 * renewal at once and then every `periodSeconds` in the calling thread,
 * and answers an identifier, or -1 when it cannot.
 */
typedef struct BlklstPlatformOps {
   int (*scsiInit)(void);
   void (*scsiExit)(void);
   char *(*getLunPath)(const char *lunName);
   int (*prepareLun)(const char *lunName, uint32_t flags);
   void (*releaseLun)(const char *lunName);
   int (*leaseStart)(uint32_t periodSeconds, BlklstLease *lease);
   void (*leaseStop)(int leaseId);
} BlklstPlatformOps;

/* This host's services: the SCSI enumeration stubs and no lease service. */
extern const BlklstPlatformOps Blklst_HostPlatform;
/* Installs `ops` (NULL: the host's) and returns the table it replaced. */
const BlklstPlatformOps *DiskLib_BlklstSetPlatform(const BlklstPlatformOps *ops);
const BlklstPlatformOps *DiskLib_BlklstPlatform(void);

/* The lease renewal service of this host: there is none (-1). */
int LeaseRenewal_Start(uint32_t periodSeconds, BlklstLease *lease);
void LeaseRenewal_Stop(int leaseId);

/* Whether `path` lies on a shared-storage file system: never on this platform. */
bool DiskLib_IsVmfsFile(const char *path);

/*
 * Hooks of the disk library with no work on this platform: after a
 * disk's links are open, when it closes or is attached (both SUCCESS),
 * and when a combine would hand links of a block-list disk to the storage
 * server (NOTSUPPORTED).
 */
DiskLibError DiskLib_SanOpenHierarchy(DiskLibHandle handle);
DiskLibError DiskLib_SanCloseHierarchy(DiskLibHandle handle);
DiskLibError DiskLib_SanCombineLinks(DiskChain *chain, uint32_t firstLink, uint32_t numLinks);

/*
 * The hooks above go through one table: this host's (no work) unless a
 * test put another in place.  Setting NULL restores the host's; the
 * previous table is returned.
 */
typedef struct DiskLibSanHooks {
   DiskLibError (*openHierarchy)(DiskLibHandle handle);
   DiskLibError (*closeHierarchy)(DiskLibHandle handle);
   DiskLibError (*combineLinks)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks);
} DiskLibSanHooks;

extern const DiskLibSanHooks DiskLib_HostSanHooks;
const DiskLibSanHooks *DiskLib_SanSetHooks(const DiskLibSanHooks *hooks);

/*
 * The readers of descriptors built from a network block device name and a
 * block-list name: the name is opened as the one extent of its kind, and
 * the extent's legacy disk values make the rest of the descriptor.
 */
DiskLibError NbdDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                               DiskExtent **firstExtent);
DiskLibError BlklstDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                  DiskExtent **firstExtent);
