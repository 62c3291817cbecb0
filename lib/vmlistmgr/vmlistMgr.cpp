/*
 * vmlistMgr.cpp --
 *
 *    The VM list manager: loads the user's list file into
 *    "/user/vmlistState/val/item/" and carries out the views' change
 *    requests against the database and the file together.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmdbQuery.h"
#include "vmlist.h"
#include "vmlistMgr.h"

// Mirrors the user's list file in a database subtree and keeps the two in step. Creation declares
// the subtree, registers for changes and loads the file, giving ids and positions to entries that
// lack them. Later, a path written to the request node starts a transaction on a cloned context:
// the entries the request holds itself are read, checked and applied both to the committed element
// of the same name and to an open file handle. The transaction commits before that handle is
// closed; on failure both are abandoned and the request gets an error status. A separate lookup
// matches VMs by configuration path.
#define VMLISTMGR_STATE "/user/vmlistState/"
#define VMLISTMGR_ITEMS "/user/vmlistState/val/item/"
#define VMLISTMGR_NEW "/user/vmlistState/new/"
#define VMLISTMGR_GUESTS "/host2/"

struct VmListMgr {
   // Loading and lookups move this context's current path, so they save it first and put it back
   // afterwards.
   VmdbCtx *ctx;
   // Holds a reference that VmListMgr_Alloc takes and VmListMgr_Destroy releases.
   VmdbPoll *poll;
   // Absolute and ending in a slash, because element names are appended to it directly. Load fills
   // it in.
   char basePath[VMDB_PATH_SIZE];
   // The registration of the list file, or -1 when there is none; the list then stays empty and
   // nothing is unregistered at the end.
   int slot;
};

namespace {

// Handlers travel through the database as integers and are cast back in CallHandler, so a handler
// must have exactly this signature.
typedef void (*VmListMgrHandler)(VmListMgr *mgr, VmdbTuple *changes);

// The values are the ones stored in the file's Type property, so renumbering them would misread
// existing files. BuildProperties writes 2 and 5 as literal text and must stay in step.
enum VmListItemType {
   ITEM_ROOT = 0,
   ITEM_VM = 1,
   ITEM_FOLDER = 2,
   ITEM_TEAM = 5,
};

// The in-memory form shared by the file, the database and the requests. It owns its strings; an
// all-zero item is valid and can be passed to FreeItem.
struct VmListItem {
   // Identifies the entry in the list file. For VMs and teams it is also the cfgPath in the
   // database; request folders get one made from their id.
   char *key;
   char *name;
   char *guestOS;
   char *dest;
   char *user;
   char *vmPath;
   bool isClone;
   int32_t cfgVersion;
   bool expanded;
   // A plain int, since the file may hold a number outside VmListItemType; Load filters those out.
   int type;
   // Stands at -1 for a file entry without an id until AssignMissing gives it one; seq works the
   // same way.
   int32_t itemId;
   int32_t parentId;
   int32_t seq;
};

// Works on partly filled items, as free accepts NULL, and zeroes the item so that a second call
// does no harm.
void
FreeItem(VmListItem *item)
{
   free(item->key);
   free(item->name);
   free(item->guestOS);
   free(item->dest);
   free(item->user);
   free(item->vmPath);
   memset(item, 0, sizeof *item);
}

const char *
OrEmpty(const char *s)
{
   return s != NULL ? s : "";
}

// NULL and the empty string both count as not given.
bool
Given(const char *s)
{
   return s != NULL && s[0] != '\0';
}

/*
 * The properties of an entry in the order the file keeps them.  Numbers
 * get room for any 32-bit value so that none is ever cut short.
 */
struct Properties {
   // The pairs only borrow their strings, so the item must outlive them. Some point into numbers
   // below, so a copy of this struct would still refer to the original.
   VMListProperty pairs[VMLIST_MAX_PROPERTIES];
   // One buffer for each number an entry can have: parent, id, position and configuration version.
   // The longest text, "-2147483648", takes 11 characters and a terminator, which fits in 16.
   char numbers[4][16];
   int count;

   void Add(const char *name, const char *value)
   {
      // The fullest entry is a VM with guest, dest and user, at 10 pairs. A new property must
      // still fit within the limit.
      VERIFY(count < VMLIST_MAX_PROPERTIES);
      pairs[count].name = (char *)name;
      pairs[count].value = (char *)value;
      count++;
   }
   const char *Number(int i, long value)
   {
      // The returned text lives in slot i, so each number of one entry needs a different slot or
      // the earlier pair would change too.
      Str_Sprintf(numbers[i], sizeof numbers[i], "%ld", value);
      return numbers[i];
   }
};

