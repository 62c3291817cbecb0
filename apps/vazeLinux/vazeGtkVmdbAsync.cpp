/*
 * vazeGtkVmdbAsync.cpp --
 *
 *    The asynchronous host commands of the pages and their completions.
 */

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "vazeGtkVmdb.h"
#include "vazeMsgLegacy.h"
#include "vazeVmdb.h"
#include "vmdbPath.h"

namespace {

// Shared by the commands below: created by the first one, then used by each to learn its outcome.
// The commands' own contexts are clones that are freed as soon as the starting function returns.
VAZEMsgSignal *gWatch = nullptr;

/* One command on its way: the clone and the open transaction. */
struct AsyncCmd {
   VmdbCtx *ctx = nullptr;
   char path[VMDB_PATH_SIZE] = "";     // absolute, ends in "/"
   std::string op;                      // "<path>op/<name>/"

   // Frees the clone on each way out of a command function, including the early returns after a
   // failure.
   ~AsyncCmd()
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
   }
};

// Clones the caller's context, opens the transaction with the new element and writes the
// operation's name. On success the transaction stays open for the inputs, and the caller must end
// it; after a failure there is none left to end.
VmdbResult
AsyncBegin(VmdbCtx *caller, const char *host, const char *area, const char *name,
           AsyncCmd *cmd)
{
   VmdbResult res = Vmdb_CloneCtx(caller, 15, &cmd->ctx);
   if (res < 0) {
      // Keeps the destructor from freeing a clone that was not made.
      cmd->ctx = nullptr;
      return res;
   }
   // Made from the caller's context, not the clone, and before AsyncCommit, which uses the watch
   // without creating it.
   VAZEGtkVmdb_NewMsgSignal(caller);
   res = VAZEGtkVmdb_BeginCmdElement(cmd->ctx, host, area, cmd->path);
   if (res < 0) {
      return res;
   }
   // For createDisk this gives "<path>op/createDisk/", the prefix of the inputs.
   cmd->op = std::string(cmd->path) + "op/" + name + "/";
   res = VAZEVmdb_SetF(cmd->ctx, name, "%sop", cmd->path);
   if (res < 0) {
      Vmdb_EndTransaction(cmd->ctx, false);
   }
   return res;
}

/* Connects the completion with the caller's slots (referenced) to the
 * element's signal and commits. */
VmdbResult
AsyncCommit(AsyncCmd *cmd, VSlotFunc completion, VSlot *a, VSlot *b, VSlot *c)
{
   // Watching starts before the commit, so the completion is already connected when the command
   // becomes visible to others.
   VSignal *signal = VAZEMsgSignal_WatchCmd(gWatch, cmd->path);
   if (signal == nullptr) {
      Vmdb_EndTransaction(cmd->ctx, false);
      return VMDB_E_FAIL;
   }
   // Taken only once the signal exists, so the failure return above has no references to give
   // back. ReleaseSlots is the counterpart.
   for (VSlot *s : {a, b, c}) {
      if (s != nullptr) {
         VSlot_Ref(s);
      }
   }
   VSlot *slot = VSlot_NewFunc(completion);
   // The bound words follow the signal's own argument, so their order must match the parameters of
   // the completion: done, progress, error.
   VSlot_Bind(slot, 3, (VSlotWord)a, (VSlotWord)b, (VSlotWord)c);
   VSignal_Connect(signal, slot);
   return Vmdb_EndTransaction(cmd->ctx, true);
}

/* Drops the references the command took, once it has ended. */
void
ReleaseSlots(const VAZEMsg *msg, VSlot *a, VSlot *b, VSlot *c)
{
   // A command can report progress many times, and its slots must outlast each report; only a
   // final status goes on to drop them.
   if (msg->status == VAZEVMDB_STATUS_NONE || msg->status == VAZEVMDB_STATUS_PROGRESS) {
      return;
   }
   for (VSlot *s : {a, b, c}) {
      if (s != nullptr) {
         VSlot_Unref(s);
      }
   }
}

// The format must hold exactly one %s, which takes the path or the message. The text is a local
// buffer, so a slot that wants to keep it must copy it, and a message longer than the buffer is
// cut.
void
CallError(VSlot *error, const char *fmt, const char *path)
{
   if (error != nullptr) {
      char text[VMDB_PATH_SIZE + 64];
      snprintf(text, sizeof text, fmt, path);
      VSlot_Call(error, 1, (VSlotWord)text);
   }
}

// Translates one status message into a call of the matching slot. An unlisted status calls none.
VSlotWord
OnDoneMsg(VSlotWord word, VSlotWord doneW, VSlotWord progressW, VSlotWord errorW)
{
   auto *msg = reinterpret_cast<VAZEMsg *>(word);
   auto *done = reinterpret_cast<VSlot *>(doneW);
   auto *progress = reinterpret_cast<VSlot *>(progressW);
   auto *error = reinterpret_cast<VSlot *>(errorW);
   switch (msg->status) {
   case VAZEVMDB_STATUS_PROGRESS:
      if (progress != nullptr) {
         VSlot_Call(progress, 1, (VSlotWord)msg->percent);
      }
      break;
   case VAZEVMDB_STATUS_DONE:
      if (done != nullptr) {
         VSlot_Call(done, 0);
      }
      break;
   case VAZEVMDB_STATUS_CANCELED:
      CallError(error, "command %s was canceled", msg->path);
      break;
   case VAZEVMDB_STATUS_STALE:
      CallError(error, "command %s has become stale", msg->path);
      break;
   case VAZEVMDB_STATUS_ERROR:
      CallError(error, "%s", msg->text != nullptr ? msg->text : "unknown error");
      break;
   default:
      break;
   }
   // Comes after the calls, since dropping the last reference may free the slot just used.
   ReleaseSlots(msg, done, progress, error);
   return 0;
}

