/*
 * vmhsFileList.cpp --
 *
 *    The file list of a machine (one entry per path, case-blind) and the
 *    private database that holds one configuration file while its files
 *    are listed or deleted.
 */

#include <dirent.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vmSchema.h"
#include "vmdbVmCfg.h"
#include "vmhsFileList.h"

VMHSFileList *
VMHSFileList_Create(void)
{
   // The zeroed structure is a valid empty list: VMHSFileList_Add relies on a capacity of 0 and
   // NULL entries for its first growth.
   return (VMHSFileList *)Util_SafeCalloc(1, sizeof(VMHSFileList));
}

void
VMHSFileList_Destroy(VMHSFileList *list)
{
   if (list == NULL) {
      return;
   }
   // The list owns the path and node strings of its entries, so pointers to them end with the
   // list.
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->entries[i].path);
      free(list->entries[i].node);
   }
   free(list->entries);
   free(list);
}

VMHSFileListEntry *
VMHSFileList_Add(VMHSFileList *list, const char *path, uint32_t flags, const char *node)
{
   // Room grows from 16 to 32 to 64 and so on. Growing may move the array, so an entry pointer
   // from this function or VMHSFileList_Find must not be used after another add.
   if (list->count == list->capacity) {
      list->capacity = list->capacity == 0 ? 16 : list->capacity * 2;
      list->entries = (VMHSFileListEntry *)Util_SafeRealloc(
         list->entries, list->capacity * sizeof(VMHSFileListEntry));
   }
   // The entry is appended without looking for the same path; a caller that wants one entry per
   // path has to call VMHSFileList_Find first. Both strings are copied, so the caller keeps its
   // own.
   VMHSFileListEntry *e = &list->entries[list->count++];
   e->path = UTIL_STRDUP(path);
   e->flags = flags;
   e->node = node != NULL ? UTIL_STRDUP(node) : NULL;
   return e;
}

VMHSFileListEntry *
VMHSFileList_Find(const VMHSFileList *list, const char *path)
{
   // The first match wins and case is ignored, so "/vm/A.log" finds "/vm/a.log". The pointer leads
   // into the list and allows its flags to be changed in place.
   for (uint32_t i = 0; i < list->count; i++) {
      if (strcasecmp(list->entries[i].path, path) == 0) {
         return &list->entries[i];
      }
   }
   return NULL;
}

void
VMHSFileList_Log(const VMHSFileList *list)
{
   Log("Number of files in FileList: %d\n", (int)list->count);
   for (uint32_t i = 0; i < list->count; i++) {
      Log("   File # %03d: 0x%08x '%s'\n", (int)i, list->entries[i].flags,
          list->entries[i].path);
   }
}

/* ---------------------------------------------------------------------
 * The private database of one configuration file.
 */

void
VMHSPrivateVMClose(VMHSPrivateVM *pvm)
{
   // The transaction that VMHSPrivateVMOpen began is normally still open, so it is ended before
   // its context is freed, and the context goes before the database it belongs to.
   if (pvm->ctx != NULL) {
      if (!Vmdb_IsOutsideTransaction(pvm->ctx)) {
         Vmdb_EndTransaction(pvm->ctx, false);
      }
      Vmdb_FreeCtx(pvm->ctx);
   }
   if (pvm->db != NULL) {
      VmdbDb_Release(pvm->db);
   }
   // Clearing both pointers makes a second close do nothing.
   pvm->ctx = NULL;
   pvm->db = NULL;
}

VmdbResult
VMHSPrivateVMOpen(const char *cfgPath, VMHSPrivateVM *pvm)
{
   // Both fields are cleared before anything can fail, so the cleanup at the end is valid
   // whichever step was reached.
   pvm->db = NULL;
   pvm->ctx = NULL;
   VmdbResult res = Vmdb_AllocDb(&pvm->db);
   if (res >= 0) {
      VmdbSchemaDeclCtx decl;
      // The machine's schema is declared before any value is written. The declaring call returns
      // nothing that is used here; its errors are gathered in `decl.status`.
      res = VmdbSchemaDecl_InitCtx(&decl, pvm->db, "/");
      if (res >= 0) {
         VmdbSchemaDeclVMRoot(&decl);
         res = decl.status < 0 ? decl.status : VMDB_S_OK;
      }
   }
   if (res >= 0) {
      res = Vmdb_AllocCtx(pvm->db, &pvm->ctx);
   }
   if (res >= 0) {
      // On success this transaction stays open after the function returns, until
      // VMHSPrivateVMClose ends it.
      res = Vmdb_BeginTransaction(pvm->ctx);
   }
   /* A configuration without "config.version" is a machine of version 1:
    * read it as the mapping reads any machine, from a dictionary of our own. */
   Dictionary *dict = NULL;
   if (res >= 0) {
      dict = Dictionary_Create();
      // A dictionary that cannot be created and a file that cannot be loaded both end as
      // VMDB_E_FILE_CORRUPT.
      res = dict != NULL && Dictionary_Load(dict, cfgPath, 0) ? VMDB_S_OK : VMDB_E_FILE_CORRUPT;
   }
   if (res >= 0) {
      VmdbVmCfgDictOps ops;
      VmdbVmCfgDictOps_Init(&ops, dict);
      int32_t cfgVersion = ops.getLong(dict, 1, "config.version");
      int32_t hwVersion = ops.getLong(dict, 1, "virtualHW.version");
      // The reader is given no target path of its own, so the context has to stand at the values'
      // root first. VMHSFileCfgValue later reads from this same `ruk/cfgState/val/` branch.
      res = Vmdb_SetCurrentPath(pvm->ctx, VMHS_PRIVATE_VM_ROOT "ruk/cfgState/val/");
      if (res >= 0) {
         res = VmdbVmCfg_CfgRead(pvm->ctx, cfgPath, &ops, cfgVersion, hwVersion);
      }
   }
   // `ops` works on this dictionary, so it can be freed only once the reading is over.
   if (dict != NULL) {
      Dictionary_Free(dict);
   }
   if (res >= 0) {
      // VMHSFindVMFile takes the machine's folder from this entry, so it is set for the private
      // machine too.
      res = Vmdb_Set(pvm->ctx, VMHS_PRIVATE_VM_ROOT "cfgPath", cfgPath);
   }
   if (res < 0) {
      VMHSPrivateVMClose(pvm);
   }
   return res;
}

