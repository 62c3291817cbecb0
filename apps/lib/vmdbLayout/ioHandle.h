/*
 * ioHandle.h --
 *
 *    What commands and jobs share: an element with an input side and an
 *    output side, each a context whose current path is that side's node,
 *    and a caller's handle that reaches the two sides by parameter name.
 *
 *    vmdbLayout::rpc::IoSides owns the two contexts.  The output context is
 *    a child of the input one, so status callbacks registered on it see
 *    what the input side commits.  A side exists only when the schema
 *    declares its node; asking for a parameter of a missing side throws
 *    vmdb::Error -16 (VMDB_E_INVALID_PATH).
 *
 *    vmdbLayout::rpc::IoHandle<Impl> is a vmdb::Ref<Impl> whose In/Out
 *    forward to the implementation.  Building one from a raw pointer adds a
 *    reference, so an implementation may hand out handles to itself.
 */
#pragma once

#include <string>

#include "vmdbxx/context.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace vmdbLayout {
namespace rpc {

class IoSides
{
public:
   /* Parameter proxies; vmdb::Error -16 when there is no such side. */
   vmdb::ProxyContext In(const std::string &name);
   vmdb::ProxyContext Out(const std::string &name);
   /* The input side's context itself (current path: the input node), for
    * writers that fill a whole subtree inside the same transaction;
    * vmdb::Error -16 when there is no such side. */
   vmdb::Ref<vmdb::Context> InContext();

protected:
   explicit IoSides(const vmdb::Ref<vmdb::Context> &parent);
   ~IoSides();

   /*
    * Opens the sides that the schema declares, `sidesPath`"in/" and
    * `sidesPath`"out/".  Throws vmdb::Error when the database cannot say.
    */
   void OpenSides(const std::string &sidesPath);

   vmdb::Ref<vmdb::Context> inCtx;
   vmdb::Ref<vmdb::Context> outCtx;

private:
   bool hasIn;
   bool hasOut;
};

/* Adds one reference to `obj`, which must not be null. */
void IoHandle_Hold(vmdb::RefCounter *obj);

template <class Impl>
class IoHandle : public vmdb::Ref<Impl>
{
public:
   IoHandle() = default;
   /* A new handle to an existing implementation: adds a reference. */
   explicit IoHandle(Impl *impl)
      : vmdb::Ref<Impl>(Hold(impl))
   {
   }

   vmdb::ProxyContext In(const std::string &name) const { return (*this)->In(name); }
   vmdb::ProxyContext In(const char *name) const { return (*this)->In(name); }
   vmdb::ProxyContext Out(const std::string &name) const { return (*this)->Out(name); }
   vmdb::ProxyContext Out(const char *name) const { return (*this)->Out(name); }

private:
   static Impl *Hold(Impl *impl)
   {
      IoHandle_Hold(impl);
      return impl;
   }
};

} // namespace rpc
} // namespace vmdbLayout
