/*
 * Requests, mount requests and jobs against a serving side on the same
 * loop, and what the manager says about operations left in flight.
 */

#include <sigc++/sigc++.h>

#include "rpcTestDb.h"

using namespace rpcTest;
using vmdbLayout::rpc::Cmd;
using vmdbLayout::rpc::Job;
using vmdbLayout::rpc::Req;

namespace {

// Request tests on the state node. The test plays both sides: the request writes through the
// client's context, and Serve answers as the server on the same loop.
class Requests : public RpcDb {
protected:
   // Builds a request that is filled in but not yet submitted. The lambdas hold `o` by reference,
   // so the Outcome has to outlive the request's signals. `withRetry` decides how Submit treats a
   // conflict: with a retry slot connected the request waits and signals a retry, without one
   // Submit throws VMDB_E_STALE.
   Req NewStateReq(Outcome &o, bool withRetry)
   {
      Req req = mgr->NewReq("/state/req/#/");
      req["val/x/"] = vmdb::Value("wanted");
      req->progressSignal.connect([&o](Req, int p) { o.progress.push_back(p); });
      req->doneSignal.connect([&o] { o.done++; });
      req->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
      if (withRetry) {
         req->retrySignal.connect([&o] { o.retries++; });
      }
      return req;
   }
};

TEST_F(Requests, PostedThroughNewAndReportedByStatus)
{
   struct Case {
      const char *name;
      // A null value unsets the path instead of setting it.
      std::vector<std::pair<std::string, const char *>> report;   // relative to the element
      int done;
      int code;
      const char *text;
      const char *log;
   };
   // An error that has a text but no code of its own is reported as -1. A cancel and a status that
   // loses its value both arrive as -48 with the same text; only the log line tells them apart.
   const Case cases[] = {
      {"done", {{"status", "done"}}, 1, 0, "", ""},
      {"canceled", {{"status", "canceled"}}, 0, -48, "Operation cancelled", ""},
      {"error with its text", {{"status", "error"}, {"status/error/text", "Host is busy: 3 jobs"}},
       0, -1, "Host is busy: 3 jobs", ""},
      {"status loses its value", {{"status", nullptr}}, 0, -48, "Operation cancelled",
       "vmdbLayout::rpc::ReqImpl::OnVmdbStatus: status unset\n"},
   };
   for (const Case &c : cases) {
      logText.clear();
      Outcome o;
      std::string path;
      {
         // The only handle goes away at the end of this block, before the server answers, so the
         // signals below also show that a submitted request stays alive without its caller.
         Req req = NewStateReq(o, true);
         path = req->GetPath();
         // Read through the server's context: the value stays in the client's open transaction
         // until Submit commits it.
         EXPECT_FALSE(IsSet(path + "val/x")) << c.name;
         req->Submit();
      }
      EXPECT_EQ("wanted", Committed(path + "val/x")) << c.name;
      EXPECT_EQ(path, Committed("/state/new")) << c.name;

      // Progress gets its own commit and is awaited before the final status is written, since both
      // use the same status node and the later value would replace the earlier one.
      Serve({{path + "status", "progress"}, {path + "status/progress", "40"}});
      ASSERT_TRUE(RunUntil([&] { return o.progress.size() == 1; })) << c.name;
      EXPECT_EQ(40, o.progress[0]) << c.name;

      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(srv));
      for (const auto &r : c.report) {
         std::string p = path + r.first;
         ASSERT_GE(r.second ? Vmdb_Set(srv, p.c_str(), r.second) : Vmdb_Unset(srv, p.c_str()), 0);
      }
      // Releases "new" together with the final status. The next case posts through the same node
      // and would otherwise find it busy. The retry count of 0 below shows that this release is
      // not taken as a retry for a request already posted.
      Vmdb_Unset(srv, "/state/new");
      ASSERT_GE(Vmdb_EndTransaction(srv, true), 0);
      ASSERT_TRUE(RunUntil([&] { return o.done + o.errors > 0; })) << c.name;
      // Delivers what is still queued before counting, so that a second completion would show up
      // in the sums below.
      Drain();
      EXPECT_EQ(c.done, o.done) << c.name;
      EXPECT_EQ(1 - c.done, o.errors) << c.name;
      EXPECT_EQ(c.code, o.errCode) << c.name;
      EXPECT_EQ(c.text, o.errText) << c.name;
      EXPECT_EQ(0, o.retries) << c.name;
      EXPECT_EQ(c.log, logText) << c.name;
      EXPECT_FALSE(IsSet(path)) << c.name;
   }
}

