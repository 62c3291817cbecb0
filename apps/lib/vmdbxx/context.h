/*
 * context.h --
 *
 *    vmdb::Context: the class through which the model and the request layer
 *    use the tree database.  It owns one VmdbCtx (a current path against
 *    which relative paths resolve, the open transaction, the callback
 *    hooks), cloned from another context's VmdbCtx and freed with it.  Each
 *    operation is one database call; a negative result is thrown as
 *    vmdb::Error with that code and no failure is ignored.  Yes/no questions
 *    (IsSet, Exists, TestEqual) answer through their result.
 *
 *    Contexts are reference counted and held through vmdb::Ref<Context>;
 *    code mostly reaches nodes through the node proxy that indexing such a
 *    reference yields (ctx["val/name"]).
 *
 *    Change callbacks: slots registered on paths.  A slot without arguments
 *    is told that something changed; a slot taking a `const VmdbTuple&` gets
 *    the database's change list (its first record, linked by `next`).  A
 *    registration ends when it is unregistered, when an object the slot is
 *    bound to (a sigc::trackable) dies, or with the context.  The database
 *    calls back on the main loop through Context::Callback, which never lets
 *    an exception out into the database: a slot's exception is logged.
 *
 *    Clone flags (Vmdb_CloneCtx bits): 1 the user the source was allocated
 *    with, 2 its callback settings (the dispatcher is replaced right after),
 *    4 its current path (without it the clone starts at "/"), 8 its poll
 *    registration.  In use: 9, 15 and 5.
 */
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <type_traits>

#include <sigc++/functors/slot.h>

#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"
#include "vmdbxx/value.h"

namespace vmdb {

class Context : public Object
{
public:
   class CallData;
   typedef sigc::slot<void> Slot;
   typedef sigc::slot<void, const VmdbTuple &> ChangesSlot;

   /* A new context cloned from `source`; throws vmdb::Error on failure. */
   Context(VmdbCtx *source, int cloneFlags);
   ~Context() override;

   Context(const Context &) = delete;
   Context &operator=(const Context &) = delete;

   /* A new context cloned from this one. */
   Ref<Context> NewChild(int cloneFlags);

   /* "" when the node holds no value. */
   Value Get(const std::string &path);
   /* The decoded bytes of a binary node, zero bytes included. */
   std::string GetBinary(const std::string &path);
   void Set(const std::string &path, const Value &value);
   /* A node without value equals "". */
   bool TestEqual(const std::string &path, const Value &value);
   bool IsSet(const std::string &path);
   bool Exists(const std::string &path);
   int Unset(const std::string &path);
   int LocalArrayUnset(const std::string &path, bool force);
   std::string NewArrayIndex(const std::string &path);

   int SetCurrentPath(const std::string &path);
   std::string GetCurrentPath();
   std::string GetAbsPath(const std::string &path);
   std::string GetRelPath(const std::string &path);
   std::string GetParent(const std::string &path);
   /* "" after the last sibling. */
   std::string GetNextSibling(const std::string &path);

   int BeginTransaction();
   /* Without an open transaction: 1 for a discard, -24 thrown for a commit. */
   int EndTransaction(bool commit);

   VmdbCtx *GetVmdbCtx() const { return mCtx; }

   /*
    * Registers `slot` on the path (also for changes below it when
    * `recursive`).  The returned record identifies the registration for
    * UnregisterCallback; it is not a reference and is invalid once the
    * registration has ended.
    */
   CallData *RegisterCallback(const std::string &path, const Slot &slot, bool recursive);
   CallData *RegisterCallback(const std::string &path, const ChangesSlot &slot, bool recursive);
   /* Any other functor: its arguments choose the kind. */
   template <class F>
      requires(!std::same_as<F, Slot> && !std::same_as<F, ChangesSlot>)
   CallData *RegisterCallback(const std::string &path, const F &functor, bool recursive)
   {
      if constexpr (std::is_invocable_v<const F &>) {
         return RegisterCallback(path, Slot(functor), recursive);
      } else {
         return RegisterCallback(path, ChangesSlot(functor), recursive);
      }
   }
   /* Ends one registration; with a null record, every one on the path. */
   void UnregisterCallback(const std::string &path, CallData *data);

   /* The dispatcher installed on the VmdbCtx; called by the database only. */
   static void Callback(uintptr_t callbackData, uintptr_t data, VmdbTuple *changes);

   /* Registrations alive on this context (both kinds), for diagnostics. */
   size_t GetCallbackCount() const { return mCallbacks0.size() + mCallbacks1.size(); }

private:
   template <class S>
   struct Entry {
      S slot;
      Ref<CallData> data;
   };
   typedef std::multimap<std::string, Entry<Slot>> Map0;
   typedef std::multimap<std::string, Entry<ChangesSlot>> Map1;

   void InstallDispatcher();
   template <class S>
   CallData *Register(std::multimap<std::string, Entry<S>> &map, int type,
                      const std::string &path, const S &slot, bool recursive);
   template <class S>
   void UnregisterAll(std::multimap<std::string, Entry<S>> &map, const std::string &absPath);

   VmdbCtx *mCtx;
   Map0 mCallbacks0;
   Map1 mCallbacks1;
};

/*
 * One registration: owned by its map entry alone (count 1).  Its
 * unregistration slot, bound to the owning context, is the parent of the
 * entry's slot, so that the death of an object the slot is bound to ends
 * the registration at once.
 */
class Context::CallData : public Object
{
public:
   CallData(int kind);
   ~CallData() override;

   int type;
   Map0::iterator entry0;
   Map1::iterator entry1;
   Slot unregister;

   void SetEntry(Map0::iterator it) { entry0 = it; }
   void SetEntry(Map1::iterator it) { entry1 = it; }

   /* The slot-parent cleanup: the entry's slot has lost its target. */
   static void *OnSlotInvalid(void *self);
};

} // namespace vmdb

#include "vmdbxx/proxyContext.h"