/* ---------------------------------------------------------------------
 * The files kept beside a configuration.
 */

/* Longest path a file of the machine may have. */
#define VMHS_FILE_PATH_MAX 4095

char *
VMHSFileReplaceExt(const char *name, const char *ext)
{
   // A dot counts as the start of an extension only after the last slash. "/vm.d/disk" with "png"
   // becomes "/vm.d/disk.png", while "/vm/a.cfg" becomes "/vm/a.png". A result longer than 4095
   // bytes gives NULL.
   const char *slash = strrchr(name, '/');
   const char *dot = strrchr(name, '.');
   size_t stem = dot != NULL && (slash == NULL || dot > slash) ? (size_t)(dot - name)
                                                               : strlen(name);
   std::string out = std::string(name, stem) + "." + ext;
   return out.size() <= VMHS_FILE_PATH_MAX ? UTIL_STRDUP(out.c_str()) : NULL;
}

char *
VMHSFileFromCfg(const char *dir, const char *name)
{
   // An absolute name, or one with a colon, is taken as it stands; anything else is placed under
   // `dir`. The result is a new string for the caller to free, or NULL when it is too long.
   if (name[0] == '/' || strchr(name, ':') != NULL) {
      return strlen(name) <= VMHS_FILE_PATH_MAX ? UTIL_STRDUP(name) : NULL;
   }
   std::string out = std::string(dir) + "/" + name;
   return out.size() <= VMHS_FILE_PATH_MAX ? UTIL_STRDUP(out.c_str()) : NULL;
}

char *
VMHSFileCfgValue(VmdbCtx *ctx, const char *vmRoot, const char *rel)
{
   char path[VMDB_PATH_SIZE];
   char *value = NULL;
   if (Str_Snprintf(path, sizeof path, "%sruk/cfgState/val/%s", vmRoot, rel) < 0 ||
       Vmdb_AllocGet(ctx, NULL, path, &value) < 0) {
      return NULL;
   }
   // An empty value is turned into NULL, so callers have one test for unset, empty and unreadable
   // alike.
   if (value != NULL && value[0] == '\0') {
      free(value);
      value = NULL;
   }
   return value;
}

namespace {

void
AddNamed(VMHSFileList *list, const char *dir, const char *name, const char *node)
{
   // The path is added without a check that the file exists; a name that would be too long is
   // silently left out.
   char *path = VMHSFileFromCfg(dir, name);
   if (path != NULL) {
      VMHSFileList_Add(list, path, 0, node);
   }
   free(path);
}

/* The log file and its numbered copies that exist ("<stem>-<n>.<ext>"). */
void
AddLogs(VmdbCtx *ctx, const char *vmRoot, const char *dir, VMHSFileList *list)
{
   char *value = VMHSFileCfgValue(ctx, vmRoot, "logFileName");
   // An unset log name falls back to "tamric.log". This base name is listed whether or not it
   // exists, unlike the numbered copies.
   std::string log = value != NULL ? value : "tamric.log";
   free(value);
   AddNamed(list, dir, log.c_str(), "logFileName");
   size_t slash = log.rfind('/');
   size_t dot = log.rfind('.');
   bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
   // All numbers from 0 to 999 are tried, since a gap in the numbering does not mean that no later
   // copy exists.
   for (int n = 0; n < 1000; n++) {
      // The number goes before the extension: "tamric.log" gives "tamric-0.log", and "logs.d/run",
      // whose only dot is in the folder, gives "logs.d/run-0".
      std::string copy = hasExt ? log.substr(0, dot) + "-" + std::to_string(n) + log.substr(dot)
                                : log + "-" + std::to_string(n);
      char *path = VMHSFileFromCfg(dir, copy.c_str());
      if (path != NULL && File_Exists(path)) {
         VMHSFileList_Add(list, path, 0, "logFileName");
      }
      free(path);
   }
}

void
AddCoreFiles(const char *dir, VMHSFileList *list)
{
   // A `?` stands for exactly one character, so "tamric-core1" matches and "tamric-core12" does
   // not. The match is case-sensitive, unlike VMHSFileList_Find.
   static const char *const kPatterns[] = {"core",  "tamric-core",  "tamric-core.gz",
                                           "core.*", "tamric-core?", "tamric-core?.gz"};
   DIR *dp = opendir(dir);
   if (dp == NULL) {
      return;
   }
   for (struct dirent *e = readdir(dp); e != NULL; e = readdir(dp)) {
      for (const char *pattern : kPatterns) {
         if (fnmatch(pattern, e->d_name, 0) == 0) {
            AddNamed(list, dir, e->d_name, NULL);
            // One match is enough; leaving the loop keeps a name from being added once per
            // pattern.
            break;
         }
      }
   }
   closedir(dp);
}

}  // namespace

