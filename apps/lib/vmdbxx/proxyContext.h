/*
 * proxyContext.h --
 *
 *    vmdb::ProxyContext: what indexing a context reference with a path
 *    yields (ctx["val/name"]).  It stands for one node: comparing it asks
 *    the database to compare (textually; a node without value equals ""),
 *    assigning writes the node, converting reads it.  Every operation is the
 *    context's operation on the proxy's path; the proxy adds no failures of
 *    its own.  It holds its own reference to the context, so a proxy made
 *    from a temporary reference keeps the context alive while it lives.
 *
 *    Proxies are meant to be short-lived temporaries.  Assigning one proxy
 *    to another copies the node's value; it does not rebind the proxy.
 */
#pragma once

#include <string>

#include "vmdbxx/childIter.h"
#include "vmdbxx/context.h"

namespace vmdb {

class ProxyContext
{
public:
   ProxyContext(const Ref<Context> &ctx, const std::string &path);
   ProxyContext(const ProxyContext &other) = default;
   virtual ~ProxyContext();

   virtual bool TestEqual(const Value &value) const;
   virtual void Set(const Value &value);
   virtual Value Get() const;

   bool operator==(const char *text) const;
   bool operator==(const std::string &text) const;
   bool operator==(int number) const;
   bool operator==(bool flag) const;
   bool operator!=(const char *text) const;
   bool operator!=(const std::string &text) const;
   bool operator!=(int number) const;
   bool operator!=(bool flag) const;

   ProxyContext &operator=(const Value &value);
   /* Copies the other node's current text into this node. */
   ProxyContext &operator=(const ProxyContext &other);

   operator std::string() const;
   operator int() const;
   operator unsigned int() const;
   operator int64() const;
   operator bool() const;
   bool operator!() const;

   /* The node's text followed by `tail`. */
   std::string operator+(const std::string &tail) const;
   std::string operator+(const char *tail) const;

   std::string GetBinary() const;
   /* Over the elements of an array: index the element pattern ("dev/#"). */
   ChildIter Children() const;
   int Unset();
   int LocalArrayUnset(bool force);
   bool IsSet() const;
   std::string GetParent() const;
   std::string GetAbsPath() const;
   std::string GetRelPath() const;
   std::string NewArrayIndex();

   /* The context's change callbacks on the proxy's path. */
   Context::CallData *RegisterCallback(const Context::Slot &slot, bool recursive);
   Context::CallData *RegisterCallback(const Context::ChangesSlot &slot, bool recursive);
   template <class F>
      requires(!std::same_as<F, Context::Slot> && !std::same_as<F, Context::ChangesSlot>)
   Context::CallData *RegisterCallback(const F &functor, bool recursive)
   {
      return mCtx->RegisterCallback(mPath, functor, recursive);
   }
   void UnregisterCallback(Context::CallData *data);

   const std::string &GetPath() const { return mPath; }

private:
   Ref<Context> mCtx;
   std::string mPath;
};

template <class T>
inline ProxyContext
Ref<T>::operator[](const std::string &path) const
   requires std::same_as<T, Context>
{
   return ProxyContext(*this, path);
}

} // namespace vmdb
