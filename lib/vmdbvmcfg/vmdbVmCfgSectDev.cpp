/*
 * vmdbVmCfgSectDev.cpp --
 *
 *    The device elements of a machine's configuration: the common nodes of
 *    every `dev/#` element, the lookup writers use, and the processors,
 *    memory, SCSI controllers, USB controller, mouse and floppy drives.
 *
 *    Readers name each element after its unit ("dev/#_floppy0/") so that
 *    re-reading a file finds the same elements; writers look a unit up by
 *    class and unit numbers, because a client may add an element under
 *    any name.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

/* Bounds the walk from a request to the values it inherits. */
#define MAX_TEMPLATE_HOPS 16

/* ---------------------------------------------------------------------
 * Helpers shared by the sections.
 */

const char *
VmdbVmCfgEntry(char *out, const char *key, const char *item)
{
   // The result is handed back as well as stored, so a call can sit inside another call's argument
   // list: key "floppy0" and item "fileName" give "floppy0.fileName". The buffer must hold
   // VMDBVMCFG_NAME_SIZE bytes, and a second call with the same buffer overwrites the name from
   // the first.
   Str_Snprintf(out, VMDBVMCFG_NAME_SIZE, "%s.%s", key, item);
   return out;
}

/*
 * True when the node holds a value of its own or inherits one.  A request
 * is a template copy of the committed configuration and holds only what
 * its sender changed; a writer that took an unchanged node of it for an
 * absent one would miss the device or choose the wrong entries for it.
 */
static bool
HoldsOrInherits(VmdbCtx *ctx, const char *node)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   char path[VMDB_PATH_SIZE];
   // The walk needs an absolute path, since each hop maps one absolute path to another and never
   // consults the current path again.
   if (Vmdb_GetAbsPath(ctx, node, path) < 0) {
      return false;
   }
   for (int hop = 0; hop < MAX_TEMPLATE_HOPS; hop++) {
      VmdbResult res = Vmdb_IsSet(ctx, path);
      // VMDB_S_FALSE means unset here and sends the walk on to the template. A set node ends it
      // with true, and an error ends it with false, so a failed lookup counts as no value.
      if (res != VMDB_S_FALSE) {
         return res == VMDB_S_OK;
      }
      VmdbSchemaInfo info;
      if (Vmdb_GetSchema(db, path, &info) < 0) {
         return false;
      }
      char inherited[VMDB_PATH_SIZE];
      // Without a source link the node is no template copy and has nothing to inherit from. The
      // mapping swaps the copy's part of the path for the source's, giving the node's counterpart
      // in the source.
      bool copy = info.tmplSrcLink != NULL &&
                  VmdbPath_MapToTemplate(info.tmplSrcLink, info.tmplCopyLink, path,
                                         inherited) == VMDB_S_OK;
      // Released only after the mapping, which still reads the two links, and before the test of
      // copy, so that both ways out of this step free it.
      VmdbDb_FreeSchemaInfo(db, &info);
      if (!copy) {
         return false;
      }
      Str_Strcpy(path, inherited, sizeof path);
   }
   // After MAX_TEMPLATE_HOPS steps without a decision the node counts as unset, which keeps a ring
   // of template links from looping forever.
   return false;
}

// Gives the node's text and tells whether there was one. The buffer is emptied first, so for a
// node that neither holds nor inherits a value it is "" on return. Writers such as
// VmdbVmCfgWriteFloppy rely on that: they compare the buffer after a false result, so size must be
// at least 1.
bool
VmdbVmCfgNodeText(VmdbCtx *ctx, const char *node, char *out, size_t size)
{
   out[0] = '\0';
   if (!HoldsOrInherits(ctx, node)) {
      return false;
   }
   return Vmdb_Get(ctx, node, out, size) >= 0;
}

// A failed read gives defaultValue and no error, so callers cannot tell a failure from a node that
// holds that value. Use it where the default is an acceptable answer to both.
bool
VmdbVmCfgNodeBool(VmdbCtx *ctx, const char *node, bool defaultValue)
{
   bool value = defaultValue;
   return Vmdb_GetBool(ctx, node, &value) >= 0 ? value : defaultValue;
}

