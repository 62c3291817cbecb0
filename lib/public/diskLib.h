/*
 * diskLib.h --
 *
 *    The frame of the virtual disk library: its reference-counted start and
 *    stop, the list of open disks and the handle the public operations
 *    take, the options record, the error code of the whole library with its
 *    texts, the progress record of long operations, and the check, dump and
 *    trace of I/O vectors.  The three levels a disk opens as (chain, links,
 *    extents) and their operations tables are in diskLibLevels.h; the
 *    vocabulary of create types and create requests in diskLibCreate.h.
 *
 *    Error codes (DiskLibError, 32 bits): bits 0-7 are the kind (0-44,
 *    DISKLIBERR_*); the other bits depend on the kind:
 *        7 IOMGR             bits 8-31: the I/O manager's AIOMgrError
 *        8 FILEIO            bits 12-15: the file layer's FileIOResult
 *        9 SYSTEM            bits 16-31: the errno
 *        10, 11, 34, 36, 44  bits 8-31: the other library's code
 *        13 NOSPACE          bits 8-31: the space missing, in 64 KiB units
 *    DiskLib_MakeError is the only constructor; it turns I/O manager,
 *    file-layer and errno codes that name a common case (file not found,
 *    no permission, file exists, too many open files) into the library's
 *    own kinds.
 *
 *    State.  One per process: the init count, the open disks (newest
 *    first, guarded by the library's one mutex; nothing else is), the
 *    options, a read-only 640 KiB zero buffer aligned to 4096 bytes, the
 *    I/O identifier counter and the name of the last file the I/O manager
 *    failed to open.  The first DiskLib_Init resets the options to their
 *    built-in defaults; the last DiskLib_Exit closes every disk still open.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aiomgr.h"
#include "fileIO.h"
#include "iovector.h"
#include "poolCtx.h"

typedef uint32_t DiskLibError;

enum {
   DISKLIBERR_SUCCESS = 0,
   DISKLIBERR_INVAL = 1,
   DISKLIBERR_NOINIT = 2,
   DISKLIBERR_ASYNC = 3,
   DISKLIBERR_NOIO = 4,
   DISKLIBERR_PARTIALCHAIN = 5,
   DISKLIBERR_RDONLY = 6,
   DISKLIBERR_IOMGR = 7,
   DISKLIBERR_FILEIO = 8,
   DISKLIBERR_SYSTEM = 9,
   DISKLIBERR_CRYPTO = 10,
   DISKLIBERR_KEYSAFE = 11,
   DISKLIBERR_TOOBIGFORFS = 12,
   DISKLIBERR_NOSPACE = 13,
   DISKLIBERR_NEEDSREPAIR = 14,
   DISKLIBERR_INVALIDDISK = 15,
   DISKLIBERR_PERMISSIONS = 16,
   DISKLIBERR_OUTOFRANGE = 17,
   DISKLIBERR_CID_MISMATCH = 18,
   DISKLIBERR_CANTSHRINK = 19,
   DISKLIBERR_INVALIDDEVICE = 20,
   DISKLIBERR_PARTMISMATCH = 21,
   DISKLIBERR_UNSUPPORTEDDISKVERSION = 22,
   DISKLIBERR_OPENPARENT = 23,
   DISKLIBERR_NOTSUPPORTED = 24,
   DISKLIBERR_FILENOTFOUND = 25,
   DISKLIBERR_NEEDKEY = 26,
   DISKLIBERR_NOKEYOVERRIDE = 27,
   DISKLIBERR_NOTENCRYPTED = 28,
   DISKLIBERR_NOKEY = 29,
   DISKLIBERR_INVALIDPARTITIONTABLE = 30,
   DISKLIBERR_NOTNORMAL = 31,
   DISKLIBERR_NOTENCDESC = 32,
   DISKLIBERR_CANCELLED = 33,
   DISKLIBERR_NBD = 34,
   DISKLIBERR_NOTSANFS = 35,
   DISKLIBERR_BLKLST = 36,
   DISKLIBERR_RAWTOOBIG = 37,
   DISKLIBERR_FILENOPERMISSION = 38,
   DISKLIBERR_FILEEXISTS = 39,
   DISKLIBERR_TOOMANYOPENFILES = 40,
   DISKLIBERR_TOOMANYREDO = 41,
   DISKLIBERR_RAWTOOSMALL = 42,
   DISKLIBERR_INVALIDCHAIN = 43,
   DISKLIBERR_R2K = 44,
   DISKLIBERR_LAST = 44,
};

#define DISKLIB_ERROR_KIND(e) ((uint32_t)(e) & 0xFF)
#define DISKLIB_SUCCEEDED(e) ((e) == DISKLIBERR_SUCCESS)
#define DISKLIB_FAILED(e) ((e) != DISKLIBERR_SUCCESS)

/* The unit of every offset and size of a virtual disk. */
#define DISKLIB_SECTOR_SIZE 512
/* The shared zero buffer. */
#define DISKLIB_ZERO_BUFFER_SIZE 0xA0000
/* Bytes of one record of a handle's request pool. */
#define DISKLIB_REQUEST_SIZE 1108
#define DISKLIB_FAILED_FILE_NAME_SIZE 4096

