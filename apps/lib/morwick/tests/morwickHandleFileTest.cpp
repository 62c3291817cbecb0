/*
 * A handle's settings file and database through its handle: the search
 * for the handle that has a file open in its three modes, locking the
 * file, and handing out the database context, on a VM handle that the
 * real host services in the test's process manage.
 */

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickVM.h"
#include "morwick/morwickWorkingCopy.h"
#include "vmhsTestEnv.h"

namespace {

class HandleFile : public vmhstest::HomeTest {
protected:
   void SetUp() override
   {
      HomeTest::SetUp();
      MorwickHandle job = Morwick_HostConnect(1, MORWICK_HOST_LOCAL, nullptr, 0, nullptr,
                                              nullptr, MORWICK_OPTION_NO_LOG, 0, nullptr,
                                              nullptr);
      ASSERT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &host, 0), OMNEL_OK);
      Omnel_ReleaseHandle(job);
      Omnel_ReleaseHandle(host);
      config = home / "m1.ruk";
      std::ofstream(config) << vmhstest::kMachineCfg;
      job = MorwickVM_Open(host, config.c_str(), 0, nullptr, nullptr, nullptr);
      ASSERT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &vm, 0), OMNEL_OK);
      Omnel_ReleaseHandle(job);
      state = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, nullptr);
      ASSERT_NE(state, nullptr);
      extended = Morwick_GetHandleFilePath(state);
   }
   void TearDown() override
   {
      if (vm != 0) {
         Omnel_ReleaseHandle(vm);
      }
      Morwick_HostDisconnect(host);
      HomeTest::TearDown();
   }

   /* The id found (0 for none) and whether a reference came with it. */
   MorwickHandle Find(const std::string &key, int32_t mode, int32_t type = MORWICK_HANDLE_VM)
   {
      int32_t before = Morwick_GetHandleRefCount(vm);
      MorwickHandle found = 123;
      bool ok = Morwick_FindHandleByPath(key.c_str(), mode, type, &found);
      EXPECT_EQ(ok, found != 0) << key << " mode " << mode;
      if (found == vm) {
         EXPECT_EQ(Morwick_GetHandleRefCount(vm), before + 1) << key << " mode " << mode;
         Omnel_ReleaseHandle(found);
      }
      return found;
   }

   MorwickHandle host = 0;
   MorwickHandle vm = 0;
   MorwickHandleState *state = nullptr;
   std::string config, extended;
};

TEST_F(HandleFile, FindByFileValuePathOrSettingsName)
{
   ASSERT_FALSE(extended.empty());
   std::string link = home / "other-name.rukf";
   ASSERT_EQ(symlink(extended.c_str(), link.c_str()), 0);
   const struct {
      std::string key;
      int32_t mode;
      int32_t type;
      bool found;
   } cases[] = {
      {extended, MORWICK_FIND_BY_FILE, MORWICK_HANDLE_VM, true},
      {link, MORWICK_FIND_BY_FILE, MORWICK_HANDLE_VM, true}, /* the same file */
      {config, MORWICK_FIND_BY_FILE, MORWICK_HANDLE_VM, false},
      {extended, MORWICK_FIND_BY_FILE, MORWICK_HANDLE_SCRIPT, false},
      {state->valuePath, MORWICK_FIND_BY_VALUE_PATH, MORWICK_HANDLE_VM, true},
      {std::string(state->valuePath) + "x", MORWICK_FIND_BY_VALUE_PATH, MORWICK_HANDLE_VM, false},
      {extended, MORWICK_FIND_BY_VALUE_PATH, MORWICK_HANDLE_VM, false},
      /* Property 103 ("m1.ruk") beside the handle's file. */
      {config, MORWICK_FIND_BY_PROPERTY_103, MORWICK_HANDLE_VM, true},
      {"m1.ruk", MORWICK_FIND_BY_PROPERTY_103, MORWICK_HANDLE_VM, false},
      {config, MORWICK_FIND_BY_PROPERTY_103, MORWICK_HANDLE_SCRIPT, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Find(c.key, c.mode, c.type), c.found ? vm : 0)
         << c.key << " mode " << c.mode << " type " << c.type;
   }
   MorwickHandle out = 5;
   EXPECT_FALSE(Morwick_FindHandleByPath(nullptr, MORWICK_FIND_BY_FILE, MORWICK_HANDLE_VM, &out));
   EXPECT_EQ(out, 0);
}