// Passes res through unchanged and logs negative results only, so a reader can wrap its final
// return in it. Positive codes such as VMDB_S_FALSE are not logged.
VmdbResult
VmdbVmCfgReadFailed(const char *fn, VmdbResult res)
{
   if (res < 0) {
      Log("%s failed ret = %s\n", fn, Vmdb_GetErrorText(res));
   }
   return res;
}

// Starts a device element for a reader: notes its absolute path in devs, makes it the current path
// and fills the nodes common to the devices. On success the current path stays on the element, so
// the caller can go on with relative names like "class/floppy/ix", and must restore its own saved
// path afterwards. An error may come before or after the move, so the restore is needed then too.
VmdbResult
VmdbVmCfgDevBegin(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, const char *elem,
                  int32_t ix, const char *name, const char *key, const char *cls,
                  bool removable)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetAbsPath(ctx, elem, abs);
   if (res < 0) {
      return res;
   }
   // The lookup comes first so that a path already in the set is not inserted twice. A NULL from
   // the insert is reported as lack of memory.
   if (RbtStr_Find(devs, abs) == NULL && RbtStr_Insert(devs, abs, 0) == NULL) {
      return VMDB_E_MEMORY;
   }
   res = Vmdb_SetCurrentPath(ctx, abs);
   if (res >= 0) {
      // Each step runs only if the one before it succeeded, so res keeps the first error. The
      // names are relative and depend on the move to the element just above.
      res = VmdbVmCfgUtil_SetInt(ctx, "ix", ix);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "name", name);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "key", key);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "class", cls);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "media", removable ? "removable" : "fixed");
   }
   char entry[VMDBVMCFG_NAME_SIZE];
   if (res >= 0 && removable) {
      // Both connection entries default to true when the file lacks them. For key "floppy0" they
      // are "floppy0.startConnected" and "floppy0.allowGuestConnectionControl". Fixed devices get
      // neither node.
      res = VmdbVmCfgUtil_ReadBool(ctx, "media/removable/startConnected", ops,
                                   VmdbVmCfgEntry(entry, key, "startConnected"), true);
   }
   if (res >= 0 && removable) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "media/removable/allowGuestConnectionControl", ops,
                                   VmdbVmCfgEntry(entry, key, "allowGuestConnectionControl"),
                                   true);
   }
   return res;
}

