/*
 * aiomgrTest.cpp --
 *
 *    The manager's registry and dispatch, the built-in back ends over real
 *    files, and the error codes with their texts.
 */

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <vector>

#include "aiomgrInt.h"
#include "aiomgrTestUtil.h"
#include "err.h"
#include "fileIO.h"

using namespace aiomgrtest;

namespace {

// Checks the manager from the outside: how error codes are built and worded, how a back end is
// found by name, how requests travel to real files, and which misuse stops the program. The
// transfer tests run once for each name in this list. Tests that read the statistics stop the
// manager first, because those lines are logged when it exits. The registry tests empty the
// registry and install probe back ends, whose answers come from one global that set-up resets.
const char *const kBuiltIn[] = {"Simple", "Unbuf", "UnbufSAN"};

// The low four bits of a code hold its kind. An errno sits above bit 8, so ENOENT (2) gives 2 << 8
// | 2 = 0x202, while a file-layer result sits above bit 4, so 0x63 is result 6 with kind 3. End of
// file is the exception: it becomes the plain code 7, with no file-layer value kept.
TEST(AIOMgrError, MakeErrorFollowsTheKindRules)
{
   struct Case {
      uint32_t kind, value;
      AIOMgrError want;
   } cases[] = {
      {AIOMGR_KIND_ERRNO, 0, 0},
      {AIOMGR_KIND_ERRNO, ENOENT, 0x202},
      {AIOMGR_KIND_ERRNO, EBUSY, 0x1002},
      {AIOMGR_KIND_FILEIO, FILEIO_SUCCESS, 0},
      {AIOMGR_KIND_FILEIO, FILEIO_READ_ERROR_EOF, 7},
      {AIOMGR_KIND_FILEIO, FILEIO_FILE_NOT_FOUND, 0x63},
      {AIOMGR_KIND_FILEIO, FILEIO_LOCK_FAILED, 0x43},
      {AIOMGR_KIND_INVALID, 0, 4},
      {AIOMGR_KIND_SUCCESS, 3, 0x30},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.want, AIOMgr_MakeError(c.kind, c.value)) << c.kind << "/" << c.value;
   }

   // The file layer's general error takes the cause from errno.
   errno = ENOSPC;
   EXPECT_EQ((AIOMgrError)(ENOSPC << 8 | 2), AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_ERROR));
   // Without a cause it is still a failure, never success.
   errno = 0;
   // With errno at 0 a direct conversion would yield an errno code whose cause reads as "no
   // error", so some nonzero cause has to be put in.
   AIOMgrError noCause = AIOMgr_MakeError(AIOMGR_KIND_FILEIO, FILEIO_ERROR);
   EXPECT_EQ(AIOMGR_KIND_ERRNO, AIOMGR_ERROR_KIND(noCause));
   EXPECT_NE(0, AIOMGR_ERROR_ERRNO(noCause));
}