TEST_F(Requests, BusyNewWaitsAndAsksForARetry)
{
   Serve({{"/state/new", "/state/req/#ff/"}});
   Outcome o;
   std::string path;
   {
      Req req = NewStateReq(o, true);
      path = req->GetPath();
      req->Submit();
   }
   // The contents were dropped and nothing was posted.
   EXPECT_FALSE(IsSet(path + "val/x"));
   EXPECT_EQ("/state/req/#ff/", Committed("/state/new"));

   // Unsetting "new" is the event the waiting request watches for; it answers with the retry
   // signal, not by posting itself again.
   Serve({{"/state/new", nullptr}});
   ASSERT_TRUE(RunUntil([&] { return o.retries > 0; }));
   Drain();
   EXPECT_EQ(1, o.retries);
   EXPECT_EQ(0, o.done);
   EXPECT_EQ(0, o.errors);
   // The manager reports pending operations from its destructor, so it is deleted here to read the
   // log. Clearing the pointer keeps TearDown from deleting it twice.
   delete mgr;
   mgr = nullptr;
   EXPECT_EQ("", logText);   // completed: nothing pending
}

TEST_F(Requests, BusyNewWithoutRetrySlotThrowsStaleAndListsNothing)
{
   Serve({{"/state/new", "/state/req/#ff/"}});
   Outcome o;
   Req req = NewStateReq(o, false);
   try {
      req->Submit();
      FAIL() << "Submit did not throw";
   } catch (const vmdb::Error &e) {
      EXPECT_EQ(VMDB_E_STALE, e.GetCode());
   }
   EXPECT_FALSE(IsSet(req->GetPath() + "val/x"));
   // `req` is still held at this point, so the empty log shows that the failed Submit left no
   // pending entry, not merely that the handle was gone.
   delete mgr;
   mgr = nullptr;
   EXPECT_EQ("", logText);
}

TEST_F(Requests, StaleCommitWithRetrySlotRetriesInsteadOfFailing)
{
   Outcome o;
   std::string path;
   {
      Req req = NewStateReq(o, true);
      path = req->GetPath();
      // Comes after NewStateReq wrote val/x in the client's transaction and before Submit commits
      // it, so both sides have changed the same path.
      Serve({{path + "val/x", "theirs"}});   // makes our commit stale
      req->Submit();
   }
   ASSERT_TRUE(RunUntil([&] { return o.retries > 0; }));
   Drain();
   EXPECT_EQ(1, o.retries);
   EXPECT_EQ(0, o.errors);
   EXPECT_EQ(0, o.done);
}

/* Refuses unsetting one path: the retry's commit fails for good. */
struct RefuseUnsetOfNew {
   VmdbSecPolicy base;
   // The policy lives on the test's stack, so the reference count is a constant and nothing is
   // freed on release.
   static int AddRef(VmdbSecPolicy *) { return 1; }
   static int Release(VmdbSecPolicy *) { return 1; }
   static void Lock(VmdbSecPolicy *, bool) {}
   static VmdbResult Check(VmdbSecPolicy *, const char *, const char *path, VmdbAction action,
                           const char *, uint64_t *, uint64_t *)
   {
      // strstr returning `path` itself means a match at the very start, so this is a prefix test:
      // "/state/new/" is refused as well, while "/db/state/new" passes. Setting "new" is still
      // allowed.
      return action == VMDB_ACTION_UNSET && strstr(path, "/state/new") == path ? VMDB_E_ACCESS
                                                                                : VMDB_S_OK;
   }
};