// Steps through an array's elements: 1 with the path in elem, 0 at the end, negative on an error.
// The buffer is also the cursor, since the next sibling is looked up from the path left in it, so
// a caller must not alter elem between calls and must pass first as true only for the opening
// call.
VmdbResult
VmdbVmCfgNextElement(VmdbCtx *ctx, const char *array, char *elem, bool first)
{
   VmdbResult res = first ? Vmdb_GetFirstChild(ctx, array, elem)
                          : Vmdb_GetNextSibling(ctx, elem, elem);
   size_t len = res == VMDB_S_OK ? strlen(elem) : 0;
   // The name has to be exactly "#": in "dev/#/" the character before "#/" is a slash, so it is
   // passed over, while "dev/#_floppy0/" ends in "0/" and is kept. The len == 2 case covers a bare
   // "#/" and keeps the index len - 3 from going below zero.
   if (len >= 2 && strcmp(elem + len - 2, "#/") == 0 && (len == 2 || elem[len - 3] == '/')) {
      /* The first child of an array is its pattern; the elements follow it. */
      res = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   // Three outcomes count as a normal end: VMDB_S_FALSE, a not-found error and success with an
   // empty path. Folding them into 0 lets callers loop while the result is above 0 and treat what
   // is negative as a failure.
   if (res == VMDB_S_FALSE || res == VMDB_E_NOT_FOUND || (res >= 0 && elem[0] == '\0')) {
      return 0;
   }
   return res < 0 ? res : 1;
}

// Removes the array's elements whose absolute paths are not in kept. The paths are gathered first
// and unset after the walk, because the walk finds the next sibling from the current element and
// would lose its place if that one were removed. Keys in kept must be absolute, the form
// VmdbVmCfgDevBegin records.
VmdbResult
VmdbVmCfgUnsetOthers(VmdbCtx *ctx, const char *array, RbtStr *kept)
{
   std::vector<std::string> gone;
   char elem[VMDB_PATH_SIZE];
   VmdbResult res;
   bool first = true;
   while ((res = VmdbVmCfgNextElement(ctx, array, elem, first)) > 0) {
      first = false;
      char abs[VMDB_PATH_SIZE];
      res = Vmdb_GetAbsPath(ctx, elem, abs);
      if (res < 0) {
         return res;
      }
      if (RbtStr_Find(kept, abs) == NULL) {
         gone.push_back(abs);
      }
   }
   // The loop above leaves res at 0 after a full walk or negative after a failed one. In the
   // second case nothing is removed, and the first failing unset also stops the rest.
   for (size_t i = 0; i < gone.size() && res >= 0; i++) {
      res = Vmdb_Unset(ctx, gone[i].c_str());
   }
   return res < 0 ? res : VMDB_S_OK;
}

/* The integer below the element's class node, or -1. */
static int32_t
ClassInt(VmdbCtx *ctx, const char *elem, const char *cls, const char *item)
{
   char node[VMDB_PATH_SIZE];
   int32_t value = -1;
   // The element path already ends in a slash, so "dev/#_scsiCtlr1/" with class "scsiCtlr" and
   // item "ix" gives "dev/#_scsiCtlr1/class/scsiCtlr/ix". The -1 for a missing number cannot equal
   // a wanted unit, because the caller compares only against numbers of 0 or more.
   if (Str_Snprintf(node, sizeof node, "%sclass/%s/%s", elem, cls, item) < 0 ||
       Vmdb_GetInt(ctx, node, &value) < 0) {
      return -1;
   }
   return value;
}

// Finds the element of a class by its numbers and copies its path to out, which must hold
// VMDB_PATH_SIZE bytes. A negative ix accepts any unit of the class, and ctlrIx counts only when
// both are 0 or more. A present element wins over absent ones, and VMDB_S_FALSE means that no
// element matches, with out untouched. The walk starts at the relative path "dev/", so the current
// path must be the node above it.
VmdbResult
VmdbVmCfgFindDevNode(VmdbCtx *ctx, const char *cls, int32_t ctlrIx, int32_t ix, char *out)
{
   char elem[VMDB_PATH_SIZE];
   char absent[VMDB_PATH_SIZE];
   absent[0] = '\0';
   VmdbResult res;
   bool first = true;
   while ((res = VmdbVmCfgNextElement(ctx, "dev/", elem, first)) > 0) {
      first = false;
      char node[VMDB_PATH_SIZE];
      char text[64];
      Str_Snprintf(node, sizeof node, "%sclass", elem);
      // Read through VmdbVmCfgNodeText so that a class inherited from the template counts too; an
      // element without a class, or with a different one, is passed over. The comparison is
      // case-sensitive.
      if (!VmdbVmCfgNodeText(ctx, node, text, sizeof text) || strcmp(text, cls) != 0) {
         continue;
      }
      // An element that lacks the number yields -1 and is skipped, so a client's new element must
      // carry its unit number to be found.
      if (ix >= 0 && ClassInt(ctx, elem, cls, "ix") != ix) {
         continue;
      }
      if (ix >= 0 && ctlrIx >= 0 && ClassInt(ctx, elem, cls, "ctlrIx") != ctlrIx) {
         continue;
      }
      Str_Snprintf(node, sizeof node, "%spresent", elem);
      // A missing present node means present. Elements made by VmdbVmCfgDevBegin depend on this,
      // as it sets no such node.
      if (VmdbVmCfgNodeBool(ctx, node, true)) {
         Str_Strcpy(out, elem, VMDB_PATH_SIZE);
         return VMDB_S_OK;
      }
      // An absent match is only remembered, not returned, because a present element for the same
      // unit may still follow, as when a client removes a device and adds another under a new
      // name.
      Str_Strcpy(absent, elem, sizeof absent);   // a later one replaces it
   }
   if (res < 0) {
      return res;
   }
   if (absent[0] == '\0') {
      return VMDB_S_FALSE;
   }
   Str_Strcpy(out, absent, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

// Writes the media part of a device, with the current path at its element. The media node is set
// in the tree for both kinds, but a fixed device has no connection entries to write. The defaults
// of true must stay equal to those in VmdbVmCfgDevBegin, or a missing entry would mean one thing
// to the reader and another to the writer.
VmdbResult
VmdbVmCfgDevMediaWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *key, bool removable,
                       bool *changed)
{
   VmdbResult res = VmdbVmCfgUtil_SetString(ctx, "media", removable ? "removable" : "fixed");
   char entry[VMDBVMCFG_NAME_SIZE];
   if (res >= 0 && removable) {
      res = VmdbVmCfgUtil_WriteBool(ctx, "media/removable/startConnected", ops,
                                    VmdbVmCfgEntry(entry, key, "startConnected"), true,
                                    changed);
   }
   if (res >= 0 && removable) {
      res = VmdbVmCfgUtil_WriteBool(ctx, "media/removable/allowGuestConnectionControl", ops,
                                    VmdbVmCfgEntry(entry, key, "allowGuestConnectionControl"),
                                    true, changed);
   }
   return res;
}

// Looks a unit up and reports whether it is there. Finding no element is a success with *present
// false, and elem is then not filled in, so callers must test *present before they use elem. An
// element whose present node is false also gives *present false.
VmdbResult
VmdbVmCfgDevUnitFind(VmdbCtx *ctx, const char *cls, int32_t ctlrIx, int32_t ix, bool *present,
                     char *elem)
{
   *present = false;
   VmdbResult res = VmdbVmCfgFindDevNode(ctx, cls, ctlrIx, ix, elem);
   if (res == VMDB_S_OK) {
      char node[VMDB_PATH_SIZE];
      Str_Snprintf(node, sizeof node, "%spresent", elem);
      *present = VmdbVmCfgNodeBool(ctx, node, true);
   }
   return res < 0 ? res : VMDB_S_OK;
}

// Does the work common to writing a numbered unit: finds it, writes its "present" entry and, if it
// is there, enters its element and writes the media part. The current path then stays on the
// element for the caller's own nodes, and the caller restores it. For an absent unit just the
// "present" entry is handled and the path does not move.
VmdbResult
VmdbVmCfgDevUnitWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *cls, int32_t ctlrIx,
                      int32_t ix, const char *key, bool presentDefault, bool removable,
                      bool *present, bool *changed)
{
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VmdbVmCfgDevUnitFind(ctx, cls, ctlrIx, ix, present, elem);
   if (res < 0) {
      *present = false;
      return res;
   }
   char entry[VMDBVMCFG_NAME_SIZE];
   // presentDefault is what a file without the entry means: true for floppy 0, false for floppy 1
   // and the SCSI controllers. It has to agree with the default the matching reader passes to
   // getBool.
   VmdbVmCfgUtil_DictSetBool(ops, VmdbVmCfgEntry(entry, key, "present"), presentDefault,
                             *present, changed);
   if (!*present) {
      return VMDB_S_OK;
   }
   res = Vmdb_SetCurrentPath(ctx, elem);
   return res < 0 ? res : VmdbVmCfgDevMediaWrite(ctx, ops, key, removable, changed);
}

/* Enters the element of a device that has no unit numbers: 1 without one. */
static VmdbResult
EnterSingle(VmdbCtx *ctx, const char *cls)
{
   char elem[VMDB_PATH_SIZE];
   // With both numbers at -1 the class alone decides, which suits classes that have one element.
   // VMDB_S_FALSE passes through, and callers go on only with VMDB_S_OK, so a missing element
   // skips the write without being an error.
   VmdbResult res = VmdbVmCfgFindDevNode(ctx, cls, -1, -1, elem);
   return res == VMDB_S_OK ? Vmdb_SetCurrentPath(ctx, elem) : res;
}

/* ---------------------------------------------------------------------
 * Processors and memory: always there, no present entry.
 */

VmdbResult
VmdbVmCfgReadVcpu(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      // Leaves the current path on the element, which is why the node below is named from "class/"
      // and why the saved path is put back at the end. The result of putting it back is not looked
      // at, so res still reports the reading itself.
      res = VmdbVmCfgDevBegin(ctx, ops, devs, "dev/#_vcpu/", 140001, "Processors", "vcpu",
                              "vcpu", false);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadInt(ctx, "class/vcpu/num", ops, "numvcpus", 1);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadVcpu", res);
}

// Writes the processor count if the tree has such an element. Without one the entry stays as it is
// and the result is VMDB_S_FALSE, which is not negative and so no failure. The default of 1
// matches the reader's.
VmdbResult
VmdbVmCfgWriteVcpu(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = EnterSingle(ctx, "vcpu");
   }
   if (res == VMDB_S_OK) {
      res = VmdbVmCfgUtil_WriteInt(ctx, "class/vcpu/num", ops, "numvcpus", 1, changed);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

// Memory is treated as a device that is there in any case, so no "present" entry is consulted. A
// file without "memsize" gives 32, and automatic scaling down is allowed unless the file says
// otherwise.
VmdbResult
VmdbVmCfgReadMemory(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = VmdbVmCfgDevBegin(ctx, ops, devs, "dev/#_memory/", 10001, "Memory", "memory",
                              "memory", false);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadInt(ctx, "class/memory/sizeMb", ops, "memsize", 32);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "class/memory/allowAutoScaleDown", ops,
                                   "MemAllowAutoScaleDown", true);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadMemory", res);
}

// Mirrors VmdbVmCfgReadMemory: same entries, same defaults of 32 and true. Change a default in
// both or a file without the entry will be read one way and written another.
VmdbResult
VmdbVmCfgWriteMemory(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = EnterSingle(ctx, "memory");
   }
   if (res == VMDB_S_OK) {
      res = VmdbVmCfgUtil_WriteInt(ctx, "class/memory/sizeMb", ops, "memsize", 32, changed);
   }
   if (res == VMDB_S_OK) {
      res = VmdbVmCfgUtil_WriteBool(ctx, "class/memory/allowAutoScaleDown", ops,
                                    "MemAllowAutoScaleDown", true, changed);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

/* ---------------------------------------------------------------------
 * SCSI controllers 0 to 3.
 */

static bool
OneOf(const char *text, const char *const *list)
{
   // The list must end in NULL, as that is the only bound on the loop. Matching is case-sensitive.
   for (; *list != NULL; list++) {
      if (strcmp(text, *list) == 0) {
         return true;
      }
   }
   return false;
}

// Reads the controllers the file marks present. Two numbers are in play: c is the bus number used
// in entry and element names, k counts the controllers found. With scsi0 and scsi2 present, the
// second gets the element "dev/#_scsiCtlr2/" and the name "SCSI Controller 2" but ix 150002.
VmdbResult
VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   int32_t k = 0;
   for (int32_t c = 0; c < 4 && res >= 0; c++) {
      char key[16], elem[64], name[64], entry[VMDBVMCFG_NAME_SIZE];
      Str_Snprintf(key, sizeof key, "scsi%d", c);
      // Skipping here needs no path restore, as the current path has not moved yet in this round.
      if (!ops->getBool(ops->dict, false, VmdbVmCfgEntry(entry, key, "present"))) {
         continue;
      }
      k++;
      Str_Snprintf(elem, sizeof elem, "dev/#_scsiCtlr%d/", c);
      Str_Snprintf(name, sizeof name, "SCSI Controller %d", c);
      res = VmdbVmCfgDevBegin(ctx, ops, devs, elem, 150000 + k, name, key, "scsiCtlr", false);
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, "class/scsiCtlr/virtualDev", ops,
                                        VmdbVmCfgEntry(entry, key, "virtualDev"), "buslogic");
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, "class/scsiCtlr/sharedBus", ops,
                                        VmdbVmCfgEntry(entry, key, "sharedBus"), NULL);
      }
      if (res >= 0) {
         // This is the number VmdbVmCfgFindDevNode compares, and it is the bus number c, not the
         // running count. Without it the writer could not match the element to its unit.
         res = VmdbVmCfgUtil_SetInt(ctx, "class/scsiCtlr/ix", c);
      }
      // Each round builds a path relative to the starting point, so the path goes back before the
      // next one, also after a failure. An earlier error takes precedence over one from the move
      // back.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return VmdbVmCfgReadFailed("VmdbVmCfgReadScsiCtlr", res);
}

