/*
 * vmdbCnxSub.cpp --
 *
 *    What each side of a connection does with the sections it exchanges:
 *    a subscriber mounts remote subtrees, mirrors them and sends its changes
 *    as transactions; a publisher serves subscribed subtrees, forwards their
 *    changes and applies the subscriber's transactions under its rules.
 *
 *    A peer decides no local path by itself: record paths are relative and
 *    must stay below the section's root (no absolute path, no "." or ".."
 *    component), a subscriber's roots are its own mount points, and a
 *    publisher takes transactions only below the paths it publishes.
 */

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCnxInt.h"

#define TRY(e)                 \
   do {                        \
      VmdbResult _r = (e);     \
      if (_r < 0) {            \
         return _r;            \
      }                        \
   } while (0)

/* ---------------------------------------------------------------------
 * Paths.
 */

/*
 * root + rel, where rel is a record path relative to root: it may not be
 * absolute nor hold an empty, "." or ".." component, so it names a node at
 * or below root and nowhere else.
 */
static VmdbResult
JoinUnder(const char *root, const char *rel, char *out)
{
   if (rel[0] == '/') {
      return VMDB_E_INVALID_PATH;
   }
   for (const char *c = rel; *c != '\0';) {
      const char *slash = strchr(c, '/');
      size_t len = slash != NULL ? (size_t)(slash - c) : strlen(c);
      if (len == 0 || (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) {
         return VMDB_E_INVALID_PATH;
      }
      c += len;
      if (*c == '/') {
         c++;
      }
   }
   size_t relLen = strlen(rel);
   if (relLen > 0 && rel[relLen - 1] != '/') {
      return VMDB_E_INVALID_PATH;
   }
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", root, rel) < 0 ? VMDB_E_INVALID_PATH
                                                                     : VMDB_S_OK;
}

static bool
IsAbsDir(const char *p)
{
   size_t len = strlen(p);
   return len > 0 && p[0] == '/' && p[len - 1] == '/';
}

const char *
VmdbCnxMapPath(VmdbCnx *cnx, const char *path, bool toRemote)
{
   if (cnx->type != VMDB_CNX_SUB) {
      return NULL;
   }
   for (uint32_t i = 0; i < cnx->count; i++) {
      if (strcmp(toRemote ? cnx->local[i] : cnx->remote[i], path) == 0) {
         return toRemote ? cnx->remote[i] : cnx->local[i];
      }
   }
   return NULL;
}

/* Publisher, outgoing: drops this connection's prefix after every "##";
 * false when a command element belongs to another connection. */
static bool
StripCmdPrefix(VmdbCnx *cnx, const char *path, char *out)
{
   size_t plen = strlen(cnx->prefix);
   size_t o = 0;
   for (const char *s = path; *s != '\0';) {
      if (s[0] == '#' && s[1] == '#' && (s == path || s[-1] == '/')) {
         if (strncmp(s + 2, cnx->prefix, plen) != 0) {
            return false;
         }
         out[o++] = '#';
         out[o++] = '#';
         s += 2 + plen;
         continue;
      }
      out[o++] = *s++;
   }
   out[o] = '\0';
   return true;
}

/* Publisher, incoming: inserts the prefix after every "##". */
static VmdbResult
AddCmdPrefix(VmdbCnx *cnx, const char *path, char *out)
{
   std::string r;
   for (const char *s = path; *s != '\0';) {
      if (s[0] == '#' && s[1] == '#' && (s == path || s[-1] == '/')) {
         r += "##";
         r += cnx->prefix;
         s += 2;
         continue;
      }
      r += *s++;
   }
   if (r.size() >= VMDB_PATH_SIZE) {
      return VMDB_E_INVALID_PATH;
   }
   memcpy(out, r.c_str(), r.size() + 1);
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Filters.
 */

static bool
IsCmdElement(const char *path)
{
   return VmdbPath_IsCmdInstance(path);
}

static bool
NewerThanPeer(VmdbCnx *cnx, uint32_t major, uint32_t minor)
{
   if (cnx->peerMajor < 0) {
      return false;
   }
   return major > (uint32_t)cnx->peerMajor ||
          (major == (uint32_t)cnx->peerMajor && minor > (uint32_t)cnx->peerMinor);
}

/*
 * Whether the node of schema path `sp` or one above it, up to the section's
 * schema root, is newer than the peer speaks (under the database lock).
 * Below a node the peer was never sent it can declare nothing, whatever the
 * version of the nodes there.
 */
static bool
HiddenByVersion(VmdbCnx *cnx, const char *schemaRoot, const char *sp)
{
   if (cnx->peerMajor < 0) {
      return false;
   }
   size_t rootLen = strlen(schemaRoot);
   char cur[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   Str_Strcpy(cur, sp, sizeof cur);
   while (strlen(cur) >= rootLen) {
      VmdbSchemaNode *n = VmdbDbFindSchemaNode(cnx->db, cur);
      if (n != NULL && NewerThanPeer(cnx, n->versionMajor, n->versionMinor)) {
         return true;
      }
      if (VmdbPath_GetParent(cur, parent) != VMDB_S_OK) {
         break;
      }
      Str_Strcpy(cur, parent, sizeof cur);
   }
   return false;
}

/* Whether the access policy lets the connection's context read the path. */
static bool
CanRead(VmdbCnx *cnx, const char *path)
{
   VmdbDb *db = cnx->db;
   VmdbSecPolicy *p = VmdbDb_GetSecPolicy(db);
   if (p == NULL) {
      return true;
   }
   uint64_t userCache = 0, pathCache = 0;
   p->ops->Lock(p, true);
   VmdbResult res = p->ops->CheckAccess(p, cnx->user, path, VMDB_ACTION_GET, NULL,
                                        &userCache, &pathCache);
   p->ops->Lock(p, false);
   return res >= 0;
}

/*
 * Whether a tuple goes to the peer: its node must be readable by peers
 * (or, on the way up to a publisher, one that peers may set or unset as
 * the tuple does: a secret input such as a password, which peers write
 * and never read back) and neither it nor a node above it (up to the
 * section's schema root) newer than the peer speaks, and an unset of a
 * command element stays home.
 */
static bool
TupleGoes(VmdbCnx *cnx, const char *schemaRoot, const char *path, VmdbAction action,
          uint8_t skip)
{
   if (skip || (action == VMDB_ACTION_UNSET && IsCmdElement(path))) {
      return false;
   }
   char sp[VMDB_PATH_SIZE];
   if (VmdbPath_ToSchemaPath(path, sp) != VMDB_S_OK) {
      return false;
   }
   VmdbDb *db = cnx->db;
   VmdbDb_Lock(db);
   VmdbSchemaNode *n = VmdbDbFindSchemaNode(db, sp);
   uint32_t allowed = VMDB_PROT_READ;
   if (cnx->type == VMDB_CNX_SUB) {
      allowed |= action == VMDB_ACTION_SET     ? VMDB_PROT_SET
                 : action == VMDB_ACTION_UNSET ? VMDB_PROT_UNSET
                                               : 0;
   }
   bool goes = n != NULL && (n->protection & allowed) != 0 &&
               !HiddenByVersion(cnx, schemaRoot, sp);
   VmdbDb_Unlock(db);
   return goes;
}

/* ---------------------------------------------------------------------
 * Writers.
 */

struct SchemaItem {
   std::string path;
   VmdbMsgSchemaRecord rec;
   std::string def;
   std::vector<std::string> enums;
};

struct SchemaWalk {
   VmdbCnx *cnx;
   std::string hidden;   // a newer node being left out, with all below it
   std::vector<SchemaItem> items;
};

/* Under the lock: copies what a schema record needs. */
static int
CollectSchema(void *data, const char *root, const char *nodePath, const void *node)
{
   auto *w = (SchemaWalk *)data;
   (void)root;
   const VmdbSchemaNode *n = (const VmdbSchemaNode *)node;
   if (!w->hidden.empty() && strncmp(nodePath, w->hidden.c_str(), w->hidden.size()) == 0) {
      return 0;
   }
   if (NewerThanPeer(w->cnx, n->versionMajor, n->versionMinor)) {
      w->hidden = nodePath;
      return 0;
   }
   VmdbDb *db = w->cnx->db;
   w->items.emplace_back();
   SchemaItem &it = w->items.back();
   it.path = nodePath;
   memset(&it.rec, 0, sizeof it.rec);
   it.rec.protection = (int32_t)n->protection;
   it.rec.type = (int32_t)n->type;
   const char *def = VmdbStr(db, n->defaultValue);
   it.def = def != NULL ? def : "";
   const MemOffset *ev = (const MemOffset *)VmdbPtr(db, n->enumValues);
   for (uint32_t i = 0; i < n->numEnumValues && ev != NULL; i++) {
      const char *v = VmdbStr(db, ev[i]);
      it.enums.push_back(v != NULL ? v : "");
   }
   const char *str = VmdbStr(db, n->tmplSrcLink);
   Str_Strcpy(it.rec.tmplSrcLink, str != NULL ? str : "", sizeof it.rec.tmplSrcLink);
   str = VmdbStr(db, n->tmplCopyLink);
   Str_Strcpy(it.rec.tmplCopyLink, str != NULL ? str : "", sizeof it.rec.tmplCopyLink);
   str = VmdbStr(db, n->xrefTarget);
   Str_Strcpy(it.rec.xrefTarget, str != NULL ? str : "", sizeof it.rec.xrefTarget);
   return 0;
}

/*
 * A SCHEMA section for the published path `root` with every schema node at
 * or below the schema path `under` (NULL: the whole of root) that the peer's
 * version knows.  A later declaration whose nodes are all newer than the
 * peer writes no section.
 */
static VmdbResult
SendSchema(VmdbCnx *cnx, const char *root, const char *under = NULL)
{
   VmdbDb *db = cnx->db;
   char schemaRoot[VMDB_PATH_SIZE];
   TRY(VmdbPath_ToSchemaPath(root, schemaRoot));
   size_t rootLen = strlen(schemaRoot);
   bool whole = under == NULL;
   if (whole) {
      under = schemaRoot;
   } else if (strncmp(under, schemaRoot, rootLen) != 0) {
      return VMDB_S_OK;
   }
   SchemaWalk w{cnx, {}, {}};
   VmdbDb_Lock(db);
   char parent[VMDB_PATH_SIZE];
   bool hidden = !whole && VmdbPath_GetParent(under, parent) == VMDB_S_OK &&
                 HiddenByVersion(cnx, schemaRoot, parent);
   VmdbResult res = hidden ? VMDB_S_OK : VmdbDb_WalkRange(db, under, true, CollectSchema, &w);
   VmdbDb_Unlock(db);
   TRY(res);
   if (!whole && w.items.empty()) {
      return VMDB_S_OK;
   }

   char prev[VMDB_MSG_PATH_SIZE] = "";
   TRY(VmdbMsg_WriteSectionStart(cnx->adapter, "SCHEMA", root));
   for (auto &it : w.items) {
      Str_Strcpy(it.rec.path, it.path.c_str() + rootLen, sizeof it.rec.path);
      it.rec.defaultValue = (char *)it.def.c_str();
      std::vector<char *> ev;
      for (auto &e : it.enums) {
         ev.push_back((char *)e.c_str());
      }
      it.rec.numEnumValues = (int32_t)ev.size();
      it.rec.enumValues = ev.empty() ? NULL : ev.data();
      TRY(VmdbMsg_WriteSchemaRecord(cnx->adapter, prev, &it.rec));
   }
   return VmdbMsg_WriteSectionEnd(cnx->adapter);
}

/* ---------------------------------------------------------------------
 * Schema declared after publishing (publisher).
 */

/* A published path's schema path covers `sp` (under the database lock). */
static bool
PublishesSchema(VmdbCnx *cnx, const char *sp)
{
   for (uint32_t i = 0; i < cnx->count; i++) {
      char root[VMDB_PATH_SIZE];
      if (VmdbPath_ToSchemaPath(cnx->local[i], root) == VMDB_S_OK &&
          strncmp(sp, root, strlen(root)) == 0) {
         return true;
      }
   }
   return false;
}

/*
 * Notes `sp` in the connection's pending set (under the database lock)
 * unless a path above it is there already; paths below it go, as its
 * subtree is sent whole.
 */
static void
AddPendingSchema(VmdbCnx *cnx, const char *sp)
{
   if (cnx->pendingSchema == NULL && (cnx->pendingSchema = RbtStr_Create()) == NULL) {
      Warning("VmdbCnx: out of memory noting new schema %s\n", sp);
      return;
   }
   RbtStr *set = cnx->pendingSchema;
   char cur[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   Str_Strcpy(cur, sp, sizeof cur);
   for (;;) {
      if (RbtStr_Find(set, cur) != NULL) {
         return;
      }
      if (VmdbPath_GetParent(cur, parent) != VMDB_S_OK) {
         break;
      }
      Str_Strcpy(cur, parent, sizeof cur);
   }
   RbtStrNode *n = RbtStr_Insert(set, sp, 0);
   if (n == NULL) {
      Warning("VmdbCnx: out of memory noting new schema %s\n", sp);
      return;
   }
   size_t len = strlen(sp);
   for (RbtStrNode *m = RbtStr_Next(set, n); m != NULL;) {
      RbtStrNode *next = RbtStr_Next(set, m);
      if (strncmp(RbtStr_Key(set, m), sp, len) != 0) {
         break;
      }
      RbtStr_Remove(set, m);
      m = next;
   }
}

/* The core's hook: schema node `sp` was declared (under the database lock). */
void
VmdbCnxSchemaDeclared(VmdbDb *db, const char *sp)
{
   for (RbtStrNode *n = RbtStr_First(&db->cnxs); n != NULL; n = RbtStr_Next(&db->cnxs, n)) {
      VmdbCnx *cnx = VmdbCnxFromTable(db, n->value);
      if (cnx != NULL && cnx->type == VMDB_CNX_PUB && PublishesSchema(cnx, sp)) {
         AddPendingSchema(cnx, sp);
      }
   }
}

void
VmdbCnxFreePendingSchema(VmdbCnx *cnx)
{
   VmdbDb_Lock(cnx->db);
   RbtStr *set = cnx->pendingSchema;
   cnx->pendingSchema = NULL;
   VmdbDb_Unlock(cnx->db);
   if (set != NULL) {
      RbtStr_Destroy(set);
   }
}

/*
 * Before a change goes out: one SCHEMA section for each schema path declared
 * since the last one and each published path that covers it, so that the
 * peer knows every node a change may carry.
 */
static VmdbResult
SendPendingSchema(VmdbCnx *cnx)
{
   VmdbDb *db = cnx->db;
   std::vector<std::string> paths;
   VmdbDb_Lock(db);
   RbtStr *set = cnx->pendingSchema;
   cnx->pendingSchema = NULL;
   VmdbDb_Unlock(db);
   if (set == NULL) {
      return VMDB_S_OK;
   }
   for (RbtStrNode *n = RbtStr_First(set); n != NULL; n = RbtStr_Next(set, n)) {
      paths.push_back(RbtStr_Key(set, n));
   }
   RbtStr_Destroy(set);
   for (const auto &sp : paths) {
      for (uint32_t i = 0; i < cnx->count; i++) {
         TRY(SendSchema(cnx, cnx->local[i], sp.c_str()));
      }
   }
   return VMDB_S_OK;
}

struct ValueItem {
   std::string path;
   bool set;
   uint64_t generation;
   std::string value;
   bool hasValue;
};

struct ValueWalk {
   VmdbDb *db;
   std::vector<ValueItem> items;
};

static int
CollectValueNode(void *data, const char *root, const char *nodePath, const void *node)
{
   auto *w = (ValueWalk *)data;
   (void)root;
   const VmdbValueNode *v = (const VmdbValueNode *)node;
   const char *value = VmdbStr(w->db, v->value);
   w->items.push_back({nodePath, v->set != 0, v->generation, value != NULL ? value : "",
                       value != NULL});
   return 0;
}

static VmdbResult
SendAllTuples(VmdbCnx *cnx, const char *root)
{
   ValueWalk w{cnx->db, {}};
   TRY(VmdbDb_WalkRange(cnx->db, root, false, CollectValueNode, &w));
   char strippedRoot[VMDB_PATH_SIZE];
   if (!StripCmdPrefix(cnx, root, strippedRoot)) {
      w.items.clear();
   }
   size_t rootLen = strlen(strippedRoot);
   char schemaRoot[VMDB_PATH_SIZE];
   TRY(VmdbPath_ToSchemaPath(root, schemaRoot));
   char prev[VMDB_MSG_PATH_SIZE] = "";
   TRY(VmdbMsg_WriteSectionStart(cnx->adapter, "TUPLES", root));
   for (const auto &it : w.items) {
      char path[VMDB_PATH_SIZE];
      if (!StripCmdPrefix(cnx, it.path.c_str(), path) ||
          !TupleGoes(cnx, schemaRoot, it.path.c_str(), VMDB_ACTION_SET, 0) ||
          !CanRead(cnx, it.path.c_str())) {
         continue;
      }
      TRY(VmdbMsg_WriteTupleRecord(cnx->adapter, prev,
                                   it.set ? VMDB_ACTION_SET : VMDB_ACTION_UNSET,
                                   path + rootLen, it.generation,
                                   it.hasValue ? it.value.c_str() : ""));
   }
   return VmdbMsg_WriteSectionEnd(cnx->adapter);
}

/* Whether `path` lies strictly below a path of `unsets`, at or below root. */
static bool
UnsetAbove(const std::set<std::string> &unsets, const char *root, const char *path)
{
   size_t rootLen = strlen(root);
   char cur[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   Str_Strcpy(cur, path, sizeof cur);
   while (strlen(cur) > rootLen && VmdbPath_GetParent(cur, parent) == VMDB_S_OK) {
      if (unsets.count(parent) != 0) {
         return true;
      }
      Str_Strcpy(cur, parent, sizeof cur);
   }
   return false;
}

/*
 * A TUPLES section for a list of changes.  Publisher: `root` is a
 * published path and the tuples are its changes.  Subscriber: `root` is a
 * mount point, sent as its remote path.
 */
VmdbResult
VmdbCnxSendTuples(VmdbCnx *cnx, const char *root, VmdbTuple *list)
{
   if (cnx->adapter == NULL) {
      return VMDB_E_PIPE;
   }
   char prev[VMDB_MSG_PATH_SIZE] = "";
   char schemaRoot[VMDB_PATH_SIZE];
   TRY(VmdbPath_ToSchemaPath(root, schemaRoot));
   if (cnx->type == VMDB_CNX_SUB) {
      const char *remote = VmdbCnxMapPath(cnx, root, true);
      if (remote == NULL) {
         return VMDB_E_SUB;
      }
      size_t rootLen = strlen(root);
      /*
       * An unset that goes stands for its whole subtree (the local unset
       * entered every node below it): the unsets below it stay home.
       */
      std::set<std::string> unsets;
      for (VmdbTuple *t = list; t != NULL; t = t->next) {
         if (t->action == VMDB_ACTION_UNSET && strncmp(t->path, root, rootLen) == 0 &&
             TupleGoes(cnx, schemaRoot, t->path, t->action, t->skip)) {
            unsets.insert(t->path);
         }
      }
      TRY(VmdbMsg_WriteSectionStart(cnx->adapter, "TUPLES", remote));
      for (VmdbTuple *t = list; t != NULL; t = t->next) {
         if (!TupleGoes(cnx, schemaRoot, t->path, t->action, t->skip) ||
             strncmp(t->path, root, rootLen) != 0 ||
             (t->action == VMDB_ACTION_UNSET && UnsetAbove(unsets, root, t->path))) {
            continue;
         }
         TRY(VmdbMsg_WriteTupleRecord(cnx->adapter, prev, t->action, t->path + rootLen,
                                      t->generation, t->value != NULL ? t->value : ""));
      }
      return VmdbMsg_WriteSectionEnd(cnx->adapter);
   }
   TRY(SendPendingSchema(cnx));
   char strippedRoot[VMDB_PATH_SIZE];
   bool rootOk = StripCmdPrefix(cnx, root, strippedRoot);
   size_t rootLen = strlen(strippedRoot);
   TRY(VmdbMsg_WriteSectionStart(cnx->adapter, "TUPLES", root));
   for (VmdbTuple *t = list; t != NULL && rootOk; t = t->next) {
      char path[VMDB_PATH_SIZE];
      if (!TupleGoes(cnx, schemaRoot, t->path, t->action, t->skip) ||
          !StripCmdPrefix(cnx, t->path, path) || strncmp(path, strippedRoot, rootLen) != 0 ||
          !CanRead(cnx, t->path)) {
         continue;
      }
      TRY(VmdbMsg_WriteTupleRecord(cnx->adapter, prev, t->action, path + rootLen,
                                   t->generation, t->value != NULL ? t->value : ""));
   }
   return VmdbMsg_WriteSectionEnd(cnx->adapter);
}

/* ---------------------------------------------------------------------
 * The path list and the mount list in the tree.
 */

static bool AddPathLocked(VmdbCnx *cnx, const char *local, const char *remote);

/* Appends to the path list; under the database lock, which the schema hook
 * reads it under. */
static bool
AddPath(VmdbCnx *cnx, const char *local, const char *remote)
{
   VmdbDb_Lock(cnx->db);
   bool ok = AddPathLocked(cnx, local, remote);
   VmdbDb_Unlock(cnx->db);
   return ok;
}

static bool
AddPathLocked(VmdbCnx *cnx, const char *local, const char *remote)
{
   if (cnx->count == cnx->capacity) {
      uint32_t cap = cnx->capacity == 0 ? 4 : cnx->capacity * 2;
      char **l = (char **)realloc(cnx->local, cap * sizeof *l);
      if (l == NULL) {
         return false;
      }
      cnx->local = l;
      char **r = (char **)realloc(cnx->remote, cap * sizeof *r);
      if (r == NULL) {
         return false;
      }
      cnx->remote = r;
      cnx->capacity = cap;
   }
   char *l = strdup(local);
   char *r = remote != NULL ? strdup(remote) : NULL;
   if (l == NULL || (remote != NULL && r == NULL)) {
      free(l);
      free(r);
      return false;
   }
   cnx->local[cnx->count] = l;
   cnx->remote[cnx->count] = r;
   cnx->count++;
   return true;
}

static int
FindPath(VmdbCnx *cnx, const char *local)
{
   for (uint32_t i = 0; i < cnx->count; i++) {
      if (strcmp(cnx->local[i], local) == 0) {
         return (int)i;
      }
   }
   return -1;
}

void
VmdbCnxRemovePaths(VmdbCnx *cnx, char **paths, uint32_t count, bool unset)
{
   VmdbDb *db = cnx->db;
   std::vector<std::string> toUnset;
   for (uint32_t k = 0; k < count; k++) {
      int i = FindPath(cnx, paths[k]);
      if (i < 0) {
         continue;
      }
      char *local = cnx->local[i];
      if (cnx->type == VMDB_CNX_PUB) {
         Vmdb_UnregisterCallback(cnx->ctx, local, (uintptr_t)local);
      } else {
         VmdbDb_Lock(db);
         RbtPathNode *n = RbtPath_Find(&db->mounts, local);
         if (n != NULL && strcmp(RbtStr_Key(&db->mounts, n), local) == 0 &&
             n->value == VmdbCnxTableValue(cnx)) {
            RbtPath_Remove(&db->mounts, n);
         }
         VmdbDb_Unlock(db);
         if (unset) {
            toUnset.push_back(local);
         }
      }
      VmdbDb_Lock(db);
      free(local);
      free(cnx->remote[i]);
      cnx->count--;
      memmove(&cnx->local[i], &cnx->local[i + 1], (cnx->count - i) * sizeof(char *));
      memmove(&cnx->remote[i], &cnx->remote[i + 1], (cnx->count - i) * sizeof(char *));
      VmdbDb_Unlock(db);
   }
   if (cnx->type == VMDB_CNX_PUB && cnx->count == 0) {
      VmdbCnxFreePendingSchema(cnx);   // nothing published: nothing to declare
   }
   if (!toUnset.empty() && cnx->ctx != NULL) {
      uintptr_t trusted = 0;
      Vmdb_GetCtxParam(cnx->ctx, VMDB_P_TRUSTED, &trusted);
      Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 1);
      for (const auto &p : toUnset) {
         Vmdb_Unset(cnx->ctx, p.c_str());
      }
      Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, trusted);
   }
}

VmdbResult
VmdbCnxUpdateMountStateVal(VmdbCnx *cnx)
{
   VmdbCtx *ctx;
   TRY(Vmdb_CloneCtx(cnx->ctx, 0, &ctx));
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
   VmdbResult res = VMDB_S_OK;
   if (Vmdb_PathExists(ctx, cnx->nodePath) == VMDB_S_OK) {
      char path[VMDB_PATH_SIZE];
      res = Vmdb_BeginTransaction(ctx);
      if (res >= 0 &&
          Str_Snprintf(path, sizeof path, "%smountState/val/path/", cnx->typePath) >= 0) {
         Vmdb_Unset(ctx, path);
      }
      for (uint32_t i = 0; i < cnx->count && res >= 0; i++) {
         Str_Snprintf(path, sizeof path, "%smountState/val/path/#%x/local", cnx->typePath,
                      i + 1);
         res = Vmdb_Set(ctx, path, cnx->local[i]);
         if (res >= 0 && cnx->type == VMDB_CNX_SUB) {
            Str_Snprintf(path, sizeof path, "%smountState/val/path/#%x/remote", cnx->typePath,
                         i + 1);
            res = Vmdb_Set(ctx, path, cnx->remote[i]);
         }
      }
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      if (res >= 0) {
         res = end;
      }
      if (res < 0 && res != VMDB_E_DISTRIBUTED) {
         Warning("VmdbCnxUpdateMountStateVal failed: %s\n", Vmdb_GetErrorText(res));
      }
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

/* ---------------------------------------------------------------------
 * Subscribing (subscriber).
 */

static VmdbResult
Subscribe(VmdbCnx *cnx, const std::vector<std::string> &locals,
          const std::vector<std::string> &remotes)
{
   VmdbDb *db = cnx->db;
   if (cnx->adapter == NULL) {
      return VMDB_E_PIPE;
   }
   VmdbDb_Lock(db);
   for (RbtPathNode *m = RbtPath_First(&db->mounts); m != NULL;
        m = RbtPath_Next(&db->mounts, m)) {
      const char *key = RbtStr_Key(&db->mounts, m);
      for (const auto &l : locals) {
         if (VmdbPath_IsPrefix(key, l.c_str()) || VmdbPath_IsPrefix(l.c_str(), key)) {
            VmdbDb_Unlock(db);
            return VMDB_E_ALREADY_SUBSCRIBED;
         }
      }
   }
   VmdbDb_Unlock(db);

   uintptr_t trusted = 0;
   Vmdb_GetCtxParam(cnx->ctx, VMDB_P_TRUSTED, &trusted);
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 1);
   for (const auto &l : locals) {
      /* Old data at the mount point goes; a point never declared holds none. */
      if (Vmdb_PathExists(cnx->ctx, l.c_str()) == VMDB_S_OK) {
         Vmdb_Unset(cnx->ctx, l.c_str());
      }
      /* So do the generations of the old nodes: a write through the mount
       * must carry the publisher's generation of a node, and one the
       * publisher never had starts afresh. */
      VmdbTuple forget = {};
      forget.path = l.c_str();
      forget.action = VMDB_ACTION_UNSET;
      forget.generation = 0;
      VmdbDbApplyTuples(db, &forget, NULL);
   }
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, trusted);

   std::vector<char *> added;
   VmdbResult res = VMDB_S_OK;
   VmdbDb_Lock(db);
   for (size_t i = 0; i < locals.size(); i++) {
      if (RbtPath_Insert(&db->mounts, locals[i].c_str(), VmdbCnxTableValue(cnx)) == NULL ||
          !AddPath(cnx, locals[i].c_str(), remotes[i].c_str())) {
         res = VMDB_E_MEMORY;
         break;
      }
      added.push_back((char *)locals[i].c_str());
   }
   VmdbDb_Unlock(db);

   if (res >= 0) {
      std::vector<const char *> rp;
      for (const auto &r : remotes) {
         rp.push_back(r.c_str());
      }
      res = VmdbMsg_WriteSubscribe(cnx->adapter, rp.data(), rp.size());
      if (res >= 0) {
         res = VmdbPipe2_Send(cnx->adapter, VmdbCnxTimeoutMs());
      }
      if (res >= 0) {
         res = VmdbCnxWaitAndRecv(cnx,
                                  VMDB_SECTION_PUBLISH | VMDB_SECTION_SCHEMA |
                                     VMDB_SECTION_TUPLES | VMDB_SECTION_STATUS |
                                     VMDB_SECTION_END,
                                  VMDB_SECTION_PUBLISH);
      }
   }
   if (res < 0) {
      VmdbDb_Lock(db);
      for (const auto &l : locals) {   // entries that never reached the list
         RbtPathNode *n = RbtPath_Find(&db->mounts, l.c_str());
         if (n != NULL && strcmp(RbtStr_Key(&db->mounts, n), l.c_str()) == 0 &&
             n->value == VmdbCnxTableValue(cnx) && FindPath(cnx, l.c_str()) < 0) {
            RbtPath_Remove(&db->mounts, n);
         }
      }
      VmdbDb_Unlock(db);
      VmdbCnxRemovePaths(cnx, added.data(), (uint32_t)added.size(), true);
      return res;
   }
   return VmdbCnxProcess(cnx);
}

static void
Unsubscribe(VmdbCnx *cnx, std::vector<std::string> &dropUnset,
            std::vector<std::string> &dropKeep)
{
   if (cnx->adapter != NULL && !(VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE_ERROR)) {
      std::vector<const char *> a, b;
      for (const auto &p : dropUnset) {
         const char *r = VmdbCnxMapPath(cnx, p.c_str(), true);
         if (r != NULL) {
            a.push_back(r);
         }
      }
      for (const auto &p : dropKeep) {
         const char *r = VmdbCnxMapPath(cnx, p.c_str(), true);
         if (r != NULL) {
            b.push_back(r);
         }
      }
      VmdbMsg_WriteEnd(cnx->adapter, a.data(), a.size(), b.data(), b.size());
   }
   std::vector<char *> u, k;
   for (auto &p : dropUnset) {
      u.push_back((char *)p.c_str());
   }
   for (auto &p : dropKeep) {
      k.push_back((char *)p.c_str());
   }
   VmdbCnxRemovePaths(cnx, u.data(), (uint32_t)u.size(), true);
   VmdbCnxRemovePaths(cnx, k.data(), (uint32_t)k.size(), false);
}

VmdbResult
VmdbCnxApplyMountState(VmdbCnx *cnx)
{
   VmdbCtx *ctx = cnx->ctx;
   char path[VMDB_PATH_SIZE];
   char req[VMDB_PATH_SIZE] = "";
   Str_Snprintf(path, sizeof path, "%smountState/new", cnx->typePath);
   TRY(Vmdb_Get(ctx, path, req, sizeof req));
   char reqAbs[VMDB_PATH_SIZE];
   TRY(Vmdb_GetAbsPath(ctx, req, reqAbs));
   char list[VMDB_PATH_SIZE];
   if (Str_Snprintf(list, sizeof list, "%sval/path/", reqAbs) < 0) {
      return VMDB_E_INVALID_PATH;
   }

   std::vector<std::string> mountL, mountR, dropUnset, dropKeep;
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   Vmdb_SetCurrentPath(ctx, "/");
   char child[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetFirstChild(ctx, list, child);
   while (res == VMDB_S_OK) {
      char elem[VMDB_PATH_SIZE], p[VMDB_PATH_SIZE];
      char local[VMDB_PATH_SIZE] = "", remote[VMDB_PATH_SIZE] = "";
      bool present = true, doUnset = true;
      Vmdb_GetAbsPath(ctx, child, elem);
      Str_Snprintf(p, sizeof p, "%slocal", elem);
      Vmdb_Get(ctx, p, local, sizeof local);
      Str_Snprintf(p, sizeof p, "%spresent", elem);
      Vmdb_GetBool(ctx, p, &present);
      if (cnx->type == VMDB_CNX_SUB) {
         Str_Snprintf(p, sizeof p, "%sdoUnset", elem);
         Vmdb_GetBool(ctx, p, &doUnset);
         Str_Snprintf(p, sizeof p, "%sremote", elem);
         Vmdb_Get(ctx, p, remote, sizeof remote);
      }
      char la[VMDB_PATH_SIZE] = "", ra[VMDB_PATH_SIZE] = "";
      if (local[0] != '\0' && Vmdb_GetAbsPath(ctx, local, la) >= 0 &&
          (cnx->type != VMDB_CNX_SUB ||
           (remote[0] != '\0' && VmdbPath_GetAbsPath("/", remote, ra) >= 0))) {
         bool listed = FindPath(cnx, la) >= 0;
         if (present) {
            if (!listed) {
               mountL.push_back(la);
               mountR.push_back(ra);
            }
         } else if (listed) {
            (doUnset ? dropUnset : dropKeep).push_back(la);
         }
      }
      res = Vmdb_GetNextSibling(ctx, child, child);
   }
   Vmdb_SetCurrentPath(ctx, saved);

   res = VMDB_S_OK;
   if (!mountL.empty()) {
      res = cnx->type == VMDB_CNX_PUB ? VMDB_E_INVALID_ARG : Subscribe(cnx, mountL, mountR);
   }
   if (res >= 0 && (!dropUnset.empty() || !dropKeep.empty())) {
      Unsubscribe(cnx, dropUnset, dropKeep);
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Section handlers.
 */

static VmdbResult
RecvVersion(void *data, VmdbPipe2 *p)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   int32_t major, minor;
   TRY(VmdbMsg_ReadVersion(p, &major, &minor));
   cnx->peerMajor = major;
   cnx->peerMinor = minor;
   if (cnx->type == VMDB_CNX_SUB) {
      return major == -1 || minor == -1 ? VMDB_E_PIPE_BAD_VERSION : VMDB_S_OK;
   }
   VmdbResult res = VmdbMsg_WriteVersionAnswer(p, major, minor);
   if (res == VMDB_E_PIPE_BAD_VERSION) {
      /* The refusal must reach the peer before the connection closes. */
      VmdbPipe2_Send(p, VmdbCnxTimeoutMs());
   }
   return res;
}

static VmdbResult
RecvPublish(void *data, VmdbPipe2 *p)
{
   (void)data;
   return VmdbMsg_ReadPublish(p);
}

static VmdbResult
RecvSubscribe(void *data, VmdbPipe2 *p)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   std::vector<std::string> fresh;
   VmdbResult res = VMDB_S_OK;
   for (;;) {
      char path[VMDB_MSG_PATH_SIZE];
      VmdbResult r = VmdbMsg_ReadListPath(p, path, sizeof path);
      if (r < 0) {
         return r;
      }
      if (r == 1) {
         break;
      }
      if (res < 0) {
         continue;
      }
      if (!IsAbsDir(path) || !VmdbPath_HasNoPattern(path)) {
         res = VMDB_E_INVALID_PATH;
      } else if (!VmdbDb_IsSchemaPath(cnx->db, path)) {
         res = VMDB_E_NOT_FOUND;
      } else if (FindPath(cnx, path) < 0) {
         fresh.push_back(path);
      }
   }
   std::vector<char *> added;
   for (size_t i = 0; i < fresh.size() && res >= 0; i++) {
      if (!AddPath(cnx, fresh[i].c_str(), NULL)) {
         res = VMDB_E_MEMORY;
         break;
      }
      char *stored = cnx->local[cnx->count - 1];
      added.push_back(stored);
      res = Vmdb_RegisterCallback(cnx->ctx, stored,
                                  VMDB_CB_RECURSIVE | VMDB_CB_CHANGES | VMDB_CB_HOLDABLE,
                                  (uintptr_t)stored);
   }
   for (size_t i = 0; i < added.size() && res >= 0; i++) {
      res = SendSchema(cnx, added[i]);
   }
   for (size_t i = 0; i < added.size() && res >= 0; i++) {
      res = SendAllTuples(cnx, added[i]);
   }
   if (res >= 0) {
      res = VmdbMsg_WritePublish(p);
   }
   if (res >= 0 && !VmdbCnxWriteArmed(cnx)) {
      res = VmdbCnxSendAsync(cnx);
   }
   if (res >= 0) {
      VmdbCnxUpdateMountStateVal(cnx);
      return VMDB_S_OK;
   }
   if (!(VmdbPipe2_GetState(p) & VMDB_PIPE_ERROR)) {
      VmdbMsg_WriteStatus(p, res);
      if (!VmdbCnxWriteArmed(cnx)) {
         VmdbCnxSendAsync(cnx);
      }
   }
   std::vector<std::string> copies(added.begin(), added.end());
   std::vector<char *> ptrs;
   for (auto &c : copies) {
      ptrs.push_back((char *)c.c_str());
   }
   VmdbCnxRemovePaths(cnx, ptrs.data(), (uint32_t)ptrs.size(), false);
   Warning("VmdbCnxRecvSubscribe failed: (%d) %s\n", res, Vmdb_GetErrorText(res));
   return VMDB_S_OK;
}

static VmdbResult
RecvSchema(void *data, VmdbPipe2 *p, const char *root)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   char path[VMDB_PATH_SIZE] = "";
   char schemaRoot[VMDB_PATH_SIZE];
   const char *local = root != NULL ? VmdbCnxMapPath(cnx, root, false) : NULL;
   VmdbResult res = VMDB_S_OK;
   if (local == NULL || VmdbPath_ToSchemaPath(local, schemaRoot) < 0) {
      res = VMDB_E_INVALID_PATH;
   }
   char prev[VMDB_MSG_PATH_SIZE] = "";
   for (;;) {
      VmdbMsgSchemaRecord rec;
      VmdbResult r = VmdbMsg_ReadSchemaRecord(p, prev, NULL, &rec);
      if (r < 0) {
         res = r;
         break;
      }
      if (r == 1) {
         break;
      }
      if (res >= 0) {
         res = JoinUnder(schemaRoot, rec.path, path);
      }
      if (res >= 0) {
         VmdbSchemaInfo info;
         memset(&info, 0, sizeof info);
         info.protection = (uint32_t)rec.protection;
         info.versionMajor = (uint32_t)(cnx->peerMajor < 0 ? 0 : cnx->peerMajor);
         info.versionMinor = (uint32_t)(cnx->peerMinor < 0 ? 0 : cnx->peerMinor);
         info.type = (VmdbSchemaType)rec.type;
         info.defaultValue = rec.defaultValue;
         info.xrefTarget = rec.xrefTarget[0] != '\0' ? rec.xrefTarget : NULL;
         info.enumValues = rec.numEnumValues > 0 ? rec.enumValues : NULL;
         info.numEnumValues = rec.numEnumValues > 0 ? (uint32_t)rec.numEnumValues : 0;
         info.tmplSrcLink = rec.tmplSrcLink[0] != '\0' ? rec.tmplSrcLink : NULL;
         info.tmplCopyLink = rec.tmplCopyLink[0] != '\0' ? rec.tmplCopyLink : NULL;
         res = VmdbAddSchema(cnx->db, path, &info, false);
      }
      VmdbMsg_FreeSchemaRecord(NULL, &rec);
   }
   if (res < 0) {
      Warning("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", path, res,
              Vmdb_GetErrorText(res));
      return res;
   }
   return VMDB_S_OK;
}

struct TupleBuf {
   int32_t action;
   std::string path;
   uint64_t seq;
   std::string value;
   bool hasValue;
};

/*
 * Reads the records of a TUPLES section up to its end.  The result is the
 * read's: negative when the section could not be read through.  A record
 * that was read but cannot be applied (its path) leaves its code in *res
 * and the rest is still read.
 */
static VmdbResult
ReadTupleList(VmdbCnx *cnx, VmdbPipe2 *p, const char *root, std::vector<TupleBuf> &out,
              VmdbResult *resOut)
{
   VmdbResult &res = *resOut;
   char prev[VMDB_MSG_PATH_SIZE] = "";
   for (;;) {
      VmdbMsgTupleRecord rec;
      VmdbResult r = VmdbMsg_ReadTupleRecord(p, prev, NULL, &rec);
      if (r < 0) {
         return r;
      }
      if (r == 1) {
         return VMDB_S_OK;
      }
      char path[VMDB_PATH_SIZE];
      if (res >= 0) {
         res = JoinUnder(root, rec.path, path);
      }
      if (res >= 0 && cnx->type == VMDB_CNX_PUB) {
         res = AddCmdPrefix(cnx, path, path);
      }
      if (res >= 0) {
         out.push_back({rec.action, path, rec.sequence, rec.value != NULL ? rec.value : "",
                        rec.value != NULL});
      }
      VmdbMsg_FreeTupleRecord(NULL, &rec);
   }
}

/* The first plain array element ("#...", not a command's "##...") on the
 * way from `top` down to `path`, or empty. */
static std::string
FirstElementBelow(const std::string &top, const std::string &path)
{
   size_t pos = top.size();
   while (pos < path.size()) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) {
         break;
      }
      if (path[pos] == '#' && (pos + 1 >= path.size() || path[pos + 1] != '#')) {
         return path.substr(0, slash + 1);
      }
      pos = slash + 1;
   }
   return std::string();
}

/*
 * Publisher: a subscriber's unset of a node stands for its subtree as the
 * subscriber sees it.  Every node below that the subscriber may see (its
 * own command elements, readable, known to its version, allowed by the
 * policy) and that the list does not name is unset too, at its next
 * generation; a plain array element on the way goes as one unset of the
 * element, which takes its subtree.  A command element itself stays, as a
 * subscriber never sends the unset of one.  A container that holds nothing here
 * needs no tuple of its own (nor its protection: the nodes below carry
 * theirs); one that does is unset at its next generation.
 */
static void
ExpandSubtreeUnsets(VmdbCnx *cnx, const char *root, std::vector<TupleBuf> &recs)
{
   VmdbDb *db = cnx->db;
   char schemaRoot[VMDB_PATH_SIZE];
   if (VmdbPath_ToSchemaPath(root, schemaRoot) != VMDB_S_OK) {
      return;
   }
   std::set<std::string> named;
   for (const auto &r : recs) {
      named.insert(r.path);
   }
   std::vector<TupleBuf> added;
   std::vector<bool> drop(recs.size(), false);
   for (size_t i = 0; i < recs.size(); i++) {
      const std::string top = recs[i].path;
      if (recs[i].action != VMDB_ACTION_UNSET || VmdbPath_IsArrayElement(top.c_str())) {
         continue;
      }
      ValueWalk w{db, {}};
      if (VmdbDb_WalkRange(db, top.c_str(), false, CollectValueNode, &w) < 0) {
         continue;
      }
      VmdbDb_Lock(db);
      VmdbSchemaNode *sn;
      bool container = VmdbDbFindSchema(db, top.c_str(), &sn) >= 0 && sn != NULL &&
                       sn->type == VMDB_TYPE_NONE;
      VmdbValueNode *own = VmdbDbFindValue(db, top.c_str());
      if (container) {
         if (own == NULL) {
            drop[i] = true;
         } else {
            recs[i].seq = own->generation + 1;
         }
      }
      VmdbDb_Unlock(db);
      for (const auto &it : w.items) {
         char stripped[VMDB_PATH_SIZE];
         if (it.path == top || named.count(it.path) != 0 || IsCmdElement(it.path.c_str()) ||
             !StripCmdPrefix(cnx, it.path.c_str(), stripped) ||
             !TupleGoes(cnx, schemaRoot, it.path.c_str(), VMDB_ACTION_SET, 0) ||
             !CanRead(cnx, it.path.c_str())) {
            continue;
         }
         std::string target = FirstElementBelow(top, it.path);
         uint64_t gen = it.generation + 1;
         if (target.empty()) {
            target = it.path;
         } else {
            VmdbDb_Lock(db);
            VmdbValueNode *e = VmdbDbFindValue(db, target.c_str());
            gen = e != NULL ? e->generation + 1 : 1;
            VmdbDb_Unlock(db);
         }
         if (named.insert(target).second) {
            added.push_back({VMDB_ACTION_UNSET, target, gen, "", false});
         }
      }
   }
   std::vector<TupleBuf> out;
   for (size_t i = 0; i < recs.size(); i++) {
      if (!drop[i]) {
         out.push_back(std::move(recs[i]));
      }
   }
   for (auto &a : added) {
      out.push_back(std::move(a));
   }
   recs.swap(out);
}

static bool
Published(VmdbCnx *cnx, const char *root)
{
   for (uint32_t i = 0; i < cnx->count; i++) {
      if (strncmp(cnx->local[i], root, strlen(cnx->local[i])) == 0) {
         return true;
      }
   }
   return false;
}

static VmdbResult
RecvTuples(void *data, VmdbPipe2 *p, const char *root)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   const char *base = NULL;
   VmdbResult res = VMDB_S_OK;
   if (cnx->type == VMDB_CNX_SUB) {
      base = root != NULL ? VmdbCnxMapPath(cnx, root, false) : NULL;
      if (base == NULL) {
         Log("VmdbCnxRecvTuples got invalid remote path %s\n", root != NULL ? root : "");
         std::vector<TupleBuf> ignored;
         VmdbResult unused = VMDB_E_SUB;
         VmdbResult r = ReadTupleList(cnx, p, "/", ignored, &unused);
         if (r < 0) {
            Warning("VmdbCnxRecvTuples failed: (%d) %s\n", r, Vmdb_GetErrorText(r));
         }
         return r;
      }
   } else {
      base = root;
      if (root == NULL || !IsAbsDir(root) || !Published(cnx, root)) {
         /* A subscriber writes only below what it subscribed to. */
         res = VMDB_E_SUB;
         base = "/";
      }
   }
   std::vector<TupleBuf> recs;
   VmdbResult r = ReadTupleList(cnx, p, base, recs, &res);
   if (r < 0) {
      /*
       * The section could not be read through (a bad action, a record cut
       * short): nothing after the failure can be trusted to start a section.
       * A publisher still answers the transaction; then the section fails,
       * which leaves the rest of the message unread and closes the
       * connection.
       */
      Warning("VmdbCnxRecvTuples failed: (%d) %s\n", r, Vmdb_GetErrorText(r));
      if (cnx->type == VMDB_CNX_PUB && VmdbMsg_WriteStatus(p, r) >= 0) {
         VmdbPipe2_Send(p, VmdbCnxTimeoutMs());
      }
      return r;
   }
   if (res >= 0 && cnx->type == VMDB_CNX_PUB) {
      ExpandSubtreeUnsets(cnx, base, recs);
   }
   if (res >= 0 && !recs.empty()) {
      std::vector<VmdbTuple> tuples(recs.size());
      std::vector<size_t> order;
      for (int g = 0; g < 3; g++) {
         for (size_t i = 0; i < recs.size(); i++) {
            bool unset = recs[i].action == VMDB_ACTION_UNSET;
            bool elem = VmdbPath_IsArrayElement(recs[i].path.c_str());
            int group = unset ? (elem ? 1 : 0) : 2;
            if (group == g) {
               order.push_back(i);
            }
         }
      }
      for (size_t k = 0; k < order.size(); k++) {
         const TupleBuf &b = recs[order[k]];
         VmdbTuple *t = &tuples[k];
         memset(t, 0, sizeof *t);
         t->action = (VmdbAction)b.action;
         t->path = b.path.c_str();
         t->value = b.hasValue ? b.value.c_str() : NULL;
         t->generation = b.seq;
         t->next = k + 1 < order.size() ? &tuples[k + 1] : NULL;
      }
      uintptr_t ignore = 0;
      Vmdb_GetCtxParam(cnx->ctx, VMDB_P_IGNORE_OWN, &ignore);
      Vmdb_SetCtxParam(cnx->ctx, VMDB_P_IGNORE_OWN, 1);
      bool applied;
      res = VmdbDbCommit(cnx->db, &tuples[0], cnx->ctx, cnx->sh, false, &applied);
      Vmdb_SetCtxParam(cnx->ctx, VMDB_P_IGNORE_OWN, ignore);
   }
   if (cnx->type == VMDB_CNX_PUB) {
      VmdbResult w = VmdbMsg_WriteStatus(p, res);
      if (w >= 0 && !VmdbCnxWriteArmed(cnx)) {
         w = VmdbCnxSendAsync(cnx);
      }
      return w;
   }
   if (res < 0 && res != VMDB_E_ACCESS) {
      Warning("VmdbCnxRecvTuples failed: (%d) %s\n", res, Vmdb_GetErrorText(res));
      return res;
   }
   return VMDB_S_OK;
}