void
VMHSFileListAddCompanions(VmdbCtx *ctx, const char *vmRoot, const char *cfgPath,
                          const char *snapshotBase, bool forDeletion, VMHSFileList *list)
{
   char *dir = NULL;
   File_GetPathName(cfgPath, &dir, NULL);
   // Without a folder in `cfgPath` there is nothing to place the relative names under, so the list
   // is left unchanged.
   if (dir == NULL || dir[0] == '\0') {
      free(dir);
      return;
   }
   std::string cfg = cfgPath;
   // Most names here are added unseen, so whoever works through the list must expect files that do
   // not exist.
   VMHSFileList_Add(list, (cfg + ".bak").c_str(), 0, NULL);
   // The files added under `forDeletion` are missing from a plain listing, so the two uses of this
   // function give lists of different length.
   if (forDeletion) {
      VMHSFileList_Add(list, (cfg + ".sav").c_str(), 0, NULL);
   }
   AddLogs(ctx, vmRoot, dir, list);
   if (forDeletion) {
      char *mem = VMHSFileReplaceExt(cfgPath, "rkem");
      if (mem != NULL) {
         VMHSFileList_Add(list, mem, 0, NULL);
      }
      free(mem);
   }
   AddCoreFiles(dir, list);
   char *nvram = VMHSFileCfgValue(ctx, vmRoot, "nvramFileName");
   if (nvram != NULL) {
      AddNamed(list, dir, nvram, "nvramFileName");
      AddNamed(list, dir, (std::string(nvram) + ".sav").c_str(), "nvramFileName");
   }
   free(nvram);
   if (forDeletion) {
      for (const char *ext : {"png", "rksn", "rkss"}) {
         // These names follow the snapshot base, not the configuration. A base of "/vm/a.cfg"
         // gives "/vm/a.png", "/vm/a.png.sav", "/vm/a.rksn" and "/vm/a.rkss".
         char *path = VMHSFileReplaceExt(snapshotBase, ext);
         if (path != NULL) {
            VMHSFileList_Add(list, path, 0, NULL);
            if (strcmp(ext, "png") == 0) {
               VMHSFileList_Add(list, (std::string(path) + ".sav").c_str(), 0, NULL);
            }
         }
         free(path);
      }
   }
   char *migrate = VMHSFileCfgValue(ctx, vmRoot, "migrateHostlog");
   if (migrate != NULL) {
      AddNamed(list, dir, migrate, "migrateHostlog");
   }
   free(migrate);
   for (const char *gmon : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
      AddNamed(list, dir, gmon, NULL);
   }
   free(dir);
}

char *
VMHSFindVMFile(VmdbCtx *ctx, const char *vmRoot, const char *file)
{
   char path[VMDB_PATH_SIZE];
   char *cfgPath = NULL;
   char *found = NULL;
   // A machine without a readable `cfgPath` skips the search, and the name falls through to the
   // copy at the end.
   if (Str_Snprintf(path, sizeof path, "%scfgPath", vmRoot) >= 0 &&
       Vmdb_AllocGet(ctx, NULL, path, &cfgPath) >= 0 && cfgPath != NULL) {
      char *dir = NULL;
      File_GetPathName(cfgPath, &dir, NULL);
      // With no search path configured, "." is searched, with the configuration's folder passed
      // along as the base.
      char *searchPath = VMHSFileCfgValue(ctx, vmRoot, "opt/fileSearchPath");
      if (dir != NULL && dir[0] != '\0' &&
          !File_FindFileInSearchPath(file, searchPath != NULL ? searchPath : ".", dir, &found)) {
         found = NULL;
      }
      free(searchPath);
      free(dir);
   }
   free(cfgPath);
   // The caller gets a string to free in either case. An unchanged name therefore means that the
   // search found nothing or could not run, not that the file exists.
   return found != NULL ? found : UTIL_STRDUP(file);
}