char *
Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

char *
Printf(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *out = nullptr;
   // vasprintf leaves the pointer undefined when it fails, so callers get NULL instead. Otherwise
   // the string is theirs to free.
   if (vasprintf(&out, fmt, ap) < 0) {
      out = nullptr;
   }
   va_end(ap);
   return out;
}

} // namespace

VAZEMsgSignal *
VAZEGtkVmdb_NewMsgSignal(VmdbCtx *ctx)
{
   // Later calls ignore their context and return the existing watch.
   if (gWatch == nullptr) {
      gWatch = VAZEMsgSignal_New(ctx);
   }
   return gWatch;
}

void
VAZEGtkVmdb_FreeMsgSignal(void)
{
   if (gWatch != nullptr) {
      g_object_unref(gWatch);
      // Cleared so that the next command creates a new watch instead of using the freed one.
      gWatch = nullptr;
   }
}

// Failures up to the commit are reported through the return value and the error text; the slots
// hear only of what happens to a committed command.
int
VAZEGtkVmdb_CreateDisk(VmdbCtx *ctx, const char *file, const char *ctlrType,
                       const char *scsiAdapterType, int64_t size, bool flat, bool mono, int,
                       VSlot *done, VSlot *progress, VSlot *errorSlot, char **error)
{
   if (error != nullptr) {
      *error = nullptr;
   }
   VmdbResult res = VMDB_S_OK;
   if (flat) {
      int64_t free = -1;
      res = VAZEGtkVmdb_AppGetFreeSpace(ctx, file, &free);
      // An exact fit passes: with 4096 bytes free, a size of 4096 goes on and 4097 is refused. A
      // failed query skips the command and ends in the general error below.
      if (res >= 0 && free < size) {
         if (error != nullptr) {
            *error = Printf("unable to create pre-allocated virtual disk: %" PRId64
                            " bytes available, %" PRId64 " needed",
                            free, size);
         }
         return -1;
      }
   }
   AsyncCmd cmd;
   if (res >= 0) {
      res = AsyncBegin(ctx, nullptr, "util/disk/cmd/##/", "createDisk", &cmd);
   }
   if (res >= 0) {
      const char *op = cmd.op.c_str();
      // The first failing write stops the rest, and its code is the one reported.
      if (res >= 0) res = VAZEVmdb_SetF(cmd.ctx, file, "%sin/file/", op);
      if (res >= 0) res = VAZEVmdb_SetF(cmd.ctx, ctlrType, "%sin/ctlrType/", op);
      if (res >= 0) res = VAZEVmdb_SetF(cmd.ctx, scsiAdapterType, "%sin/scsiAdapterType/", op);
      if (res >= 0) res = VAZEVmdb_SetF(cmd.ctx, "file", "%sin/hostif/", op);
      if (res >= 0) res = VAZEVmdb_SetInt64F(cmd.ctx, size, "%sin/hostif/file/size/", op);
      if (res >= 0) res = VAZEVmdb_SetBoolF(cmd.ctx, flat, "%sin/hostif/file/flat/", op);
      if (res >= 0) res = VAZEVmdb_SetBoolF(cmd.ctx, mono, "%sin/hostif/file/mono/", op);
      if (res >= 0) res = VAZEVmdb_SetBoolF(cmd.ctx, true, "%sin/progress/", op);
      if (res < 0) {
         // Needed only for a failed input: AsyncBegin and AsyncCommit end the transaction
         // themselves when they fail.
         Vmdb_EndTransaction(cmd.ctx, false);
      } else {
         res = AsyncCommit(&cmd, VSLOT_FUNC(OnDoneMsg), done, progress, errorSlot);
      }
   }
   if (res < 0) {
      const char *text = Vmdb_GetErrorText(res);
      Warning("VAZEGtkVmdb_CreateDisk: %s\n", text);
      if (error != nullptr) {
         free(*error);
         *error = Printf("unable to create virtual disk: %s", text);
      }
      return -1;
   }
   return 0;
}

// Follows the same steps as the disk command with the file as its only input, but hands back the
// database's code instead of 0 or -1.
VmdbResult
VAZEGtkVmdb_CreateBlankFloppyImage(VmdbCtx *ctx, const char *file, VSlot *done,
                                   VSlot *progress, VSlot *errorSlot)
{
   AsyncCmd cmd;
   VmdbResult res = AsyncBegin(ctx, nullptr, "util/floppy/cmd/##/", "createFloppy", &cmd);
   if (res >= 0) {
      res = VAZEVmdb_SetF(cmd.ctx, file, "%sin/file/", cmd.op.c_str());
      if (res < 0) {
         Vmdb_EndTransaction(cmd.ctx, false);
      } else {
         res = AsyncCommit(&cmd, VSLOT_FUNC(OnDoneMsg), done, progress, errorSlot);
      }
   }
   if (res < 0) {
      Warning("VAZEGtkVmdb_CreateBlankFloppyImage: error creating floppy image '%s' : %s\n",
              file, Vmdb_GetErrorText(res));
   }
   return res;
}