// Used both for writing loaded entries back and for applying requests, so either way an entry gets
// the same properties in the same order.
void
BuildProperties(const VmListItem *item, Properties *p)
{
   p->count = 0;
   // VMs get no Type, because ItemFromEntry takes an entry without one to be a VM.
   if (item->type == ITEM_FOLDER) {
      p->Add("Type", "2");
   } else if (item->type == ITEM_TEAM) {
      p->Add("Type", "5");
   }
   p->Add("DisplayName", OrEmpty(item->name));
   p->Add("ParentID", p->Number(0, item->parentId));
   p->Add("ItemID", p->Number(1, item->itemId));
   p->Add("SeqID", p->Number(2, item->seq));
   switch (item->type) {
   case ITEM_FOLDER:
      p->Add("Expanded", item->expanded ? "true" : "false");
      break;
   case ITEM_TEAM:
      p->Add("IsClone", item->isClone ? "true" : "false");
      break;
   default:
      p->Add("VmPath", OrEmpty(item->vmPath));
      p->Add("IsClone", item->isClone ? "true" : "false");
      p->Add("CfgVersion", p->Number(3, item->cfgVersion));
      if (Given(item->guestOS)) {
         p->Add("GuestOS", item->guestOS);
      }
      break;
   }
   // Empty values are left out rather than stored as empty text; ItemFromEntry then reads them
   // back as NULL.
   if (item->type != ITEM_FOLDER) {
      if (Given(item->dest)) {
         p->Add("Dest", item->dest);
      }
      if (Given(item->user)) {
         p->Add("User", item->user);
      }
   }
}

/* Reading the list file. */

const char *
FindProperty(const VMListItem *entry, const char *name)
{
   // Names match regardless of case, and the first match wins if a name occurs twice.
   for (int i = 0; i < entry->propertyCount; i++) {
      if (strcasecmp(entry->properties[i].name, name) == 0) {
         return entry->properties[i].value;
      }
   }
   return NULL;
}

// The default applies only when the property is absent. Text that does not start with a number
// reads as 0.
long
NumberProperty(const VMListItem *entry, const char *name, long defaultValue)
{
   const char *text = FindProperty(entry, name);
   return text != NULL ? strtol(text, NULL, 10) : defaultValue;
}

// Accepts words and numbers: "TRUE" and "1" are true, while "false", "0", other words and an
// absent property are false.
bool
FlagProperty(const VMListItem *entry, const char *name)
{
   const char *text = FindProperty(entry, name);
   if (text == NULL || strcasecmp(text, "false") == 0) {
      return false;
   }
   return strcasecmp(text, "true") == 0 || strtol(text, NULL, 10) != 0;
}

// The result is a copy the caller must free, or NULL when the property is absent and the default
// is NULL.
char *
TextProperty(const VMListItem *entry, const char *name, const char *defaultValue)
{
   const char *text = FindProperty(entry, name);
   if (text == NULL) {
      text = defaultValue;
   }
   return text != NULL ? UTIL_STRDUP(text) : NULL;
}

// Copies everything it needs, so the raw entries can be freed straight after. Missing ids and
// positions are left at -1 for AssignMissing.
void
ItemFromEntry(const VMListItem *entry, VmListItem *item)
{
   memset(item, 0, sizeof *item);
   item->key = UTIL_STRDUP(entry->configPath);
   item->type = (int)NumberProperty(entry, "Type", ITEM_VM);
   item->name = TextProperty(entry, "DisplayName", "");
   item->parentId = (int32_t)NumberProperty(entry, "ParentID", -1);
   // Covers both a stored -1 and a missing ParentID; 0 is the id of the root that Load creates.
   if (item->parentId == -1) {
      item->parentId = 0;   // the top level
   }
   item->itemId = (int32_t)NumberProperty(entry, "ItemID", -1);
   item->seq = (int32_t)NumberProperty(entry, "SeqID", -1);
   const char *expanded = FindProperty(entry, "Expanded");
   item->expanded = expanded != NULL && strcmp(expanded, "true") == 0;
   item->vmPath = TextProperty(entry, "VmPath", "");
   item->isClone = FlagProperty(entry, "IsClone");
   item->cfgVersion = (int32_t)NumberProperty(entry, "CfgVersion", -1);
   item->guestOS = TextProperty(entry, "GuestOS", NULL);
   item->dest = TextProperty(entry, "Dest", NULL);
   item->user = TextProperty(entry, "User", NULL);
}

// Fills in ids and positions that are still -1. An id is one above the highest id or parent id in
// use; a position is one above the highest among entries with the same parent. For example, with
// the root at id 0 and an entry at id 3, an entry lacking both values below parent 3 gets id 4 and
// position 0. Items are handled in order, so a later one sees the values given to earlier ones.
void
AssignMissing(VmListItem *items, int count)
{
   for (int i = 0; i < count; i++) {
      if (items[i].itemId == -1) {
         int32_t max = -1;
         for (int j = 0; j < count; j++) {
            max = items[j].itemId > max ? items[j].itemId : max;
            // Parent ids count too, so that a new id cannot match a parent that other entries
            // refer to but that is not in the list, which would make them its children.
            max = items[j].parentId > max ? items[j].parentId : max;
         }
         items[i].itemId = max + 1;
      }
      if (items[i].seq == -1) {
         int32_t max = -1;
         for (int j = 0; j < count; j++) {
            if (items[j].parentId == items[i].parentId && items[j].seq > max) {
               max = items[j].seq;
            }
         }
         items[i].seq = max + 1;
      }
   }
}

