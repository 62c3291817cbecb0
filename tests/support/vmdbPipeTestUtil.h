/*
 * vmdbPipeTestUtil.h --
 *
 *    Test doubles for database pipes: poll hooks that only record the
 *    watches armed on them, and a pipe that keeps the wire bytes of every
 *    message sent through it so that tests can compare them with bytes
 *    written by hand.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace pipetest {

/* Poll hooks that record watches; nothing ever fires on its own. */
struct FakePoll {
   VmdbPoll base;
   int refs = 1;
   struct Watch {
      int condition;
      VmdbPollCallback callback;
      void *data;
      int fd;
   };
   std::vector<Watch> watches;

   FakePoll() { base.ops = &kOps; }
   VmdbPoll *poll() { return &base; }

   static FakePoll *Of(VmdbPoll *p) { return reinterpret_cast<FakePoll *>(p); }
   static int AddRef(VmdbPoll *p) { return ++Of(p)->refs; }
   static int Release(VmdbPoll *p) { return --Of(p)->refs; }
   static VmdbResult AddWatch(VmdbPoll *p, int cond, VmdbPollCallback cb, void *data, int fd)
   {
      Of(p)->watches.push_back({cond, cb, data, fd});
      return VMDB_S_OK;
   }
   static void RemoveWatch(VmdbPoll *p, int cond, VmdbPollCallback cb, void *data)
   {
      auto &w = Of(p)->watches;
      for (auto it = w.rbegin(); it != w.rend(); ++it) {
         if (it->condition == cond && it->callback == cb && it->data == data) {
            w.erase(std::next(it).base());
            return;
         }
      }
   }
   static constexpr VmdbPollOps kOps = {AddRef, Release, AddWatch, RemoveWatch, nullptr, nullptr};
};

/* A pipe that frames what is written and appends each sent message's bytes
 * to `wire`.  Not reference counted: it lives on the test's stack. */
struct CapturePipe {
   VmdbPipe base;
   VmdbPipeBuf *writer;
   std::string wire;

   CapturePipe() : writer(VmdbPipeBuf_Alloc(true, false)) { base.ops = &kOps; }
   ~CapturePipe() { VmdbPipeBuf_Free(writer); }
   VmdbPipe *pipe() { return &base; }

   static CapturePipe *Of(VmdbPipe *p) { return reinterpret_cast<CapturePipe *>(p); }
   static VmdbPipe *AddRef(VmdbPipe *p) { return p; }
   static void Release(VmdbPipe *p) {}
   static VmdbResult WriteStr(VmdbPipe *p, const char *s)
   {
      return VmdbPipeBuf_WriteStr(Of(p)->writer, s);
   }
   static VmdbResult Send(VmdbPipe *p, int mode)
   {
      CapturePipe *cp = Of(p);
      if (VmdbPipeBuf_IsEmpty(cp->writer)) {
         return VMDB_S_OK;
      }
      VmdbResult res = VmdbPipeBuf_WriteEnd(cp->writer);
      if (res < 0) {
         return res;
      }
      const uint8_t *bytes;
      uint32_t count;
      VmdbPipeBuf_GetPending(cp->writer, &bytes, &count);
      cp->wire.append((const char *)bytes, count);
      VmdbPipeBuf_Reset(cp->writer, 0, 0);
      return VMDB_S_OK;
   }
   static VmdbResult Wait(VmdbPipe *p, int what) { return VMDB_S_OK; }
   static VmdbResult WaitTimeout(VmdbPipe *p, int what, uint32_t ms) { return VMDB_S_OK; }
   static uint32_t GetState(VmdbPipe *p) { return VMDB_PIPE_WRITABLE; }
   static VmdbResult ReadStr(VmdbPipe *p, char *dst, size_t size)
   {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   static VmdbResult AllocReadStr(VmdbPipe *p, MemAllocator *a, char **out)
   {
      *out = nullptr;
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   static int GetFd(VmdbPipe *p, bool forWrite) { return -1; }
   static VmdbResult Pump(VmdbPipe *p) { return 1; }
   static constexpr VmdbPipeOps kOps = {AddRef,   Release,  WriteStr,     Send,  Wait, WaitTimeout,
                                        GetState, ReadStr,  AllocReadStr, GetFd, Pump};
};

}  // namespace pipetest
