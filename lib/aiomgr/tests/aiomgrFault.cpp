/*
 * aiomgrFault.cpp --
 *
 *    The "Fault" test back end: rules decide each operation's fate when it
 *    is issued; the real work goes to a "Simple" handle when the request
 *    completes (at once, or when a held request is completed).
 */

#include <deque>
#include <memory>
#include <string.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "aiomgrFault.h"
#include "fileIO.h"
#include "panic.h"

namespace {

// Tests script this back end: the rules in gState decide whether an operation fails, moves fewer
// bytes or runs as normal. FaultQueue settles a request's fate when it is issued, then performs it
// at once or, while deferring, holds it until a drain or AIOFault_Complete. Perform passes the
// real transfer to the inner handle and logs writes; size changes and syncs are logged as well.
// Held requests must be completed before AIOFault_Reset, which asserts that none are left.
struct Rule {
   uint32_t ops;
   // Counted from 1 over the matching operations issued since the rule was added, not since the
   // last reset.
   uint64_t n;
   bool sticky;
   bool shortTransfer;
   uint64_t bytes;
   AIOMgrError error;
   uint64_t seen;
};

/* What a rule decided for one operation. */
struct Fate {
   // At most one of fail and shortTransfer is set. With both false the operation runs as normal
   // and error is not used.
   bool fail = false;
   bool shortTransfer = false;
   uint64_t bytes = 0;
   AIOMgrError error = AIOMGR_SUCCESS;
};

struct FaultHandle {
   AIOMgrHandle *inner;
   // A private copy of the path, made only after the inner open succeeded and freed on close.
   char *fileName;
};

struct Held {
   AIOMgrHandle *handle;
   // The entries are copied because the caller's array may be gone by completion. The buffers they
   // point to are not copied and must stay valid until then.
   std::vector<struct iovec> iov;
   int isWrite;
   uint64_t offset;
   uint64_t length;
   uint32_t tag;
   AIOMgrCallback callback;
   void *clientData;
   Fate fate;
};

struct Record {
   uint32_t op;
   std::string fileName;
   uint64_t offset;
   std::vector<uint8_t> data;
   AIOMgrError result;
   // Points into this record's own fileName and data, so neither may change once the view is
   // filled in.
   AIOFaultRecord view;
};

struct State {
   std::vector<Rule> rules;
   uint64_t counts[7] = {};
   bool defer = false;
   std::deque<Held> held;
   // Records sit behind pointers so that growth of the vector does not move them, which keeps
   // entries from AIOFault_LogEntry valid until the log is cleared.
   std::vector<std::unique_ptr<Record>> log;
};

State gState;

FaultHandle *
Priv(AIOMgrHandle *handle)
{
   return static_cast<FaultHandle *>(handle->priv);
}

// Expects a single operation bit. Each matching rule advances its own count even when an earlier
// one has already hit, and among several hits the rule added first wins.
Fate
Decide(uint32_t op)
{
   for (int i = 0; i < 7; i++) {
      if (op == 1u << i) {
         gState.counts[i]++;
      }
   }
   Fate fate;
   for (Rule &rule : gState.rules) {
      if ((rule.ops & op) == 0) {
         continue;
      }
      rule.seen++;
      // With n = 3 a one-time rule hits the third match alone, a sticky one the third and all
      // later matches.
      bool hit = rule.sticky ? rule.seen >= rule.n : rule.seen == rule.n;
      if (hit && !fate.fail && !fate.shortTransfer) {
         fate.fail = !rule.shortTransfer;
         fate.shortTransfer = rule.shortTransfer;
         fate.bytes = rule.bytes;
         fate.error = rule.error;
      }
   }
   return fate;
}

void
AddRecord(uint32_t op, AIOMgrHandle *handle, uint64_t offset, std::vector<uint8_t> data,
          AIOMgrError result)
{
   auto rec = std::make_unique<Record>();
   rec->op = op;
   rec->fileName = Priv(handle)->fileName;
   rec->offset = offset;
   rec->data = std::move(data);
   rec->result = result;
   // The pointers are taken only now that the name and data have reached their final place in the
   // record.
   rec->view = AIOFaultRecord{op, rec->fileName.c_str(), offset, rec->data.size(),
                              rec->data.data(), result};
   gState.log.push_back(std::move(rec));
}

struct InnerResult {
   uint64_t bytes = 0;
   AIOMgrError result = AIOMGR_SUCCESS;
};

void
InnerDone(void *clientData, uint32_t, uint64_t bytes, AIOMgrError result)
{
   auto *out = static_cast<InnerResult *>(clientData);
   out->bytes = bytes;
   out->result = result;
}

/* The first `limit` bytes of the entries. */
std::vector<struct iovec>
Truncated(const std::vector<struct iovec> &iov, uint64_t limit)
{
   std::vector<struct iovec> out;
   for (const struct iovec &e : iov) {
      if (limit == 0) {
         break;
      }
      struct iovec part = e;
      // With entries of 512 and 1024 bytes and a limit of 700, the first stays whole, the second
      // is cut to 188, and the limit reaches 0.
      if (part.iov_len > limit) {
         part.iov_len = limit;
      }
      limit -= part.iov_len;
      out.push_back(part);
   }
   return out;
}

// Copies the bytes, so the log keeps what was written even when the caller reuses its buffer.
std::vector<uint8_t>
Gather(const std::vector<struct iovec> &iov, uint64_t limit)
{
   std::vector<uint8_t> data;
   for (const struct iovec &e : Truncated(iov, limit)) {
      const uint8_t *p = static_cast<const uint8_t *>(e.iov_base);
      data.insert(data.end(), p, p + e.iov_len);
   }
   return data;
}

/* Carries out one transfer as its fate says; the byte count and result. */
InnerResult
Perform(AIOMgrHandle *handle, const std::vector<struct iovec> &iov, int isWrite,
        uint64_t offset, uint64_t length, const Fate &fate)
{
   InnerResult r;
   // A failed operation never touches the inner handle. A refused write is still logged, with its
   // offset and no data.
   if (fate.fail) {
      r.result = fate.error;
      if (isWrite) {
         AddRecord(AIOFAULT_WRITE, handle, offset, {}, r.result);
      }
      return r;
   }
   // For a 4096-byte request a rule of 512 bytes gives 512, and one of 8192 gives 4096.
   uint64_t limit = fate.shortTransfer && fate.bytes < length ? fate.bytes : length;
   std::vector<struct iovec> part = Truncated(iov, limit);
   // A limit of 0 leaves no entries, and AIOMgr_Queue asserts at least one, so the inner call is
   // skipped.
   if (!part.empty()) {
      // The address of a local is good enough here because the built-in back ends call InnerDone
      // before this call returns.
      AIOMgr_Queue(Priv(handle)->inner, part.data(), (uint32_t)part.size(), isWrite, offset,
                   limit, 0, InnerDone, &r);
   }
   if (fate.shortTransfer) {
      // The bytes moved are real; the answer is the one the rule gives.
      r.bytes = limit;
      r.result = fate.error;
   }
   if (isWrite) {
      uint64_t moved = r.result == AIOMGR_SUCCESS || fate.shortTransfer ? limit : 0;
      AddRecord(AIOFAULT_WRITE, handle, offset, Gather(iov, moved), r.result);
   }
   return r;
}

void
CompleteHeld(Held &h)
{
   InnerResult r = Perform(h.handle, h.iov, h.isWrite, h.offset, h.length, h.fate);
   h.callback(h.clientData, h.tag, r.bytes, r.result);
}

/* Completes the oldest held request of `handle` (any handle when NULL). */
bool
CompleteOldest(AIOMgrHandle *handle)
{
   for (auto it = gState.held.begin(); it != gState.held.end(); ++it) {
      if (handle == NULL || it->handle == handle) {
         Held h = std::move(*it);
         // The request leaves the queue before its callback runs, since a callback that queues
         // another one would invalidate the iterator.
         gState.held.erase(it);
         CompleteHeld(h);   // may queue more
         return true;
      }
   }
   return false;
}

void
FaultGetSizes(size_t *privateSize, size_t *handleSize)
{
   *privateSize = 0;
   *handleSize = sizeof(FaultHandle);
}

bool
FaultInit(AIOMgrRegistration *)
{
   AIOFault_Reset();
   return true;
}

void
FaultExit(AIOMgrRegistration *)
{
   // Drops held requests without running their callbacks.
   gState.held.clear();
}

AIOMgrError
FaultOpen(AIOMgrRegistration *, AIOMgrHandle *handle, const char *path, int access,
          int openAction)
{
   Fate fate = Decide(AIOFAULT_OPEN);
   // Nothing has been acquired yet, and AIOMgr_Open frees the handle itself, so a refused open
   // needs no cleanup.
   if (fate.fail) {
      return fate.error;
   }
   FaultHandle *fh = Priv(handle);
   AIOMgrError err = AIOMgr_Open(&fh->inner, path, access & ~(FILEIO_OPEN_UNBUFFERED | FILEIO_ASYNCHRONOUS),
                                 openAction, AIOMGR_DEFAULT_BACKEND);
   if (AIOMGR_ERROR_KIND(err) == AIOMGR_KIND_SUCCESS) {
      fh->fileName = strdup(path);
   }
   return err;
}

int
FaultClose(AIOMgrHandle *handle)
{
   FaultHandle *fh = Priv(handle);
   // AIOMgr_Close has drained this handle already, so no held request still needs the inner one.
   AIOMgr_Close(fh->inner);
   free(fh->fileName);
   return 0;
}

AIOMgrError
FaultQueue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries, int isWrite,
           uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
           void *clientData)
{
   Fate fate = Decide(isWrite ? AIOFAULT_WRITE : AIOFAULT_READ);
   std::vector<struct iovec> entries(iov, iov + numEntries);
   // A request without a callback is never held, because its result must be the return value; it
   // therefore overtakes those that are waiting.
   if (callback != NULL && gState.defer) {
      gState.held.push_back(
         Held{handle, std::move(entries), isWrite, offset, length, tag, callback, clientData,
              fate});
      return AIOMGR_ASYNC;
   }
   InnerResult r = Perform(handle, entries, isWrite, offset, length, fate);
   if (callback == NULL) {
      return r.result;
   }
   callback(clientData, tag, r.bytes, r.result);
   return AIOMGR_ASYNC;
}

