/*
 * snapshotTree.h --
 *
 *    cui::SnapshotTree: the console's model of one machine's snapshots.
 *    The host services publish the machine's snapshot data under
 *    "snapshot/" below its root: one "tree/#/" element per snapshot with
 *    its parent, first child and next sibling, and "current" and "top".
 *    The model reads them into records (cui::Snapshot) linked below an
 *    origin node, with a current-state node under the snapshot the
 *    machine stands on, indexed by path and by UID; it reads them again on
 *    every change of the published data, emitting `changed` (iterators
 *    made before are then invalid).  Links that point nowhere or go round
 *    in a circle are logged and read as no link, so every record hangs
 *    below the origin exactly once.
 *
 *    Tree mode (several snapshots forming a tree) is on while the machine
 *    publishes a tree; a peer that publishes none keeps the single-undo-
 *    point mode.
 *
 *    Take, revert and delete run the machine's snapshot commands with the
 *    name and description, the UID to revert to (the current snapshot's
 *    when none is named) and the UIDs to delete with the children flag.
 *    Each operation calls exactly one of the caller's error or done slots.
 *    A peer whose schema predates these inputs is sent the bare command
 *    only where that does what was asked (a revert to, or a deletion of,
 *    the current snapshot); anything else is refused at the error slot.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "cui/snapshotRecord.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/context.h"

namespace cui {

class VM;

class SnapshotTree : public sigc::trackable
{
public:
   enum Mode { MODE_SINGLE = 0, MODE_TREE = 1, MODE_UNKNOWN = 2 };
   enum { kMaxNameBytes = 80, kMaxDescriptionBytes = 1024 };

   typedef sigc::slot<void, int> ProgressSlot;
   typedef sigc::slot<void, int> TakeDoneSlot;

   /* Walks the records in the order of their database paths. */
   class FlatIterator : public sigc::trackable
   {
   public:
      class InvalidatedError
      {
      };
      explicit FlatIterator(SnapshotTree *tree);
      explicit operator bool() const;
      Snapshot *operator*() const;
      FlatIterator &operator++();
      FlatIterator operator++(int);

   private:
      void Invalidate() { valid = false; }
      void Check() const;

      SnapshotTree *tree;
      std::map<std::string, Snapshot *>::const_iterator pos;
      bool valid = true;
   };

   /* The most-recently-used list; it yields nothing in this console. */
   class MRUIterator : public sigc::trackable
   {
   public:
      explicit MRUIterator(SnapshotTree *tree);
      explicit operator bool() const;
      MRUIterator &operator++();
      MRUIterator operator++(int);
      int GetUID();
      std::string GetPath();

   private:
      SnapshotTree *tree;
      vmdb::Ref<vmdb::Context> ctx;
      std::vector<std::string> entries;
      size_t pos = 0;
   };

   explicit SnapshotTree(VM *vm);
   virtual ~SnapshotTree();

   SnapshotTree(const SnapshotTree &) = delete;
   SnapshotTree &operator=(const SnapshotTree &) = delete;

   bool HasSnapshots();
   Snapshot *GetCurrentSnapshot() const { return current; }
   Snapshot *GetOrigin() const { return origin; }
   Snapshot *GetCurrentState() const { return currentState; }
   Snapshot *FindSnapshot(int uid) const;
   Snapshot *FindByPath(const std::string &path) const;
   size_t GetCount() const { return byPath.size(); }

   bool IsTreeMode() const { return mode == MODE_TREE; }
   bool SupportsTree() const { return mode == MODE_TREE; }
   bool IsEnabled();
   bool IsLocked();
   bool CanDo(int op);

   void BeginTake(const CompletionSlot &onError, const sigc::slot<void> &onContinue);
   void TakeSnapshot(const std::string &name, const std::string &description,
                     const CompletionSlot &onError, const TakeDoneSlot &onDone,
                     const ProgressSlot &onProgress);
   /* `uid` 0: the current snapshot. */
   void RevertToSnapshot(int uid, bool keep, bool confirm, const CompletionSlot &onError,
                         const sigc::slot<void> &onDone, const ProgressSlot &onProgress);
   /* An empty list (or a null record): the current snapshot. */
   void DeleteSnapshots(const std::vector<Snapshot *> &records, bool withChildren, bool second,
                        const CompletionSlot &onError, const sigc::slot<void> &onDone,
                        const ProgressSlot &onProgress);
   void DeleteSnapshot(Snapshot *record, bool withChildren, bool second,
                       const CompletionSlot &onError, const sigc::slot<void> &onDone,
                       const ProgressSlot &onProgress);
   void DeleteSnapshotByUID(int uid, bool withChildren, bool second,
                            const CompletionSlot &onError, const sigc::slot<void> &onDone,
                            const ProgressSlot &onProgress);
   /* Accepted and ignored: no slot is ever called. */
   void ReplaceSnapshot(const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void Fork(int count, const CompletionSlot &onError, const sigc::slot<void> &a,
             const sigc::slot<void> &b);
   void GoToSnapshot(int uid, const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void GetScreenshot(int uid, const sigc::slot<void, const std::string &> &onData,
                      const CompletionSlot &onError);

   std::string NewSnapshotName();
   /* 0 valid, 1 empty, 2 too long; `error` (may be null) gets the text. */
   static int ValidateName(const std::string &text, std::string *error);
   static int ValidateDescription(const std::string &text, std::string *error);

   /* Reads the published records again. */
   void Reload();
   void Clear();
   void OnPresent();

   sigc::signal<void> changed;
   sigc::signal<void> unused;

private:
   friend class FlatIterator;
   friend class MRUIterator;

   vmdbLayout::rpc::Cmd NewCmd(const char *op, const char *label, const CompletionSlot &onError,
                               const ProgressSlot &onProgress);
   void RevertStep(int uid, const CompletionSlot &onError, const sigc::slot<void> &onDone,
                   const ProgressSlot &onProgress);
   void DeleteStep(const std::vector<int> &uids, bool withChildren,
                   const CompletionSlot &onError, const sigc::slot<void> &onDone,
                   const ProgressSlot &onProgress);
   void OnPublished();
   void Load();
   void Link();
   Snapshot *ResolveLink(const std::string &node, const Snapshot *from);
   int CurrentUID() const { return current != nullptr ? current->GetUID() : 0; }

   vmdb::Ref<vmdb::Context> ctx;
   VM *vm;
   Mode mode = MODE_UNKNOWN;
   Snapshot *current = nullptr;
   Snapshot *origin = nullptr;
   Snapshot *currentState = nullptr;
   std::map<std::string, Snapshot *> byPath;
   std::map<int, Snapshot *> byUid;
};

} // namespace cui
