/*
 * Calls against a raw byte peer on a real GLib loop: replies matched by
 * sequence, safe calls handled inside a wait, unsafe calls held for ground
 * level, and peers that misbehave losing their connection.
 */

#include <poll.h>
#include <string.h>
#include <thread>

#include "childProcess.h"
#include "ipcTestSupport.h"
#include "runtimeHooks.h"

namespace {

class DispatchTest : public IpcTest {
protected:
   void SetUp() override
   {
      IpcTest::SetUp();
      own_ = DeclareOwn("CONTROL", IPC_MODULE_UI, IPC_ROLE_CONSOLE);
      IPC_RegisterCoreHandlers();
   }
   IPCThread *own_ = nullptr;
};

int gUnsafeCalls;
int gMessageCalls;

int32_t
DoubleIt(DAZavoArgs *args)
{
   gUnsafeCalls++;
   return args->in[0].u.d * 2;
}

TEST_F(DispatchTest, OnlyTheCalledPeersReplyWithTheCallsSeqIsTaken)
{
   int raw, otherRaw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_RUK, &raw);
   IPCThread *other = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &otherRaw);
   IPC_SetThreadTimeout(peer, 10000000);
   const uint16_t replyType = 153 | IPC_REPLY_BIT;
   const uint32_t seq = IPCGetState()->sequence;
   /* Another peer answers the call before the called one does. */
   ASSERT_TRUE(WriteAll(otherRaw, Frame(seq, replyType, 4, U32(666))));
   const std::string fromOther =
      "DAZAVO: Dropping reply 153 (seq " + std::to_string(seq) + ") from thread RUK";
   RawFrame request;
   bool peerOk = false;
   std::thread peerThread([&] {
      if (!ReadFrame(raw, &request)) {
         return;
      }
      /* The other peer's answer must have been seen first. */
      peerOk = WaitLogged(fromOther) &&
               WriteAll(raw, Frame(request.hdr.seq + 100, replyType, request.hdr.pri, U32(1))) &&
               WriteAll(raw, Frame(request.hdr.seq, replyType, request.hdr.pri, U32(84))) &&
               WriteAll(raw, Frame(request.hdr.seq, replyType, request.hdr.pri, U32(99)));
   });
   int32_t out = -1;
   DAZavo_SendMsg(153, peer, 42, &out);   /* ">d<d", a safe call */
   peerThread.join();
   ASSERT_TRUE(peerOk);

   EXPECT_EQ(84, out);
   EXPECT_EQ(seq, request.hdr.seq);
   EXPECT_EQ(IPC_MAGIC, request.hdr.magic);
   EXPECT_EQ(153, request.hdr.type);
   EXPECT_EQ(1, request.hdr.pri) << "the own thread's priority (CONTROL)";
   EXPECT_EQ(0u, request.hdr.ts);
   EXPECT_EQ(ToHex(U32(42)), ToHex(request.payload));

   /* The repeated answer may come after the call has ended. */
   const std::string repeated =
      "DAZAVO: Dropping reply 153 (seq " + std::to_string(seq) + ") from thread AIO";
   EXPECT_TRUE(RunLoopUntil([&] { return Logged(repeated); }));
   EXPECT_TRUE(Logged("DAZAVO: Dropping reply 153 (seq " + std::to_string(seq + 100) +
                      ") from thread AIO"));
   EXPECT_EQ(nullptr, DAZavoGetState()->queueHead) << "no reply is left queued";
   EXPECT_EQ(0, peer->queuedIncoming + other->queuedIncoming);
   EXPECT_EQ(0, peer->callsInProgress);
   EXPECT_FALSE(Vanished(peer) || Vanished(other)) << "a stray reply costs no connection";
}