static void
ReportAsyncFailure(VmdbTuple *list, VmdbResult code)
{
   static const char dashes[] = "------------------------------------------------------------\n";
   Warning("%s", dashes);
   Warning("Bug 68812: Unhandled async transaction failure. %d %s\n", code,
           Vmdb_GetErrorText(code));
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      Warning("%s action:%u, testAndSet:%u, seq:%u\n", t->path, (unsigned)t->action,
              (unsigned)t->testAndSet, (unsigned)(uint32_t)t->generation);
   }
   Warning("\n");
   Warning("BUG FILING INSTRUCTIONS:\n");
   Warning("Please submit the UI and RUK log files.  Backtraces and core\n");
   Warning("dumps are not necessary.\n");
   Warning("%s", dashes);
}

static VmdbResult
RecvStatus(void *data, VmdbPipe2 *p, const char *arg)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   VmdbResult code;
   TRY(VmdbMsg_ReadStatus(p, arg, &code));
   cnx->gotStatus = true;
   cnx->status = code;
   VmdbResult res = code;
   if (cnx->asyncHead != NULL && cnx->inFlight) {
      VmdbCnxAsync *a = cnx->asyncHead;
      if (code == VMDB_S_OK) {
         res = VmdbDbApplyTuples(cnx->db, a->list, NULL);
      } else {
         if (a->list != NULL && a->list->ownerData == NULL) {
            ReportAsyncFailure(a->list, code);
         }
         for (VmdbTuple *t = a->list; t != NULL; t = t->next) {
            t->result = code;
         }
         VmdbDbNotify(cnx->db, a->list, NULL);
      }
      cnx->asyncHead = a->next;
      if (cnx->asyncHead == NULL) {
         cnx->asyncTail = NULL;
      }
      VmdbCnxFreeAsync(a);
      cnx->inFlight = false;
   }
   if (res < 0) {
      Warning("Vmdb error %d sending asynchronous update in VmdbCnxRecvStatus\n", res);
   }
   return res;
}