// Only the kind selects the manager's own texts, so 0x30, a success carrying the value 3, reads
// the same as 0. Kinds 6, 8 and 15 have no meaning of their own and share the "unknown" text.
TEST(AIOMgrError, TextsByKind)
{
   struct Case {
      AIOMgrError error;
      const char *msg;
   } cases[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {0x30, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
      {4, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type"},
      {5, "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed"},
      {7, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
      {6, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {8, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {15, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.msg, AIOMgr_Err2MsgString(c.error)) << c.error;
      // The plain text is the message without its identifier, so it begins just after the first
      // closing parenthesis.
      EXPECT_STREQ(strchr(c.msg, ')') + 1, AIOMgr_Err2String(c.error)) << c.error;
   }

   EXPECT_STREQ(FileIO_ErrorText(FILEIO_FILE_NOT_FOUND), AIOMgr_Err2MsgString(0x63));
   EXPECT_STREQ(FileIO_MsgError(FILEIO_FILE_NOT_FOUND), AIOMgr_Err2String(0x63));
   // The file layer's end marker has no text of its own; it must not stop the program.
   EXPECT_NE(nullptr, AIOMgr_Err2String(0xB3));
   // Copying the text first keeps the comparison valid even if a later conversion reuses the same
   // buffer.
   std::string enoent = Err_Errno2String(ENOENT);
   EXPECT_EQ(enoent, AIOMgr_Err2MsgString(0x202));
   EXPECT_EQ(enoent, AIOMgr_Err2String(0x202));
}

using AIOMgrOpen = ManagerTest;

// A NULL name selects Simple, so that back end counts two opens and Unbuf one.
TEST_F(AIOMgrOpen, FindsBackEndsByNameWithoutRegardToCase)
{
   std::string path = MakeFile("a.rkdk", 512);
   struct Case {
      const char *name;
      const char *statsPrefix;
   } cases[] = {{"sImPlE", "AIOMGR-S "}, {NULL, "AIOMGR-S "}, {"UNBUF", "AIOMGR-U "}};
   for (const Case &c : cases) {
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ,
                                            FILEIO_OPEN, c.name))
         << (c.name ? c.name : "(none)");
      ASSERT_NE(nullptr, h);
      AIOMgr_Close(h);
   }
   Exit();
   EXPECT_NE(std::string::npos, LogCapture::Log().find("AIOMGR-S : stat o=2 r=0 w=0 i=0 br=0 bw=0\n")) << LogCapture::Log();
   EXPECT_NE(std::string::npos, LogCapture::Log().find("AIOMGR-U : stat o=1 r=0 w=0 i=0 br=0 bw=0\n")) << LogCapture::Log();
}

TEST_F(AIOMgrOpen, UnknownOrDisabledNameLeavesTheHandleAlone)
{
   std::string path = MakeFile("a.rkdk", 512);
   // A made-up pointer that is only compared, never followed. It shows that a failed lookup does
   // not even write NULL to the caller's handle.
   AIOMgrHandle *sentinel = reinterpret_cast<AIOMgrHandle *>(0x1234);
   AIOMgrHandle *h = sentinel;
   EXPECT_EQ(4u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Generic"));
   EXPECT_EQ(sentinel, h);
   EXPECT_EQ("AIOMGR: AIOMgr (Generic) not found\n", LogCapture::Warnings());

   // Disabling keeps the registration, so the same table can be enabled again below. A non-null
   // answer means the table was found.
   ASSERT_NE(nullptr, AIOMgr_SetBackEndEnabled(false, &AIOMgrUnbufBackEnd));
   EXPECT_EQ(4u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Unbuf"));
   EXPECT_EQ(sentinel, h);
   ASSERT_NE(nullptr, AIOMgr_SetBackEndEnabled(true, &AIOMgrUnbufBackEnd));
   ASSERT_EQ(0u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Unbuf"));
   AIOMgr_Close(h);
}

// File-layer results come back as kind 3 codes: 0x63 for a missing file, and 0x33 when a safe
// create meets a file that already exists. Both attempts appear in o=2, so opens are counted
// whether or not they succeed.
TEST_F(AIOMgrOpen, FileLayerFailureIsConvertedAndStillCounted)
{
   AIOMgrHandle *h = NULL;
   EXPECT_EQ(0x63u, AIOMgr_Open(&h, Path("missing.rkdk").c_str(), FILEIO_OPEN_ACCESS_READ,
                                FILEIO_OPEN, "Simple"));
   EXPECT_EQ(nullptr, h);
   std::string path = MakeFile("there.rkdk", 0);
   EXPECT_EQ(0x33u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN_CREATE_SAFE, "Simple"));
   EXPECT_EQ(nullptr, h);
   Exit();
   EXPECT_NE(std::string::npos, LogCapture::Log().find("AIOMGR-S : stat o=2 r=0 w=0 i=0")) << LogCapture::Log();
}

class AIOMgrTransfer : public ManagerTest,
                       public ::testing::WithParamInterface<const char *> {
protected:
   // A failed open is only noted here, because a fatal assertion cannot be used in a function that
   // returns a value. Callers must therefore check for NULL before using the handle.
   AIOMgrHandle *Open(const std::string &path, int access)
   {
      AIOMgrHandle *h = NULL;
      EXPECT_EQ(0u, AIOMgr_Open(&h, path.c_str(), access, FILEIO_OPEN, GetParam()));
      return h;
   }
};

TEST_P(AIOMgrTransfer, ReadPastTheEndReportsEndOfFileWithTheRequestedCount)
{
   std::string path = MakeFile("d.rkdk", 4096);
   AIOMgrHandle *h = Open(path, FILEIO_OPEN_ACCESS_READ);
   ASSERT_NE(nullptr, h);
   std::vector<char> buf(1024);
   struct iovec e = {buf.data(), buf.size()};

   Completion c;
   // The read starts at 3584 and asks for 1024 bytes, of which only 512 exist. The built-in back
   // ends run the callback before the call returns, so `c` can be checked at once even though the
   // answer is AIOMGR_ASYNC.
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 0, 4096 - 512, 1024, 9, Completion::Done, &c));
   EXPECT_EQ(1, c.calls);
   EXPECT_EQ(9u, c.tag);
   EXPECT_EQ(AIOMGR_ENDOFFILE, c.result);
   EXPECT_EQ(1024u, c.bytes);
   // The half that exists was read all the same.
   EXPECT_EQ((char)((4096 - 512) % 251), buf[0]);

   EXPECT_EQ(AIOMGR_ENDOFFILE, AIOMgr_Queue(h, &e, 1, 0, 4096 - 512, 1024, 0, NULL, NULL));
   AIOMgr_Close(h);
   Exit();
   std::string prefix = strcmp(GetParam(), "Simple") == 0 ? "AIOMGR-S " : "AIOMGR-U ";
   // Byte totals follow the requested lengths, so two reads of 1024 count 2048 although each found
   // only 512 bytes. UnbufSAN logs under the same prefix as Unbuf.
   EXPECT_NE(std::string::npos, LogCapture::Log().find(prefix + ": stat o=1 r=2 w=0 i=0 br=2048 bw=0\n"))
      << LogCapture::Log();
}

TEST_P(AIOMgrTransfer, GatherWriteAndScatterReadRoundTrip)
{
   std::string path = MakeFile("d.rkdk", 0);
   AIOMgrHandle *h = Open(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE);
   ASSERT_NE(nullptr, h);
   char a[512], b[1536];
   memset(a, 'a', sizeof a);
   memset(b, 'b', sizeof b);
   struct iovec w[] = {{a, sizeof a}, {b, sizeof b}};
   Completion c;
   // The data lands at 1024 to 3071, with `b` starting at 1536. The file was empty, so its size
   // becomes 1024 + 2048 = 3072.
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, w, 2, 1, 1024, 2048, 0, Completion::Done, &c));
   EXPECT_EQ(AIOMGR_SUCCESS, c.result);
   EXPECT_EQ(2048u, c.bytes);

   uint64_t size = 0;
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_GetSize(h, &size));
   EXPECT_EQ(3072u, size);

   char r1[1000], r2[48];
   // The pieces are cut differently from those written, so the change from `a` to `b` falls inside
   // the first buffer: 512 bytes of `a` and 488 of `b`, then 48 more of `b` in the second.
   struct iovec r[] = {{r1, sizeof r1}, {r2, sizeof r2}};
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, r, 2, 0, 1024, 1048, 0, NULL, NULL));
   EXPECT_EQ(0, memcmp(r1, a, 512));
   EXPECT_EQ(0, memcmp(r1 + 512, b, 488));
   EXPECT_EQ(0, memcmp(r2, b, 48));

   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_SetSize(h, 1536));
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_GetSize(h, &size));
   EXPECT_EQ(1536u, size);
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Sync(h));
   EXPECT_FALSE(AIOMgr_QueryCapability(h));
   AIOMgr_SetHint(h, true);
   EXPECT_FALSE(AIOMgr_Drain(h, 0, 0));
   AIOMgr_Close(h);
}