/*
 * The library's settings.  The first DiskLib_Init fills them with the
 * built-in defaults (DiskLib_DefaultOptions); the host's set-up may then
 * overwrite fields (the configuration key of each is given beside it).
 * Sizes are in sectors unless said otherwise.  The texts are not owned:
 * whoever sets one keeps it alive while the library runs.
 */
typedef struct DiskLibOptions {
   uint64_t flatAllocWriteSize;           /* "diskLib.flatAllocWriteSize" */
   uint64_t createSpaceSafetyMargin;      /* "diskLib.createSpaceSafetyMargin" */
   uint64_t defaultEmbeddedDescSize;      /* "diskLib.defaultEmbeddedDescSize" */
   uint64_t twoGBSparseExtentSize;        /* "diskLib.twoGBSparseExtentSize" */
   uint64_t twoGBFlatExtentSize;          /* "diskLib.twoGBFlatExtentSize" */
   uint32_t defaultGTEsPerGT;             /* "diskLib.defaultGTEsPerGT" */
   uint32_t gtCacheMode;                  /* "diskLib.gtCacheMode" */
   uint32_t gtCacheSize;                  /* "diskLib.gtCacheSize" */
   const char *bufferedAioMgr;            /* "diskLib.vmhsDefaultSimpleAioMgr" */
   const char *unbufferedAioMgr;          /* "diskLib.vmhsDefaultUnbufAioMgr" */
   const char *tmpShrinkDefragExtension;  /* "diskLib.tmpShrinkDefragExtension" */
   const char *altTmpDirectory;           /* set per operation */
   bool diskLocking;                      /* "disk.locking" */
   bool redundantGrainMetadata;           /* "diskLib.redundantGrainMetadata" */
   uint32_t maxUnsyncedWrites;            /* "diskLib.maxUnsyncedWrites" */
   bool disableSparseChecker;             /* "diskLib.disableSparseChecker" */
   bool ignorePermissions;                /* "diskLib.ignorePermissions" */
   uint32_t traceLevel;                   /* "diskLib.traceLevel" */
   uint32_t dataCachePageSize;            /* "diskLib.dataCachePageSize" */
   uint32_t dataCacheMinReadAheadSize;    /* "diskLib.dataCacheMinReadAheadSize" */
   uint32_t dataCacheMaxReadAheadSize;    /* "diskLib.dataCacheMaxReadAheadSize" */
   uint32_t dataCacheMaxSeqRA;            /* "diskLib.dataCacheMaxSeqRA" */
   uint32_t dataCacheMaxRABusyCnt;        /* "diskLib.dataCacheMaxRABusyCnt" */
   uint32_t dataCacheUseExtraRA;          /* "diskLib.dataCacheUseExtraRA" */
   uint32_t dataCacheSeqThreshold;        /* "diskLib.dataCacheSeqThreshold" */
   uint64_t dataCacheMaxSize;             /* "diskLib.dataCacheMaxSize"; 0: no cache */
   uint32_t dataCacheUpdateFrequency;     /* "diskLib.dataCacheUpdateFrequency" */
   uint32_t bufferedMigrate;              /* "diskLib.bufferedMigrate" */
   uint32_t gtWritePolicy;                /* "disklib.sparse.gtWritePolicy" */
   uint32_t rgtWritePolicy;               /* "disklib.sparse.rgtWritePolicy" */
   uint32_t maxChangesBeforeFlush;        /* "disklib.sparse.maxChangesBeforeFlush" */
   uint32_t bigJobGTWritePolicy;          /* "disklib.sparse.bigJobGTWritePolicy" */
   uint32_t bigJobRGTWritePolicy;         /* "disklib.sparse.bigJobRGTWritePolicy" */
   uint32_t bigJobMaxChangesBeforeFlush;  /* "disklib.sparse.bigJobMaxChangesBeforeFlush" */
   uint32_t bigJobMaxDirtyGTEs;           /* "disklib.sparse.bigJobMaxDirtyGTEs" */
   bool grainCoalescing;                  /* "diskLib.grainCoalescing" */
   uint32_t maxNumGrainsCoalesced;        /* "diskLib.maxNumGrainsCoalesced" */
   uint32_t sparseRFPWriteSizeThreshold;  /* "diskLib.sparseRFPWriteSizeThreshold" */
   uint32_t copyChunk;                    /* sectors per step of a read-and-write copy */
   const char *dataCipherName;            /* cipher of new data keys */
   uint32_t sparseSplitStress;            /* "diskLib.sparseSplitStress" */
   bool legacyCheckerTolerateHoles;       /* "diskLib.legacyCheckerTolerateHoles" */
   uint32_t redoGrainSize;                /* "diskLib.redoGrainSize" */
   bool sparseOpenForceCheck;             /* "diskLib.sparseOpenForceCheck" */
} DiskLibOptions;

