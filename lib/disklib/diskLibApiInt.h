/*
 * diskLibApiInt.h --
 *
 *    What the files of the public operations share.
 */
#pragma once

#include "diskLib.h"
#include "diskLibChain.h"
#include "diskLibCreate.h"

/* NOINIT before the library's start, INVAL for a handle that is not open. */
DiskLibError DiskLibCheckHandle(DiskLibHandle handle);

/*
 * Opens `fileName` with `openFlags`, hands the chain's information to
 * `fn` and closes the disk again; the information is freed afterwards.
 * The open's, the information's or fn's error is returned, in that order.
 */
typedef DiskLibError (*DiskLibChainInfoFunc)(DiskLibHandle handle, DiskLibChainInfo *info,
                                             void *data);
DiskLibError DiskLibWithChainInfo(const char *fileName, uint32_t openFlags,
                                  KeySafeUserRing *keyRing, DiskLibChainInfoFunc fn, void *data);

/* Writes the three geometry keys (or the BIOS ones) through `set`, stopping at a failure. */
typedef struct DiskGeometry DiskGeometry;
typedef DiskLibError (*DiskLibDBSetFunc)(void *target, const char *key, const char *value);
DiskLibError DiskLibSetGeometryWith(DiskLibDBSetFunc set, void *target,
                                    const DiskGeometry *geometry, bool isBios);

/*
 * The files of a new child link of a child create type, without geometry
 * or stamp: the caller makes it its parent's child.  The encryption
 * record, when it asks for encryption, is ready (cipher, ring, key list).
 */
DiskLibError DiskLibCreateChildFiles(DiskLibCreateParam *params);

/*
 * The end of a long chain operation: the chain goes back to mode 0 (its
 * failure becomes the result when the operation succeeded), then the
 * caller's callback gets the result, or, without one, `*result` does.
 * Made by DiskLibDoneWrap_Create; frees itself when called.
 */
typedef struct DiskLibDoneWrap {
   DiskLibDoneFunc done;
   void *doneData;
   DiskLibHandle handle;
   DiskLibError *result;
} DiskLibDoneWrap;

DiskLibDoneWrap *DiskLibDoneWrap_Create(DiskLibHandle handle, DiskLibDoneFunc done,
                                        void *doneData, DiskLibError *result);
void DiskLibDoneWrap_Done(void *wrap, DiskLibError result);
/* Drains the disk's chain until `*result` holds an answer (not ASYNC). */
void DiskLibWaitResult(DiskChain *chain, DiskChain *other, const DiskLibError *result);

/* The space a copy of the disk needs, and the grains its links hold. */
DiskLibError DiskLibCommonGrainSize(const DiskLibChainInfo *info, uint32_t last, uint32_t first,
                                    uint64_t *grainSectors);

/*
 * An encryption record made ready for a create: the cipher of the
 * library's option when none is set (CRYPTO when it is unknown), NOKEY
 * without a ring that holds a key, and a new empty key list.
 */
typedef struct DiskLibEncryptionInfo DiskLibEncryptionInfo;
DiskLibError DiskLibPrepareEncryption(DiskLibEncryptionInfo *enc);
#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

/*
 * The files DiskLib_Rename moves, in the order it moves them (extents
 * first, the descriptor last).  With DISKLIB_RENAME_CHECK_FREE a taken new
 * name fails the plan; with DISKLIB_RENAME_WRITE_DESCRIPTOR the old
 * descriptor is rewritten to name the new extent files, after which the
 * disk opens only once the files are moved.
 */
enum {
   DISKLIB_RENAME_CHECK_FREE = 0x1,
   DISKLIB_RENAME_WRITE_DESCRIPTOR = 0x2,
};
typedef std::vector<std::pair<std::string, std::string>> DiskLibRenameFiles;
/* The descriptor file as it was before the plan rewrote it. */
struct DiskLibSavedDescriptor {
   std::string path;
   std::string bytes;
   bool saved = false;
};
DiskLibError DiskLibPlanRename(const char *oldName, const char *newName,
                               KeySafeUserRing *keyRing, uint32_t flags,
                               DiskLibRenameFiles *files,
                               DiskLibSavedDescriptor *before = nullptr);
/* The files DiskLib_Unlink deletes, in its order; the descriptor comes last. */
DiskLibError DiskLibListOwnFiles(const char *fileName, KeySafeUserRing *keyRing,
                                 std::vector<std::string> *files);
#endif