// The result is also the name of the node below "type" that holds the fields. The root would come
// out as "vm", so callers keep it away from here.
const char *
TypeName(int type)
{
   switch (type) {
   case ITEM_FOLDER:
      return "folder";
   case ITEM_TEAM:
      return "team";
   default:
      return "vm";
   }
}

/* Writes the entry below the context's current path (a new element). */
VmdbResult
WriteItem(VmdbCtx *ctx, const VmListItem *item)
{
   VmdbResult res = Vmdb_SetInt(ctx, "id", item->itemId);
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "parentID", item->parentId);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "ix", item->seq);
   }
   // The root gets only its numbers and the present flag; its type stays unset, which is how
   // ReadRequestItem recognizes it.
   if (res >= 0 && item->type != ITEM_ROOT) {
      const char *type = TypeName(item->type);
      char path[VMDB_PATH_SIZE];
      // A failure here is caught by the check at the top of the field loop, before any field is
      // written.
      res = Vmdb_Set(ctx, "type", type);
      struct Field {
         const char *name;
         const char *text;
         int kind;   // 0 text, 1 flag, 2 number
         int32_t number;
         bool used;
      } fields[] = {
         {"name", OrEmpty(item->name), 0, 0, true},
         {"expanded", NULL, 1, item->expanded, item->type == ITEM_FOLDER},
         {"cfgPath", item->key, 0, 0, item->type != ITEM_FOLDER},
         {"dest", OrEmpty(item->dest), 0, 0, item->type != ITEM_FOLDER},
         {"user", OrEmpty(item->user), 0, 0, item->type != ITEM_FOLDER},
         {"vmPath", OrEmpty(item->vmPath), 0, 0, item->type == ITEM_VM},
         {"isClone", NULL, 1, item->isClone, item->type != ITEM_FOLDER},
         {"cfgVersion", NULL, 2, item->cfgVersion, item->type == ITEM_VM},
      };
      for (const Field &f : fields) {
         if (res < 0) {
            break;
         }
         if (!f.used) {
            continue;
         }
         // For a VM and the field cfgVersion this gives "type/vm/cfgVersion", which must exist in
         // the declared schema.
         Str_Sprintf(path, sizeof path, "type/%s/%s", type, f.name);
         res = f.kind == 0 ? Vmdb_Set(ctx, path, f.text)
             : f.kind == 1 ? Vmdb_SetBool(ctx, path, f.number != 0)
                           : Vmdb_SetInt(ctx, path, f.number);
      }
   }
   // Set last, so an element whose fields could not all be written is not marked present.
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "present", true);
   }
   return res;
}

// Reads the file, completes the entries, and writes them both to new database elements and back to
// the file, so that assigned ids and positions are kept.
VmdbResult
Load(VmListMgr *mgr)
{
   VMList_Init();
   // Migration is tried only when the current list file cannot be written. If that fails too, the
   // manager runs without a file, and the load still counts as a success.
   if (!VMList_CanWrite(NULL) && !VMList_MigrateLegacy(NULL)) {
      mgr->slot = -1;
   } else {
      mgr->slot = VMList_Register(NULL, false);
   }
   Str_Strcpy(mgr->basePath, VMLISTMGR_ITEMS, sizeof mgr->basePath);
   if (mgr->slot < 0) {
      return VMDB_S_OK;
   }

   VMListItem *entries = NULL;
   int numEntries = VMList_ReadAll(mgr->slot, &entries);
   // The extra element is for the root, which is built here and not read from the file.
   VmListItem *items = (VmListItem *)Util_SafeCalloc(numEntries + 1, sizeof(VmListItem));
   items[0].key = UTIL_STRDUP("root");
   items[0].name = UTIL_STRDUP("My favorites");
   items[0].type = ITEM_ROOT;
   items[0].itemId = 0;
   items[0].parentId = 0;
   items[0].seq = -1;
   items[0].cfgVersion = -1;
   int count = 1;
   for (int i = 0; i < numEntries; i++) {
      ItemFromEntry(&entries[i], &items[count++]);
   }
   VMList_FreeAll(entries, numEntries);
   // Must run on the complete array, before anything is written. Entries skipped below still take
   // part, so their ids are not handed out again while they remain in the file.
   AssignMissing(items, count);

   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(mgr->ctx, saved);
   VMListHandle *handle = res >= 0 ? VMList_Open(mgr->slot) : NULL;
   for (int i = 0; handle != NULL && res >= 0 && i < count; i++) {
      VmListItem *item = &items[i];
      if (item->type != ITEM_ROOT && item->type != ITEM_VM && item->type != ITEM_FOLDER &&
          item->type != ITEM_TEAM) {
         Warning("VMLISTMGR: entry %s has unknown type %d; left in the file\n", item->key,
                 item->type);
         continue;
      }
      // A VM without a path cannot be shown, so it is dropped from the file and gets no element.
      if (item->type == ITEM_VM && !Given(item->vmPath)) {
         VMList_RemoveItem(handle, item->key);
         continue;
      }
      char array[VMDB_PATH_SIZE];
      char elem[VMDB_PATH_SIZE];
      // The new element is asked for through the array's "#" pattern. The path is absolute, so it
      // does not depend on the current path.
      Str_Sprintf(array, sizeof array, "%s#/", mgr->basePath);
      res = Vmdb_NewArrayIndex(mgr->ctx, array, elem);
      if (res >= 0) {
         res = Vmdb_SetCurrentPath(mgr->ctx, elem);
      }
      if (res < 0) {
         break;
      }
      // The root exists only in the database and is never stored in the file.
      if (item->type != ITEM_ROOT) {
         Properties p;
         BuildProperties(item, &p);
         if (VMList_SetItem(handle, item->key, p.pairs, p.count) != 1) {
            continue;
         }
      }
      res = WriteItem(mgr->ctx, item);
      Vmdb_SetCurrentPath(mgr->ctx, saved);
   }
   if (handle != NULL) {
      VMList_Close(handle);
   }
   Vmdb_SetCurrentPath(mgr->ctx, saved);
   for (int i = 0; i < count; i++) {
      FreeItem(&items[i]);
   }
   free(items);
   return res;
}