void
FaultReserved(void)
{
   NOT_IMPLEMENTED();
}

AIOMgrError
FaultIoctl(AIOMgrHandle *handle, unsigned long request, void *argument, uint32_t tag,
           AIOMgrCallback callback, void *clientData)
{
   Fate fate = Decide(AIOFAULT_IOCTL);
   AIOMgrError result = fate.fail ? fate.error
                                  : AIOMgr_IoctlSimple(Priv(handle)->inner, request, argument);
   if (callback == NULL) {
      return result;
   }
   callback(clientData, tag, 0, result);
   return AIOMGR_ASYNC;
}

bool
FaultDrain(AIOMgrHandle *handle, int, int)
{
   // Requests that a callback queues on this handle while deferring are picked up too; the loop
   // ends when none are left.
   while (CompleteOldest(handle)) {
   }
   return false;
}

AIOMgrError
FaultGetSize(AIOMgrHandle *handle, uint64_t *size)
{
   Fate fate = Decide(AIOFAULT_GETSIZE);
   return fate.fail ? fate.error : AIOMgr_GetSize(Priv(handle)->inner, size);
}

AIOMgrError
FaultSetSize(AIOMgrHandle *handle, uint64_t size)
{
   Fate fate = Decide(AIOFAULT_SETSIZE);
   AIOMgrError result = fate.fail ? fate.error : AIOMgr_SetSize(Priv(handle)->inner, size);
   // The requested size goes into the record's offset field, whether or not the change was
   // refused.
   AddRecord(AIOFAULT_SETSIZE, handle, size, {}, result);
   return result;
}