TEST_F(DispatchTest, SafeCallRunsDuringAWaitAndUnsafeCallWaitsForGroundLevel)
{
   DAZavo_RegisterReturnHandler(177, 0, DoubleIt);   /* unsafe ">d<d" */
   DAZavo_Init();
   gUnsafeCalls = 0;
   int raw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_RUK, &raw);
   IPC_SetThreadTimeout(peer, 10000000);
   const uint16_t rukPriority = 4;

   RawFrame safeReply, unsafeReply;
   bool safeAnsweredBeforeOurReply = false;
   bool peerOk = false;
   std::thread peerThread([&] {
      RawFrame call;
      if (!ReadFrame(raw, &call)) {
         return;
      }
      /* While the call waits: an unsafe call, then a safe one. */
      if (!WriteAll(raw, Frame(500, 177, rukPriority, U32(21))) ||
          !WriteAll(raw, Frame(501, 201, rukPriority, ""))) {
         return;
      }
      if (!ReadFrame(raw, &safeReply)) {
         return;
      }
      safeAnsweredBeforeOurReply = true;
      if (!WriteAll(raw, Frame(call.hdr.seq, call.hdr.type | IPC_REPLY_BIT, call.hdr.pri, U32(7)))) {
         return;
      }
      peerOk = ReadFrame(raw, &unsafeReply);
   });

   int32_t out = -1;
   DAZavo_SendMsg(153, peer, 1, &out);
   EXPECT_EQ(7, out);
   EXPECT_TRUE(safeAnsweredBeforeOurReply);
   EXPECT_EQ(0, gUnsafeCalls) << "an unsafe call must not run inside a wait";

   ASSERT_TRUE(RunLoopUntil([&] { return gUnsafeCalls == 1; }));
   peerThread.join();
   ASSERT_TRUE(peerOk);
   EXPECT_EQ(501u, safeReply.hdr.seq);
   EXPECT_EQ(201 | IPC_REPLY_BIT, safeReply.hdr.type);
   EXPECT_EQ(ToHex(U32((uint32_t)peer->id)), ToHex(safeReply.payload)) << "IPC_CallerID";
   EXPECT_EQ(500u, unsafeReply.hdr.seq);
   EXPECT_EQ(177 | IPC_REPLY_BIT, unsafeReply.hdr.type);
   EXPECT_EQ(rukPriority, unsafeReply.hdr.pri);
   EXPECT_EQ(ToHex(U32(42)), ToHex(unsafeReply.payload));
   EXPECT_FALSE(peer->vanished);
}

TEST_F(DispatchTest, ResultHandlerReplacesTheLastOutput)
{
   /* Below 128 a number needs no translation. "<d<d" with a 32-bit result: the reply is the first output, then the result. */
   DAZavo_DeclareMessage(100, "Test_TwoOut", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d<d", 0, false);
   DAZavo_RegisterReturnHandler(100, 0, [](DAZavoArgs *args) -> int32_t {
      EXPECT_EQ(2, args->outCount);
      *static_cast<int32_t *>(args->out[0]) = 5;
      *static_cast<int32_t *>(args->out[1]) = 6;
      return 9;
   });
   int raw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_RUK, &raw);
   ASSERT_TRUE(WriteAll(raw, Frame(3, 100, 4, "")));
   (void)peer;
   /* A safe call is answered as soon as it is read. */
   RawFrame reply;
   ASSERT_TRUE(RunLoopUntil([&] {
      struct pollfd p = {raw, POLLIN, 0};
      return poll(&p, 1, 0) == 1;
   }));
   ASSERT_TRUE(ReadFrame(raw, &reply));
   EXPECT_EQ(3u, reply.hdr.seq);
   EXPECT_EQ(ToHex(U32(5) + U32(9)), ToHex(reply.payload));
}

TEST_F(DispatchTest, MisbehavingPeersAreDisconnectedAndTheProcessGoesOn)
{
   DAZavo_RegisterReturnHandler(177, 0, DoubleIt);
   DAZavo_RegisterHandler(139, 0, [](DAZavoArgs *) { gMessageCalls++; });
   struct Case {
      const char *name;
      uint32_t roleSet;
      std::string bytes;
      const char *logged;
   } cases[] = {
      {"bad magic", IPC_ROLE_RUK, Frame(0x12345678, 4, 1, 177, 4, U32(1)),
       "IPC Magic number does not match -- disconnecting thread AIO."},
      {"number out of range", IPC_ROLE_RUK, Frame(1, 0, 4, ""),
       "Message number 0 is out of the range of valid messages"},
      {"number nobody declared", IPC_ROLE_RUK, Frame(1, 1000, 4, ""),
       "out of the range of valid messages"},
      {"role not allowed", IPC_ROLE_DUZ, Frame(1, 177, 4, U32(1)),
       "Illegal message from AIO: 'IPCTest_ReturnInt' (threadRoleSet 0x100000 msgRoleSet 0x2b0000)"},
      {"no handler", IPC_ROLE_RUK, Frame(1, 200, 4, ""), "IPC Message(No handler for message)"},
      {"text without NUL", IPC_ROLE_QUILLAN, Frame(1, 139, 4, U32(2) + "ab"),
       "Could not unmarshall message (number 139) -- disconnecting thread AIO."},
      {"unsafe call from a lower priority", IPC_ROLE_RUK, Frame(1, 177, 0, U32(1)),
       "Unsafe call (IPCTest_ReturnInt) from lower priority process (my priority 1, caller priority 0)"},
   };
   for (const Case &c : cases) {
      Lines().clear();
      vanishedSeen_.clear();   /* a disposed peer's slot is reused */
      gUnsafeCalls = gMessageCalls = 0;
      int raw;
      IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, c.roleSet, &raw);
      ASSERT_NE(nullptr, peer) << c.name;
      ASSERT_TRUE(WriteAll(raw, c.bytes)) << c.name;
      EXPECT_TRUE(RunLoopUntil([&] { return Vanished(peer); })) << c.name;
      EXPECT_TRUE(Logged(c.logged)) << c.name;
      EXPECT_EQ(0, gUnsafeCalls + gMessageCalls) << c.name;
      DAZavoProcessQueue();   /* disposes the vanished peer */
      EXPECT_FALSE(peer->inUse) << c.name;
   }
   EXPECT_TRUE(IPC_IsInitialized());
}

