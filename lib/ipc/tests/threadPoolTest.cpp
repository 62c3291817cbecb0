/*
 * The pool of 64 IPCThread records, slot reuse, frames and the clean
 * departure of peers at exit.
 */

#include <sys/socket.h>
#include <unistd.h>

#include "childProcess.h"
#include "ipcTestSupport.h"
#include "runtimeHooks.h"

namespace {

class ThreadPoolTest : public IpcTest {};

TEST_F(ThreadPoolTest, SixtyFourThreadsFitAndTheNextIsRefused)
{
   ASSERT_NE(nullptr, DeclareOwn());
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      int raw;
      ASSERT_NE(nullptr, AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE, &raw, false, false)) << i;
   }
   EXPECT_EQ(IPC_MAX_THREADS, IPCGetState()->threadCount);
   int raw;
   EXPECT_EQ(nullptr, AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE, &raw, false, false));
   EXPECT_TRUE(Logged("Not enough IPCThread objects in the pool."));
   EXPECT_TRUE(Logged("IPC_DeclareThread failed (null) (was bug 5615)"));
   EXPECT_EQ(IPC_GetPeerThread(IPC_MAX_PEERS - 1), IPC_FindThreadByID(IPC_GetPeerThread(62)->id));
}

TEST_F(ThreadPoolTest, ReusedSlotHasANewGeneration)
{
   DeclareOwn();
   int raw;
   IPCThread *first = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE, &raw);
   IPCThread *second = AddPeer("DUZ", IPC_MODULE_DUZ, IPC_ROLE_DUZ, &raw);
   uint32_t generation = first->generation;
   IPCThread *held = first;
   IPCFramePush(&held);
   IPC_Disconnect(first);
   EXPECT_TRUE(Logged("IPC closed the connection with thread UI"));
   DAZavoProcessQueue();   /* disposes the idle vanished peer */
   EXPECT_EQ(nullptr, held) << "freeing clears the frame variable";
   IPCFramePop(&held);
   EXPECT_EQ(second, IPC_GetPeerThread(0)) << "later peers move down";
   EXPECT_EQ(nullptr, IPC_GetPeerThread(1));

   IPCThread *again = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw);
   EXPECT_EQ(first, again);
   EXPECT_NE(generation, again->generation);
   EXPECT_EQ(4, IPCThreadPriority("RUK"));
   EXPECT_EQ(4, again->priority);
}

TEST_F(ThreadPoolTest, LookupsFollowTheDeclarations)
{
   IPCThread *own = DeclareOwn("vaze", 6, IPC_ROLE_CONSOLE);
   int raw;
   IPCThread *ruk = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw, false, false);
   IPCThread *duz = AddPeer("DUZ", 136, IPC_ROLE_DUZ, &raw, false, false);
   EXPECT_EQ(own, IPC_FindThreadByClass(4));
   EXPECT_EQ(own, IPC_FindThreadByClass(6));
   EXPECT_EQ(ruk, IPC_FindThreadByClass(1));
   EXPECT_EQ(duz, IPC_FindThreadByClass(8));
   EXPECT_EQ(nullptr, IPC_FindThreadByClass(1 | 8));
   EXPECT_EQ(2, IPC_CountThreadsWithRole(IPC_ROLE_RUK | IPC_ROLE_CONSOLE));
   EXPECT_STREQ("vaze", IPC_GetCurrentThreadName());
   EXPECT_EQ(-1, own->priority);
   EXPECT_STREQ("trusted", ruk->interfaceName);
   int minor = 0;
   EXPECT_EQ(11, IPC_GetThreadInterfaceVersion(ruk, &minor));
   EXPECT_EQ(4, minor);
}

TEST_F(ThreadPoolTest, FindByClassAnswersNoneWithoutState)
{
   /* The log asks before the IPC layer may exist. */
   DAZavo_Exit();
   IPC_Cleanup();
   EXPECT_EQ(nullptr, IPC_FindThreadByClass(IPC_MODULE_RUK));
   EXPECT_STREQ("", IPC_GetCurrentThreadName());
   IPC_Init(NULL);
   DAZavo_RegisterMessageTable();
}

TEST_F(ThreadPoolTest, ExitSaysGoodbyeToEveryLivePeer)
{
   DeclareOwn();
   int raw;
   AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE, &raw);
   AddPeer("DUZ", IPC_MODULE_DUZ, IPC_ROLE_DUZ, &raw);
   IPC_Exit();
   EXPECT_TRUE(Logged("IPC_exit: disconnecting all threads"));
   EXPECT_TRUE(Logged(" IPC The \"UI\" thread exited cleanly."));
   EXPECT_TRUE(Logged(" IPC The \"DUZ\" thread exited cleanly."));
   EXPECT_FALSE(Logged("unexpectedly gone"));
   EXPECT_FALSE(IPC_IsInitialized());
}

TEST_F(ThreadPoolTest, UnexpectedLossOfAPeerEndsTheThread)
{
   ChildResult r = RunInChild([&] {
      RuntimeHooks_Reset();
      DeclareOwn("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE);
      int raw;
      IPCThread *peer = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw);
      IPC_SetVanishCallback(peer, NULL, NULL);
      close(raw);
      RunLoopUntil([] { return false; }, 60000);
      _exit(3);   /* not reached: the default callback ends the process */
   });
   EXPECT_TRUE(r.exited);
   EXPECT_NE(3, r.status) << "the loop ran on after the loss";
   EXPECT_NE(std::string::npos,
             r.err.find("UI IPC Exiting because the \"RUK\" thread is unexpectedly gone."))
      << r.err;
}

TEST_F(ThreadPoolTest, InvalidThreadsStopTheProcess)
{
   DeclareOwn();
   ChildResult r = RunInChild([] {
      RuntimeHooks_Reset();
      IPCThread *bogus = reinterpret_cast<IPCThread *>(
         reinterpret_cast<char *>(&IPCGetState()->pool[3]) + 8);
      IPC_GetThreadID(bogus);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_NE(0, r.status);
   EXPECT_NE(std::string::npos, r.err.find("ThreadCheck failed!")) << r.err;
   EXPECT_NE(std::string::npos, r.err.find("ASSERT ")) << r.err;
}

} // namespace