AIOMgrError
FaultSync(AIOMgrHandle *handle)
{
   Fate fate = Decide(AIOFAULT_SYNC);
   AIOMgrError result = fate.fail ? fate.error : AIOMgr_Sync(Priv(handle)->inner);
   AddRecord(AIOFAULT_SYNC, handle, 0, {}, result);
   return result;
}

bool
FaultQueryCapability(AIOMgrHandle *)
{
   return false;
}

void
FaultSetHint(AIOMgrHandle *, bool)
{
}

void
FaultPoll(AIOMgrRegistration *)
{
}

void
AddRule(uint32_t ops, uint64_t n, bool sticky, bool shortTransfer, uint64_t bytes,
        AIOMgrError error)
{
   // Counting starts at 1, so with n = 0 a one-time rule would never hit and a sticky one would
   // hit every match.
   ASSERT(n >= 1);
   gState.rules.push_back(Rule{ops, n, sticky, shortTransfer, bytes, error, 0});
}

}  // namespace

const AIOMgrBackEnd AIOFault_BackEnd = {
   AIOFAULT_NAME,
   FaultGetSizes,
   FaultInit,
   FaultExit,
   FaultOpen,
   FaultClose,
   FaultQueue,
   FaultReserved,
   FaultIoctl,
   FaultDrain,
   FaultGetSize,
   FaultSetSize,
   FaultSync,
   FaultQueryCapability,
   FaultSetHint,
   FaultPoll,
};

