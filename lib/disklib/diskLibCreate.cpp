/*
 * diskLibCreate.cpp --
 *
 *    Create types, adapter types, the space list of new files and the
 *    names of a disk's extent files.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <string>

#include "diskLibCreate.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

/*                       word                  leg    child  grain  grow   owns   mono   pre    sanfs  nocid */
const DiskCreateTypeInfo kCreateTypes[DISK_CREATETYPE_LAST + 1] = {
   {NULL,                   false, false, false, false, false, false, false, false, false},
   {"custom",               false, false, false, false, false, false, false, false, false},
   {"monolithicSparse",     false, true,  true,  true,  true,  true,  false, false, false},
   {"monolithicFlat",       false, false, false, true,  true,  true,  true,  false, false},
   {"legacySparse",         true,  true,  true,  false, true,  false, false, false, false},
   {"legacyPlain",          true,  false, false, false, true,  false, true,  false, true},
   {"legacySafeRaw",        true,  false, false, false, false, false, false, false, true},
   {"twoGbMaxExtentSparse", false, true,  true,  true,  true,  false, false, false, false},
   {"twoGbMaxExtentFlat",   false, false, false, true,  true,  false, true,  false, false},
   {"fullDevice",           false, false, false, false, false, false, false, false, false},
   {"partitionedDevice",    false, false, false, false, false, false, false, false, false},
   {"sanfs",                false, false, false, false, true,  false, false, true,  false},
   {"sanfsSparse",          false, true,  false, false, true,  false, false, true,  false},
   {"sanfsLegacy",          true,  false, false, false, true,  false, false, true,  false},
};

// Indexed by adapter type value, so the order of the words must follow the enum. The lookups start
// at the IDE entry and never compare the NULL slot.
const char *const kAdapterWords[DISK_ADAPTER_LAST + 1] = {
   NULL, "ide", "buslogic", "lsilogic", "legacyDunmore",
};

/* Where the extension of `name` starts: its file part's last ".", or the end. */
size_t
ExtensionStart(const std::string &name)
{
   // A dot inside a directory name is not an extension: "/vm.d/disk" yields its full length, while
   // "/vm/disk.vmdk" yields 8, the place of the dot.
   size_t slash = name.rfind('/');
   size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
   size_t dot = name.rfind('.');
   return dot == std::string::npos || dot < fileStart ? name.size() : dot;
}

}  // namespace

// The result points into the static table and must not be freed. Values outside the valid range,
// including the invalid type, give NULL.
const DiskCreateTypeInfo *
DiskLib_CreateTypeInfo(uint32_t createType)
{
   if (createType < DISK_CREATETYPE_CUSTOM || createType > DISK_CREATETYPE_LAST) {
      return NULL;
   }
   return &kCreateTypes[createType];
}

// The match ignores case. A NULL word skips the loop and ends as the invalid type, like an unknown
// word.
DiskCreateType
DiskLib_CreateTypeFromString(const char *word)
{
   for (uint32_t t = DISK_CREATETYPE_CUSTOM; word != NULL && t <= DISK_CREATETYPE_LAST; t++) {
      if (strcasecmp(word, kCreateTypes[t].word) == 0) {
         return (DiskCreateType)t;
      }
   }
   Log("DISKLIB-LIB   : Unknown type of disk '%s'\n", word != NULL ? word : "(null)");
   return DISK_CREATETYPE_INVALID;
}

DiskAdapterType
DiskLib_AdapterTypeFromString(const char *word)
{
   for (uint32_t t = DISK_ADAPTER_IDE; word != NULL && t <= DISK_ADAPTER_LAST; t++) {
      if (strcasecmp(word, kAdapterWords[t]) == 0) {
         return (DiskAdapterType)t;
      }
   }
   Warning("DISKLIB-LIB   : Unknown adapter type '%s'\n", word != NULL ? word : "(null)");
   return DISK_ADAPTER_INVALID;
}

// Returns a heap copy that the caller frees. The type must already be validated, because an
// unknown one trips the assertion instead of returning an error.
char *
DiskLib_CreateTypeToString(uint32_t createType)
{
   const DiskCreateTypeInfo *info = DiskLib_CreateTypeInfo(createType);
   ASSERT(info != NULL);
   return UTIL_STRDUP(info->word);
}

