/*
 * ipcChannelWin32Test.cpp --
 *
 *    Two IPC threads of this process joined by the in-process channel
 *    (kind IPC_CONN_NAMED) on the Windows loop: calls both ways, a message
 *    sent before the other end exists, and a close that ends the other
 *    thread while the queues outlive the end that went first.
 */

#include <gtest/gtest.h>

#include "ipcTestSupport.h"

namespace {

class IpcChannelWin32Test : public IpcTest {
protected:
   void SetUp() override
   {
      IpcTest::SetUp();
      DeclareOwn();
      IPC_RegisterCoreHandlers();
      DAZavo_Init();   // one-way messages are dispatched from the loop
   }
};

IPCThread *gCaller;
IPCThread *gNopFrom;
int gNops;

int32_t
Double(DAZavoArgs *args)
{
   gCaller = IPC_CallerThread();
   return args->in[0].u.d * 2;
}

void
CountNop(DAZavoArgs *)
{
   gNopFrom = IPC_CallerThread();
   gNops++;
}

int
FreeBuffers()
{
   int n = 0;
   for (IPCMessage *m = IPCGetState()->freeList->head[0]; m != NULL; m = m->next) {
      n++;
   }
   return n;
}

TEST_F(IpcChannelWin32Test, TwoThreadsOfTheProcessCallEachOtherOverTheChannel)
{
   DAZavo_RegisterReturnHandler(153, 0, Double);   // a safe call, ">d<d"
   DAZavo_RegisterHandler(200, 0, CountNop);       // a one-way message
   gNops = 0;
   IPCThread *aio = AddChannelPeer("vaze", "AIO", IPC_MODULE_AIO, IPC_ROLE_RUK);
   ASSERT_NE(nullptr, aio);
   EXPECT_EQ(IPC_CONN_NAMED, aio->connection->ops->kind);
   EXPECT_EQ(-1, IPC_GetThreadFd(aio));
   // Sent before the other end exists: it waits in the channel.
   DAZavo_SendMsg(200, aio);
   IPCThread *ruk = AddChannelPeer("vaze", "RUK", IPC_MODULE_RUK, IPC_ROLE_RUK);
   ASSERT_NE(nullptr, ruk);
   IPC_SetThreadTimeout(aio, 60000000);
   IPC_SetThreadTimeout(ruk, 60000000);

   // A call to one end is a request from the other; its reply comes back.
   int32_t out = -1;
   DAZavo_SendMsg(153, aio, 21, &out);
   EXPECT_EQ(42, out);
   EXPECT_EQ(ruk, gCaller);
   out = -1;
   DAZavo_SendMsg(153, ruk, 50, &out);
   EXPECT_EQ(100, out);
   EXPECT_EQ(aio, gCaller);

   ASSERT_TRUE(RunLoopUntil([] { return gNops == 1; }));
   EXPECT_EQ(ruk, gNopFrom);
   EXPECT_FALSE(Vanished(aio) || Vanished(ruk));
}

TEST_F(IpcChannelWin32Test, ACloseEndsTheOtherThreadAndTheQueuesOutliveTheFirstEnd)
{
   DAZavo_RegisterHandler(200, 0, CountNop);
   gNops = 0;
   IPCThread *owner = AddChannelPeer("vaze", "AIO", IPC_MODULE_AIO, IPC_ROLE_RUK);
   IPCThread *other = AddChannelPeer("vaze", "RUK", IPC_MODULE_RUK, IPC_ROLE_RUK);
   ASSERT_NE(nullptr, owner);
   ASSERT_NE(nullptr, other);
   // Waiting for the end that made the channel when it goes.
   DAZavo_SendMsg(200, other);
   int buffers = FreeBuffers();

   IPC_Disconnect(owner);
   EXPECT_EQ(buffers + 1, FreeBuffers()) << "the unread message goes back to the free list";
   DAZavo_Poll(false);   // disposes of the owner's thread and frees its end
   EXPECT_FALSE(owner->inUse);
   // The close woke the other end, whose next read finds the channel closed.
   ASSERT_TRUE(RunLoopUntil([&] { return Vanished(other); }));
   EXPECT_TRUE(Logged("IPC closed the connection with thread RUK"));
   EXPECT_EQ(0, gNops);

   // The name is free again: a new pair is made on it.
   IPCThread *again = AddChannelPeer("vaze", "AIO", IPC_MODULE_AIO, IPC_ROLE_RUK);
   IPCThread *second = AddChannelPeer("vaze", "RUK", IPC_MODULE_RUK, IPC_ROLE_RUK);
   ASSERT_NE(nullptr, second);
   DAZavo_SendMsg(200, again);
   ASSERT_TRUE(RunLoopUntil([] { return gNops == 1; }));
   EXPECT_EQ(second, gNopFrom);
}

} // namespace
