/*
 * diskLibCombine.cpp --
 *
 *    Merging consecutive links of an open chain into the lowest of them,
 *    after checking that its file system has room for what moves down,
 *    and the end of long chain operations: the chain back in mode 0 and
 *    the result handed to the caller.
 */

#include <errno.h>
#include <stdlib.h>

#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

DiskLibError
CombineFailed(DiskLibError err)
{
   Log("DISKLIB-LIB   : Failed to combine : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   return err;
}

/* Whether the file system that holds `fileName` has `need` bytes free. */
DiskLibError
CheckCombineSpace(const char *fileName, uint64_t need)
{
   int64_t have = File_GetFreeSpace(fileName);
   if (have < 0) {
      int e = errno != 0 ? errno : EIO;
      Log("DISKLIB-LIB   : Combine: Could not get free space on disk.\n");
      return DiskLib_ErrnoToError(e);
   }
   if ((uint64_t)have < need) {
      Log("DISKLIB-LIB   : Insufficient space for combine. Have %Ld bytes, need %Ld bytes.\n",
          (long long)have, (long long)need);
      uint64_t units = (need + 0xFFFF) >> 16;
      return DiskLib_MakeError(DISKLIBERR_NOSPACE,
                               (uint32_t)(units > 0xFFFFFF ? 0xFFFFFF : units));
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibDoneWrap *
DiskLibDoneWrap_Create(DiskLibHandle handle, DiskLibDoneFunc done, void *doneData,
                       DiskLibError *result)
{
   ASSERT(done != NULL || result != NULL);
   DiskLibDoneWrap *w = static_cast<DiskLibDoneWrap *>(Util_SafeCalloc(1, sizeof *w));
   w->done = done;
   w->doneData = doneData;
   w->handle = handle;
   w->result = result;
   return w;
}

void
DiskLibDoneWrap_Done(void *data, DiskLibError result)
{
   DiskLibDoneWrap *w = static_cast<DiskLibDoneWrap *>(data);
   DiskChain *chain = w->handle->chain;
   DiskLibError modeErr = DiskChain_Ops(chain)->setMode(chain, 0);
   if (DISKLIB_SUCCEEDED(result)) {
      result = modeErr;
   }
   DiskLibDoneFunc done = w->done;
   void *doneData = w->doneData;
   DiskLibError *held = w->result;
   free(w);
   if (done != NULL) {
      done(doneData, result);
   } else {
      *held = result;
   }
}

void
DiskLibWaitResult(DiskChain *chain, DiskChain *other, const DiskLibError *result)
{
   /*
    * Completions may start more I/O on either chain; each round waits for
    * what is queued, and a round that finds nothing queued with no answer
    * yet would be a lost completion.
    */
   for (uint32_t idle = 0; *result == DISKLIBERR_ASYNC;) {
      DiskChain_Ops(chain)->drain(chain);
      if (other != NULL) {
         DiskChain_Ops(other)->drain(other);
      }
      if (*result == DISKLIBERR_ASYNC) {
         VERIFY(++idle < 1000);
      }
   }
}

DiskLibError
DiskLib_Combine(DiskLibHandle handle, uint32_t linkOffset, uint32_t numLinks,
                DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc done,
                void *doneData)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || numLinks < 2 ||
       numLinks > DiskChain_NumLinks(handle->chain) ||
       linkOffset > DiskChain_NumLinks(handle->chain) - numLinks) {
      return CombineFailed(DiskLib_MakeError(DISKLIBERR_INVAL, 0));
   }
   DiskChain *chain = handle->chain;
   uint64_t need = 0;
   DiskLibError err = DiskLib_SpaceForCombine(handle, linkOffset, numLinks, &need);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Combine: Failed to get space requirements.\n");
      return CombineFailed(err);
   }
   DiskLibChainInfo *info = NULL;
   err = DiskChain_Ops(chain)->getInfo(chain, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CheckCombineSpace(info->links[linkOffset + numLinks - 1]->fileName, need);
      DiskChain_Ops(chain)->freeInfo(info);
   }
   if (DISKLIB_FAILED(err)) {
      return CombineFailed(err);
   }
   Log("DISKLIB-LIB   : Combine %d links at offset %d in chain %p.\n", (int)numLinks,
       (int)linkOffset, (void *)handle);

   err = DiskChain_Ops(chain)->setMode(chain, 1);
   if (DISKLIB_FAILED(err)) {
      return CombineFailed(err);
   }
   DiskLibError held = DISKLIBERR_ASYNC;
   DiskLibDoneWrap *wrap =
      DiskLibDoneWrap_Create(handle, done, doneData, done != NULL ? NULL : &held);
   (void)DiskChain_Ops(chain)->setMode(chain, 3);
   err = DiskChain_Ops(chain)->combine(chain, linkOffset, numLinks, sizeof *handle, progress,
                                       progressData, DiskLibDoneWrap_Done, wrap);
   (void)DiskChain_Ops(chain)->setMode(chain, 2);
   if (err != DISKLIBERR_ASYNC) {
      /* The chain refused before it started: the wrapper was never called. */
      ASSERT(DISKLIB_FAILED(err));
      free(wrap);
      (void)DiskChain_Ops(chain)->setMode(chain, 0);
      return CombineFailed(err);
   }
   if (done != NULL) {
      return err;
   }
   DiskLibWaitResult(chain, NULL, &held);
   if (DISKLIB_FAILED(held)) {
      CombineFailed(held);
   }
   return held;
}