TEST_P(AIOMgrTransfer, WriteToAReadOnlyFileFailsAndTheHandleStaysUsable)
{
   std::string path = MakeFile("d.rkdk", 1024);
   AIOMgrHandle *h = Open(path, FILEIO_OPEN_ACCESS_READ);
   ASSERT_NE(nullptr, h);
   char buf[512] = {};
   struct iovec e = {buf, sizeof buf};
   AIOMgrError err = AIOMgr_Queue(h, &e, 1, 1, 0, 512, 0, NULL, NULL);
   EXPECT_EQ(AIOMGR_KIND_ERRNO, AIOMGR_ERROR_KIND(err));
   EXPECT_EQ(EBADF, AIOMGR_ERROR_ERRNO(err));
   // The read ends exactly at the file's last byte (512 + 512 = 1024), which is a full read and
   // not end of file.
   EXPECT_EQ(AIOMGR_SUCCESS, AIOMgr_Queue(h, &e, 1, 0, 512, 512, 0, NULL, NULL));
   AIOMgr_Close(h);
}

// The offset has its top bit set, so it is negative as a signed file position and the seek fails
// with EINVAL. The back ends differ in the count they report: Simple gives 0, the unbuffered ones
// the requested 512.
TEST_P(AIOMgrTransfer, FailedSeekCount)
{
   std::string path = MakeFile("d.rkdk", 1024);
   AIOMgrHandle *h = Open(path, FILEIO_OPEN_ACCESS_READ);
   ASSERT_NE(nullptr, h);
   char buf[512];
   struct iovec e = {buf, sizeof buf};
   Completion c;
   // No file position is that far: the seek itself fails.
   EXPECT_EQ(AIOMGR_ASYNC,
             AIOMgr_Queue(h, &e, 1, 0, 0x8000000000000000ull, 512, 0, Completion::Done, &c));
   EXPECT_EQ((AIOMgrError)(EINVAL << 8 | 2), c.result);
   EXPECT_EQ(strcmp(GetParam(), "Simple") == 0 ? 0u : 512u, c.bytes);
   AIOMgr_Close(h);
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, AIOMgrTransfer, ::testing::ValuesIn(kBuiltIn));