extern const DiskLibOptions DiskLib_DefaultOptions;

/* The library's options; valid to change between DiskLib_Init and use. */
DiskLibOptions *DiskLib_Options(void);

/* A progress callback: false cancels the operation. */
typedef bool (*DiskLibProgressFunc)(void *data, uint64_t done, uint64_t total);
/* The end of an operation that completes through a callback. */
typedef void (*DiskLibDoneFunc)(void *data, DiskLibError result);

typedef struct DiskLibProgress {
   uint64_t total;                  /* sectors, at least 1 */
   uint64_t done;                   /* sectors */
   uint64_t step;                   /* sectors, at least 1 */
   DiskLibProgressFunc callback;
   void *callbackData;
   uint8_t cancelled;
} DiskLibProgress;

typedef struct DiskChain DiskChain;
typedef struct DiskLibDataCache DiskLibDataCache;

/*
 * The handle of an open disk.  It is the chain's client area, so it lives
 * and dies with the chain.
 */
typedef struct DiskLibHandleStruct {
   DiskChain *chain;
   uint32_t openFlags;
   uint32_t numIOs;
   uint32_t numSplitIOs;
   uint32_t numMergedIOs;
   DiskLibDataCache *dataCache;   /* requests go through it when present */
   PoolCtx requestPool;           /* the records of requests in flight */
   struct DiskLibHandleStruct *next;
} DiskLibHandleStruct;

typedef DiskLibHandleStruct *DiskLibHandle;

/* Reference counted: true on success (the I/O manager's start answers). */
bool DiskLib_Init(void);
/* The last one closes every disk still open. */
void DiskLib_Exit(void);
/* Whether DiskLib_Init has been called more often than DiskLib_Exit. */
bool DiskLib_IsInitialized(void);

