/*
 * aiomgrFaultTest.cpp --
 *
 *    The "Fault" test back end keeps the manager's contract while it
 *    fails, shortens, logs and holds requests.
 */

#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <vector>

#include "aiomgrFault.h"
#include "aiomgrTestUtil.h"
#include "fileIO.h"

using namespace aiomgrtest;

namespace {

// Drives the fault-injecting back end through the manager's public calls and checks its answers in
// return values, callbacks, counters and the log. Set-up starts the manager, registers the back
// end and opens one 4096-byte file for reading and writing; a test then sets rules or turns
// holding on and issues requests. Registration must follow the base set-up, which initialises the
// manager. The handle must be closed before the base tear-down stops the manager, so a test that
// closes it early sets it to NULL.
class FaultTest : public ManagerTest {
protected:
   void SetUp() override
   {
      ManagerTest::SetUp();
      ASSERT_TRUE(AIOFault_Register());
      path = MakeFile("f.rkdk", 4096);
      // The lower-case name still finds "Fault", because the lookup ignores case.
      ASSERT_EQ(0u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN, "fault"));
   }

   void TearDown() override
   {
      if (h != NULL) {
         AIOMgr_Close(h);
      }
      ManagerTest::TearDown();
   }

   std::string path;
   AIOMgrHandle *h = NULL;
};

TEST_F(FaultTest, InlineAndHeldRequestsAndDrain)
{
   AIOFault_SetDefer(true);
   char w[512];
   memset(w, 'w', sizeof w);
   struct iovec e = {w, sizeof w};

   // Without a callback a request completes in the call, holding or not.
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &e, 1, 1, 0, 512, 0, NULL, NULL));
   EXPECT_EQ(0u, AIOFault_Pending());

   Completion first, second;
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 1, 512, 512, 1, Completion::Done, &first));
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 1, 1024, 512, 2, Completion::Done, &second));
   EXPECT_EQ(0, first.calls);
   EXPECT_EQ(2u, AIOFault_Pending());
   // Held writes have not reached the file yet.
   ASSERT_EQ(1u, AIOFault_LogLength());

   // Completing one request releases only the older write. The drain below finishes the other and
   // answers false, since nothing is left.
   EXPECT_EQ(1u, AIOFault_Complete(1));
   EXPECT_EQ(1, first.calls);
   EXPECT_EQ(0, second.calls);
   EXPECT_FALSE(AIOMgr_Drain(h, 0, 0));
   EXPECT_EQ(1, second.calls);
   EXPECT_EQ(AIOMGR_SUCCESS, second.result);
   EXPECT_EQ(512u, second.bytes);
   EXPECT_EQ(0u, AIOFault_Pending());

   ASSERT_EQ(3u, AIOFault_LogLength());
   EXPECT_EQ(512u, AIOFault_LogEntry(1)->offset);
   EXPECT_EQ(1024u, AIOFault_LogEntry(2)->offset);
}

TEST_F(FaultTest, CloseCompletesWhatIsHeld)
{
   AIOFault_SetDefer(true);
   char r[512];
   struct iovec e = {r, sizeof r};
   Completion c;
   // Offset 4096 is exactly the file's size, so this read finds no byte. Its end-of-file answer
   // reaches the callback only when the close runs the held request, so `c` must outlive the
   // close.
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 0, 4096, 512, 0, Completion::Done, &c));
   AIOMgr_Close(h);
   h = NULL;
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(AIOMGR_ENDOFFILE, c.result);
}

TEST_F(FaultTest, NthOperationFailsOnceOrFromThenOn)
{
   char w[512] = {};
   struct iovec e = {w, sizeof w};
   const AIOMgrError enospc = AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC);
   AIOFault_FailNth(AIOFAULT_WRITE, 2, enospc);
   AIOFault_FailFrom(AIOFAULT_SYNC, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));

   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &e, 1, 0, 0, 512, 0, NULL, NULL));   // reads do not count
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &e, 1, 1, 0, 512, 0, NULL, NULL));
   Completion c;
   // This is the second write. With holding off the callback has run by the time the call returns,
   // so the error arrives in `c` while the call itself still answers AIOMGR_ASYNC.
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 1, 512, 512, 0, Completion::Done, &c));
   EXPECT_EQ(enospc, c.result);
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &e, 1, 1, 1024, 512, 0, NULL, NULL));

   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Sync(h));
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ((AIOMgrError)(EIO << 8 | 2), AIOMgr_Sync(h)) << i;
   }
   EXPECT_EQ(3u, AIOFault_Count(AIOFAULT_WRITE));
   EXPECT_EQ(4u, AIOFault_Count(AIOFAULT_SYNC));
   // Failed operations count too: 1 read, 3 writes and 4 syncs make 8.
   EXPECT_EQ(8u, AIOFault_Count(AIOFAULT_READ | AIOFAULT_WRITE | AIOFAULT_SYNC));
}

TEST_F(FaultTest, ShortWriteTearsTheFileAndTheLogKeepsTheOrder)
{
   std::vector<char> w(1024, 'x');
   struct iovec e[] = {{w.data(), 600}, {w.data() + 600, 424}};
   // The cut falls inside the second buffer: 700 bytes are the 600 of the first and 100 of the
   // next.
   AIOFault_ShortNth(AIOFAULT_WRITE, 1, 700, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   Completion c;
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, e, 2, 1, 0, 1024, 0, Completion::Done, &c));
   EXPECT_EQ(700u, c.bytes);
   EXPECT_EQ((AIOMgrError)(ENOSPC << 8 | 2), c.result);
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Sync(h));
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_SetSize(h, 2048));

   char back[1024];
   struct iovec r = {back, sizeof back};
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &r, 1, 0, 0, 1024, 0, NULL, NULL));
   EXPECT_EQ(std::string(700, 'x'), std::string(back, 700));
   EXPECT_EQ((char)(700 % 251), back[700]);   // the old byte stayed

   // Write, sync and size change give three entries; the read is not logged.
   ASSERT_EQ(3u, AIOFault_LogLength());
   const AIOFaultRecord *wr = AIOFault_LogEntry(0);
   EXPECT_EQ((uint32_t)AIOFAULT_WRITE, wr->op);
   EXPECT_EQ(path, wr->fileName);
   EXPECT_EQ(700u, wr->length);
   EXPECT_EQ(std::string(700, 'x'), std::string((const char *)wr->data, wr->length));
   EXPECT_EQ((uint32_t)AIOFAULT_SYNC, AIOFault_LogEntry(1)->op);
   EXPECT_EQ((uint32_t)AIOFAULT_SETSIZE, AIOFault_LogEntry(2)->op);
   EXPECT_EQ(2048u, AIOFault_LogEntry(2)->offset);
}

TEST_F(FaultTest, FailedOpenLeavesNoHandle)
{
   // The fixture has already opened a file through this back end, yet the test expects n = 1 to
   // hit the next open, the first one after the rule is set.
   AIOFault_FailNth(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EACCES));
   AIOMgrHandle *other = NULL;
   EXPECT_EQ((AIOMgrError)(EACCES << 8 | 2),
             AIOMgr_Open(&other, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Fault"));
   EXPECT_EQ(nullptr, other);
}

}  // namespace