/*
 * The first element of an array, relative to the current path: the first
 * child of an array is its "#" pattern, and the elements follow it.
 */
VmdbResult
FirstElement(VmdbCtx *ctx, const char *array, char *out)
{
   VmdbResult res = Vmdb_GetFirstChild(ctx, array, out);
   char name[VMDB_PATH_SIZE];
   if (res == VMDB_S_OK && VmdbPath_GetName(out, name) == VMDB_S_OK &&
       strcmp(name, "#") == 0) {
      res = Vmdb_GetNextSibling(ctx, out, out);
   }
   return res;
}

/* Carrying out a request. */

struct Request {
   VmListMgr *mgr;
   VmdbCtx *ctx;            // clone of the manager's, at the request
   char path[VMDB_PATH_SIZE];
   VMListHandle *handle;
};

// On success the result is never NULL: a missing value becomes an empty string, so callers can
// compare it directly. The caller frees it.
VmdbResult
ReadText(VmdbCtx *ctx, const char *path, char **out)
{
   *out = NULL;
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, path, out);
   if (res >= 0 && *out == NULL) {
      *out = UTIL_STRDUP("");
   }
   return res;
}

/*
 * The display name of a guest operating system in the host's guest table.
 * The table may be absent (no host mounted): that is no match, not a
 * failure, and the key stays as it was.
 */
