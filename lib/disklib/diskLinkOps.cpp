/*
 * diskLinkOps.cpp --
 *
 *    The link and chain operations tables, and the chain's creation slots,
 *    which have no chain or link yet and go to the link level directly.
 */

#include "diskLinkInt.h"
#include "panic.h"

namespace {

// Creation has no object whose table could be looked up, so the three creation slots name the
// ordinary link table outright.
DiskLibError
ChainCheckCreateParams(const DiskLibCreateParam *params)
{
   ASSERT(params != NULL);
   return DiskLink_Ops_Link.checkCreateParams(params);
}

// The link's slot returns nothing; whether the size is supported comes back through sizeSupported,
// not through the result.
DiskLibError
ChainCreateSpaceNeeded(const DiskLibCreateParam *params, DiskLibSpaceNeeded **spaceList,
                       bool *sizeSupported)
{
   ASSERT(params != NULL);
   DiskLink_Ops_Link.createSpaceNeeded(params, spaceList, sizeSupported);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ChainCreate(const DiskLibCreateParam *params, DiskLibProgressFunc progress, void *progressData)
{
   ASSERT(params != NULL);
   return DiskLink_Ops_Link.create(params, progress, progressData);
}

// Only the top link grows. It exists already, so its own table is used, which may be the
// block-list one.
DiskLibError
ChainGrow(DiskChain *chain, const DiskLibExtentCreateParam *extentParams, uint32_t count,
          uint32_t adapterType, bool replaceFlat, DiskLibProgressFunc progress,
          void *progressData)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   DiskLink *top = chain->firstLink->link;
   return DiskLink_Ops(top)->grow(top, extentParams, count, adapterType, replaceFlat, progress,
                                  progressData);
}

}  // namespace

// The four arguments are the slots in which link tables may differ; a change to any other slot
// belongs in the macro, where both tables pick it up.
const DiskLinkOps DiskLink_Ops_Link = DISKLINK_OPS_TABLE(
   DiskLinkDBGet, DiskLinkDBSet, DiskLinkDBGetKeys, DiskLinkGetAllocationBitmap);

// The entries are matched to the fields of DiskChainOps by position, so a new slot must be added
// at the same place in both.
const DiskChainOps DiskChain_Ops_Chain = {
   "chain",
   DiskChainOpen,
   DiskChainClose,
   DiskChainAsyncIO,
   DiskChainParentIO,
   ChainCheckCreateParams,
   ChainCreateSpaceNeeded,
   ChainCreate,
   ChainGrow,
   DiskChainAttach,
   DiskChainCombine,
   DiskChainClone,
   DiskChainGetInfo,
   DiskChainSetInfo,
   DiskChainFreeInfo,
   DiskChainDBGet,
   DiskChainDBSet,
   DiskChainGetFragmentation,
   DiskChainDefragment,
   DiskChainShrink,
   DiskChainRekey,
   DiskChainReencryptDescriptor,
   DiskChainDBGetKeys,
   DiskChainCheck,
   DiskChainRepair,
   DiskChainFreeCheckResult,
   DiskChainDrain,
   DiskChainSetMode,
   DiskChainIdleFlush,
   DiskChainGetAllocationBitmap,
};
