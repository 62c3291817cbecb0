/*
 * diskLibOptions.cpp --
 *
 *    The options table: one row per configuration key, in the order the
 *    keys are read, naming the field it sets.
 */

#include <stddef.h>
#include <stdlib.h>
#include <strings.h>

#include "diskLib.h"
#include "diskLibOptions.h"
#include "panic.h"
#include "runtimeHooks.h"

// Fills the live DiskLibOptions structure from a caller's configuration reader. A static table
// pairs each key with a value kind and the byte offset of its field, and one loop in
// DiskLibOptions_Read walks it, so setting a further option takes a row and not new code. The kind
// selects both the reader call and the width of the store. Numbers, flags and texts pass the
// built-in default to the reader as the fallback; write policies pass NULL and go through the name
// parser.
typedef enum OptionKind {
   OPT_U64,
   OPT_U32,
   OPT_BOOL,
   OPT_TEXT,
   OPT_POLICY,
} OptionKind;

// The kind has to agree with the declared type of the field at offset, because the compiler can't
// check it: an OPT_U64 row over a 32-bit field would also overwrite the four bytes after it.
// policyName only serves the log message for an unknown policy and is NULL in other rows.
typedef struct OptionRow {
   const char *key;
   OptionKind kind;
   size_t offset;
   const char *policyName;
} OptionRow;

#define ROW(key, kind, field) {key, kind, offsetof(DiskLibOptions, field), NULL}
#define POLICY(key, field, name) {key, OPT_POLICY, offsetof(DiskLibOptions, field), name}

// Keys go to the reader exactly as spelled here, and their prefixes differ (diskLib,
// disklib.sparse, disk). A key need not resemble its field: the two vmhsDefault keys set
// bufferedAioMgr and unbufferedAioMgr.
static const OptionRow kRows[] = {
   ROW("diskLib.flatAllocWriteSize", OPT_U64, flatAllocWriteSize),
   ROW("diskLib.createSpaceSafetyMargin", OPT_U64, createSpaceSafetyMargin),
   ROW("diskLib.defaultEmbeddedDescSize", OPT_U64, defaultEmbeddedDescSize),
   ROW("diskLib.twoGBSparseExtentSize", OPT_U64, twoGBSparseExtentSize),
   ROW("diskLib.twoGBFlatExtentSize", OPT_U64, twoGBFlatExtentSize),
   ROW("diskLib.defaultGTEsPerGT", OPT_U32, defaultGTEsPerGT),
   ROW("diskLib.gtCacheMode", OPT_U32, gtCacheMode),
   ROW("diskLib.gtCacheSize", OPT_U32, gtCacheSize),
   POLICY("disklib.sparse.gtWritePolicy", gtWritePolicy, "GT"),
   POLICY("disklib.sparse.rgtWritePolicy", rgtWritePolicy, "RGT"),
   ROW("disklib.sparse.maxChangesBeforeFlush", OPT_U32, maxChangesBeforeFlush),
   POLICY("disklib.sparse.bigJobGTWritePolicy", bigJobGTWritePolicy, "bigJobGT"),
   POLICY("disklib.sparse.bigJobRGTWritePolicy", bigJobRGTWritePolicy, "bigJobRGT"),
   ROW("disklib.sparse.bigJobMaxChangesBeforeFlush", OPT_U32, bigJobMaxChangesBeforeFlush),
   ROW("disklib.sparse.bigJobMaxDirtyGTEs", OPT_U32, bigJobMaxDirtyGTEs),
   ROW("diskLib.tmpShrinkDefragExtension", OPT_TEXT, tmpShrinkDefragExtension),
   ROW("disk.locking", OPT_BOOL, diskLocking),
   ROW("diskLib.redundantGrainMetadata", OPT_BOOL, redundantGrainMetadata),
   ROW("diskLib.maxUnsyncedWrites", OPT_U32, maxUnsyncedWrites),
   ROW("diskLib.disableSparseChecker", OPT_BOOL, disableSparseChecker),
   ROW("diskLib.ignorePermissions", OPT_BOOL, ignorePermissions),
   ROW("diskLib.traceLevel", OPT_U32, traceLevel),
   ROW("diskLib.dataCachePageSize", OPT_U32, dataCachePageSize),
   ROW("diskLib.dataCacheMinReadAheadSize", OPT_U32, dataCacheMinReadAheadSize),
   ROW("diskLib.dataCacheMaxReadAheadSize", OPT_U32, dataCacheMaxReadAheadSize),
   ROW("diskLib.dataCacheMaxSeqRA", OPT_U32, dataCacheMaxSeqRA),
   ROW("diskLib.dataCacheMaxRABusyCnt", OPT_U32, dataCacheMaxRABusyCnt),
   ROW("diskLib.dataCacheSeqThreshold", OPT_U32, dataCacheSeqThreshold),
   ROW("diskLib.dataCacheUseExtraRA", OPT_U32, dataCacheUseExtraRA),
   ROW("diskLib.dataCacheMaxSize", OPT_U64, dataCacheMaxSize),
   ROW("diskLib.dataCacheUpdateFrequency", OPT_U32, dataCacheUpdateFrequency),
   ROW("diskLib.bufferedMigrate", OPT_U32, bufferedMigrate),
   ROW("diskLib.grainCoalescing", OPT_BOOL, grainCoalescing),
   ROW("diskLib.maxNumGrainsCoalesced", OPT_U32, maxNumGrainsCoalesced),
   ROW("diskLib.sparseRFPWriteSizeThreshold", OPT_U32, sparseRFPWriteSizeThreshold),
   ROW("diskLib.sparseSplitStress", OPT_U32, sparseSplitStress),
   ROW("diskLib.legacyCheckerTolerateHoles", OPT_BOOL, legacyCheckerTolerateHoles),
   ROW("diskLib.redoGrainSize", OPT_U32, redoGrainSize),
   ROW("diskLib.sparseOpenForceCheck", OPT_BOOL, sparseOpenForceCheck),
   ROW("diskLib.vmhsDefaultSimpleAioMgr", OPT_TEXT, bufferedAioMgr),
   ROW("diskLib.vmhsDefaultUnbufAioMgr", OPT_TEXT, unbufferedAioMgr),
};