static VmdbResult
RecvEnd(void *data, VmdbPipe2 *p)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   std::vector<std::string> paths;
   for (;;) {
      char path[VMDB_PATH_SIZE];
      VmdbResult r = VmdbMsg_ReadListPath(p, path, sizeof path);
      if (r < 0) {
         return r;
      }
      if (r == 1) {
         break;
      }
      const char *local = cnx->type == VMDB_CNX_SUB ? VmdbCnxMapPath(cnx, path, false) : path;
      if (local != NULL) {
         paths.push_back(local);
      }
   }
   std::vector<char *> ptrs;
   for (auto &s : paths) {
      ptrs.push_back((char *)s.c_str());
   }
   VmdbCnxRemovePaths(cnx, ptrs.data(), (uint32_t)ptrs.size(), true);
   VmdbCnxUpdateMountStateVal(cnx);
   return VMDB_S_OK;
}

const VmdbMsgHandlers vmdbCnxHandlers = {
   RecvPublish, RecvSubscribe, RecvSchema, RecvTuples, RecvStatus, RecvEnd, RecvVersion,
};

/* ---------------------------------------------------------------------
 * Transactions (subscriber).
 */

void
VmdbCnxFreeAsync(VmdbCnxAsync *a)
{
   for (VmdbTuple *t = a->list; t != NULL; t = t->next) {
      free((char *)t->path);
      free((char *)t->value);
   }
   free(a->base);
   free(a);
}

