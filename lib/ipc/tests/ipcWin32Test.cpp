/*
 * ipcWin32Test.cpp --
 *
 *    The in-process channel between two IPC threads: order across sends,
 *    the queue's event, the close waking the peer's poll registration, and
 *    the module numbers.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "ipcModule.h"
#include "ipcWin32.h"
#include "panic.h"
#include "poll.h"

namespace {

struct Message {
   IPCWin32Message link;
   int number;
};

bool
IsSet(HANDLE event)
{
   return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

/* Two threads of one process on the two ends of a channel. */
class IPCWin32Test : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      static bool ready = false;
      if (!ready) {
         CommonState_Init();
         Poll_Init(false);
         ready = true;
      }
   }
   void SetUp() override
   {
      Poll_Reset();
      owner.readCallback = CountRead;
      peer.readCallback = CountRead;
      IPCWin32_Create("vaze", &owner);
      peer.channel = IPCWin32_Duplicate(owner.channel, true);
      peer.channel->endpoint->thread = &peer;
      ASSERT_EQ(POLL_OK, IPCWin32_Register(&owner));
      ASSERT_EQ(POLL_OK, IPCWin32_Register(&peer));
   }
   void TearDown() override
   {
      IPCWin32Endpoint *ownerEnd = owner.channel->endpoint;
      IPCWin32Endpoint *peerEnd = peer.channel->endpoint;
      if (ownerEnd->peer != NULL) {
         IPCWin32_Close(ownerEnd);
      } else {
         Poll_CallbackRemove(IPCWIN32_POLL_CLASSES, IPCWIN32_POLL_FLAGS, CountRead, &owner,
                             POLL_DEVICE);
      }
      Poll_CallbackRemove(IPCWIN32_POLL_CLASSES, IPCWIN32_POLL_FLAGS, CountRead, &peer,
                          POLL_DEVICE);
      IPCWin32_Free(peerEnd);   // the peer first, the owner frees the queues
      IPCWin32_Free(ownerEnd);
      IPCWin32_FreeChannel(peer.channel);
      IPCWin32_FreeChannel(owner.channel);
      Poll_Reset();
   }
   static void CountRead(void *data)
   {
      reads[(IPCWin32Thread *)data]++;
   }
   void Send(IPCWin32Thread *from, std::vector<Message> &messages)
   {
      for (Message &m : messages) {
         IPCWin32_Enqueue(from, &m.link, sizeof m);
      }
      EXPECT_EQ(IPCWIN32_SENT, IPCWin32_Send(from));
      EXPECT_EQ(nullptr, from->pendingHead);
      EXPECT_EQ(0u, from->pendingCount);
   }

   IPCWin32Thread owner = {};
   IPCWin32Thread peer = {};
   static inline std::map<IPCWin32Thread *, int> reads;
};

TEST_F(IPCWin32Test, OrderIsKeptAcrossSends)
{
   std::vector<Message> first = {{{}, 1}, {{}, 2}, {{}, 3}};
   std::vector<Message> second = {{{}, 4}, {{}, 5}, {{}, 6}};
   HANDLE event = IPCWin32_GetWaitHandle(peer.channel->endpoint);
   EXPECT_EQ(IPCWIN32_EMPTY, IPCWin32_Receive(&peer));
   Send(&owner, first);
   Send(&owner, second);
   EXPECT_TRUE(IsSet(event));
   for (int expected = 1; expected <= 6; expected++) {
      intptr_t got = IPCWin32_Receive(&peer);
      ASSERT_GT(got, 0);
      EXPECT_EQ(expected, ((Message *)got)->number);
   }
   EXPECT_FALSE(IsSet(event));   // reset with the last message
   EXPECT_EQ(IPCWIN32_EMPTY, IPCWin32_Receive(&peer));
   // Nothing went the other way.
   EXPECT_EQ(IPCWIN32_EMPTY, IPCWin32_Receive(&owner));
}

TEST_F(IPCWin32Test, CloseWakesThePeersPollRegistration)
{
   reads.clear();
   IPCWin32_Close(owner.channel->endpoint);
   Poll_LoopTimeout(false, NULL, 0, 1000000);
   EXPECT_EQ(1, reads[&peer]);
   EXPECT_EQ(0, reads[&owner]);
   EXPECT_EQ(IPCWIN32_CLOSED, IPCWin32_Receive(&peer));
   EXPECT_EQ(nullptr, peer.channel->endpoint->peer);
}

TEST_F(IPCWin32Test, DuplicateWithoutSwapKeepsTheQueues)
{
   IPCWin32Channel *same = IPCWin32_Duplicate(peer.channel, false);
   EXPECT_EQ(peer.channel->endpoint->receiveQueue, same->endpoint->receiveQueue);
   EXPECT_FALSE(same->endpoint->owner);
   EXPECT_STREQ("vaze", same->name);
   EXPECT_EQ(IPCWIN32_CHANNEL_TYPE, same->ops->type);
   // Unlink the extra copy again before the fixture's close.
   same->endpoint->peer = NULL;
   peer.channel->endpoint->peer = owner.channel->endpoint;
   IPCWin32_Free(same->endpoint);
   IPCWin32_FreeChannel(same);
}

TEST(IPCModuleTest, NumbersByName)
{
   struct Case {
      const char *name;
      int number;
   } cases[] = {
      {"AIO", 7}, {"CONTROL", 1}, {"DUZ", 6}, {"RUK", 4}, {"MKSCONTROL", 5},
      {"UI", 2}, {"SERVER", 3}, {"ruk", -1}, {"", -1}, {NULL, -1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.number, IPC_ModuleNumber(c.name)) << (c.name ? c.name : "(null)");
   }
}

TEST(IPCWin32DeathTest, AForeignChannelTableIsRefused)
{
   IPCWin32ChannelOps foreign = *IPCWin32_ChannelOps();
   foreign.type = IPCWIN32_PORTABLE_CHANNEL_TYPE;
   IPCWin32Endpoint endpoint = {};
   endpoint.ops = &foreign;
   EXPECT_EXIT(IPCWin32_GetWaitHandle(&endpoint), ::testing::ExitedWithCode(-1), "ASSERT");
}

} // namespace
