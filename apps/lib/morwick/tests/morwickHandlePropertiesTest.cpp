#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickPropertyList.h"
#include "vmhsTestEnv.h"

namespace {

int hostStandIn;

/*
 * A type-3 handle built by hand on a machine that the real host services
 * loaded from a small ".ruk" file: its database context on the machine's
 * rows, a settings file beside the machine, and the local list.
 */
class VMProperties : public vmhstest::HomeTest {
protected:
   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      MorwickHandles_SetCurrentHost(&hostStandIn);
      ASSERT_EQ(host.Start(VMHS_SINGLE_USER), VMDB_S_OK);
      std::string cfg = home / "alice.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg;
      char vmRoot[VMDB_PATH_SIZE];
      ASSERT_GE(VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot), 0);
      root = vmRoot;
      ASSERT_TRUE(pubproc::RunUntil(host.poll, [&] {
         char name[256];
         return Vmdb_Get(host.ctx, (root + "ruk/cfgState/val/name").c_str(), name,
                         sizeof name) >= 0;
      }));

      ASSERT_EQ(MorwickFile_Create((home / "alice.morwick").c_str(), MORWICK_HANDLE_VM, &file),
                OMNEL_OK);
      h = Morwick_AllocHandle(MORWICK_HANDLE_VM, file, nullptr, &id);
      ASSERT_NE(h, nullptr);
      MorwickFile_Release(file); /* the handle holds its own reference */
      MORWICK_LOCK(h);
      h->fileGroup = MorwickFile_GetRoot(file);
      ASSERT_EQ(Vmdb_AllocCtx(host.db, &h->dbCtx), VMDB_S_OK);
      h->valuePath = strdup(root.c_str());
      h->requestPath = strdup((root + "ruk/cfgState/").c_str());
      MORWICK_UNLOCK(h);
   }

   void TearDown() override
   {
      Omnel_ReleaseHandle(id);
      MorwickHandles_SetCurrentHost(nullptr);
      HomeTest::TearDown();
   }

   std::string DbGet(const std::string &rel)
   {
      char value[4096] = "";
      Vmdb_Get(host.ctx, (root + rel).c_str(), value, sizeof value);
      return value;
   }

   vmhstest::Host host;
   std::string root;
   MorwickFile *file = nullptr;
   MorwickHandle id = 0;
   MorwickHandleState *h = nullptr;
};

TEST_F(VMProperties, DatabaseRowsReadAndWrite)
{
   char *name = nullptr;
   int32_t version = 0;
   ASSERT_EQ(Morwick_GetProperties(id, 108, &name, 111, &version, 0), OMNEL_OK);
   EXPECT_STREQ(name, "alice's machine");
   free(name);
   EXPECT_EQ(version, 8);

   /* Writes go under the request path; a device path gets its class
    * first.  The machine's schema has no "in/val" request nodes yet
    * (working copies bring them), so the row here asks on "val". */
   const MorwickPropertyRow vcpus = {101, MORWICK_PROP_INT32, MORWICK_STORE_DB, 0,
                                     "ruk/cfgState/val/dev/#_vcpu/class/vcpu/num",
                                     "val/dev/#_vcpu/class/vcpu/num"};
   MorwickValue two = {};
   two.intValue = 2;
   MORWICK_LOCK(h);
   EXPECT_EQ(MorwickWriteProperty(h, &vcpus, 101, MORWICK_PROP_INT32, &two), OMNEL_OK);
   MORWICK_UNLOCK(h);
   EXPECT_EQ(DbGet("ruk/cfgState/val/dev/#_vcpu/class"), "vcpu");
   EXPECT_EQ(DbGet("ruk/cfgState/val/dev/#_vcpu/class/vcpu/num"), "2");
   int32_t num = 0;
   ASSERT_EQ(Morwick_GetProperties(id, 101, &num, 0), OMNEL_OK);
   EXPECT_EQ(num, 2);

   /* An int64 stored in the database must fit 32 bits. */
   MorwickValue wide = {};
   wide.int64Value = (int64_t)1 << 33;
   MORWICK_LOCK(h);
   EXPECT_EQ(MorwickWriteProperty(h, &vcpus, 101, MORWICK_PROP_INT64, &wide),
             OMNEL_E_INVALID_PROPERTY_VALUE);
   MORWICK_UNLOCK(h);

   /* No request path: refused. */
   EXPECT_EQ(Morwick_SetProperties(id, 111, 9, 0), OMNEL_E_UNRECOGNIZED_PROPERTY);

   /* A long annotation is read whole, not cut at 2048 bytes. */
   std::string longText(5000, 'x');
   ASSERT_GE(Vmdb_Set(host.ctx, (root + "ruk/cfgState/val/annotation").c_str(),
                      longText.c_str()),
             0);
   char *annotation = nullptr;
   ASSERT_EQ(Morwick_GetProperties(id, 110, &annotation, 0), OMNEL_OK);
   EXPECT_EQ(std::string(annotation), longText);
   free(annotation);
}

