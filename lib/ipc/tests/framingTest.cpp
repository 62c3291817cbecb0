/*
 * Message framing on a real socket and the poll loop: partial headers and
 * payloads across reads, the 1 MiB bound, buffer classes and write limits.
 */

#include <string.h>
#include <thread>

#include "ipcTestSupport.h"

namespace {

class FramingTest : public IpcTest {
protected:
   void SetUp() override
   {
      IpcTest::SetUp();
      DeclareOwn("CONTROL", IPC_MODULE_RUK, IPC_ROLE_RUK);
   }
};

struct Seen {
   int calls = 0;
   std::string text;
   int32_t blockLength = -1;
   std::string blockHead;
};
Seen gSeen;

void
TextHandler(DAZavoArgs *args)
{
   gSeen.calls++;
   gSeen.text = args->in[0].u.s ? args->in[0].u.s : "(none)";
}

void
TextBlockHandler(DAZavoArgs *args)
{
   gSeen.calls++;
   gSeen.text = args->in[0].u.s ? args->in[0].u.s : "(none)";
   gSeen.blockLength = args->in[1].u.block.length;
   gSeen.blockHead.assign(static_cast<const char *>(args->in[1].u.block.data), 4);
}

void
CountHandler(DAZavoArgs *)
{
   gSeen.calls++;
}

TEST_F(FramingTest, SizeClassesDoubleFrom16KiBTo1MiB)
{
   struct Case {
      uint32_t bytes;
      int sizeClass;
   } cases[] = {
      {0, 0}, {64, 0}, {16384, 0}, {16385, 1}, {32768, 1}, {32769, 2},
      {524288, 5}, {524289, 6}, {1048576, 6},
   };
   for (const Case &c : cases) {
      IPCMessage *m = IPCMsgAlloc(c.bytes);
      EXPECT_EQ(c.sizeClass, m->sizeClass) << c.bytes;
      EXPECT_EQ(16384u << c.sizeClass, m->capacity) << c.bytes;
      m->hdr.magic = IPC_MAGIC;
      IPCMsgFree(m);
   }
   /* A released buffer is the next one handed out of its class. */
   IPCMessage *a = IPCMsgAlloc(100);
   a->hdr.magic = IPC_MAGIC;
   IPCMsgFree(a);
   EXPECT_EQ(a, IPCMsgAlloc(200));
   IPCMessage *b = IPCMsgAlloc(20000);
   EXPECT_NE(a, b);
   a->hdr.magic = b->hdr.magic = IPC_MAGIC;
   IPCMsgFree(a);
   IPCMsgFree(b);
}

TEST_F(FramingTest, HeaderAndPayloadSplitAcrossReads)
{
   gSeen = Seen();
   DAZavo_RegisterHandler(139, 0, TextHandler);   /* ">s", a one-way message */
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw);
   std::string frame = Frame(1, 139, 2, Text("hello"));

   ASSERT_TRUE(WriteAll(raw, frame.substr(0, 10)));
   ASSERT_TRUE(RunLoopUntil([&] { return peer->partialRead && peer->partialRead->transferred == 10; }));
   ASSERT_TRUE(WriteAll(raw, frame.substr(10, 16)));   /* header done, 2 payload bytes */
   ASSERT_TRUE(RunLoopUntil([&] { return peer->partialRead && peer->partialRead->transferred == 26; }));
   EXPECT_EQ(0, gSeen.calls);
   ASSERT_TRUE(WriteAll(raw, frame.substr(26)));
   ASSERT_TRUE(RunLoopUntil([&] { return gSeen.calls == 1; }));
   EXPECT_EQ("hello", gSeen.text);
   /* The loop reads on until the socket is empty: nothing is left half read. */
   EXPECT_TRUE(peer->partialRead == nullptr || peer->partialRead->transferred == 0);
   EXPECT_FALSE(peer->vanished);
}

TEST_F(FramingTest, EmptyPayloadIsCompleteAfterItsHeader)
{
   gSeen = Seen();
   DAZavo_RegisterHandler(200, 0, CountHandler);   /* no elements */
   int raw;
   AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_RUK, &raw);
   ASSERT_TRUE(WriteAll(raw, Frame(1, 200, 2, "")));
   ASSERT_TRUE(RunLoopUntil([&] { return gSeen.calls == 1; }));
}