char *
GuestDisplayName(VmdbCtx *ctx, const char *vmPath)
{
   // The VM's path must end in a slash, because the rest is appended to it directly.
   char path[VMDB_PATH_SIZE];
   char *guestOS = NULL;
   if (Str_Snprintf(path, sizeof path, "%sruk/cfgState/val/guestOS", vmPath) < 0 ||
       Vmdb_PathExists(ctx, path) != VMDB_S_OK || ReadText(ctx, path, &guestOS) < 0 ||
       guestOS[0] == '\0') {
      free(guestOS);
      return NULL;
   }
   char host[VMDB_PATH_SIZE];
   char guest[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   char *name = NULL;
   // From here on the raw key is the fallback result, so the caller gets the key itself when no
   // table entry matches it.
   if (Vmdb_PathExists(ctx, VMLISTMGR_GUESTS) != VMDB_S_OK) {
      return guestOS;
   }
   bool more = FirstElement(ctx, VMLISTMGR_GUESTS, host) == VMDB_S_OK;
   // Goes through the hosts and the guests of each until a key matches regardless of case; the
   // name found first ends both loops.
   while (more && name == NULL) {
      char table[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(ctx, host, abs) < 0 ||
          Str_Snprintf(table, sizeof table, "%scfgLimits/guest/", abs) < 0 ||
          Vmdb_PathExists(ctx, table) != VMDB_S_OK) {
         break;
      }
      bool moreGuests = FirstElement(ctx, table, guest) == VMDB_S_OK;
      while (moreGuests && name == NULL) {
         char gabs[VMDB_PATH_SIZE];
         char keyPath[VMDB_PATH_SIZE];
         char *key = NULL;
         if (Vmdb_GetAbsPath(ctx, guest, gabs) < 0 ||
             Str_Snprintf(keyPath, sizeof keyPath, "%skey", gabs) < 0 ||
             ReadText(ctx, keyPath, &key) < 0) {
            free(key);
            break;
         }
         if (strcasecmp(key, guestOS) == 0) {
            Str_Sprintf(keyPath, sizeof keyPath, "%sname", gabs);
            if (ReadText(ctx, keyPath, &name) < 0) {
               free(name);
               name = NULL;
            }
         }
         free(key);
         moreGuests = Vmdb_GetNextSibling(ctx, guest, guest) == VMDB_S_OK;
      }
      more = Vmdb_GetNextSibling(ctx, host, host) == VMDB_S_OK;
   }
   if (name == NULL) {
      return guestOS;
   }
   free(guestOS);
   return name;
}

// Writes only when the node is unset or holds different text. An unset node given an empty string
// still counts as a change. The flag is only ever raised, so one flag can collect the result of
// many calls.
VmdbResult
CopyText(VmdbCtx *ctx, const char *path, const char *value, bool *changed)
{
   char *current = NULL;
   VmdbResult res = VMDB_S_OK;
   if (Vmdb_IsSet(ctx, path) == VMDB_S_OK) {
      res = ReadText(ctx, path, &current);
      if (res < 0) {
         return res;
      }
   }
   if (current == NULL || strcmp(current, value) != 0) {
      res = Vmdb_Set(ctx, path, value);
      *changed = true;
   }
   free(current);
   return res;
}

// Uses a local flag, so an unchanged value cannot clear a change noted earlier; CopyBool does the
// same.
VmdbResult
CopyInt(VmdbCtx *ctx, const char *path, int32_t value, bool *changed)
{
   bool c = false;
   VmdbResult res = Vmdb_SetIntIfChanged(ctx, path, value, &c);
   *changed = *changed || c;
   return res;
}

VmdbResult
CopyBool(VmdbCtx *ctx, const char *path, bool value, bool *changed)
{
   bool c = false;
   VmdbResult res = Vmdb_SetBoolIfChanged(ctx, path, value, &c);
   *changed = *changed || c;
   return res;
}

/* Reads one request entry (the request's path is current). */
VmdbResult
ReadRequestItem(Request *req, const char *rel, VmListItem *item, bool *present)
{
   char path[VMDB_PATH_SIZE];
   char *type = NULL;
   // Zeroed before anything can fail, so the caller may pass the item to FreeItem whatever the
   // result.
   memset(item, 0, sizeof *item);
   item->cfgVersion = -1;
// Every use overwrites the same buffer, so a call may contain only one. With rel "val/item/#3/"
// and "id" it yields "val/item/#3/id".
#define REQ_PATH(field) (Str_Sprintf(path, sizeof path, "%s%s", rel, (field)), path)
   VmdbResult res = Vmdb_GetBool(req->ctx, REQ_PATH("present"), present);
   if (res >= 0) {
      res = Vmdb_GetInt(req->ctx, REQ_PATH("id"), &item->itemId);
   }
   if (res >= 0) {
      res = Vmdb_GetInt(req->ctx, REQ_PATH("parentID"), &item->parentId);
   }
   if (res >= 0) {
      res = Vmdb_GetInt(req->ctx, REQ_PATH("ix"), &item->seq);
   }
   if (res >= 0) {
      res = ReadText(req->ctx, REQ_PATH("type"), &type);
   }
   if (res < 0) {
      free(type);
      return res;
   }
   if (strcmp(type, "folder") == 0) {
      item->type = ITEM_FOLDER;
      res = ReadText(req->ctx, REQ_PATH("type/folder/name"), &item->name);
      if (res >= 0) {
         res = Vmdb_GetBool(req->ctx, REQ_PATH("type/folder/expanded"), &item->expanded);
      }
      // Folders have no configuration path, so the key comes from the id: a folder with id 7
      // becomes "folder7".
      item->key = Str_Asprintf(NULL, "folder%d", item->itemId);
      ASSERT_MEM_ALLOC(item->key);
   } else if (strcmp(type, "vm") == 0 || strcmp(type, "team") == 0) {
      bool vm = type[0] == 'v';
      char field[64];
      item->type = vm ? ITEM_VM : ITEM_TEAM;
// Builds the path in two steps: first "type/vm/name" in field, then the whole path with rel in
// front.
#define KIND_PATH(name) (Str_Sprintf(field, sizeof field, "type/%s/%s", type, (name)), \
                         REQ_PATH(field))
      res = ReadText(req->ctx, KIND_PATH("name"), &item->name);
      if (res >= 0) {
         res = ReadText(req->ctx, KIND_PATH("cfgPath"), &item->key);
      }
      if (res >= 0) {
         res = ReadText(req->ctx, KIND_PATH("dest"), &item->dest);
      }
      if (res >= 0) {
         res = ReadText(req->ctx, KIND_PATH("user"), &item->user);
      }
      if (res >= 0) {
         res = Vmdb_GetBool(req->ctx, KIND_PATH("isClone"), &item->isClone);
      }
      if (vm && res >= 0) {
         res = Vmdb_GetInt(req->ctx, KIND_PATH("cfgVersion"), &item->cfgVersion);
      }
      if (vm && res >= 0) {
         res = ReadText(req->ctx, KIND_PATH("vmPath"), &item->vmPath);
      }
#undef KIND_PATH
      // The database list has no node for the guest system, so it is looked up from the VM itself
      // and ends up only in the file.
      if (res >= 0 && vm && Given(item->vmPath)) {
         item->guestOS = GuestDisplayName(req->ctx, item->vmPath);
      }
   } else if (type[0] != '\0') {
      Warning("VMLISTMGR: request entry %s has an unknown type %s\n", rel, type);
      res = VMDB_E_INVALID_ARG;
   } else {
      // The root (and nothing else) has no kind; it never changes.
      item->type = ITEM_ROOT;
   }
#undef REQ_PATH
   free(type);
   // The root has neither name nor key and would fail the checks below; ApplyRequest skips it.
   if (res >= 0 && item->type == ITEM_ROOT) {
      return res;
   }
   // An entry that stays needs a name, and a key unless it is a folder, whose key was made above.
   if (res >= 0 && *present && (!Given(item->name) ||
                                (item->type != ITEM_FOLDER && !Given(item->key)))) {
      Warning("VMLISTMGR: request entry %s needs a name and a configuration path\n", rel);
      res = VMDB_E_INVALID_ARG;
   }
   // Removal needs just the key, since that is what the file entry is found by.
   if (res >= 0 && !*present && !Given(item->key)) {
      Warning("VMLISTMGR: request entry %s to remove has no key\n", rel);
      res = VMDB_E_INVALID_ARG;
   }
   return res;
}