VmdbResult
VmdbCnxCommitSync(VmdbCnx *cnx, const char *root, VmdbTuple *list)
{
   if (cnx->adapter == NULL) {
      return VMDB_E_PIPE;
   }
   if (cnx->asyncHead != NULL) {
      return VMDB_E_ASYNC_PENDING;
   }
   VmdbResult res = VmdbCnxSendTuples(cnx, root, list);
   if (res >= 0) {
      res = VmdbPipe2_Send(cnx->adapter, VmdbCnxTimeoutMs());
   }
   if (res < 0) {
      if (res != VMDB_E_SUB) {
         VmdbCnxClose(cnx, res);
      }
      return res;
   }
   cnx->gotStatus = false;
   res = VmdbCnxWaitAndRecv(cnx,
                            VMDB_SECTION_SCHEMA | VMDB_SECTION_TUPLES | VMDB_SECTION_STATUS |
                               VMDB_SECTION_END,
                            VMDB_SECTION_STATUS);
   if (!cnx->gotStatus) {
      VmdbResult closeCode = res == VMDB_E_TIMEOUT ? VMDB_E_PIPE : res;
      VmdbCnxClose(cnx, closeCode);
      return closeCode < 0 ? closeCode : VMDB_E_PIPE;
   }
   res = cnx->status;
   if (res >= 0) {
      res = VmdbDbApplyTuples(cnx->db, list, NULL);
   }
   /* The answer decides the commit.  Whatever came after it (the peer's
    * next updates, or its going away, which closes the connection and
    * shows in its "lastError") happened to a commit already made. */
   VmdbCnxProcess(cnx);
   return res;
}

