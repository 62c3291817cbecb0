/*
 * diskLibMaintain.h --
 *
 *    Whole-disk work on open disks: child (redo) disks on top of a disk,
 *    stacking an opened child onto its opened parent, merging consecutive
 *    links of a chain into the lowest of them, copying a disk into a new
 *    one (and replacing a disk by its copy), the space such work needs,
 *    defragmenting, shrinking and changing an encrypted disk's keys.
 *
 *    Long operations switch the chain into its bulk mode for their
 *    duration and back to mode 0 when they end; a failure of that switch
 *    after a successful operation becomes the operation's result.
 *
 *    New files made on behalf of an existing disk (a copy that will
 *    replace it, a defragmented or shrunk copy) are built beside the disk,
 *    in its own directory, so that the final rename never crosses a file
 *    system; the original is removed only once its replacement is in place.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskLib.h"
#include "diskLibCreate.h"

/* Child disks and chains. */
DiskLibError DiskLib_CreateChild(DiskLibHandle parent, DiskLibCreateParam *params);
/*
 * Stacks `child` onto `parent`; on success the parent's handle ends and
 * the child's stands for the whole chain.  A refusal leaves both handles
 * as they were, except when only the shared-storage hierarchy fails to
 * reopen after the links were joined: its error is returned and the
 * child's handle still stands for the whole chain.
 */
DiskLibError DiskLib_Attach(DiskLibHandle parent, DiskLibHandle child);
/* Links linkOffset .. linkOffset + numLinks - 1 (0 is the top) merge into the last. */
DiskLibError DiskLib_Combine(DiskLibHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             DiskLibProgressFunc progress, void *progressData,
                             DiskLibDoneFunc done, void *doneData);

/*
 * The create request of a disk like the open one at `newFileName` (the
 * request points at the name, it does not copy it): create type,
 * capacity and adapter type taken from the disk (a type no child may have
 * becomes the sparse type of the same shape), grains of 128 sectors for
 * sparse types, no encryption record.
 */
DiskLibError DiskLib_CreateParamFromDisk(DiskLibHandle handle, const char *newFileName,
                                         DiskLibCreateParam *params);
/* Whether the open disk's data is encrypted; false for an unknown handle. */
bool DiskLib_IsEncrypted(DiskLibHandle handle);

/* Copies. */
DiskLibError DiskLib_Clone(DiskLibHandle source, DiskLibCreateParam *params,
                           DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_CloneKeepCapacity(DiskLibHandle source, DiskLibCreateParam *params,
                                       DiskLibProgressFunc progress, void *progressData);
/* Takes the handle: a valid one is closed whatever the result. */
DiskLibError DiskLib_CopyAndReplace(DiskLibHandle handle, uint32_t adapterType,
                                    uint64_t newCapacity, uint64_t fileBytes,
                                    const char *fileName, uint32_t grainSize,
                                    KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                                    void *progressData);
DiskLibError DiskLib_DefaultCloneParams(DiskLibHandle handle, const char *destinationFileName,
                                        DiskLibCreateParam *params);

/* Space estimates, in bytes. */
DiskLibError DiskLib_SpaceForClone(DiskLibHandle handle, uint64_t *bytes);
DiskLibError DiskLib_SpaceForCombine(DiskLibHandle handle, uint32_t linkOffset,
                                     uint32_t numLinks, uint64_t *bytes);
/* The same estimate as DiskLib_SpaceForClone, for callers sizing a copy. */
DiskLibError DiskLib_GetClonedSize(DiskLibHandle handle, uint64_t *bytes);

/* Maintenance of sparse disks. */
DiskLibError DiskLib_Defragment(DiskLibHandle handle, DiskLibProgressFunc progress,
                                void *progressData);
DiskLibError DiskLib_Shrink(DiskLibHandle handle, DiskLibProgressFunc progress,
                            void *progressData, DiskLibDoneFunc done, void *doneData,
                            uint32_t mode);

/* Keys of encrypted disks. */
DiskLibError DiskLib_Rekey(DiskLibHandle handle, KeySafeUserRing *keyRing);
DiskLibError DiskLib_ReencryptDescriptor(DiskLibHandle handle, KeySafeUserRing *keyRing);