int gIoctlAnswer;
unsigned long gIoctlRequest;

int
FakeIoctl(int, unsigned long request, void *)
{
   // Kept so the test can see that the request number reaches the system call unchanged.
   gIoctlRequest = request;
   return gIoctlAnswer;
}

using AIOMgrIoctl = ManagerTest;

TEST_F(AIOMgrIoctl, AnswerRidesInTheSuccessCodeAndFailureIsTheErrnoForm)
{
   std::string path = MakeFile("dev.rkdk", 512);
   AIOMgrHandle *h = NULL;
   ASSERT_EQ(0u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Unbuf"));

   AIOMgrSetIoctlForTest(FakeIoctl);
   gIoctlAnswer = 3;
   // The control call's answer 3 is carried above the kind bits of a success code: 3 << 4 = 0x30.
   EXPECT_EQ(0x30u, AIOMgr_IoctlSimple(h, 0x1234, NULL));
   EXPECT_EQ(0x1234u, gIoctlRequest);
   Completion c;
   // A value other than 0 beforehand proves that the callback really delivered a count of 0.
   c.bytes = 99;
   EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Ioctl(h, 0x1234, NULL, 5, Completion::Done, &c));
   EXPECT_EQ(0x30u, c.result);
   EXPECT_EQ(0u, c.bytes);
   EXPECT_EQ(5u, c.tag);
   // The real call must be back in place before the terminal request below, which relies on the
   // system's own ENOTTY.
   AIOMgrSetIoctlForTest(NULL);

   // A regular file answers no terminal request.
   struct winsize ws;
   EXPECT_EQ((AIOMgrError)(ENOTTY << 8 | 2), AIOMgr_IoctlSimple(h, TIOCGWINSZ, &ws));
   AIOMgr_Close(h);
   Exit();
   // Two faked requests and the failed real one make i=3.
   EXPECT_NE(std::string::npos, LogCapture::Log().find("AIOMGR-U : stat o=1 r=0 w=0 i=3 br=0 bw=0\n")) << LogCapture::Log();
}

using AIOMgrExit = ManagerTest;

TEST_F(AIOMgrExit, StatisticsLinesOnlyForBackEndsThatOpenedAndUnbufCountsSeparately)
{
   std::string path = MakeFile("d.rkdk", 2048);
   char buf[512];
   struct iovec e = {buf, sizeof buf};
   // UnbufSAN is opened twice and Unbuf once, so the two lines differ even though their prefix is
   // the same. Simple is registered but never opened and must log nothing.
   for (const char *name : {"Unbuf", "UnbufSAN", "UnbufSAN"}) {
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(0u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN, name));
      EXPECT_EQ(0u, AIOMgr_Queue(h, &e, 1, 0, 0, 512, 0, NULL, NULL));
      EXPECT_EQ(0u, AIOMgr_Queue(h, &e, 1, 1, 512, 512, 0, NULL, NULL));
      AIOMgr_Close(h);
   }
   Exit();
   // Registered Simple, Unbuf, UnbufSAN: the registry lists them newest first.
   EXPECT_EQ("AIOMGR-U : stat o=2 r=2 w=2 i=0 br=1024 bw=1024\n"
             "AIOMGR-U : stat o=1 r=1 w=1 i=0 br=512 bw=512\n",
             LogCapture::Log());
}

/* A back end whose answers a test chooses. */
struct Probe {
   bool initAnswer = true;
   // True means requests are still outstanding after a drain, which AIOMgr_Close treats as a fatal
   // error.
   bool drainAnswer = false;
   std::vector<std::string> polled;
};
// The probe functions have no other place to find their settings, so a test must change this
// before the manager call it wants to influence.
Probe gProbe;

void ProbeSizes(size_t *p, size_t *h) { *p = 16; *h = 8; }
bool ProbeInit(AIOMgrRegistration *) { return gProbe.initAnswer; }
void ProbeExit(AIOMgrRegistration *) {}
AIOMgrError ProbeOpen(AIOMgrRegistration *, AIOMgrHandle *, const char *, int, int) { return 0; }
int ProbeClose(AIOMgrHandle *) { return 0; }
AIOMgrError ProbeQueue(AIOMgrHandle *, const struct iovec *, uint32_t, int, uint64_t, uint64_t,
                       uint32_t, AIOMgrCallback, void *) { return 0; }