/* A handle whose file went is stale: the search marks it deleted, so
 * neither it nor an ordinary lookup finds it again, and its holder can
 * still let it go. */
TEST_F(HandleFile, ASearchMarksAHandleWhoseFileWentDeleted)
{
   ASSERT_EQ(unlink(extended.c_str()), 0);
   EXPECT_EQ(Find(extended, MORWICK_FIND_BY_FILE), 0);
   EXPECT_EQ(Morwick_GetHandleState(vm, MORWICK_FIND_LIVE, nullptr), nullptr);
   EXPECT_NE(Morwick_GetHandleState(vm, MORWICK_FIND_ANY, nullptr), nullptr);
   EXPECT_EQ(Find(extended, MORWICK_FIND_BY_FILE), 0);
   EXPECT_EQ(Find(config, MORWICK_FIND_BY_PROPERTY_103), 0);
   Omnel_ReleaseHandle(vm);
   EXPECT_FALSE(Morwick_IsValidHandle(vm));
   vm = 0;
}

TEST_F(HandleFile, LockTheFileAndHandOutTheDatabase)
{
   EXPECT_FALSE(Morwick_IsHandleFileLocked(vm, true));
   ASSERT_EQ(Morwick_LockHandleFile(vm, true), OMNEL_OK);
   EXPECT_TRUE(Morwick_IsHandleFileLocked(vm, true));
   EXPECT_FALSE(Morwick_IsHandleFileLocked(vm, false));
   EXPECT_EQ(Morwick_LockHandleFile(vm, false), OMNEL_E_FILE_ALREADY_LOCKED);
   EXPECT_EQ(Morwick_UnlockHandleFile(vm, true), OMNEL_OK);
   EXPECT_FALSE(Morwick_IsHandleFileLocked(vm, true));

   /* A handle without a file has nothing to lock; a dead id is 1000. */
   MorwickHandle list = 0;
   ASSERT_EQ(Morwick_CreatePropertyList(&list), OMNEL_OK);
   EXPECT_EQ(Morwick_LockHandleFile(list, true), OMNEL_OK);
   EXPECT_EQ(Morwick_UnlockHandleFile(list, true), OMNEL_OK);
   EXPECT_FALSE(Morwick_IsHandleFileLocked(list, true));
   Omnel_ReleaseHandle(list);
   EXPECT_EQ(Morwick_LockHandleFile(list, true), OMNEL_E_INVALID_HANDLE);
   EXPECT_EQ(Morwick_UnlockHandleFile(list, true), OMNEL_E_INVALID_HANDLE);
   EXPECT_FALSE(Morwick_IsHandleFileLocked(list, true));

   EXPECT_FALSE(state->flags & MORWICK_HF_DB_HANDED_OUT);
   char *valuePath = nullptr, *requestPath = nullptr;
   ASSERT_EQ(Morwick_GetHandleDatabase(vm, nullptr, &valuePath, &requestPath), OMNEL_OK);
   EXPECT_FALSE(state->flags & MORWICK_HF_DB_HANDED_OUT);
   ASSERT_NE(valuePath, nullptr);
   EXPECT_STREQ(valuePath, state->valuePath);
   EXPECT_NE(valuePath, state->valuePath); /* a copy of the caller's */
   EXPECT_STREQ(requestPath, state->requestPath);
   free(valuePath);
   free(requestPath);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Morwick_GetHandleDatabase(vm, &ctx, nullptr, nullptr), OMNEL_OK);
   EXPECT_EQ(ctx, state->dbCtx);
   EXPECT_NE(ctx, nullptr);
   EXPECT_TRUE(state->flags & MORWICK_HF_DB_HANDED_OUT);
   EXPECT_EQ(Morwick_GetHandleDatabase(list, &ctx, nullptr, nullptr), OMNEL_E_INVALID_HANDLE);
}

} // namespace
