/*
 * vmhsSnapshotTree.cpp --
 *
 *    The snapshot tree of a managed machine, published under
 *    "<vmRoot>snapshot/" for clients: one element per snapshot with its
 *    relations as references to other elements, the current snapshot, the
 *    machines it was cloned from and the most-recently-used list.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsSnapshot.h"

// Gives the string stored in the "type" field of a snapshot's element. A type other than the three
// listed becomes "undefined", so an unexpected value does not stop the publishing.
static const char *
VMHSSnapshotTypeName(uint32_t type)
{
   switch (type) {
   case SNAPSHOT_TYPE_POWERED_OFF:
      return "poweredOff";
   case SNAPSHOT_TYPE_RUNNING:
      return "poweredOn";
   case SNAPSHOT_TYPE_SUSPENDED:
      return "suspended";
   default:
      return "undefined";
   }
}

// Replaces everything below "snapshot/mru" with maxItems and one element per id. The position is
// kept in "index": ids {7, 4, 0} with maxItems 5 give index 0 with uid 7 and index 1 with uid 4.
// Each step runs only while res is not negative, so the first failure is what reaches VMHSEndOwn.
VmdbResult
VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmRoot, int32_t maxItems, const uint32_t *ids)
{
   bool own = false;
   char path[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE], item[VMDB_PATH_SIZE];
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VMHSVMJoin(vmRoot, "snapshot/mru", path);
   }
   if (res >= 0) {
      // The old list goes first, because the loop below only adds elements and would otherwise
      // append to the earlier ones.
      Vmdb_Unset(ctx, path);
      res = VMHSVMJoin(vmRoot, "snapshot/mru/maxItems", path);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, path, maxItems);
   }
   // An id of 0 ends the list early, and ids may be NULL for an empty one. The test against
   // maxItems comes before ids[i] is read, so an array holding exactly maxItems ids needs no
   // closing 0.
   for (int32_t i = 0; res >= 0 && ids != NULL && i < maxItems && ids[i] != 0; i++) {
      res = VMHSVMJoin(vmRoot, "snapshot/mru/item/#", path);
      if (res >= 0) {
         res = VMHSSnapshotNewElem(ctx, path, elem);
      }
      if (res >= 0) {
         res = VMHSVMJoin(elem, "index", item);
      }
      if (res >= 0) {
         res = Vmdb_SetInt(ctx, item, i);
      }
      if (res >= 0) {
         res = VMHSVMJoin(elem, "snapshotUID", item);
      }
      if (res >= 0) {
         res = Vmdb_SetInt(ctx, item, (int32_t)ids[i]);
      }
   }
   res = VMHSEndOwn(ctx, own, res);
   if (res < 0) {
      Log("VMHSSnapshotPublishMRU failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

/* One element per snapshot, created first so that references can name
 * elements filled later. */
static VmdbResult
VMHSSnapshotWriteTree(VmdbCtx *ctx, const char *vmRoot, const SnapshotTree *tree)
{
   std::vector<std::string> elems;
   char path[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(vmRoot, "snapshot", path);
   if (res >= 0) {
      // The mru list, current, top and cloneOf also live below "snapshot" and vanish here, so this
      // has to stay ahead of all the writes that follow.
      Vmdb_Unset(ctx, path);
      res = VMHSVMJoin(vmRoot, "snapshot/tree/#", path);
   }
   for (int32_t i = 0; res >= 0 && i < tree->count; i++) {
      // path keeps its "#" pattern for the whole loop while rel receives the new element's path.
      // Entry i of the tree must end up at elems[i], since the tree states its relations as
      // indexes into entries.
      res = VMHSSnapshotNewElem(ctx, path, rel);
      if (res >= 0) {
         elems.push_back(rel);
      }
   }
   // Turns an index of the tree into the path of its element. An index outside the tree, such as
   // -1, gives NULL, which the callers take as "no such relation".
   auto ref = [&](int32_t index) -> const char * {
      return index >= 0 && index < (int32_t)elems.size() ? elems[index].c_str() : NULL;
   };
   for (int32_t i = 0; res >= 0 && i < tree->count; i++) {
      const SnapshotTreeNode *n = &tree->entries[i];
      // Getting here with res not negative means the loop above made an element for each entry, so
      // elems[i] exists. Field names are appended without a separator, so the stored path has to
      // end with one.
      const std::string &e = elems[i];
      // The uid is unsigned but the field is a signed int: 4294967295 is stored as -1, and a
      // reader has to cast it back.
      res = Vmdb_SetInt(ctx, (e + "snapshotUID").c_str(), (int32_t)n->uid);
      if (res >= 0) {
         res = Vmdb_Set(ctx, (e + "displayName").c_str(), n->displayName ? n->displayName : "");
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, (e + "description").c_str(), n->description ? n->description : "");
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, (e + "type").c_str(), VMHSSnapshotTypeName(n->type));
      }
      if (res >= 0) {
         res = Vmdb_SetInt64(ctx, (e + "createTime").c_str(), (int64_t)n->createTime);
      }
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, (e + "hasIndependentDisks").c_str(), n->hasIndependentDisks);
      }
      const struct {
         const char *name;
         int32_t index;
      } links[] = {{"parent", n->parent}, {"sibling", n->nextSibling},
                   {"firstChild", n->firstChild}};
      for (const auto &l : links) {
         // A relation without a target is left out rather than written empty. Index 0 is a valid
         // target, hence the test on the path and not on the index.
         if (res >= 0 && ref(l.index) != NULL) {
            res = Vmdb_Set(ctx, (e + l.name).c_str(), ref(l.index));
         }
      }
      for (const SnapshotStringList *c = n->clones; res >= 0 && c != NULL; c = c->next) {
         res = VMHSSnapshotNewElem(ctx, (e + "clones/#").c_str(), rel);
         if (res >= 0) {
            std::string ce = std::string(rel) + "cfgFile";
            res = Vmdb_Set(ctx, ce.c_str(), c->string ? c->string : "");
         }
      }
   }
   if (res >= 0 && ref(tree->current) != NULL && VMHSVMJoin(vmRoot, "snapshot/current", path) >= 0) {
      res = Vmdb_Set(ctx, path, ref(tree->current));
   }
   // Entry 0 is published as the top of the tree. For an empty tree ref(0) is NULL, and neither
   // "top" nor "current" is written.
   if (res >= 0 && ref(0) != NULL && VMHSVMJoin(vmRoot, "snapshot/top", path) >= 0) {
      res = Vmdb_Set(ctx, path, ref(0));
   }
   for (const SnapshotStringList *c = tree->cloneOf; res >= 0 && c != NULL; c = c->next) {
      res = VMHSVMJoin(vmRoot, "snapshot/cloneOf/#", path);
      if (res >= 0) {
         res = VMHSSnapshotNewElem(ctx, path, rel);
      }
      if (res >= 0) {
         std::string ce = std::string(rel) + "cfgFile";
         res = Vmdb_Set(ctx, ce.c_str(), c->string ? c->string : "");
      }
   }
   // This joins the transaction already open in the caller, and it must follow the Unset of
   // "snapshot", which would take the list away again.
   if (res >= 0) {
      res = VMHSSnapshotPublishMRU(ctx, vmRoot, tree->mruMax, tree->mru);
   }
   return res;
}