DiskLibError DiskLib_MakeError(uint32_t kind, uint32_t value);
DiskLibError DiskLib_AIOErrorToError(AIOMgrError error);
DiskLibError DiskLib_FileIOErrorToError(FileIOResult result);
DiskLibError DiskLib_ErrnoToError(int error);
/* The text in message-identifier form; static or per-thread, never freed. */
const char *DiskLib_Err2MsgString(DiskLibError error);
/* The same text without its identifier. */
const char *DiskLib_Err2String(DiskLibError error);
/* The kind's short name ("SUCCESS", "INVAL", ...), or "UNKNOWN". */
const char *DiskLib_ErrorName(DiskLibError error);

/* Handle bookkeeping of the public operations. */
bool DiskLib_IsValidHandle(DiskLibHandle handle);
void DiskLib_AddHandle(DiskLibHandle handle);
/* The handle must be in the list. */
void DiskLib_RemoveHandle(DiskLibHandle handle);
void DiskLib_InitRequestPool(DiskLibHandle handle);
void DiskLib_FreeHandleResources(DiskLibHandle handle);

/* The next request identifier (for logs); wraps. */
uint32_t DiskLib_NextIOId(void);
/* 640 KiB of zeros aligned to 4096; never written. */
const uint8_t *DiskLib_ZeroBuffer(void);

/* A vector fit for a request; an unfit one is dumped to the log. */
bool DiskLib_IOVIsValid(const IOVector *iov);
void DiskLib_DumpIOV(const IOVector *iov);
/* The trace of a finished request, by the options' trace level (1-5). */
void DiskLib_TraceIOV(const IOVector *iov);

/* Accounts `bytes` (whole sectors) and calls the callback when due. */
void DiskLib_ProgressUpdate(DiskLibProgress *progress, uint64_t bytes);

void DiskLib_SetFailedFileName(const char *fileName);
const char *DiskLib_GetFailedFileName(void);

/* "%.1f Gb", "%lld Mb" or "%lld Kb"; the characters written. */
int DiskLib_FormatSize(uint64_t bytes, char *buffer, size_t bufferSize);

/*
 * The public operations on disks.  Each checks the library state (NOINIT
 * before DiskLib_Init) and the handle (INVAL when unknown), then hands the
 * work to the disk's chain.  Operations given a file name open and close
 * the disk themselves.
 */
typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct CryptoCipher CryptoCipher;
typedef struct DevicePartitionList DevicePartitionList;
struct DiskLibCheckResult;

/*
 * The description of an open disk: made by DiskLib_GetInfo, freed by
 * DiskLib_FreeInfo.  The top link is the one opened by name, the base link
 * the last one opened.
 */
typedef struct DiskLibInfo {
   uint64_t capacity;               /* sectors (top link) */
   uint32_t createType;             /* DiskCreateType of the base link */
   char *parentFileName;            /* the base link's parent, or NULL */
   uint32_t CID;                    /* top link */
   uint32_t parentCID;              /* base link; 0xFFFFFFFF: complete chain */
   uint32_t keyID;                  /* top link's data key; 0 when not encrypted */
   uint32_t numLinks;
   uint64_t fileBytes;              /* bytes of the top link's extent files */
   uint8_t unchanged;               /* top link's CID equals its parentCID */
   DevicePartitionList *partitions; /* "partitionedDevice" only */
   char *deviceName;
   char *extra;                     /* left NULL; freed when a caller set it */
   uint32_t openFlags;
   const CryptoCipher *cipher;      /* the top link's data key's, or NULL */
   uint32_t *linkValues;            /* numLinks values, base link first */
   uint32_t numIOs;
   uint32_t numMergedIOs;
   uint32_t numSplitIOs;
} DiskLibInfo;

/* Called once per extent file of a disk, in descriptor order. */
typedef void (*DiskLibEnumFilesFunc)(void *data, const char *extentFileName,
                                     uint32_t numExtents, uint32_t index);

DiskLibError DiskLib_Open(const char *fileName, uint32_t openFlags, KeySafeUserRing *keyRing,
                          DiskLibHandle *handle);