// Writes the "present" entry of each controller and, for those present, the bus sharing and
// adapter type. Text outside the two lists is ignored without an error and leaves the entry as it
// was, so an odd value in a request does not reach the file.
VmdbResult
VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   static const char *const kSharedBus[] = {"physical", "virtual", "none", NULL};
   static const char *const kVirtualDev[] = {"rukbuslogic", "ruklsilogic", "buslogic",
                                             "lsilogic", NULL};
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   for (int32_t c = 0; c < 4 && res >= 0; c++) {
      char key[16], entry[VMDBVMCFG_NAME_SIZE], text[VMDB_PATH_SIZE];
      bool present;
      Str_Snprintf(key, sizeof key, "scsi%d", c);
      // Controllers sit on no other controller, hence the -1, and they are fixed, so no connection
      // entries are written. On return with present true the current path is the element, which
      // the relative names below need.
      res = VmdbVmCfgDevUnitWrite(ctx, ops, "scsiCtlr", -1, c, key, false, false, &present,
                                  changed);
      if (res >= 0 && present) {
         if (VmdbVmCfgNodeText(ctx, "class/scsiCtlr/sharedBus", text, sizeof text) &&
             OneOf(text, kSharedBus)) {
            VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "sharedBus"), NULL,
                                        text, changed);
         }
         if (VmdbVmCfgNodeText(ctx, "class/scsiCtlr/virtualDev", text, sizeof text) &&
             OneOf(text, kVirtualDev)) {
            VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "virtualDev"),
                                        "buslogic", text, changed);
         }
      }
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return res;
}