/* Applies one request entry to the committed entry `committed`. */
VmdbResult
ApplyItem(Request *req, const VmListItem *item, bool present, const char *committed)
{
   VmdbCtx *ctx = req->ctx;
   char path[VMDB_PATH_SIZE];
// The committed path is absolute, so these writes reach the list although the request is the
// current path.
#define AT(field) (Str_Sprintf(path, sizeof path, "%s%s", committed, (field)), path)
   if (!present) {
      // Made through the request's open handle, so CarryOut decides later whether it is kept.
      VMList_RemoveItem(req->handle, item->key);
      VmdbResult res = Vmdb_SetBool(ctx, AT("present"), false);
      if (res >= 0) {
         res = Vmdb_Unset(ctx, committed);
      }
      return res;
   }
   // Collects whether any field differs. Moving an entry from position 2 to 5 raises it through
   // "ix" alone, and the file entry is then rewritten in full.
   bool changed = false;
   const char *type = TypeName(item->type);
   VmdbResult res = CopyInt(ctx, AT("id"), item->itemId, &changed);
   if (res >= 0) {
      res = CopyInt(ctx, AT("parentID"), item->parentId, &changed);
   }
   if (res >= 0) {
      res = CopyInt(ctx, AT("ix"), item->seq, &changed);
   }
   if (res >= 0) {
      res = CopyText(ctx, AT("type"), type, &changed);
   }
   char field[64];
#define KIND(name) (Str_Sprintf(field, sizeof field, "type/%s/%s", type, (name)), AT(field))
   if (res >= 0) {
      res = CopyText(ctx, KIND("name"), item->name, &changed);
   }
   if (item->type == ITEM_FOLDER) {
      if (res >= 0) {
         res = CopyBool(ctx, KIND("expanded"), item->expanded, &changed);
      }
   } else {
      if (res >= 0) {
         res = CopyText(ctx, KIND("cfgPath"), item->key, &changed);
      }
      if (res >= 0) {
         res = CopyText(ctx, KIND("dest"), OrEmpty(item->dest), &changed);
      }
      if (res >= 0) {
         res = CopyText(ctx, KIND("user"), OrEmpty(item->user), &changed);
      }
      if (res >= 0) {
         res = CopyBool(ctx, KIND("isClone"), item->isClone, &changed);
      }
      if (item->type == ITEM_VM && res >= 0) {
         res = CopyText(ctx, KIND("vmPath"), OrEmpty(item->vmPath), &changed);
      }
      if (item->type == ITEM_VM && res >= 0) {
         res = CopyInt(ctx, KIND("cfgVersion"), item->cfgVersion, &changed);
      }
   }
#undef KIND
   // An entry equal to the committed one touches neither the present flag nor the file.
   if (res >= 0 && changed) {
      res = Vmdb_SetBool(ctx, AT("present"), true);
      if (res >= 0) {
         Properties p;
         BuildProperties(item, &p);
         VMList_SetItem(req->handle, item->key, p.pairs, p.count);
      }
   }
#undef AT
   return res;
}