TEST_F(Requests, FailedRetryCommitReportsOnceAndStopsWatching)
{
   static const VmdbSecPolicyOps ops = {RefuseUnsetOfNew::AddRef, RefuseUnsetOfNew::Release,
                                        RefuseUnsetOfNew::Lock, RefuseUnsetOfNew::Check, nullptr};
   VmdbSecPolicy policy = {&ops};
   Outcome o;
   int completed = 0;
   // The caller keeps its handle, so the request outlives its completion.
   Req req = NewStateReq(o, true);
   req->completedSignal.connect([&completed](Req) { completed++; });
   Serve({{req->GetPath() + "val/x", "theirs"}});
   // Installed after the conflicting write and removed right after Submit, so that only the
   // request's own commits meet the refusal and the later Serve calls can unset "new".
   VmdbDb_SetSecPolicy(db, &policy);
   req->Submit();
   VmdbDb_ClearSecPolicy(db);
   // No loop has run since Submit, so the error must have been signalled from within it.
   EXPECT_EQ(1, o.errors);
   EXPECT_EQ(VMDB_E_ACCESS, o.errCode);
   EXPECT_EQ(1, completed);

   // "new" changes later: the request is over and must not complete again.
   Serve({{"/state/new", "/state/req/#ff/"}});
   // Setting and then clearing "new" is the sequence that triggers a retry in a request that is
   // still watching.
   Serve({{"/state/new", nullptr}});
   Drain();
   EXPECT_EQ(1, completed);
   EXPECT_EQ(1, o.errors);
   EXPECT_EQ(0, o.retries);
}

TEST_F(Requests, MountRequestErrorCarriesTheDatabaseCode)
{
   // A connection node of this database, as the connection layer keeps it.
   Serve({{"/db/connection/#c1/type", "sub"}, {"/db/connection/#c1/lastError", "0"}});
   const std::string state = "/db/connection/#c1/type/sub/mountState/";
   Outcome o;
   std::string path;
   {
      Req req = mgr->NewDbReq(state + "req/#/");
      EXPECT_FALSE(req->CanCancel());
      path = req->GetPath();
      // The new entry's path is relative to the request and ends in a slash, so the field names
      // can be appended to it directly.
      std::string entry = req["val/path/#/"].NewArrayIndex();
      req[entry + "remote/"] = vmdb::Value("/db/info/");
      req[entry + "local/"] = vmdb::Value("/rmtDb/#1/info/");
      req->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
      req->Submit();
   }
   EXPECT_EQ(path, Committed(state + "new"));
   // The reverse of the text-only error above: the status carries a code and no text, and the
   // message is derived from the code.
   Serve({{path + "status", "error"}, {path + "status/error", "-14"}});
   ASSERT_TRUE(RunUntil([&] { return o.errors > 0; }));
   EXPECT_EQ(-14, o.errCode);
   EXPECT_EQ("Pipe connection has been broken", o.errText);
}

class Jobs : public RpcDb {};

