/*
 * aiomgr.cpp --
 *
 *    The registry of back ends and the dispatch of every operation to the
 *    table of the back end that opened the handle.
 */

#include <stdlib.h>
#include <strings.h>
#include <sys/uio.h>

#include "aiomgr.h"
#include "aiomgrInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Back ends sit on a linked list headed here, newest first, each registration sharing one
// allocation with its back end's private area. An open walks the list for an enabled entry of the
// wanted name and builds a handle that carries that back end's table. Later calls on the handle go
// straight through the table and do not search the list again. AIOMgr_Init must run before an open
// can find anything, and AIOMgr_Exit must wait until the handles are closed, because built-in
// handles point at statistics inside their registration.
static AIOMgrRegistration *gRegistry;

bool
AIOMgr_Init(void)
{
   /* What a previous registry held is not ours to free: Init follows Exit. */
   gRegistry = NULL;
   // Each registration goes to the head of the list, so "UnbufSAN" is met first in a search and
   // "Simple" last. The order matters only when two enabled back ends share a name.
   AIOMgr_RegisterBackEnd(&AIOMgrSimpleBackEnd);
   AIOMgr_RegisterBackEnd(&AIOMgrUnbufBackEnd);
   AIOMgr_RegisterBackEnd(&AIOMgrUnbufSANBackEnd);
   return true;
}

void
AIOMgr_Exit(void)
{
   while (gRegistry != NULL) {
      AIOMgrRegistration *reg = gRegistry;
      // The exit hook runs while the registration and its private area are still intact, because
      // the built-in back ends log their statistics from there. The next pointer is read before
      // the block is freed.
      reg->backEnd->exit(reg);
      gRegistry = reg->next;
      free(reg);
   }
}

bool
AIOMgr_RegisterBackEnd(const AIOMgrBackEnd *backEnd)
{
   ASSERT(backEnd != NULL);
   // These slots are required at registration. The others are asserted by the call that uses them,
   // so a table may leave one empty as long as that operation is never asked for.
   ASSERT(backEnd->name != NULL && backEnd->getSizes != NULL && backEnd->init != NULL &&
          backEnd->exit != NULL && backEnd->open != NULL && backEnd->close != NULL &&
          backEnd->queue != NULL && backEnd->drain != NULL && backEnd->getSize != NULL);

   size_t privSize = 0;
   size_t handleSize = 0;
   backEnd->getSizes(&privSize, &handleSize);

   // One zeroed block holds the header and, right behind it, the private area; for "Simple" that
   // is the 32 bytes of AIOMgrStats. A single free releases both.
   AIOMgrRegistration *reg =
      (AIOMgrRegistration *)Util_SafeCalloc(1, sizeof *reg + privSize);
   reg->backEnd = backEnd;
   reg->priv = reg + 1;
   reg->handlePrivSize = handleSize;
   reg->enabled = 1;
   // init gets a filled-in registration that is not yet on the list, so after a refusal freeing
   // the block is enough.
   if (!backEnd->init(reg)) {
      free(reg);
      return false;
   }
   reg->next = gRegistry;
   gRegistry = reg;
   return true;
}

// Matches by the table's address, not by name, and changes only its newest registration; NULL
// means the table is not registered. Handles already open keep working, since the flag is read
// only while opening.
AIOMgrRegistration *
AIOMgr_SetBackEndEnabled(bool enabled, const AIOMgrBackEnd *backEnd)
{
   for (AIOMgrRegistration *reg = gRegistry; reg != NULL; reg = reg->next) {
      if (reg->backEnd == backEnd) {
         reg->enabled = enabled ? 1 : 0;
         return reg;
      }
   }
   return NULL;
}