bool
AIOFault_Register(void)
{
   return AIOMgr_RegisterBackEnd(&AIOFault_BackEnd);
}

void
AIOFault_Reset(void)
{
   ASSERT(gState.held.empty());
   gState.rules.clear();
   memset(gState.counts, 0, sizeof gState.counts);
   gState.defer = false;
   gState.log.clear();
}

void
AIOFault_FailNth(uint32_t ops, uint64_t n, AIOMgrError error)
{
   AddRule(ops, n, false, false, 0, error);
}

void
AIOFault_FailFrom(uint32_t ops, uint64_t n, AIOMgrError error)
{
   AddRule(ops, n, true, false, 0, error);
}

void
AIOFault_ShortNth(uint32_t ops, uint64_t n, uint64_t bytes, AIOMgrError error)
{
   // Only Perform acts on a short fate. The other operations look at fail alone and would run as
   // normal.
   ASSERT((ops & ~(uint32_t)(AIOFAULT_READ | AIOFAULT_WRITE)) == 0);
   AddRule(ops, n, false, true, bytes, error);
}

void
AIOFault_SetDefer(bool defer)
{
   // Switching deferral off does not complete what is already held; that still takes
   // AIOFault_Complete or a drain.
   gState.defer = defer;
}

size_t
AIOFault_Pending(void)
{
   return gState.held.size();
}

size_t
AIOFault_Complete(size_t count)
{
   size_t done = 0;
   // Requests queued by the callbacks count as well. With two held, none added and a count of 5,
   // the answer is 2.
   while (done < count && CompleteOldest(NULL)) {
      done++;
   }
   return done;
}

uint64_t
AIOFault_Count(uint32_t ops)
{
   uint64_t sum = 0;
   for (int i = 0; i < 7; i++) {
      // Operations that a rule made fail are included, since Decide counts before it looks at the
      // rules.
      if (ops & (1u << i)) {
         sum += gState.counts[i];
      }
   }
   return sum;
}

size_t
AIOFault_LogLength(void)
{
   return gState.log.size();
}

const AIOFaultRecord *
AIOFault_LogEntry(size_t index)
{
   ASSERT(index < gState.log.size());
   return &gState.log[index]->view;
}