/* ---------------------------------------------------------------------
 * USB controller: before hardware version 4 a file without "usb.present"
 * has one.
 */

VmdbResult
VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, int32_t hwVersion)
{
   // Version 3 without the entry gives a controller, version 4 without it gives none. An entry
   // that is there decides in either version through getBool. Returning early leaves the element
   // out of devs.
   bool present = hwVersion < 4 && ops->isDefault(ops->dict, "usb.present");
   if (!present && !ops->getBool(ops->dict, false, "usb.present")) {
      return VMDB_S_OK;
   }
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = VmdbVmCfgDevBegin(ctx, ops, devs, "dev/#_usbCtlr/", 60001, "USB Controller", "usb",
                              "usbCtlr", false);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "class/usbCtlr/autoconnectDevices", ops,
                                   "usb.generic.autoconnect", true);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadUsbCtlr", res);
}

VmdbResult
VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t hwVersion)
{
   char saved[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   bool present;
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = VmdbVmCfgDevUnitFind(ctx, "usbCtlr", -1, -1, &present, elem);
   }
   if (res < 0) {
      return res;
   }
   // The implied value here is true, not the false passed in the other branch, so the entry is set
   // outright, even when it is false. Take version 3, no entry and a removed controller: unless
   // "usb.present" is written as false, VmdbVmCfgReadUsbCtlr would bring the controller back on
   // the next read.
   if (hwVersion < 4 && ops->isDefault(ops->dict, "usb.present")) {
      /* An old file says nothing and means present: say it. */
      ops->setBool(ops->dict, present, "usb.present");
      *changed = true;
   } else {
      VmdbVmCfgUtil_DictSetBool(ops, "usb.present", false, present, changed);
   }
   // Only now is elem known to hold a path. Key "usb" with removable false sets the media node and
   // writes no connection entries.
   if (present) {
      res = Vmdb_SetCurrentPath(ctx, elem);
      if (res >= 0) {
         res = VmdbVmCfgDevMediaWrite(ctx, ops, "usb", false, changed);
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_WriteBool(ctx, "class/usbCtlr/autoconnectDevices", ops,
                                       "usb.generic.autoconnect", true, changed);
      }
      Vmdb_SetCurrentPath(ctx, saved);
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Mouse.
 */

static const VmdbVmCfgEnumPair kMouseTypes[] = {
   {"autodetect", "autodetect"},
   {"ps2", "ps2"},
   {"PS/2", "ps2"},
   {"mouseman", "mouseman"},
   {"MouseMan serial", "mouseman"},
   {"mss", "mss"},
   {"Microsoft serial", "mss"},
   {"microsoft", "mss"},
   {"imps2", "imps2"},
   {"Intellimouse PS/2", "imps2"},
   {"imps/2", "imps2"},
   {"intellimouseps2", "imps2"},
   {"intellimouseps/2", "imps2"},
   {"mousesystems", "msc"},
   {"Mouse Systems", "msc"},
   {"mousemanplusps/2", "mmanplusps2"},
   {"Logitech MouseMan+ PS/2", "mmanplusps2"},
   {"explorerps/2", "explorerps2"},
   {"Intellimouse Explorer PS/2", "explorerps2"},
   {NULL, NULL},   // an unknown type leaves the node as it was
};

// Reads the mouse through kMouseTypes, which folds several spellings into one word for the tree:
// "PS/2" and "ps2" both become "ps2", "Microsoft serial" and "microsoft" both "mss". The host
// device is plain text, empty when the file has none.
VmdbResult
VmdbVmCfgReadMouse(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = VmdbVmCfgDevBegin(ctx, ops, devs, "dev/#_mouse/", 110001, "Mouse", "mouse", "mouse",
                              false);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadEnum(ctx, "class/mouse/hostType", ops, "mouse.hostType",
                                   "autodetect", kMouseTypes);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadString(ctx, "class/mouse/hostdev", ops, "mouse.fileName", "");
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadMouse", res);
}

// Writes the mouse back through the same table and defaults as the reader; without a mouse element
// neither entry is touched. A new type needs a row in kMouseTypes to be understood by both sides.
VmdbResult
VmdbVmCfgWriteMouse(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = EnterSingle(ctx, "mouse");
   }
   if (res == VMDB_S_OK) {
      res = VmdbVmCfgUtil_WriteEnum(ctx, "class/mouse/hostType", ops, "mouse.hostType",
                                    "autodetect", kMouseTypes, changed);
   }
   if (res == VMDB_S_OK) {
      res = VmdbVmCfgUtil_WriteString(ctx, "class/mouse/hostdev", ops, "mouse.fileName", "",
                                      changed);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

/* ---------------------------------------------------------------------
 * Floppy drives 0 and 1: floppy 0 is there unless the file says not.
 */

VmdbResult
VmdbVmCfgReadFloppy(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   int32_t k = 0;
   for (int32_t f = 0; f < 2 && res >= 0; f++) {
      char key[16], elem[64], name[64], entry[VMDBVMCFG_NAME_SIZE];
      Str_Snprintf(key, sizeof key, "floppy%d", f);
      // The default is true for f = 0 and false for f = 1. If only floppy 1 is present it is named
      // "Floppy 2" and lives at "dev/#_floppy1/", yet has ix 40001, because k counts the drives
      // found.
      if (!ops->getBool(ops->dict, f == 0, VmdbVmCfgEntry(entry, key, "present"))) {
         continue;
      }
      k++;
      Str_Snprintf(elem, sizeof elem, "dev/#_floppy%d/", f);
      Str_Snprintf(name, sizeof name, "Floppy %d", f + 1);
      // Both strings belong to this function until they are freed below. Nothing between here and
      // there may return or continue, or they leak, so errors are carried along in res.
      char *fileType = ops->getString(ops->dict, "device", VmdbVmCfgEntry(entry, key, "fileType"));
      char *fileName = ops->getString(ops->dict, f == 0 ? "/dev/fd0" : "/dev/fd1",
                                      VmdbVmCfgEntry(entry, key, "fileName"));
      res = VmdbVmCfgDevBegin(ctx, ops, devs, elem, 40000 + k, name, key, "floppy", true);
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetInt(ctx, "class/floppy/ix", f);
      }
      // The file and the tree use different words: "device" stays "device", but "file" becomes
      // "image". The match ignores case, and another type leaves the host interface nodes unset.
      if (res >= 0 && strcasecmp(fileType, "device") == 0) {
         res = VmdbVmCfgUtil_SetString(ctx, "class/floppy/hostif", "device");
         if (res >= 0) {
            res = VmdbVmCfgUtil_SetString(ctx, "class/floppy/hostif/device/hostdev", fileName);
         }
         if (res >= 0) {
            res = VmdbVmCfgUtil_ReadBool(ctx, "class/floppy/hostif/device/autodetect", ops,
                                         VmdbVmCfgEntry(entry, key, "autodetect"), false);
         }
         if (res >= 0) {
            res = VmdbVmCfgUtil_ReadBool(ctx, "class/floppy/hostif/device/clientDevice", ops,
                                         VmdbVmCfgEntry(entry, key, "clientDevice"), false);
         }
      } else if (res >= 0 && strcasecmp(fileType, "file") == 0) {
         res = VmdbVmCfgUtil_SetString(ctx, "class/floppy/hostif", "image");
         if (res >= 0) {
            res = VmdbVmCfgUtil_SetString(ctx, "class/floppy/hostif/image/filePath", fileName);
         }
      }
      free(fileType);
      free(fileName);
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return VmdbVmCfgReadFailed("VmdbVmCfgReadFloppy", res);
}

VmdbResult
VmdbVmCfgWriteFloppy(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   for (int32_t f = 0; f < 2 && res >= 0; f++) {
      char key[16], entry[VMDBVMCFG_NAME_SIZE], text[32];
      bool present;
      Str_Snprintf(key, sizeof key, "floppy%d", f);
      // The default must be true for floppy 0 only, as in the reader, so that taking that drive
      // away is recorded and not mistaken for the file's default.
      res = VmdbVmCfgDevUnitWrite(ctx, ops, "floppy", -1, f, key, f == 0, true, &present,
                                  changed);
      if (res >= 0 && present) {
         // When the host interface has no value, text is empty: image is false and the fileType
         // entry is handled as "device", but neither branch below runs, so fileName and the device
         // flags keep their old entries.
         bool image = VmdbVmCfgNodeText(ctx, "class/floppy/hostif", text, sizeof text) &&
                      strcmp(text, "image") == 0;
         VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "fileType"), "device",
                                     image ? "file" : "device", changed);
         if (image) {
            // One fileName entry serves both kinds of backing, so its source in the tree depends
            // on the host interface: the image path here, the host device in the other branch.
            res = VmdbVmCfgUtil_WriteString(ctx, "class/floppy/hostif/image/filePath", ops,
                                            VmdbVmCfgEntry(entry, key, "fileName"), NULL,
                                            changed);
         } else if (strcmp(text, "device") == 0) {
            res = VmdbVmCfgUtil_WriteString(ctx, "class/floppy/hostif/device/hostdev", ops,
                                            VmdbVmCfgEntry(entry, key, "fileName"), NULL,
                                            changed);
            if (res >= 0) {
               res = VmdbVmCfgUtil_WriteBool(ctx, "class/floppy/hostif/device/autodetect", ops,
                                             VmdbVmCfgEntry(entry, key, "autodetect"), false,
                                             changed);
            }
            if (res >= 0) {
               res = VmdbVmCfgUtil_WriteBool(ctx, "class/floppy/hostif/device/clientDevice",
                                             ops, VmdbVmCfgEntry(entry, key, "clientDevice"),
                                             false, changed);
            }
         }
      }
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return res;
}