TEST_F(VMProperties, FileLocalNoneAndClientValue)
{
   ASSERT_EQ(Morwick_SetProperties(id, 104, "base.ruk", 107, 1, 4400, "local text", 4402, 7,
                                   1, (int64_t)1 << 40, 0),
             OMNEL_OK);
   char *base = nullptr, *local = nullptr;
   bool readOnly = false;
   int32_t number = 0;
   int64_t client = 0;
   ASSERT_EQ(Morwick_GetProperties(id, 104, &base, 107, &readOnly, 4400, &local, 4402, &number,
                                   1, &client, 0),
             OMNEL_OK);
   EXPECT_STREQ(base, "base.ruk");
   EXPECT_TRUE(readOnly);
   EXPECT_STREQ(local, "local text");
   EXPECT_EQ(number, 7);
   EXPECT_EQ(client, (int64_t)1 << 40);
   free(base);
   free(local);
   EXPECT_EQ(MorwickPropertyList_CountId(&h->localList, 4400), 1);

   /* The bare file name resolves beside the handle's settings file. */
   char *path = nullptr;
   ASSERT_EQ(Morwick_GetPathProperty(id, 104, &path), OMNEL_OK);
   EXPECT_EQ(std::string(path), home / "base.ruk");
   free(path);
   Morwick_SetProperties(id, 104, "/vms/other.ruk", 0);
   ASSERT_EQ(Morwick_GetPathProperty(id, 104, &path), OMNEL_OK);
   EXPECT_STREQ(path, "/vms/other.ruk");
   free(path);

   /* Stored nowhere: answers 0 with the value cleared. */
   MorwickValue v;
   v.strValue = (char *)"stale";
   EXPECT_EQ(MorwickReadProperty(h, MorwickPropertyTable_Find(morwickListOnlyProperties, 4000),
                                 4000, MORWICK_PROP_STRING, &v),
             OMNEL_OK);
   EXPECT_EQ(v.strValue, nullptr);
}

TEST_F(VMProperties, ErrorsStopAtTheFirstAndKeepWhatCameBefore)
{
   /* 108 is applied, 5 is unknown. */
   EXPECT_EQ(Morwick_SetProperties(id, 4401, "kept", 5, 1, 4400, "never", 0),
             OMNEL_E_UNRECOGNIZED_PROPERTY);
   char *kept = nullptr;
   ASSERT_EQ(Morwick_GetProperties(id, 4401, &kept, 0), OMNEL_OK);
   EXPECT_STREQ(kept, "kept");
   free(kept);
   EXPECT_EQ(MorwickPropertyList_CountId(&h->localList, 4400), 0);

   EXPECT_EQ(Morwick_SetProperties(id, 108, (const char *)nullptr, 0), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(Morwick_SetProperties(9999, 108, "x", 0), OMNEL_E_INVALID_HANDLE);
   uint32_t type = 0;
   EXPECT_EQ(Morwick_GetPropertyType(id, 101, &type), OMNEL_OK);
   EXPECT_EQ(type, (uint32_t)MORWICK_PROP_INT32);
   EXPECT_EQ(Morwick_GetPropertyType(id, 3000, &type), OMNEL_E_UNRECOGNIZED_PROPERTY);
}

TEST_F(VMProperties, SavedToAListAndLoadedBack)
{
   ASSERT_EQ(Morwick_SetProperties(id, 4401, "saved", 0), OMNEL_OK);
   MorwickHandle saved = MORWICK_INVALID_HANDLE;
   ASSERT_EQ(Morwick_SavePropertiesToList(h, &saved), OMNEL_OK);
   char *name = nullptr, *local = nullptr;
   int32_t version = 0;
   ASSERT_EQ(Morwick_GetPropertyListProperties(saved, 108, &name, 111, &version, 4401, &local,
                                               0),
             OMNEL_OK);
   EXPECT_STREQ(name, "alice's machine");
   EXPECT_EQ(version, 8);
   EXPECT_STREQ(local, "saved");
   free(name);
   free(local);
   /* Values the machine does not have are left out. */
   EXPECT_EQ(Morwick_CountProperty(saved, 113), 0);

   /* Loading writes what the list holds; rows that cannot be written
    * (111 has no request path) are passed over. */
   MorwickHandle source = MORWICK_INVALID_HANDLE;
   ASSERT_EQ(Morwick_CreatePropertyListWith(&source, 4401, "loaded", 111, 3, 0), OMNEL_OK);
   MorwickHandleState *sh = Morwick_GetHandleState(source, MORWICK_FIND_LIVE, nullptr);
   ASSERT_EQ(Morwick_LoadPropertiesFromList(sh, h), OMNEL_OK);
   ASSERT_EQ(Morwick_GetProperties(id, 4401, &local, 111, &version, 0), OMNEL_OK);
   EXPECT_STREQ(local, "loaded");
   EXPECT_EQ(version, 8);
   free(local);
   Omnel_ReleaseHandle(source);
   Omnel_ReleaseHandle(saved);
}

} // namespace

