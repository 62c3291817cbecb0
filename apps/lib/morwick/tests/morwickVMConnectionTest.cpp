/*
 * Plays the machine process by hand: the tests write response bytes into one end of a socket pair
 * and watch how the channel on the other end completes, drops or fails operations. StartOp puts an
 * operation on the channel, Send writes a response carrying a cookie, and RunUntil turns the poll
 * until the outcome shows. The queue has no workers, so the tests themselves drive the poll that
 * reads the channel.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "morwick/morwickJob.h"
#include "morwick/morwickVMConnection.h"
#include "vmdbPoll.h"

namespace {

// Does nothing when started, so an operation stays active until a response, a cancel or the
// closing of the channel ends it.
void
StayActive(MorwickAsyncOp *)
{
}

/* A queue run by hand on a plain poll object, and a machine channel over a
 * socket pair whose other end plays the machine process. */
class VMConnection : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      poll = VmdbPollPlain_Alloc();
      ASSERT_EQ(MorwickAsyncOps_Init(MORWICK_OPTION_NO_WORKERS, 1, poll, &queue), OMNEL_OK);
      MorwickAsyncOps_SetCurrent(queue);
      MorwickHandles_SetCurrentHost(queue);
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      // Only the channel's end is non-blocking, as it is read from the poll. The test's end keeps
      // blocking writes, so one call sends a whole message.
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      machine = fds[1];
      channel = MorwickVMConnection_Open(fds[0], queue, poll, nullptr);
   }

   void TearDown() override
   {
      // The channel was opened on the queue and the poll object, so it goes before both.
      MorwickVMConnection_Free(channel);
      close(machine);
      MorwickAsyncOps_Exit(queue);
      VmdbPoll_Release(poll);
      MorwickHandles_SetCurrentHost(nullptr);
   }

   // The condition is tested before each pass and once more at the end: if it already holds no
   // pass is run, and a change made by the 60th pass still counts.
   bool RunUntil(const std::function<bool()> &pred)
   {
      for (int pass = 0; pass < 60 && !pred(); pass++) {
         VmdbPollPlain_RunOnce(poll, 1000);
      }
      return pred();
   }

   /* An operation sent on the channel, active, reporting to its own job. */
   MorwickAsyncOp *StartOp(MorwickHandle *job)
   {
      EXPECT_EQ(Morwick_CreateJob(job), OMNEL_OK);
      MorwickAsyncOp *op =
         Morwick_AllocAsyncOp(4, StayActive, MorwickAsyncOp_DefaultDone, queue, 0, *job);
      op->vmRecord = channel;
      Morwick_StartAsyncOp(op);
      uint64_t cookie = op->cookie;
      // Waits until the queue can find the operation by its cookie, so that no test answers it too
      // early.
      EXPECT_TRUE(RunUntil([&] { return MorwickAsyncOps_FindByCookie(queue, cookie); }));
      return op;
   }

   void Send(uint64_t cookie, uint32_t error, const std::vector<uint8_t> &body, bool progress)
   {
      uint32_t size = 0;
      uint8_t *msg = MorwickMsg_AllocResponse(nullptr, error, 0, 0, (int32_t)body.size(),
                                              body.data(), &size);
      // The response is built without an operation, so the cookie that routes it is written in
      // afterwards.
      MorwickMsg_PutU64(msg, MORWICK_MSG_OFF_RSP_COOKIE, cookie);
      if (progress) {
         msg[MORWICK_MSG_OFF_FLAGS] |= MORWICK_MSG_FLAG_PROGRESS;
      }
      ASSERT_EQ(write(machine, msg, size), (ssize_t)size);
      free(msg);
   }

   bool Done(MorwickHandle job)
   {
      bool done = false;
      return Morwick_JobIsDone(job, &done) == OMNEL_OK && done;
   }

   VmdbPoll *poll = nullptr;
   MorwickAsyncOpQueue *queue = nullptr;
   MorwickVMChannel *channel = nullptr;
   int machine = -1;
};

TEST_F(VMConnection, ResponseFindsItsOperationByCookie)
{
   MorwickHandle job;
   MorwickAsyncOp *op = StartOp(&job);
   Send(op->cookie, 3011, {}, false);
   ASSERT_TRUE(RunUntil([&] { return Done(job); }));
   EXPECT_EQ(Morwick_JobGetResultError(job), 3011u);
   // An error in a response ends that one operation, not the channel.
   EXPECT_TRUE(MorwickVMConnection_IsOpen(channel));
   Omnel_ReleaseHandle(job);
}

