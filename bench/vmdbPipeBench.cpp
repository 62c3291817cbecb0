/*
 * Database pipes between two processes over a socketpair: 1 MiB messages
 * (bytes/s) and 1-tuple TUPLES messages (messages/s), each sent through the
 * stream pipe and the section codec, beside raw read/write of the very same
 * wire bytes on the same kind of socketpair.  The receiving process
 * answers every batch with a STATUS section (raw: one byte), so a round
 * measures delivery, not just queueing.
 */

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vmdbMsg.h"
#include "vmdbPipe2.h"

namespace {

/* Poll hooks for the blocking calls only: nothing is ever armed. */
int PollAddRef(VmdbPoll *) { return 1; }
int PollRelease(VmdbPoll *) { return 0; }
// Reports success without recording the watch, so no callback can ever fire; the pipes move data
// only inside VmdbPipe2_WaitMessage and VmdbPipe2_Send.
VmdbResult PollAddWatch(VmdbPoll *, int, VmdbPollCallback, void *, int) { return 0; }
void PollRemoveWatch(VmdbPoll *, int, VmdbPollCallback, void *) {}
const VmdbPollOps kPollOps = {PollAddRef, PollRelease, PollAddWatch, PollRemoveWatch,
                              nullptr, nullptr};
VmdbPoll gPoll = {&kPollOps};

constexpr uint32_t kForever = VMDB_PIPE_NO_TIMEOUT;

struct Workload {
   const char *root;
   std::string path;
   std::string value;
   int batch;   // messages per answered round
};

/* One TUPLES section holding one tuple: the message both sides exchange. */
VmdbResult
WriteTupleMessage(VmdbPipe2 *p, const Workload &w, uint64_t seq)
{
   // Starts empty for each section, as prev in RecvTuples does, so no message depends on the path
   // of an earlier one.
   char prev[VMDB_MSG_PATH_SIZE] = "";
   VmdbResult r = VmdbMsg_WriteSectionStart(p, "TUPLES", w.root);
   // A negative result skips the remaining writes and is returned as it is, so the caller sees the
   // first failure.
   r = r < 0 ? r : VmdbMsg_WriteTupleRecord(p, prev, 1, w.path.c_str(), seq, w.value.c_str());
   return r < 0 ? r : VmdbMsg_WriteSectionEnd(p);
}

/* The wire bytes of that message, for the raw baseline. */
std::string
FrameOf(const std::vector<std::string> &strings)
{
   // Each string goes out as its length in hex, a space and its bytes, and one NUL ends the whole
   // message: "poweredOn" becomes "9 poweredOn", and a 1 MiB value starts with "100000 ".
   std::string out;
   for (const std::string &s : strings) {
      char hdr[16];
      snprintf(hdr, sizeof hdr, "%zx ", s.size());
      out += hdr;
      out += s;
   }
   out.push_back('\0');
   return out;
}

std::string
RawMessage(const Workload &w, uint64_t seq)
{
   char seqText[32];
   snprintf(seqText, sizeof seqText, "%llx", (unsigned long long)seq);
   return FrameOf({"TUPLES", w.root, "\n", "1", "0", w.path, seqText, w.value, "\n", "\n"});
}

void
SetNonBlocking(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool
WriteAll(int fd, const char *buf, size_t n)
{
   // The socket is non-blocking, so a write may take only part of the buffer or fail with EAGAIN
   // when it is full. The loop then sleeps in poll and goes on from the first unsent byte.
   while (n > 0) {
      ssize_t w = write(fd, buf, n);
      if (w < 0) {
         if (errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
         }
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      buf += w;
      n -= (size_t)w;
   }
   return true;
}

/* Reads and discards n bytes; false at end of stream. */
bool
ReadCount(int fd, std::vector<char> &scratch, size_t n)
{
   while (n > 0) {
      // Asking for no more than the n bytes still due keeps the read from eating into whatever
      // follows them in the stream; scratch may be smaller than n, since its contents are
      // overwritten on each pass.
      ssize_t r = read(fd, scratch.data(), std::min(n, scratch.size()));
      if (r < 0) {
         if (errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, -1);
            continue;
         }
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      if (r == 0) {
         return false;
      }
      n -= (size_t)r;
   }
   return true;
}

/* ---------------------------------------------------------------------
 * The receiving process.
 */

struct Receiver {
   // TUPLES sections received since the last STATUS answer; ServePipe sets it back to 0 after each
   // full batch.
   int sections = 0;
};

VmdbResult
RecvTuples(void *data, VmdbPipe2 *p, const char *)
{
   char prev[VMDB_MSG_PATH_SIZE] = "";
   VmdbMsgTupleRecord rec;
   VmdbResult r;
   // Zero means a record was read and has to be freed. Any other result ends the loop: a negative
   // one is passed on as an error, a positive one becomes 0 below.
   while ((r = VmdbMsg_ReadTupleRecord(p, prev, nullptr, &rec)) == 0) {
      VmdbMsg_FreeTupleRecord(nullptr, &rec);
   }
   static_cast<Receiver *>(data)->sections++;
   return r < 0 ? r : 0;
}

VmdbResult
RecvStatus(void *, VmdbPipe2 *p, const char *arg)
{
   VmdbResult code;
   return VmdbMsg_ReadStatus(p, arg, &code);
}

// Shared by both processes: the receiver gets TUPLES through it and the sender STATUS. The
// handlers are matched by position, so their order must follow the struct.
const VmdbMsgHandlers kHandlers = {nullptr, nullptr, nullptr, RecvTuples, RecvStatus,
                                   nullptr, nullptr};

[[noreturn]] void
ServePipe(int fd, int batch)
{
   VmdbPipe *pipe = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fd));
   VmdbPipe2 *p2 = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pipe, &gPoll));
   Receiver rx;
   for (;;) {
      if (VmdbPipe2_WaitMessage(p2, kForever) < 0) {
         _exit(0);   // the sender closed
      }
      // One wait can bring in several messages, so everything readable is consumed before waiting
      // again. A batch may also span many waits, which is why rx lives outside both loops.
      while (VmdbPipe2_GetState(p2) & VMDB_PIPE_READABLE) {
         uint32_t kind;
         if (VmdbMsg_RecvSection(p2, VMDB_SECTION_TUPLES, &kHandlers, &rx, &kind) < 0) {
            _exit(1);
         }
         if (rx.sections == batch) {
            rx.sections = 0;
            if (VmdbMsg_WriteStatus(p2, 0) < 0 || VmdbPipe2_Send(p2, kForever) < 0) {
               _exit(1);
            }
         }
      }
   }
}

