/*
 * ioHandle.cpp --
 *
 *    The input and output sides of commands and jobs.
 */

#include "vmdbLayout/ioHandle.h"

#include "vmdb.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbxx/error.h"
#include "vmdbxx/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

static const char kUnit[] = LAYOUT_UNIT("ioHandle");

/*
 * Whether the schema declares `absPath`.  The element is only reserved
 * when this is asked, so asking whether the node exists as data would
 * always answer no.
 */
static bool
IsDeclared(const vmdb::Ref<vmdb::Context> &ctx, const std::string &absPath)
{
   VmdbResult res = Vmdb_IsUndeclaredPath(ctx->GetVmdbCtx(), absPath.c_str());
   if (res < 0) {
      throw vmdb::Error(res);
   }
   return res == 0;
}

void
IoHandle_Hold(vmdb::RefCounter *obj)
{
   LAYOUT_ASSERT(kUnit, obj != nullptr);
   obj->IncRef();
}

IoSides::IoSides(const vmdb::Ref<vmdb::Context> &parent)
   : inCtx(parent->NewChild(9)),
     outCtx(inCtx->NewChild(15)),
     hasIn(false),
     hasOut(false)
{
}

IoSides::~IoSides() = default;

void
IoSides::OpenSides(const std::string &sidesPath)
{
   if (IsDeclared(inCtx, sidesPath + "in/")) {
      hasIn = true;
      inCtx->SetCurrentPath(sidesPath + "in/");
   }
   if (IsDeclared(outCtx, sidesPath + "out/")) {
      hasOut = true;
      outCtx->SetCurrentPath(sidesPath + "out/");
   }
}

vmdb::ProxyContext
IoSides::In(const std::string &name)
{
   if (!hasIn) {
      throw vmdb::Error(VMDB_E_INVALID_PATH);
   }
   return inCtx[name];
}

vmdb::Ref<vmdb::Context>
IoSides::InContext()
{
   if (!hasIn) {
      throw vmdb::Error(VMDB_E_INVALID_PATH);
   }
   return inCtx;
}

vmdb::ProxyContext
IoSides::Out(const std::string &name)
{
   if (!hasOut) {
      throw vmdb::Error(VMDB_E_INVALID_PATH);
   }
   return outCtx[name];
}

} // namespace rpc
} // namespace vmdbLayout