VmdbResult
VmdbCnxWriteOldestAsync(VmdbCnx *cnx)
{
   VmdbCnxAsync *a = cnx->asyncHead;
   VmdbResult res = VmdbCnxSendTuples(cnx, a->root, a->list);
   if (res < 0) {
      return res;
   }
   cnx->inFlight = true;
   return VmdbCnxSendAsync(cnx);
}

VmdbResult
VmdbCnxCommitAsync(VmdbCnx *cnx, const char *root, VmdbTuple *list)
{
   VmdbDb *db = cnx->db;
   VmdbCnxAsync *a = (VmdbCnxAsync *)calloc(1, sizeof *a);
   if (a == NULL) {
      VmdbCnxClose(cnx, VMDB_E_MEMORY);
      return VMDB_E_MEMORY;
   }
   Str_Strcpy(a->root, root, sizeof a->root);
   a->list = list;
   a->ownerData = list != NULL ? list->ownerData : NULL;
   /* The commit's tuples lie in one array; its lowest element is its start. */
   a->base = list;
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      if (t < a->base) {
         a->base = t;
      }
   }
   VmdbDb_Lock(db);
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      if ((t->action != VMDB_ACTION_SET && t->action != VMDB_ACTION_UNSET) || t->testAndSet) {
         continue;
      }
      VmdbValueNode *n = VmdbDbFindValue(db, t->path);
      if (n != NULL) {
         t->generation = n->generation + 1;
      }
      for (VmdbCnxAsync *o = cnx->asyncHead; o != NULL; o = o->next) {
         for (VmdbTuple *u = o->list; u != NULL; u = u->next) {
            if ((u->action == VMDB_ACTION_SET || u->action == VMDB_ACTION_UNSET) &&
                strcmp(u->path, t->path) == 0) {
               t->generation = u->generation + 1;
            }
         }
      }
   }
   VmdbDb_Unlock(db);

   if (cnx->asyncTail != NULL) {
      cnx->asyncTail->next = a;
   } else {
      cnx->asyncHead = a;
   }
   cnx->asyncTail = a;

   /* On failure the commit keeps its list: take the record out, not the list. */
   auto takeOut = [cnx, a]() {
      VmdbCnxAsync **link = &cnx->asyncHead;
      VmdbCnxAsync *prev = NULL;
      while (*link != a) {
         prev = *link;
         link = &(*link)->next;
      }
      *link = a->next;
      if (cnx->asyncTail == a) {
         cnx->asyncTail = prev;
      }
      free(a);
   };
   if (cnx->adapter == NULL) {
      takeOut();
      return VMDB_E_PIPE;
   }
   if (a != cnx->asyncHead || VmdbCnxWriteArmed(cnx)) {
      return VMDB_S_OK;
   }
   VmdbResult res = VmdbCnxWriteOldestAsync(cnx);
   if (res < 0) {
      cnx->inFlight = false;
      takeOut();
      if (res != VMDB_E_SUB) {
         VmdbCnxClose(cnx, res);
      }
   }
   return res;
}