[[noreturn]] void
ServeRaw(int fd, size_t roundBytes)
{
   std::vector<char> scratch(1 << 16);
   for (;;) {
      // Counts bytes and never looks for message borders, so roundBytes must equal exactly what
      // RunRaw writes in a round; if it were larger, both processes would wait for each other
      // forever.
      if (!ReadCount(fd, scratch, roundBytes)) {
         _exit(0);
      }
      if (!WriteAll(fd, "k", 1)) {
         _exit(1);
      }
   }
}

/* ---------------------------------------------------------------------
 * The sending process (the benchmark itself).
 */

pid_t
StartReceiver(int fds[2], bool pipeMode, const Workload &w)
{
   socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
   // Set on both ends before the fork; the flag belongs to the open socket, so it holds in the
   // child as well.
   SetNonBlocking(fds[0]);
   SetNonBlocking(fds[1]);
   pid_t pid = fork();
   if (pid == 0) {
      // The child must drop its copy of the sender's end. While it held one, closing the socket in
      // the parent would not end the stream, and the receiver would never exit.
      close(fds[0]);
      if (pipeMode) {
         ServePipe(fds[1], w.batch);
      }
      // Reached only in raw mode, as ServePipe does not return. A small message at sequence 0
      // takes 66 bytes on the wire, so a batch of 1000 makes a round of 66000 bytes.
      ServeRaw(fds[1], RawMessage(w, 0).size() * w.batch);
   }
   close(fds[1]);
   return pid;
}