namespace {

void
NothingToStart(MorwickAsyncOp *)
{
}

/* A real command element of the machine ends as the machine process
 * reports it: its error code when it has one, else what its text names. */
TEST_F(VMProperties, CommandStatusFinishesTheOperation)
{
   MorwickAsyncOpQueue *queue = nullptr;
   ASSERT_EQ(MorwickAsyncOps_Init(MORWICK_OPTION_CALLER_DRIVEN, 1, host.poll, &queue), OMNEL_OK);
   MorwickAsyncOps_SetCurrent(queue);
   const char kMemory[] =
      "Not enough physical memory is available to power on this virtual machine.";
   const struct {
      const char *status;
      const char *code;
      const char *message;
      OmnelError expected;
   } cases[] = {
      {"error", "-44", kMemory, OMNEL_E_VM_INSUFFICIENT_HOST_MEMORY},
      {"error", "-44", "Something else", OMNEL_E_FAIL},
      {"error", "-55", kMemory, OMNEL_E_FILE_NOT_FOUND},
      {"done", nullptr, nullptr, OMNEL_OK},
   };
   for (const auto &c : cases) {
      std::string inst = vmhstest::IssueCmd(host.ctx, root + "ruk/snapshot/", "consolidate", {});
      ASSERT_FALSE(inst.empty());
      ASSERT_GE(Vmdb_Set(host.ctx, (inst + "status").c_str(), c.status), 0);
      if (c.code != nullptr) {
         Vmdb_Set(host.ctx, (inst + "status/error/errCode").c_str(), c.code);
         Vmdb_Set(host.ctx, (inst + "status/error/errMsg").c_str(), c.message);
      }
      MorwickHandle job = 0;
      ASSERT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
      MorwickAsyncOp *op = Morwick_AllocAsyncOp(24, NothingToStart, MorwickAsyncOp_DefaultDone,
                                                queue, 0, job);
      ASSERT_EQ(Vmdb_AllocCtx(host.db, &op->dbCtx), VMDB_S_OK);
      op->commandPath = strdup(inst.c_str());
      /* A node only this operation uses goes with it; a shared command's
       * element made here (not through a connection) stays. */
      op->unsetFully = c.code == nullptr;
      Morwick_StartAsyncOp(op);
      EXPECT_TRUE(MorwickAsyncOp_CommandStatus(op)) << c.message;
      EXPECT_EQ(Morwick_JobGetResultError(job), c.expected) << c.status << " " << c.code;
      MorwickAsyncOps_WaitIdle(queue);
      EXPECT_EQ(Vmdb_IsSet(host.ctx, inst.c_str()) == VMDB_S_OK, c.code != nullptr) << c.status;
      Omnel_ReleaseHandle(job);
   }

   /* Watched: the machine's report arrives as a change of "status". */
   std::string inst = vmhstest::IssueCmd(host.ctx, root + "ruk/snapshot/", "consolidate", {});
   ASSERT_FALSE(inst.empty());
   MorwickHandle job = 0;
   ASSERT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
   MorwickAsyncOp *op =
      Morwick_AllocAsyncOp(24, NothingToStart, MorwickAsyncOp_DefaultDone, queue, 0, job);
   ASSERT_EQ(Vmdb_AllocCtx(host.db, &op->dbCtx), VMDB_S_OK);
   op->commandPath = strdup(inst.c_str());
   Morwick_StartAsyncOp(op);
   ASSERT_EQ(MorwickAsyncOp_WatchCommand(op, host.poll), OMNEL_OK);
   ASSERT_GE(Vmdb_BeginTransaction(host.ctx), 0);
   Vmdb_Set(host.ctx, (inst + "status").c_str(), "error");
   Vmdb_Set(host.ctx, (inst + "status/error/errCode").c_str(), "-44");
   Vmdb_Set(host.ctx, (inst + "status/error/errMsg").c_str(), kMemory);
   ASSERT_GE(Vmdb_EndTransaction(host.ctx, true), 0);
   ASSERT_TRUE(pubproc::RunUntil(host.poll, [&] {
      bool done = false;
      return Morwick_JobIsDone(job, &done) == OMNEL_OK && done;
   }));
   EXPECT_EQ(Morwick_JobGetResultError(job), OMNEL_E_VM_INSUFFICIENT_HOST_MEMORY);
   Omnel_ReleaseHandle(job);
   MorwickAsyncOps_Exit(queue);
}

} // namespace