bool ProbeDrain(AIOMgrHandle *, int, int) { return gProbe.drainAnswer; }
AIOMgrError ProbeGetSize(AIOMgrHandle *, uint64_t *s) { *s = 0; return 0; }
void ProbePollA(AIOMgrRegistration *) { gProbe.polled.push_back("A"); }
void ProbePollB(AIOMgrRegistration *) { gProbe.polled.push_back("B"); }

AIOMgrBackEnd MakeProbe(const char *name, void (*poll)(AIOMgrRegistration *))
{
   // Slots not set below stay NULL. The misuse test depends on the missing sync slot.
   AIOMgrBackEnd be = {};
   be.name = name;
   be.getSizes = ProbeSizes;
   be.init = ProbeInit;
   be.exit = ProbeExit;
   be.open = ProbeOpen;
   be.close = ProbeClose;
   be.queue = ProbeQueue;
   be.drain = ProbeDrain;
   be.getSize = ProbeGetSize;
   be.poll = poll;
   return be;
}

const AIOMgrBackEnd kProbeA = MakeProbe("ProbeA", ProbePollA);
const AIOMgrBackEnd kProbeB = MakeProbe("ProbeB", ProbePollB);

class AIOMgrRegistry : public ManagerTest {
protected:
   void SetUp() override
   {
      gProbe = Probe();
      ManagerTest::SetUp();
      // Calling the manager directly, not the fixture's Exit, leaves `running` true, so tear-down
      // stops the manager again and removes the probes.
      AIOMgr_Exit();   // an empty registry: the probes alone

   }
};

TEST_F(AIOMgrRegistry, RefusedInitLeavesNoRegistrationAndPollFollowsTheRegistry)
{
   gProbe.initAnswer = false;
   EXPECT_FALSE(AIOMgr_RegisterBackEnd(&kProbeA));
   // NULL shows that the refused table was not kept in the registry.
   EXPECT_EQ(nullptr, AIOMgr_SetBackEndEnabled(true, &kProbeA));
   gProbe.initAnswer = true;
   EXPECT_TRUE(AIOMgr_RegisterBackEnd(&kProbeA));
   EXPECT_TRUE(AIOMgr_RegisterBackEnd(&kProbeB));
   AIOMgr_PollBackEnds();
   // Polling follows the registry, newest first, so B comes before A.
   EXPECT_EQ((std::vector<std::string>{"B", "A"}), gProbe.polled);
   // A table without a mandatory slot is refused by assertion.
   AIOMgrBackEnd noDrain = kProbeA;
   noDrain.drain = NULL;
   // A death test runs its statement in a child process, so the abort leaves this process and its
   // registry untouched.
   EXPECT_DEATH(AIOMgr_RegisterBackEnd(&noDrain), "ASSERT");
}

TEST_F(AIOMgrRegistry, MisuseStopsTheProgram)
{
   ASSERT_TRUE(AIOMgr_RegisterBackEnd(&kProbeA));
   AIOMgrHandle *h = NULL;
   // The probe's open succeeds without looking at the path, so no such file is needed.
   ASSERT_EQ(0u, AIOMgr_Open(&h, "/nowhere", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "ProbeA"));
   char buf[512];
   struct iovec e[2] = {{buf, 512}, {buf, 512}};
   // Two buffers of 512 make 1024 bytes, but the request says 512. The next lines try an empty
   // buffer list and a direction that is neither 0 (read) nor 1 (write).
   EXPECT_DEATH(AIOMgr_Queue(h, e, 2, 0, 0, 512, 0, NULL, NULL), "ASSERT");   // sum differs
   EXPECT_DEATH(AIOMgr_Queue(h, e, 0, 0, 0, 0, 0, NULL, NULL), "ASSERT");
   EXPECT_DEATH(AIOMgr_Queue(h, e, 1, 2, 0, 512, 0, NULL, NULL), "ASSERT");
   EXPECT_DEATH(AIOMgr_Sync(h), "ASSERT");   // the probe has no sync slot
   EXPECT_DEATH(AIOMgr_Queue(NULL, e, 1, 0, 0, 512, 0, NULL, NULL), "ASSERT");
   gProbe.drainAnswer = true;
   EXPECT_DEATH(AIOMgr_Close(h), "ASSERT");
   // The setting was changed in this process, so it must go back to false, or the real close below
   // would abort the test program.
   gProbe.drainAnswer = false;
   AIOMgr_Close(h);
}

}  // namespace