// Reads the machine's snapshot tree from disk and rewrites its "snapshot/" part. On a failed read,
// msg receives the message text and the result is VMDB_E_MESSAGE. The context's current path is
// moved to vmRoot for the relative reads and put back on the way out, also after a failure.
VmdbResult
VMHSSnapshotPublishTree(VmdbCtx *ctx, const char *vmRoot, char **msg)
{
   char saved[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
   char cfgPath[VMDB_PATH_SIZE] = "", execState[VMDB_PATH_SIZE] = "";
   bool own = false;
   SnapshotTree *tree = NULL;
   if (msg != NULL) {
      *msg = NULL;
   }
   Vmdb_GetCurrentPath(ctx, saved);
   VmdbResult res = Vmdb_SetCurrentPath(ctx, vmRoot);
   if (res >= 0) {
      res = Vmdb_Get(ctx, "cfgPath", cfgPath, sizeof cfgPath);
   }
   if (res >= 0) {
      // The result is ignored on purpose of flow: a state that cannot be read leaves execState as
      // the empty string, and publishing goes on.
      Vmdb_Get(ctx, "ruk/execState/val/", execState, sizeof execState);
      res = VMHSBeginOwn(ctx, &own);
   }
   if (res >= 0) {
      SnapshotError err = Snapshot_GetTree(cfgPath, &tree);
      if (!Snapshot_IsSuccess(err)) {
         if (msg != NULL) {
            *msg = Msg_GetString(Snapshot_Err2MsgString(err.type, err.code));
         }
         Log("Snapshot_GetTree(%s) failed: %s.\n", cfgPath,
             Snapshot_Err2String(err.type, err.code));
         res = VMDB_E_MESSAGE;
      }
   }
   // A running machine's state is left alone; otherwise the state on disk decides between
   // "suspended" and "poweredOff".
   if (res >= 0 && !VMHSSnapshotPoweredOn(execState)) {
      res = VMHSVMJoin(vmRoot, "ruk/execState/val", path);
      if (res >= 0) {
         res = Vmdb_Set(ctx, path, tree->suspended ? "suspended" : "poweredOff");
      }
      if (res >= 0) {
         res = VMHSVMJoin(vmRoot, "ruk/caps/hasIndependentDisks", path);
      }
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, path, tree->hasIndependentDisks);
      }
   }
   if (res >= 0) {
      res = VMHSSnapshotWriteTree(ctx, vmRoot, tree);
   }
   res = VMHSEndOwn(ctx, own, res);
   Snapshot_FreeTree(tree);
   Vmdb_SetCurrentPath(ctx, saved);
   if (res < 0) {
      Log("VMHSSnapshotPublishTree failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

// Publishes on a context cloned for this call, which is freed before returning. When snapshots are
// not supported for the machine, nothing is published and the clone's success code is returned.
VmdbResult
VMHSVMLoadSnapshot(VMHSVM *vm, char **msg)
{
   VmdbCtx *ctx = NULL;
   if (msg != NULL) {
      *msg = NULL;
   }
   VmdbResult res = VMHSVMClone(vm, &ctx);
   if (res >= 0 && VMHSSnapshotIsSupported(ctx, vm->vmRoot)) {
      res = VMHSSnapshotPublishTree(ctx, vm->vmRoot, msg);
      if (res < 0) {
         Warning("VMHSVMLoadSnapshot failed: %s\n",
                 msg != NULL && *msg != NULL ? *msg : Vmdb_GetErrorText(res));
      }
   }
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
   return res;
}