// Matches the whole name without regard to case, so "DELAYTOGT" gives 2, the same value as
// "delayToGTChange". Any other text, the empty one included, gives -1, which the caller must test
// before storing into an unsigned field. The text must not be NULL.
int
DiskLibOptions_ParseWritePolicy(const char *text)
{
   static const struct {
      const char *name;
      int value;
   } kPolicies[] = {
      {"noDelay", 0},         {"delayToFlush", 1},    {"delayToGTChange", 2},
      {"delayToGT", 2},       {"delayToNChanges", 3}, {"periodic", 4},
   };
   for (const auto &p : kPolicies) {
      if (strcasecmp(text, p.name) == 0) {
         return p.value;
      }
   }
   return -1;
}

template <typename T>
static T *
Field(DiskLibOptions *o, size_t offset)
{
   return (T *)((char *)o + offset);
}

// Reads the pristine defaults, not the live options, so a repeated read isn't influenced by values
// an earlier one stored.
template <typename T>
static T
DefaultOf(size_t offset)
{
   return *(const T *)((const char *)&DiskLib_DefaultOptions + offset);
}

void
DiskLibOptions_Read(const DiskLibOptionsReader *reader)
{
   VERIFY(reader != NULL);
   DiskLibOptions *o = DiskLib_Options();
   for (const OptionRow &row : kRows) {
      switch (row.kind) {
      // The cast through uint32_t stops sign extension: an answer of -1 is stored as 4294967295,
      // not as a 64-bit value with all bits set.
      case OPT_U64:
         *Field<uint64_t>(o, row.offset) = (uint64_t)(uint32_t)reader->getLong(
            reader->dict, (int32_t)DefaultOf<uint64_t>(row.offset), row.key);
         break;
      case OPT_U32:
         *Field<uint32_t>(o, row.offset) = (uint32_t)reader->getLong(
            reader->dict, (int32_t)DefaultOf<uint32_t>(row.offset), row.key);
         break;
      case OPT_BOOL:
         *Field<bool>(o, row.offset) =
            reader->getBool(reader->dict, DefaultOf<bool>(row.offset), row.key);
         break;
      case OPT_TEXT: {
         const char *builtIn = DefaultOf<const char *>(row.offset);
         const char **field = Field<const char *>(o, row.offset);
         char *text = reader->getString(reader->dict, builtIn, row.key);
         // The field owns its string unless it still points at the built-in one, which was never
         // allocated; comparing pointers, not contents, tells the two apart. The new text is
         // fetched before the old one is released.
         if (*field != builtIn) {
            free((void *)*field);
         }
         *field = text;
         break;
      }
      case OPT_POLICY: {
         char *text = reader->getString(reader->dict, NULL, row.key);
         // With no text the field keeps its current value.
         if (text != NULL) {
            int value = DiskLibOptions_ParseWritePolicy(text);
            // An unknown name is logged and replaces the current policy with 0, so "sometimes"
            // acts like "noDelay".
            if (value < 0) {
               Log("RUK Config: %s metadata write policy '%s' unknown, assume 'noDelay'\n",
                   row.policyName, text);
               value = 0;
            }
            *Field<uint32_t>(o, row.offset) = (uint32_t)value;
            free(text);
         }
         break;
      }
      }
   }
}
