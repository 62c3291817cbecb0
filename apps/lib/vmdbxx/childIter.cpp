/*
 * Walks siblings by feeding each result back into GetNextSibling.
 */
#include "vmdbxx/childIter.h"

#include "vmdbxx/context.h"

namespace vmdb {

ChildIter::ChildIter(const Ref<Context> &ctx, const std::string &parent)
   : mCtx(ctx),
     mParent(parent),
     mChild(mCtx->GetNextSibling(parent))
{
}

void
ChildIter::Next()
{
   // Becomes "" after the last; a throw leaves mChild unchanged.
   mChild = mCtx->GetNextSibling(mChild);
}

} // namespace vmdb
