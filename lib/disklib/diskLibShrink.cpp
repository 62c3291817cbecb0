/*
 * diskLibShrink.cpp --
 *
 *    Defragmenting and shrinking an open disk.  The chain runs in its
 *    big-job write mode for the whole operation and goes back to mode 0
 *    when the operation ends, whichever way it ends; a failure of that
 *    switch after a successful operation becomes the result.
 */

#include <stdlib.h>

#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* The caller's end of the operation, or the result kept for a synchronous caller. */
struct DoneWrapper {
   DiskLibHandle handle;
   DiskLibDoneFunc done;
   void *doneData;
   bool *finished;
   DiskLibError *result;
   bool hinted;   /* the chain was told to expect one long job (mode 3) */
};

DiskLibError
SetMode(DiskLibHandle handle, uint32_t mode)
{
   return DiskChain_Ops(handle->chain)->setMode(handle->chain, mode);
}

/* Ends the modes of the operation; the error of the last switch. */
DiskLibError
EndModes(const DoneWrapper *w)
{
   if (w->hinted) {
      SetMode(w->handle, 2);
   }
   return SetMode(w->handle, 0);
}

/*
 * Runs when the operation ends, which may be inside the chain's call: the
 * modes are ended here, never after the caller's callback has the result
 * (the callback may close the disk).
 */
void
WrapperDone(void *data, DiskLibError result)
{
   DoneWrapper *w = static_cast<DoneWrapper *>(data);
   DiskLibError modeErr = EndModes(w);
   if (DISKLIB_SUCCEEDED(result)) {
      result = modeErr;
   }
   if (w->done != NULL) {
      w->done(w->doneData, result);
   } else {
      *w->result = result;
      *w->finished = true;
   }
   free(w);
}

DoneWrapper *
NewWrapper(DiskLibHandle handle, DiskLibDoneFunc done, void *doneData, bool *finished,
           DiskLibError *result)
{
   DoneWrapper *w = static_cast<DoneWrapper *>(Util_SafeCalloc(1, sizeof *w));
   *w = DoneWrapper{handle, done, doneData, finished, result, false};
   return w;
}

/*
 * What the chain answered: an error ends the operation here (the wrapper
 * never ran); ASYNC with a callback is the caller's; otherwise wait.
 */
DiskLibError
Finish(DiskLibHandle handle, DoneWrapper *w, DiskLibError answer, bool hasCallback,
       const bool *finished, const DiskLibError *result)
{
   if (answer != DISKLIBERR_ASYNC) {
      EndModes(w);
      free(w);
      return answer;
   }
   if (hasCallback) {
      return DISKLIBERR_ASYNC;
   }
   DiskChain_Ops(handle->chain)->drain(handle->chain);
   VERIFY(*finished);
   return *result;
}

}  // namespace

DiskLibError
DiskLib_Defragment(DiskLibHandle handle, DiskLibProgressFunc progress, void *progressData)
{
   DiskLibError err = DiskLibCheckHandle(handle);
   if (DISKLIB_SUCCEEDED(err)) {
      err = SetMode(handle, 1);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   Log("DISKLIB-LIB   : Defragment chain %p.\n", (void *)handle);
   bool finished = false;
   DiskLibError result = DISKLIBERR_SUCCESS;
   DoneWrapper *w = NewWrapper(handle, NULL, NULL, &finished, &result);
   DiskLibError answer = DiskChain_Ops(handle->chain)
                            ->defragment(handle->chain, progress, progressData, WrapperDone, w);
   return Finish(handle, w, answer, false, &finished, &result);
}

DiskLibError
DiskLib_Shrink(DiskLibHandle handle, DiskLibProgressFunc progress, void *progressData,
               DiskLibDoneFunc done, void *doneData, uint32_t mode)
{
   DiskLibError err = DiskLibCheckHandle(handle);
   if (DISKLIB_SUCCEEDED(err)) {
      err = SetMode(handle, 1);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   bool finished = false;
   DiskLibError result = DISKLIBERR_SUCCESS;
   DoneWrapper *w = NewWrapper(handle, done, doneData, &finished, &result);
   Log("DISKLIB-LIB   : Shrink (%s) chain %p.\n", done != NULL ? "Asynchronous" : "Synchronous",
       (void *)handle);
   SetMode(handle, 3);
   w->hinted = true;
   DiskLibError answer = DiskChain_Ops(handle->chain)
                            ->shrink(handle->chain, progress, progressData, WrapperDone, w,
                                     (int)mode);
   return Finish(handle, w, answer, done != NULL, &finished, &result);
}