// Unlike a request, a job commits each input as it is assigned and needs no "new" node; Run then
// sets "run" to 1. From there on the status drives the same outcomes as for a request.
TEST_F(Jobs, InputsAtOnceRunStartsAndStatusEnds)
{
   struct Case {
      const char *name;
      std::vector<std::pair<std::string, const char *>> report;
      int done;
      int code;
      const char *text;
      const char *log;
   };
   const Case cases[] = {
      {"done", {{"status", "done"}}, 1, 0, "", ""},
      {"canceled", {{"status", "canceled"}}, 0, -48, "Operation cancelled", ""},
      {"error", {{"status", "error"}, {"status/error/text", "No space left"}}, 0, -1,
       "No space left", ""},
      {"status loses its value", {{"status", nullptr}}, 0, -48, "Operation cancelled",
       "vmdbLayout::rpc::JobImpl::OnVmdbStatus: status unset\n"},
   };
   for (const Case &c : cases) {
      logText.clear();
      Outcome o;
      std::string path;
      Job seen;
      {
         Job job = mgr->NewJob("/vm/captureScreenJob/#/");
         path = job->GetPath();
         job.In("fileName/") = vmdb::Value("/tmp/shot.png");
         job.In("imageType/") = vmdb::Value("png");
         EXPECT_EQ("/tmp/shot.png", Committed(path + "in/fileName")) << c.name;
         // The schema gives "run" a default of 0, which does not count as set.
         EXPECT_FALSE(IsSet(path + "run")) << c.name;
         job->progressSignal.connect([&o](Job, int p) { o.progress.push_back(p); });
         job->doneSignal.connect([&o, &seen](Job j) {
            o.done++;
            // Keeps the job past its completion, so the path can still be read from the handle
            // after the element has been removed. In the other cases `seen` stays empty, hence the
            // condition at the end.
            seen = j;
         });
         job->errorSignal.connect(sigc::mem_fun(o, &Outcome::OnError));
         job->Run();
      }
      EXPECT_EQ("1", Committed(path + "run")) << c.name;
      Serve({{path + "status", "progress"}, {path + "status/progress", "50"}});
      ASSERT_TRUE(RunUntil([&] { return o.progress.size() == 1; })) << c.name;

      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(srv));
      for (const auto &r : c.report) {
         std::string p = path + r.first;
         ASSERT_GE(r.second ? Vmdb_Set(srv, p.c_str(), r.second) : Vmdb_Unset(srv, p.c_str()), 0);
      }
      ASSERT_GE(Vmdb_EndTransaction(srv, true), 0);
      ASSERT_TRUE(RunUntil([&] { return o.done + o.errors > 0; })) << c.name;
      Drain();
      EXPECT_EQ(c.done, o.done) << c.name;
      EXPECT_EQ(1 - c.done, o.errors) << c.name;
      EXPECT_EQ(c.code, o.errCode) << c.name;
      EXPECT_EQ(c.text, o.errText) << c.name;
      EXPECT_EQ(c.log, logText) << c.name;
      EXPECT_FALSE(IsSet(path)) << c.name;
      if (c.done) {
         EXPECT_EQ(path, seen->GetPath());
      }
   }
}

TEST_F(Jobs, ASideTheJobLacksIsAnInvalidPath)
{
   // This job array declares only out/version, so asking for an input has no node to resolve to.
   Job job = mgr->NewJob("/vm/upgradeJob/#/");
   EXPECT_NO_THROW(job.Out("version/"));
   try {
      job.In("fileName/");
      FAIL() << "In did not throw";
   } catch (const vmdb::Error &e) {
      EXPECT_EQ(VMDB_E_INVALID_PATH, e.GetCode());
   }
}

class Manager : public RpcDb {};

TEST_F(Manager, CountsWhatIsStillInFlightAtItsEnd)
{
   {
      Cmd a = mgr->NewCmd("/host/cmd/##/", "echo");
      Cmd b = mgr->NewCmd("/host/cmd/##/", "report");
      Cmd never = mgr->NewCmd("/host/cmd/##/", "notify");   // never invoked: not counted
      Job j = mgr->NewJob("/vm/upgradeJob/#/");
      a->Invoke();
      b->Invoke();
      j->Run();
   }
   // Nobody serves these operations, so running the loop completes none of them. They count as
   // pending even though their handles are gone.
   Drain();
   delete mgr;
   mgr = nullptr;
   EXPECT_EQ("vmdbLayout::rpc::Mgr::~Mgr: 2 cmds pending.\n"
             "vmdbLayout::rpc::Mgr::~Mgr: 1 jobs pending.\n",
             logText);
}

TEST_F(Manager, AMountRequestCountsAmongTheRequests)
{
   Serve({{"/db/connection/#c1/type", "sub"}});
   // The temporary handle is dropped at once; the submitted request is still counted, under "reqs"
   // like one made by NewReq.
   mgr->NewDbReq("/db/connection/#c1/type/sub/mountState/req/#/")->Submit();
   delete mgr;
   mgr = nullptr;
   EXPECT_EQ("vmdbLayout::rpc::Mgr::~Mgr: 1 reqs pending.\n", logText);
}

TEST_F(Manager, NothingInFlightLogsNothing)
{
   delete mgr;
   mgr = nullptr;
   EXPECT_EQ("", logText);
}

} // namespace