AIOMgrError
AIOMgr_Open(AIOMgrHandle **handle, const char *path, int access, int openAction,
            const char *backEndName)
{
   ASSERT(handle != NULL);
   ASSERT(path != NULL);
   const char *name = backEndName != NULL ? backEndName : AIOMGR_DEFAULT_BACKEND;

   AIOMgrRegistration *reg = gRegistry;
   // Case is ignored, so "unbufsan" finds "UnbufSAN". A disabled entry is passed over, and an
   // older one of the same name can then match.
   while (reg != NULL && !(reg->enabled && strcasecmp(reg->backEnd->name, name) == 0)) {
      reg = reg->next;
   }
   if (reg == NULL) {
      Warning("AIOMGR: AIOMgr (%s) not found\n", name);
      return AIOMgr_MakeError(AIOMGR_KIND_INVALID, 0);
   }

   AIOMgrHandle *h = (AIOMgrHandle *)Util_SafeCalloc(1, sizeof *h + reg->handlePrivSize);
   h->backEnd = reg->backEnd;
   h->priv = h + 1;
   AIOMgrError err = reg->backEnd->open(reg, h, path, access, openAction);
   // A failed open frees the handle without calling the back end's close, so the open hook must
   // release whatever it took before it returns an error. The caller's *handle stays untouched.
   if (AIOMGR_ERROR_KIND(err) != AIOMGR_KIND_SUCCESS) {
      free(h);
      return err;
   }
   *handle = h;
   return err;
}

/* The table of `handle`, which must exist and carry one. */
static const AIOMgrBackEnd *
BackEndOf(const AIOMgrHandle *handle)
{
   ASSERT(handle != NULL);
   ASSERT(handle->backEnd != NULL);
   return handle->backEnd;
}

void
AIOMgr_Close(AIOMgrHandle *handle)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->drain != NULL && be->close != NULL);
   // Draining comes first so that callbacks of waiting requests run while the handle still exists.
   // An answer of true would mean that some requests are left.
   bool outstanding = be->drain(handle, 0, 0);
   ASSERT(!outstanding);
   be->close(handle);   // the file layer's answer changes nothing here
   free(handle);
}

AIOMgrError
AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries, int isWrite,
             uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
             void *clientData)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(iov != NULL);
   ASSERT(numEntries >= 1);
   ASSERT(isWrite == 0 || isWrite == 1);
   ASSERT(be->queue != NULL);
   uint64_t sum = 0;
   for (uint32_t i = 0; i < numEntries; i++) {
      sum += iov[i].iov_len;
   }
   // The length must fit in 32 bits (4294967295 passes, 4294967296 does not) and equal the sum of
   // the entries. The built-in back ends pass both on without adding them up again.
   ASSERT(length >> 32 == 0);
   ASSERT(sum == length);
   return be->queue(handle, iov, numEntries, isWrite, offset, length, tag, callback,
                    clientData);
}

AIOMgrError
AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *argument, uint32_t tag,
             AIOMgrCallback callback, void *clientData)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->ioctl != NULL);
   return be->ioctl(handle, request, argument, tag, callback, clientData);
}

AIOMgrError
AIOMgr_IoctlSimple(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   // Without a callback the built-in back ends return the result itself instead of AIOMGR_ASYNC.
   return AIOMgr_Ioctl(handle, request, argument, 0, NULL, NULL);
}

bool
AIOMgr_Drain(AIOMgrHandle *handle, int a, int b)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->drain != NULL);
   return be->drain(handle, a, b);
}

AIOMgrError
AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->getSize != NULL);
   ASSERT(size != NULL);
   return be->getSize(handle, size);
}

AIOMgrError
AIOMgr_SetSize(AIOMgrHandle *handle, uint64_t size)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->setSize != NULL);
   return be->setSize(handle, size);
}

AIOMgrError
AIOMgr_Sync(AIOMgrHandle *handle)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->sync != NULL);
   return be->sync(handle);
}

bool
AIOMgr_QueryCapability(AIOMgrHandle *handle)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->queryCapability != NULL);
   return be->queryCapability(handle);
}

void
AIOMgr_SetHint(AIOMgrHandle *handle, bool hint)
{
   const AIOMgrBackEnd *be = BackEndOf(handle);
   ASSERT(be->setHint != NULL);
   be->setHint(handle, hint);
}

void
AIOMgr_PollBackEnds(void)
{
   // Disabled registrations are polled too, so each registered table needs a poll slot.
   for (AIOMgrRegistration *reg = gRegistry; reg != NULL; reg = reg->next) {
      ASSERT(reg->backEnd != NULL);
      ASSERT(reg->backEnd->poll != NULL);
      reg->backEnd->poll(reg);
   }
}