VmdbResult
ApplyRequest(Request *req)
{
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = FirstElement(req->ctx, "val/item/", elem);
   bool more = res == VMDB_S_OK;
   // A request without elements is not an error; it simply has nothing to apply.
   if (res == VMDB_S_FALSE) {
      res = VMDB_S_OK;
   }
   while (res >= 0 && more) {
      // elem is "val/item/#k/", relative to the request.
      char name[VMDB_PATH_SIZE];
      char committed[VMDB_PATH_SIZE];
      VmListItem item = {};
      bool present = false;
      res = VmdbPath_GetName(elem, name);
      if (res >= 0) {
         // Request and committed elements share their names: "#3" in the request applies to
         // "/user/vmlistState/val/item/#3/".
         res = Str_Snprintf(committed, sizeof committed, "%s%s/", req->mgr->basePath, name) < 0
                  ? VMDB_E_INVALID_PATH : VMDB_S_OK;
      }
      // Elements the request only shows from the committed list are
      // unchanged; only those it holds itself are applied.
      bool own = res >= 0 && Vmdb_IsSet(req->ctx, elem) == VMDB_S_OK;
      if (res >= 0 && own) {
         res = ReadRequestItem(req, elem, &item, &present);
         if (res >= 0 && item.type != ITEM_ROOT) {
            res = ApplyItem(req, &item, present, committed);
         }
         FreeItem(&item);
      }
      // The first failure ends the loop; entries already applied are undone when the caller
      // abandons the transaction.
      if (res >= 0) {
         VmdbResult next = Vmdb_GetNextSibling(req->ctx, elem, elem);
         more = next == VMDB_S_OK;
         res = next < 0 ? next : VMDB_S_OK;
      }
   }
   return res;
}

void
ReportError(Request *req, VmdbResult code)
{
   // The failed transaction has to end first, or the error status would be thrown away together
   // with the changes.
   if (!Vmdb_IsOutsideTransaction(req->ctx)) {
      Vmdb_EndTransaction(req->ctx, false);
   }
   if (req->path[0] != '\0' && Vmdb_SetCurrentPath(req->ctx, req->path) >= 0 &&
       Vmdb_BeginTransaction(req->ctx) >= 0) {
      char id[16];
      Str_Sprintf(id, sizeof id, "%d", code);
      VmdbResult res = Vmdb_Set(req->ctx, "status", "error");
      if (res >= 0) {
         res = Vmdb_Set(req->ctx, "status/error/id", id);
      }
      if (res >= 0) {
         res = Vmdb_Set(req->ctx, "status/error/text", Vmdb_GetErrorText(code));
      }
      Vmdb_EndTransaction(req->ctx, res >= 0);
   }
   Warning("VMLISTMGR: request %s failed: %s\n", req->path, Vmdb_GetErrorText(code));
}

void
CarryOut(VmListMgr *mgr, const char *target)
{
   Request req = {mgr, NULL, "", NULL};
   // The value written to the request node may be relative to that node; the result is the
   // absolute path of the request.
   VmdbResult res = VmdbPath_GetAbsPath(VMLISTMGR_NEW, target, req.path);
   if (res < 0) {
      req.path[0] = '\0';
      Warning("VMLISTMGR: bad request path %s\n", target);
      return;
   }
   // A clone keeps the request's transaction and current path apart from the manager's own
   // context.
   res = Vmdb_CloneCtx(mgr->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_CURPATH,
                       &req.ctx);
   if (res < 0) {
      Warning("VMLISTMGR: cannot clone the context: %s\n", Vmdb_GetErrorText(res));
      return;
   }
   res = Vmdb_BeginTransaction(req.ctx);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(req.ctx, req.path);
   }
   if (res >= 0) {
      req.handle = VMList_Open(mgr->slot);
      if (req.handle == NULL) {
         // Without the file nothing can be applied; say so rather than
         // leaving the request pending.
         res = VMDB_E_FAIL;
      }
   }
   if (res >= 0) {
      res = ApplyRequest(&req);
   }
   if (res >= 0) {
      res = Vmdb_Set(req.ctx, "status", "done");
   }
   if (res >= 0) {
      // The database commits before the file handle is closed, so a failed commit still leads to
      // the discard below.
      res = Vmdb_EndTransaction(req.ctx, true);
   }
   if (res >= 0) {
      VMList_Close(req.handle);
   } else {
      ReportError(&req, res);
      VMList_Discard(req.handle);
   }
   // Done after success and failure alike. The handler reacts only to a set with a non-empty
   // value, so clearing the node does not start another request.
   Vmdb_Unset(req.ctx, VMLISTMGR_NEW);
   Vmdb_FreeCtx(req.ctx);
}

void
RequestHandler(VmListMgr *mgr, VmdbTuple *changes)
{
   // One notification can carry several changes; other actions, empty values and paths other than
   // the request node are passed over.
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (t->action == VMDB_ACTION_SET && Given(t->value) &&
          VmdbPath_Equal(t->path, VMLISTMGR_NEW)) {
         CarryOut(mgr, t->value);
      }
   }
}

// The one function the context calls for its callbacks: the first argument is the manager set as
// the context's parameter, the second the handler given at registration.
void
CallHandler(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *changes)
{
   ((VmListMgrHandler)registrationData)((VmListMgr *)callbackData, changes);
}

}  // namespace