char *
DiskLib_AdapterTypeToString(uint32_t adapterType)
{
   ASSERT(adapterType >= DISK_ADAPTER_IDE && adapterType <= DISK_ADAPTER_LAST);
   return UTIL_STRDUP(kAdapterWords[adapterType]);
}

// Keeps one node per file system, so files that share one are summed: 100 and then 50 sectors on
// the same file system become a single node of 150. The list head must be NULL before the first
// call.
void
DiskLib_AddSpaceNeeded(DiskLibSpaceNeeded **list, const char *fileName, uint64_t sectors)
{
   ASSERT(list != NULL && fileName != NULL);
   char *fsId = File_GetFileSystemId(fileName);
   if (fsId == NULL) {
      /* A file about to be created lives on its directory's file system. */
      char *dir = NULL;
      File_GetPathName(fileName, &dir, NULL);
      // With no directory part, "disk.vmdk" is looked up in "." and "/disk.vmdk" in "/".
      const char *where = dir != NULL && dir[0] != '\0' ? dir : fileName[0] == '/' ? "/" : ".";
      fsId = File_GetFileSystemId(where);
      free(dir);
   }
   // A file system that cannot be identified is logged and the list stays as it was; the caller
   // gets no error.
   if (fsId == NULL) {
      Log("DISKLIB-LIB   : Unable to get file system ID for filename \"%s\"\n", fileName);
      return;
   }
   for (DiskLibSpaceNeeded *node = *list; node != NULL; node = node->next) {
      if (strcmp(node->fileSystemId, fsId) == 0) {
         node->sectors += sectors;
         free(fsId);
         return;
      }
   }
   DiskLibSpaceNeeded *node = (DiskLibSpaceNeeded *)Util_SafeCalloc(1, sizeof *node);
   // The node takes over the identifier string. The name of the first file seen is kept as a path
   // through which the free space of that file system can be asked.
   node->fileSystemId = fsId;
   node->fileName = UTIL_STRDUP(fileName);
   node->sectors = sectors;
   node->next = *list;
   *list = node;
}

void
DiskLib_FreeSpaceList(DiskLibSpaceNeeded *list)
{
   while (list != NULL) {
      // The link is read before its node is freed.
      DiskLibSpaceNeeded *next = list->next;
      free(list->fileSystemId);
      free(list->fileName);
      free(list);
      list = next;
   }
}

// The first extent keeps the disk's own name and later ones are numbered from 02: "disk.vmdk" with
// index 1 gives "disk-02.vmdk". The caller frees the result.
char *
DiskLib_LegacyExtentName(const char *name, uint32_t index)
{
   ASSERT(name != NULL);
   if (index == 0) {
      return UTIL_STRDUP(name);
   }
   std::string full = name;
   size_t ext = ExtensionStart(full);
   if (full.compare(ext, std::string::npos, ".REDO") == 0) {
      // The redo log of a legacy disk keeps the disk's own extension too.
      size_t before = ExtensionStart(full.substr(0, ext));
      // "disk.vmdk.REDO" with index 1 becomes "disk-02.vmdk.REDO". A name with no second
      // extension, such as "disk.REDO", is split before ".REDO".
      if (before != ext) {
         ext = before;
      }
   }
   std::string base = full.substr(0, ext);
   char *out = Str_Asprintf(NULL, "%s-%02u%s", base.c_str(), index + 1, full.c_str() + ext);
   ASSERT_MEM_ALLOC(out);
   return out;
}

// Index 0 with word "s" turns "disk.vmdk" into "disk-s001.vmdk"; a negative index leaves the
// number out, as in "disk-flat.vmdk". The caller frees the result.
char *
DiskLib_ExtentName(const char *name, const char *word, int32_t index)
{
   ASSERT(name != NULL && word != NULL);
   std::string full = name;
   size_t ext = ExtensionStart(full);
   std::string base = full.substr(0, ext);
   char *out = index < 0
      ? Str_Asprintf(NULL, "%s-%s%s", base.c_str(), word, full.c_str() + ext)
      : Str_Asprintf(NULL, "%s-%s%03d%s", base.c_str(), word, index + 1, full.c_str() + ext);
   ASSERT_MEM_ALLOC(out);
   return out;
}

void
DiskLib_FreeLegacyDiskValues(LegacyDiskValues *values)
{
   if (values == NULL) {
      return;
   }
   // The parent name belongs to the structure only for a child, so it is not touched for a root.
   if (values->isChild) {
      free(values->parentFileName);
   }
   free(values);
}