void
Finish(benchmark::State &state, pid_t pid, const Workload &w, size_t messageBytes)
{
   int status = 0;
   // Blocks until the receiver exits, which in the normal case happens at end of stream, so
   // callers have to close their end of the socket first.
   waitpid(pid, &status, 0);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the receiving process failed");
   }
   state.SetItemsProcessed((int64_t)state.iterations() * w.batch);
   state.SetBytesProcessed((int64_t)(state.iterations() * w.batch * messageBytes));
}

void
RunPipe(benchmark::State &state, const Workload &w)
{
   int fds[2];
   pid_t pid = StartReceiver(fds, true, w);
   VmdbPipe *pipe = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[0]));
   VmdbPipe2 *p2 = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pipe, &gPoll));
   Receiver rx;
   uint64_t seq = 0;
   for (auto _ : state) {
      for (int i = 0; i < w.batch; i++) {
         // Every message is sent on its own before the next one is written, so the cost of a send
         // is paid per message, not per batch.
         if (WriteTupleMessage(p2, w, seq++) < 0 || VmdbPipe2_Send(p2, kForever) < 0) {
            state.SkipWithError("send failed");
            break;
         }
      }
      uint32_t kind;
      if (VmdbPipe2_WaitMessage(p2, kForever) < 0 ||
          VmdbMsg_RecvSection(p2, VMDB_SECTION_STATUS, &kHandlers, &rx, &kind) < 0) {
         state.SkipWithError("no answer");
         break;
      }
   }
   VmdbPipe2_Release(p2);
   VmdbPipe_Release(pipe);   // closes the socket: the receiver ends
   // The size is taken at sequence 0, just as in RunRaw, so both byte rates count the same number
   // of bytes per message.
   Finish(state, pid, w, RawMessage(w, 0).size());
}

void
RunRaw(benchmark::State &state, const Workload &w)
{
   int fds[2];
   pid_t pid = StartReceiver(fds, false, w);
   // Built once, before the timed loop, so the baseline pays for system calls and copying but not
   // for formatting.
   std::string msg = RawMessage(w, 0);
   std::vector<char> scratch(16);
   for (auto _ : state) {
      for (int i = 0; i < w.batch; i++) {
         if (!WriteAll(fds[0], msg.data(), msg.size())) {
            state.SkipWithError("write failed");
            break;
         }
      }
      if (!ReadCount(fds[0], scratch, 1)) {
         state.SkipWithError("no answer");
         break;
      }
   }
   close(fds[0]);
   Finish(state, pid, w, msg.size());
}

const Workload &
BigMessage()
{
   // Eight messages make a round of a little over 8 MiB, so the single answer weighs little beside
   // the data.
   static const Workload w = {"/vm/#1/", "cfgState/blob/", std::string(1 << 20, 'b'), 8};
   return w;
}

const Workload &
SmallMessage()
{
   // The batch is large because the messages are tiny: one answer is spread over 1000 of them,
   // leaving mostly the cost per message.
   static const Workload w = {"/vm/#1/", "execState/power/", "poweredOn", 1000};
   return w;
}

void BM_Pipe_1MiB(benchmark::State &state) { RunPipe(state, BigMessage()); }
void BM_Raw_1MiB(benchmark::State &state) { RunRaw(state, BigMessage()); }
void BM_Pipe_OneTuple(benchmark::State &state) { RunPipe(state, SmallMessage()); }
void BM_Raw_OneTuple(benchmark::State &state) { RunRaw(state, SmallMessage()); }

// Wall time is used because part of the work is done in the receiving process, which this
// process's CPU time would not include.
BENCHMARK(BM_Pipe_1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipe_OneTuple)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_OneTuple)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