VmdbResult
VmListMgr_Alloc(VmdbDb *db, VmdbPoll *poll, VmListMgr **out)
{
   *out = NULL;
   VmListMgr *mgr = (VmListMgr *)calloc(1, sizeof *mgr);
   if (mgr == NULL) {
      return VMDB_E_MEMORY;
   }
   // Set before any step that can fail, because VmListMgr_Destroy also cleans up a half-built
   // manager and would take slot 0 for a registered file.
   mgr->slot = -1;
   mgr->poll = poll;
   VmdbPoll_AddRef(poll);
   // The subtree must be declared before a callback is registered on it and before Load writes to
   // it.
   VmdbResult res = VmListMgr_DeclareSchema(db, "/");
   if (res >= 0) {
      res = Vmdb_AllocCtx(db, &mgr->ctx);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)CallHandler);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)mgr);
   }
   if (res >= 0) {
      // Keeps the manager from being notified of changes made through its own context, such as
      // those of Load.
      res = Vmdb_SetCtxParam(mgr->ctx, VMDB_P_IGNORE_OWN, 1);
   }
   if (res >= 0) {
      res = Vmdb_PollRegister(mgr->ctx, poll);
   }
   if (res >= 0) {
      res = Vmdb_RegisterCallback(mgr->ctx, VMLISTMGR_NEW, VMDB_CB_CHANGES,
                                  (uintptr_t)RequestHandler);
   }
   if (res >= 0) {
      res = Load(mgr);
   }
   if (res < 0) {
      VmListMgr_Destroy(mgr);
      return res;
   }
   *out = mgr;
   return VMDB_S_OK;
}

void
VmListMgr_Destroy(VmListMgr *mgr)
{
   if (mgr == NULL) {
      return;
   }
   // The context leaves the poll before the manager's reference to the poll is released, and is
   // freed after that.
   if (mgr->ctx != NULL) {
      Vmdb_PollUnregister(mgr->ctx);
   }
   VmdbPoll_Release(mgr->poll);
   if (mgr->ctx != NULL) {
      Vmdb_FreeCtx(mgr->ctx);
   }
   if (mgr->slot >= 0) {
      VMList_Unregister(mgr->slot);
   }
   free(mgr);
}

// Finds the list entry with the same configuration path as the VM at the given path, and returns
// its path relative to the list's state node. Without a match it returns VMDB_S_NOT_FOUND and
// leaves buf alone.
VmdbResult
VmListMgr_FindVm(VmListMgr *mgr, const char *path, char *buf, size_t size)
{
   char saved[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   char *cfgPath = NULL;
   VmdbResult res = Vmdb_GetCurrentPath(mgr->ctx, saved);
   if (res < 0) {
      return res;
   }
   res = Vmdb_GetAbsPath(mgr->ctx, path, abs);
   char cfgNode[VMDB_PATH_SIZE];
   if (res >= 0 && Str_Snprintf(cfgNode, sizeof cfgNode, "%scfgPath", abs) < 0) {
      res = VMDB_E_INVALID_PATH;
   }
   if (res >= 0) {
      res = ReadText(mgr->ctx, cfgNode, &cfgPath);
   }
   VmdbQuery *query = NULL;
   if (res >= 0) {
      query = VmdbQuery_Alloc();
      res = query == NULL ? VMDB_E_MEMORY : VmdbQuery_Parse(query, VMLISTMGR_VM_QUERY, NULL);
   }
   if (res >= 0) {
      // The query runs relative to the current path, so this has to come before it is executed.
      res = Vmdb_SetCurrentPath(mgr->ctx, VMLISTMGR_STATE);
   }
   if (res >= 0) {
      res = VmdbQuery_Execute(query, mgr->ctx, NULL);
   }
   if (res >= 0) {
      char match[VMDB_PATH_SIZE];
      res = VMDB_S_NOT_FOUND;
      // The not-found code doubles as the loop condition: a match, a read error or a buffer that
      // is too small replaces it and ends the search.
      while (res == VMDB_S_NOT_FOUND && VmdbQuery_NextMatch(query, match) == 0) {
         char *entryPath = NULL;
         VmdbResult r = Vmdb_SetCurrentPath(mgr->ctx, match);
         if (r >= 0) {
            r = ReadText(mgr->ctx, "type/vm/cfgPath", &entryPath);
         }
         if (r < 0) {
            // The comparison is exact, so paths that differ only in case do not match.
            res = r;
         } else if (strcmp(entryPath, cfgPath) == 0) {
            char rel[VMDB_PATH_SIZE];
            res = VmdbPath_GetRelPath(match, VMLISTMGR_STATE, rel);
            if (res >= 0) {
               // The terminator needs room as well: "val/item/#3/" has 12 characters and needs a
               // size of at least 13.
               res = strlen(rel) < size ? (Str_Strcpy(buf, rel, size), VMDB_S_OK)
                                        : VMDB_E_BUFFER;
            }
         }
         free(entryPath);
      }
   }
   VmdbQuery_Free(query);
   free(cfgPath);
   Vmdb_SetCurrentPath(mgr->ctx, saved);
   return res;
}