IPCThread *gFreedPeer;
uint32_t gFreedGeneration;

void
DisconnectCallerAndDispose(DAZavoArgs *)
{
   gMessageCalls++;
   IPCThread *caller = IPC_CallerThread();
   gFreedPeer = caller;
   gFreedGeneration = caller->generation;
   IPC_Disconnect(caller);
   DAZavoProcessQueue();
}

TEST_F(DispatchTest, ThreadFreedDuringDispatchIsNotTouchedAgain)
{
   DAZavo_RegisterHandler(139, 0, DisconnectCallerAndDispose);
   gMessageCalls = 0;
   int raw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_QUILLAN, &raw);
   /* Two messages in one write: the read loop would take both in one pass. */
   ASSERT_TRUE(WriteAll(raw, Frame(1, 139, 4, Text("one")) + Frame(2, 139, 4, Text("two"))));
   ASSERT_TRUE(RunLoopUntil([&] { return gMessageCalls > 0; }));
   EXPECT_EQ(1, gMessageCalls);
   EXPECT_EQ(peer, gFreedPeer);
   EXPECT_FALSE(peer->inUse);
   EXPECT_EQ(gFreedGeneration + 1, peer->generation);
   EXPECT_EQ(0, IPCGetState()->frameCount);
}

TEST_F(DispatchTest, CallTimeoutDisconnectsAndLeavesTheOutput)
{
   int raw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_RUK, &raw);
   IPC_SetThreadTimeout(peer, 20000);
   int32_t out = 17;
   DAZavo_SendMsg(153, peer, 1, &out);
   EXPECT_EQ(17, out);
   EXPECT_TRUE(Vanished(peer));
   EXPECT_TRUE(Logged("IPC: Call timeout, disconnecting thread AIO."));
   EXPECT_EQ(0, peer->callsInProgress);
}

TEST_F(DispatchTest, InvalidReplyDisconnectsAndLeavesTheOutputs)
{
   int raw;
   IPCThread *peer = AddPeer("AIO", IPC_MODULE_AIO, IPC_ROLE_RUK, &raw);
   IPC_SetThreadTimeout(peer, 10000000);
   std::thread peerThread([&] {
      RawFrame call;
      if (ReadFrame(raw, &call)) {
         /* A reply one byte short. */
         WriteAll(raw, Frame(call.hdr.seq, call.hdr.type | IPC_REPLY_BIT, call.hdr.pri, "abc"));
      }
   });
   int32_t out = 17;
   DAZavo_SendMsg(153, peer, 1, &out);
   peerThread.join();
   EXPECT_EQ(17, out);
   EXPECT_TRUE(Vanished(peer));
   EXPECT_TRUE(Logged("Could not unmarshall message reply (number 153) -- disconnecting thread AIO."));
}

TEST_F(DispatchTest, ImplicitDestinationIsFoundByClass)
{
   int raw;
   IPCThread *ruk = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw);
   /* 139 ">s" goes to class 1 without naming a destination. */
   DAZavo_SendMsg(139, NULL, "x");
   RawFrame f;
   ASSERT_TRUE(ReadFrame(raw, &f));
   EXPECT_EQ(139, f.hdr.type);
   EXPECT_EQ(ToHex(Text("x")), ToHex(f.payload));
   EXPECT_EQ(ruk, DAZavoGetState()->table[139].implicitDest);
}

TEST_F(DispatchTest, ProtocolRulesOfTheCallerStopTheProcess)
{
   struct Case {
      const char *name;
      std::function<void()> body;
      const char *message;
   } cases[] = {
      {"destination required", [] { DAZavo_SendMsg(153, NULL, 1, (int32_t *)NULL); },
       "Must specify destination thread for message 'AIOTestPingPongSafeCall'."},
      {"no thread of the class", [] { DAZavo_SendMsg(139, NULL, "x"); },
       "Cannot find a thread of type 1 for msg 'Disk_BigCOWDiskShrink'"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         RuntimeHooks_Reset();
         c.body();
      });
      EXPECT_TRUE(r.exited) << c.name;
      EXPECT_NE(0, r.status) << c.name;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.name << ": " << r.err;
   }
}

} // namespace
