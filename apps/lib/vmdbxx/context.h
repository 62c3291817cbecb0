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
 *    Clone flags (Vmdb_CloneCtx bits): 1 the user the source was allocated
 *    with, 2 its callback settings (the dispatcher is replaced right after),
 *    4 its current path (without it the clone starts at "/"), 8 its poll
 *    registration.  In use: 9, 15 and 5.
 */
#pragma once

#include <string>

#include "vmdb.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"
#include "vmdbxx/value.h"

namespace vmdb {

class Context : public Object
{
public:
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

private:
   VmdbCtx *mCtx;
};

} // namespace vmdb

#include "vmdbxx/proxyContext.h"
