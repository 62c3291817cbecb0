/*
 * heldExtentLink.h --
 *
 *    What the extent tests send requests through: a completion callback
 *    that notes what it saw, and a link and chain that do what the real
 *    ones do for a range the extent holds (the link's parentIO passes the
 *    request back to the extent's directIO, noting the mode it was asked
 *    for).
 */
#pragma once

#include "diskLibExtent.h"

namespace {

/* What a completion's callback saw. */
struct Seen {
   int calls = 0;
   DiskLibError result = DISKLIBERR_SUCCESS;
};

void
Record(void *data, DiskLibError result)
{
   Seen *seen = static_cast<Seen *>(data);
   seen->calls++;
   seen->result = result;
}

int gParentIOMode = -1;

DiskLibError
LinkParentIO(DiskLink *, DiskChain *chain, DiskExtent *extent, IOVector *iov,
             DiskLibCompletion *completion, int mode, DiskCopyHook *)
{
   gParentIOMode = mode;
   return DiskExtent_Ops(extent)->directIO(extent, chain, iov, completion);
}

DiskLinkOps
MakeLinkOps()
{
   DiskLinkOps ops = {};
   ops.name = "link";
   ops.parentIO = LinkParentIO;
   return ops;
}

const DiskLinkOps kLinkOps = MakeLinkOps();
const DiskChainOps kChainOps = {"chain"};

}  // namespace