TEST_F(FramingTest, OneMebibyteIsReadAndOneByteMoreEndsTheConnection)
{
   gSeen = Seen();
   DAZavo_RegisterHandler(141, 0, TextBlockHandler);   /* ">s>b" */
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw);
   uint32_t blockLength = IPC_MAX_PAYLOAD - (4 + 2) - 4;
   std::string block(blockLength, 'z');
   memcpy(block.data(), "HEAD", 4);
   std::string frame = Frame(1, 141, 2, Text("a") + U32(blockLength) + block);
   ASSERT_EQ(IPC_HEADER_SIZE + IPC_MAX_PAYLOAD, frame.size());
   std::thread writer([&] { WriteAll(raw, frame); });
   bool done = RunLoopUntil([&] { return gSeen.calls == 1 || peer->vanished; });
   writer.join();
   ASSERT_TRUE(done);
   EXPECT_EQ(1, gSeen.calls);
   EXPECT_EQ((int32_t)blockLength, gSeen.blockLength);
   EXPECT_EQ("HEAD", gSeen.blockHead);
   EXPECT_FALSE(peer->vanished);

   /* One byte more is refused at the header, before any payload arrives. */
   ASSERT_TRUE(WriteAll(raw, Frame(IPC_MAGIC, IPC_MAX_PAYLOAD + 1, 2, 141, 2, "")));
   ASSERT_TRUE(RunLoopUntil([&] { return Vanished(peer); }));
   EXPECT_EQ(1, gSeen.calls);
   EXPECT_TRUE(Logged("Bug 8122: msg"));
   EXPECT_TRUE(Logged("length=1048577"));
   EXPECT_TRUE(Logged("IPCDUMP input from thread"));
   EXPECT_TRUE(Logged("IPCDUMP   76 17 91 12 01 00 10 00"));   /* the header's first bytes */
}

TEST_F(FramingTest, PeerThatHangsUpVanishes)
{
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw);
   ASSERT_TRUE(WriteAll(raw, Frame(1, 139, 2, Text("cut")).substr(0, 30)));
   ShutdownWrite(raw);
   ASSERT_TRUE(RunLoopUntil([&] { return Vanished(peer); }));
   EXPECT_TRUE(Logged("IPC closed the connection with thread UI"));
}

/* A message big enough to stay queued on a peer that does not read. */
IPCMessage *
Outgoing(IPCThread *to, uint32_t payload)
{
   IPCMessage *m = IPCMsgAlloc(payload);
   m->hdr.magic = IPC_MAGIC;
   m->hdr.length = payload;
   m->hdr.type = 200;
   memset(m->payload, 0, payload);
   m->thread = to;
   return m;
}

TEST_F(FramingTest, WriteLimitDisconnectsASlowPeer)
{
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw);
   IPC_SetWriteBufferLimits(2, 0);
   EXPECT_TRUE(IPCThreadSend(Outgoing(peer, IPC_MAX_PAYLOAD)));
   int packets, bytes;
   IPC_GetWriteQueueSize(peer, &packets, &bytes);
   ASSERT_EQ(1, packets) << "the socket took the whole megabyte; the test needs a slow peer";
   EXPECT_TRUE(IPCThreadSend(Outgoing(peer, 16)));
   EXPECT_FALSE(IPCThreadSend(Outgoing(peer, 16)));
   EXPECT_TRUE(Vanished(peer));
   EXPECT_TRUE(Logged("IPC: IPCThread (UI) exceeded write buffer limit: 3 packets"));
   EXPECT_TRUE(Logged("IPC: Dumping message for thread UI: DAZavo_NOP (200)"));
   IPC_GetWriteQueueSize(peer, &packets, &bytes);
   EXPECT_EQ(0, packets);
   EXPECT_EQ(0, bytes);
}

TEST_F(FramingTest, WithoutLimitsNothingIsRefusedAndTheQueueDrains)
{
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw);
   IPC_SetWriteBufferLimits(0, 0);
   EXPECT_TRUE(IPCThreadSend(Outgoing(peer, IPC_MAX_PAYLOAD)));
   for (int i = 0; i < 5; i++) {
      EXPECT_TRUE(IPCThreadSend(Outgoing(peer, 16)));
   }
   int packets, bytes;
   IPC_GetWriteQueueSize(peer, &packets, &bytes);
   EXPECT_GT(packets, 1);

   /* A reader on the far end lets the write-ready callback drain the rest. */
   size_t expected = (IPC_HEADER_SIZE + IPC_MAX_PAYLOAD) + 5 * (IPC_HEADER_SIZE + 16);
   size_t got = 0;
   std::thread reader([&] {
      RawFrame f;
      for (int i = 0; i < 6 && ReadFrame(raw, &f); i++) {
         got += IPC_HEADER_SIZE + f.payload.size();
      }
   });
   bool drained = RunLoopUntil([&] {
      IPC_GetWriteQueueSize(peer, &packets, &bytes);
      return packets == 0;
   });
   reader.join();
   EXPECT_TRUE(drained);
   EXPECT_EQ(0, bytes);
   EXPECT_EQ(expected, got);
   EXPECT_FALSE(peer->writeArmed);
}

} // namespace