TEST_F(VMConnection, CancelledOperationsResponseIsReadWholeAndDropped)
{
   MorwickHandle cancelledJob, job;
   MorwickAsyncOp *cancelled = StartOp(&cancelledJob);
   uint64_t oldCookie = cancelled->cookie;
   Morwick_AsyncOpFinish(OMNEL_E_CANCELLED, cancelled);
   MorwickAsyncOp *op = StartOp(&job);
   // No operation owns these 1000 body bytes, yet they must be consumed: any left over would be
   // taken for the next header, and the second response would be lost.
   Send(oldCookie, 0, std::vector<uint8_t>(1000, 0xab), false);
   Send(op->cookie, 0, {1, 2, 3}, false);
   ASSERT_TRUE(RunUntil([&] { return Done(job); }));
   EXPECT_EQ(Morwick_JobGetResultError(job), 0u);
   EXPECT_EQ(Morwick_JobGetResultError(cancelledJob), OMNEL_E_CANCELLED);
   EXPECT_TRUE(MorwickVMConnection_IsOpen(channel));
   Omnel_ReleaseHandle(job);
   Omnel_ReleaseHandle(cancelledJob);
}

TEST_F(VMConnection, ProgressWithNegativeTotalChangesOnlyDone)
{
   MorwickHandle job;
   MorwickAsyncOp *op = StartOp(&job);
   MorwickJob_SetProgressTotal(job, 200);
   std::vector<uint8_t> body(16, 0xff); /* total -1 */
   body[8] = 50;                        /* done 50 */
   for (int i = 9; i < 16; i++) {
      body[i] = 0;
   }
   Send(op->cookie, 0, body, true);
   int32_t percent = 0;
   ASSERT_TRUE(RunUntil([&] {
      Morwick_JobGetProgress(job, &percent);
      // 50 of the job's own total of 200 is 25 percent, so the -1 did not replace the total.
      return percent == 25;
   }));
   EXPECT_FALSE(Done(job)); /* progress leaves the operation active */
   EXPECT_NE(MorwickAsyncOps_FindByCookie(queue, op->cookie), nullptr);
   Omnel_ReleaseHandle(job);
}

TEST_F(VMConnection, OversizedHeaderClosesTheChannel)
{
   MorwickHandle job;
   StartOp(&job);
   uint8_t *msg = MorwickMsg_AllocResponse(nullptr, 0, 0, 0, 0, nullptr, nullptr);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_TOTAL, 0xffffffffu); /* 4 GiB */
   // Only the header is sent, so the size has to be refused before any body arrives.
   ASSERT_EQ(write(machine, msg, MORWICK_MSG_HEADER_SIZE), MORWICK_MSG_HEADER_SIZE);
   free(msg);
   ASSERT_TRUE(RunUntil([&] { return !MorwickVMConnection_IsOpen(channel); }));
   EXPECT_EQ(channel->message, nullptr);
   /* Its operations end as they would on a socket error. */
   ASSERT_TRUE(Done(job));
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_E_VM_NOT_RUNNING);
   Omnel_ReleaseHandle(job);
}

TEST_F(VMConnection, CorruptedHeaderIsSkipped)
{
   MorwickHandle job;
   MorwickAsyncOp *op = StartOp(&job);
   // Exactly one header long, so that skipping it leaves the stream at the start of the next
   // message.
   std::vector<uint8_t> junk(MORWICK_MSG_HEADER_SIZE, 0x5a);
   ASSERT_EQ(write(machine, junk.data(), junk.size()), (ssize_t)junk.size());
   /* A header length past the total fails validation the same way. */
   uint8_t *msg = MorwickMsg_AllocResponse(nullptr, 0, 0, 0, 0, nullptr, nullptr);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_TOTAL, 60);
   MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_HEADER_LEN, 61);
   ASSERT_EQ(write(machine, msg, MORWICK_MSG_HEADER_SIZE), MORWICK_MSG_HEADER_SIZE);
   free(msg);
   // Read correctly only if both bad headers were skipped at their exact size.
   Send(op->cookie, 7, {}, false);
   ASSERT_TRUE(RunUntil([&] { return Done(job); }));
   EXPECT_EQ(Morwick_JobGetResultError(job), 7u);
   EXPECT_TRUE(MorwickVMConnection_IsOpen(channel));
   Omnel_ReleaseHandle(job);
}

} // namespace