/* The handle is gone whatever the result. */
DiskLibError DiskLib_Close(DiskLibHandle handle);
/*
 * I/O of whole sectors.  With a done callback the result reaches it (the
 * call then answers ASYNC); without one the call completes before it
 * returns and answers the result.
 */
DiskLibError DiskLib_Read(DiskLibHandle handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, DiskLibDoneFunc done, void *doneData);
DiskLibError DiskLib_Write(DiskLibHandle handle, uint64_t startSector, uint64_t numSectors,
                           const void *buffer, DiskLibDoneFunc done, void *doneData);
DiskLibError DiskLib_RWv(DiskLibHandle handle, IOVector *iov, DiskLibDoneFunc done,
                         void *doneData);

DiskLibError DiskLib_GetInfo(DiskLibHandle handle, DiskLibInfo **info);
DiskLibError DiskLib_SetInfo(DiskLibHandle handle, const DiskLibInfo *info);
void DiskLib_FreeInfo(DiskLibInfo *info);
uint32_t DiskLib_GetCID(DiskLibHandle handle);
uint32_t DiskLib_GetKeyID(DiskLibHandle handle);
const CryptoCipher *DiskLib_GetDataCipher(DiskLibHandle handle);
/* The DISK_EXTENT_* of the base link's first extent. */
DiskLibError DiskLib_GetBaseExtentType(DiskLibHandle handle, uint32_t *type);

DiskLibError DiskLib_Reparent(const char *fileName, const char *newParentFileName,
                              KeySafeUserRing *keyRing);
/*
 * Renames a disk's descriptor and extent files (regular files only).  A
 * failure leaves every file under its old name and the descriptor as it
 * was: files already moved are moved back and the old text is restored.
 */
DiskLibError DiskLib_Rename(const char *fileName, const char *newFileName,
                            KeySafeUserRing *keyRing);
/* Tests: replaces the rename of each file DiskLib_Rename moves (NULL restores it). */
void DiskLib_SetRenameForTest(bool (*renameFn)(const char *from, const char *to));
DiskLibError DiskLib_EnumFiles(const char *fileName, KeySafeUserRing *keyRing,
                               DiskLibEnumFilesFunc callback, void *data);
/*
 * Deletes the files of the named link only (never its parents).  An extent
 * that is a symbolic link is removed as a link; the file it names stays.
 */
DiskLibError DiskLib_Unlink(const char *fileName, KeySafeUserRing *keyRing);
/*
 * Removes `path` when it is a regular file or a symbolic link (the link
 * itself, never what it names).  0, or -1 with errno (EISDIR, EPERM for
 * other kinds of file).
 */
int DiskLib_UnlinkFileOrLink(const char *path);

DiskLibError DiskLib_Check(const char *fileName, KeySafeUserRing *keyRing,
                           struct DiskLibCheckResult **checkResult);
DiskLibError DiskLib_Repair(const char *fileName, KeySafeUserRing *keyRing,
                            struct DiskLibCheckResult *checkResult);
DiskLibError DiskLib_FreeCheckResult(struct DiskLibCheckResult *checkResult);

DiskLibError DiskLib_Drain(DiskLibHandle handle);
/* Modes 0-3. */
DiskLibError DiskLib_SetMode(DiskLibHandle handle, uint32_t mode);
void DiskLib_IdleFlushAll(void);
DiskLibError DiskLib_GetFragmentation(DiskLibHandle handle, uint32_t *percent);

/* A key set on a child shadows the same key of its parents. */
DiskLibError DiskLib_DBGet(DiskLibHandle handle, const char *key, char **value);
DiskLibError DiskLib_DBSet(DiskLibHandle handle, const char *key, const char *value);
/* The keys of every link, top first, ending with NULL; NULL for an unknown handle. */
char **DiskLib_GetDBKeys(DiskLibHandle handle);
/* Trace of a request that leaves the data out (encrypted disks). */
void DiskLib_TraceIOVNoData(const IOVector *iov);
