/*
 * ref.h --
 *
 *    vmdb::Ref<T>: the holder of a reference-counted object (T derives from
 *    vmdb::RefCounter).  A non-null Ref owns exactly one count of its object.
 *
 *    Ownership rules:
 *      - Ref(new T(...)) takes over the creator's first reference; it does
 *        not add one.  To hold an object that is already referenced
 *        elsewhere (an object handing out a reference to itself), call
 *        IncRef() first, then build the Ref from the pointer.
 *      - Copies add a count; destruction and overwriting drop one; the
 *        object dies when the last count goes.  Assigning a Ref to itself
 *        changes nothing.
 *      - A raw pointer handed out beside the Refs is not a reference.
 *
 *    A Ref to a vmdb::Context (Ref<Context>, also ContextRef) additionally
 *    is the usual way into the database: ctx["path"] gives a node proxy that
 *    keeps the context alive, and Ref<Context>(vmdbCtx, cloneFlags) makes a
 *    new context cloned from a VmdbCtx.
 */
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

typedef struct VmdbCtx VmdbCtx;

namespace vmdb {

class Context;
class ProxyContext;
template <class T> class Ref;

Context *NewContext(VmdbCtx *source, int cloneFlags);
VmdbCtx *GetContextVmdbCtx(const Context *ctx);

template <class T>
class Ref
{
public:
   Ref() : mPtr(nullptr) {}

   Ref(std::nullptr_t) : mPtr(nullptr) {}

   /* Takes over the reference that the caller holds on `obj`. */
   explicit Ref(T *obj) : mPtr(obj) {}

   Ref(const Ref &other) : mPtr(other.mPtr)
   {
      if (mPtr != nullptr) {
         mPtr->IncRef();
      }
   }

   template <class U>
      requires std::convertible_to<U *, T *>
   Ref(const Ref<U> &other) : mPtr(other.Get())
   {
      if (mPtr != nullptr) {
         mPtr->IncRef();
      }
   }

   Ref(Ref &&other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}

   /* A new context cloned from `source` (Context::Context). */
   Ref(VmdbCtx *source, int cloneFlags)
      requires std::same_as<T, Context>
      : mPtr(NewContext(source, cloneFlags))
   {
   }

   ~Ref()
   {
      if (mPtr != nullptr) {
         mPtr->DecRef();
      }
   }

   Ref &operator=(const Ref &other)
   {
      /* Take the new count before dropping the old: covers self-assignment
       * and an old object whose death would release the new one. */
      T *old = mPtr;
      if (other.mPtr != nullptr) {
         other.mPtr->IncRef();
      }
      mPtr = other.mPtr;
      if (old != nullptr) {
         old->DecRef();
      }
      return *this;
   }

   Ref &operator=(Ref &&other) noexcept
   {
      if (this != &other) {
         T *old = mPtr;
         mPtr = std::exchange(other.mPtr, nullptr);
         if (old != nullptr) {
            old->DecRef();
         }
      }
      return *this;
   }

   explicit operator bool() const { return mPtr != nullptr; }

   /* The reference must not be null. */
   T *operator->() const { return mPtr; }
   T &operator*() const { return *mPtr; }
   T *Get() const { return mPtr; }

   bool operator==(const Ref &other) const { return mPtr == other.mPtr; }

   /* Defined in proxyContext.h, which context.h includes. */
   ProxyContext operator[](const std::string &path) const
      requires std::same_as<T, Context>;

   VmdbCtx *GetVmdbCtx() const
      requires std::same_as<T, Context>
   {
      return GetContextVmdbCtx(mPtr);
   }

private:
   T *mPtr;
};

typedef Ref<Context> ContextRef;

} // namespace vmdb
