/*
 * pelorixExportsTest.cpp --
 *
 *    Pelorix as a host program meets it: loaded by path, every ordinal so
 *    far resolved, no name exported, and the entry having set up the poll
 *    loop that the ordinals reach.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <string.h>

#include "vmdbMsgLoop.h"
#include "vmdbPoll.h"
#include "winDll.h"
// The library's IPC state, read through its common state.
#include "ipcInt.h"
#include "panic.h"

namespace {

// DllMain, Poll_Init, VThread_InitThread, W32Util_SplitCommandLine,
// Poll_Loop, W32Util_AllocConsole, W32Util_FreeConsole,
// W32Util_GetInstallPath, W32Util_GetMyVideosPath, Poll_CB_RTime,
// W32Util_GetLongPathName; the file functions File_IsNtfsVolume,
// File_DeleteEmptyDirectory, File_CreateDirectory and FileIO_Open, _Close,
// _GetSize, _Read, _Write; the option parser Getopt_Get, _GetEx,
// _LastSwitch and its three data words _Index, _Argument, _QuestionMark;
// the crash filter W32Util_ExceptionFilter, Util_GetSafeTmpDir and
// Util_MakeSafeTemp; Config_GetString, Crypto_PasswordToKeyText and
// Config_GetCryptoKey; the database's VmdbMsgLoop_Bind and
// VmdbPoll_AllocOnPoll.
const WORD kOrdinals[] = {1,   7,   13,  20,  132, 133, 134, 193, 194, 195, 196, 197, 198, 199,
                          200, 202, 203, 230, 231, 234, 275, 429, 449, 450, 451, 487, 493, 494,
                          495, 496, 497, 506, 509};

typedef void (*SplitFn)(char *, int, const char *, int *, char **);
typedef int (*RTimeFn)(void (*)(void *), void *, long long, bool, void *);
typedef void (*LoopFn)(bool, bool *, int);

class PelorixTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      module = LoadLibraryA(WinDll_PathFromBuild(TAMRIC_DLL_PATH).c_str());
      ASSERT_NE(nullptr, module) << GetLastError();
   }
   void TearDown() override { FreeLibrary(module); }
   FARPROC Ordinal(WORD n) { return GetProcAddress(module, MAKEINTRESOURCEA(n)); }
   HMODULE module = NULL;
};

TEST_F(PelorixTest, EveryOrdinalResolvesAndNoNameIsExported)
{
   for (WORD n : kOrdinals) {
      EXPECT_NE(nullptr, Ordinal(n)) << n;
   }
   EXPECT_TRUE(WinDll_ExportedNames(module).empty());
   EXPECT_EQ(nullptr, GetProcAddress(module, "Poll_Init"));
   EXPECT_EQ(nullptr, GetProcAddress(module, "DllMain"));
}

// The entry made the common state, with the IPC state and its own thread
// record on it, and the poll state; 18 gives the library's record.
TEST_F(PelorixTest, TheEntryDeclaresTheLibrarysOwnIpcThread)
{
   CommonState *const *pointer = (CommonState *const *)Ordinal(18);
   ASSERT_NE(nullptr, pointer);
   CommonState *common = *pointer;
   ASSERT_NE(nullptr, common);
   EXPECT_NE(nullptr, common->slot[COMMONSTATE_POLL]);
   const IPCState *ipc = (const IPCState *)common->slot[COMMONSTATE_IPC];
   ASSERT_NE(nullptr, ipc);
   EXPECT_TRUE(ipc->initialized);
   ASSERT_NE(nullptr, ipc->myThread);
   EXPECT_STREQ("vaze", ipc->myThread->name);
   EXPECT_EQ(6u, ipc->myThread->module);
   EXPECT_EQ((uint32_t)IPC_ROLE_CONSOLE, ipc->myThread->roleSet);
   EXPECT_FALSE(ipc->myThread->negotiate);
   EXPECT_EQ(nullptr, ipc->myThread->connection);
   EXPECT_EQ(1, ipc->threadCount);
}

TEST_F(PelorixTest, OrdinalsReachTheirFunctions)
{
   SplitFn split = (SplitFn)Ordinal(134);
   ASSERT_NE(nullptr, split);
   char line[] = "a \"b c\" d";
   char *argv[9];
   int argc = 0;
   split(line, 8, "prog", &argc, argv);
   EXPECT_EQ(4, argc);
   EXPECT_STREQ("b c", argv[2]);

   // The entry set up the poll loop: a timer registered through 487 fires
   // in a pass of 200.
   RTimeFn rtime = (RTimeFn)Ordinal(487);
   LoopFn loop = (LoopFn)Ordinal(200);
   static int fired;
   fired = 0;
   ASSERT_EQ(0, rtime([](void *) { fired++; }, NULL, 0, false, NULL));
   loop(false, NULL, 0);
   EXPECT_EQ(1, fired);

   // The parser's data words are the ones its functions use.
   typedef int (*GetoptFn)(int, char *const *, const char *);
   GetoptFn get = (GetoptFn)Ordinal(194);
   int *index = (int *)Ordinal(197);
   ASSERT_NE(nullptr, get);
   ASSERT_NE(nullptr, index);
   char prog[] = "prog", word[] = "/a";
   char *words[] = {prog, word};
   EXPECT_EQ(1, *index);
   EXPECT_EQ('a', get(2, words, "a"));
   EXPECT_EQ(2, *index);

   // The poll adapter of 193 is a database poll record with one use: its
   // release frees it.  A bind through 132 from a thread that is not the
   // one named is refused before it looks at the context.
   typedef VmdbPoll *(*AllocOnPollFn)(PollClassSet);
   typedef int (*BindFn)(VmdbCtx *, uint32_t);
   AllocOnPollFn alloc = (AllocOnPollFn)Ordinal(193);
   BindFn bind = (BindFn)Ordinal(132);
   ASSERT_NE(nullptr, alloc);
   ASSERT_NE(nullptr, bind);
   VmdbPoll *poll = alloc(POLL_CLASS_MAIN);
   ASSERT_NE(nullptr, poll);
   EXPECT_EQ(0, VmdbPoll_Release(poll));
   EXPECT_EQ(VMDB_MSGLOOP_WRONG_THREAD, bind(NULL, GetCurrentThreadId() + 1));
}

} // namespace
