/*
 * The connection layout over a connection node of the local database, the
 * connector seam standing in for the client library: host text parsing,
 * attaching, the mount requests it writes, unmounting, and the loss of the
 * peer.
 */

#include <sigc++/sigc++.h>

#include "rpcTestDb.h"
#include "vmdbLayout/cnx.h"

using namespace rpcTest;
using vmdbLayout::Cnx;

namespace {

// Exercises Cnx against a prepared connection node, with a fake connector that returns this node's
// path instead of logging in. Connecting posts a mount request under the node's mountState, and
// the tests read it back through the path stored in "new". They then answer as the serving side
// would, by setting the request's status and unsetting "new" in one step. That answer is needed
// before a further mount or unmount, which would otherwise find "new" taken. Loss of the peer is
// played by writing a negative lastError.
const char kNode[] = "/db/connection/#c1/";
const std::string kState = std::string(kNode) + "type/sub/mountState/";

class Connection : public RpcDb {
protected:
   std::string hostSpec = "<none>";
   std::string userSeen = "<none>";

   void SetUp() override
   {
      RpcDb::SetUp();
      // A lastError of 0 is the healthy state; the tests that lose the peer overwrite it with -14.
      Serve({{std::string(kNode) + "type", "sub"}, {std::string(kNode) + "lastError", "0"}});
   }

   /* A connector that "attaches" the prepared node. */
   Cnx::Connector Attaching(VmdbResult res = VMDB_S_OK, const char *text = nullptr,
                            bool ssl = false)
   {
      // The lambda keeps the fixture pointer and the raw text pointer, so both must stay valid
      // until Connect has run. String literals satisfy this for the text.
      return [this, res, text, ssl](VmdbCtx *, VmdbPoll *, const char *address, const char *u,
                                    const char *, char *cnxPath, bool *useSSL,
                                    char **errorText) -> VmdbResult {
         hostSpec = address != nullptr ? address : "<null>";
         userSeen = u != nullptr ? u : "<null>";
         if (res < 0) {
            *errorText = text != nullptr ? strdup(text) : nullptr;
            return res;
         }
         // Only the successful path fills in the node and the SSL flag; a failure returns earlier
         // with the error text alone.
         strcpy(cnxPath, kNode);
         *useSSL = ssl;
         return VMDB_S_OK;
      };
   }

   /* The entries (remote, local) of the request posted last. */
   std::vector<std::pair<std::string, std::string>> PostedEntries()
   {
      std::vector<std::pair<std::string, std::string>> entries;
      // "new" holds the absolute path of the posted element, so this must be read before the
      // serving side unsets it.
      std::string req = Committed(kState + "new");
      char child[VMDB_PATH_SIZE];
      std::string arr = req + "val/path/";
      VmdbResult r = Vmdb_GetFirstChild(srv, arr.c_str(), child);
      while (r == VMDB_S_OK) {   // children come relative to "/"
         std::string e = std::string("/") + child;
         if (e.back() != '/') {
            e += "/";
         }
         // A path such as "…/val/path/#/" is the array's pattern, while "…/val/path/#m1/" is a
         // real entry. The size test keeps size() - 3 from wrapping below zero.
         if (e.size() < 3 || e.compare(e.size() - 3, 3, "/#/") != 0) {   // not the pattern
            entries.push_back({Committed(e + "remote"), Committed(e + "local")});
         }
         r = Vmdb_GetNextSibling(srv, e.c_str(), child);
      }
      return entries;
   }
};

// A suffix counts as a port only when it is a number from 1 to 65535, with trailing blanks
// allowed. Otherwise the whole text stays the host and the port is 902. For 4294968198, which is
// 2^32 + 902, a wrapped value would equal that default, so only the host column can reveal the
// mistake.
TEST_F(Connection, HostTextAndPort)
{
   const struct {
      const char *text;
      const char *host;
      uint32_t port;
   } cases[] = {
      {"host1", "host1", 902},
      {"host1:903", "host1", 903},
      {"host1:903  ", "host1", 903},
      {"fe80::1:8902", "fe80::1", 8902},   // split at the last colon
      {"host1:", "host1:", 902},
      {"host1:abc", "host1:abc", 902},
      {"host1:90x", "host1:90x", 902},
      {"host1:65535", "host1", 65535},
      {"host1:65536", "host1:65536", 902},            // does not fit a port
      {"host1:4294968198", "host1:4294968198", 902},  // would wrap round to 902
      {"host1:0", "host1:0", 902},
      {"host1:-1", "host1:-1", 902},
   };
   for (const auto &c : cases) {
      Cnx cnx(mgr, root);
      cnx.SetRemote(c.text, "root", "secret");
      EXPECT_TRUE(cnx.IsRemote());
      EXPECT_EQ(c.host, cnx.GetHost()) << c.text;
      EXPECT_EQ(c.port, cnx.GetPort()) << c.text;
   }
}

TEST_F(Connection, ConnectMountsTheHostInfoUnderANewRmtDbElement)
{
   Cnx cnx(mgr, root);
   cnx.SetRemote("host1:903", "root", "secret");
   cnx.SetConnector(Attaching(VMDB_S_OK, nullptr, true));
   int done = 0;
   Outcome o;
   cnx.Connect([&done] { done++; }, sigc::mem_fun(o, &Outcome::OnError));
   // Host and port were split by SetRemote and must reach the connector joined again.
   EXPECT_EQ("host1:903", hostSpec);
   EXPECT_EQ("root", userSeen);
   EXPECT_EQ(0, o.errors) << o.errText;
   ASSERT_EQ(kNode, cnx.GetCnxPath());
   EXPECT_TRUE(cnx.IsSecure());
   std::string rmt = cnx.GetRmtDbPath();
   // Position 0 makes this a prefix check; the element's index after "#" is chosen at run time and
   // cannot be compared.
   EXPECT_EQ(0u, rmt.find("/rmtDb/#"));
   EXPECT_EQ('/', rmt.back());
   // The remote path comes first in each pair: the peer's "/db/info/" is mounted below the new
   // local element.
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"/db/info/", rmt + "info/"}}),
             PostedEntries());

   std::string req = Committed(kState + "new");
   Serve({{req + "status", "done"}, {kState + "new", nullptr}});
   ASSERT_TRUE(RunUntil([&] { return done > 0; }));
   Drain();
   EXPECT_EQ(1, done);
   EXPECT_FALSE(IsSet(req));
}

// Covers two ways to fail: the connector itself reports an error, or it succeeds on a node whose
// lastError is already negative. In both the error slot runs before Connect returns, and no
// connection path may remain.
TEST_F(Connection, ConnectFailuresGoToTheErrorSlot)
{
   {
      Cnx cnx(mgr, root);
      cnx.SetConnector(Attaching(VMDB_E_CANNOT_CONNECT_TO_PEER, "Failed to do SSL handshake"));
      Outcome o;
      cnx.Connect([] {}, sigc::mem_fun(o, &Outcome::OnError));
      EXPECT_EQ("<null>", hostSpec);   // a local connection names no host
      EXPECT_EQ(1, o.errors);
      EXPECT_EQ(VMDB_E_CANNOT_CONNECT_TO_PEER, o.errCode);
      EXPECT_EQ("Failed to do SSL handshake", o.errText);
      EXPECT_EQ("", cnx.GetCnxPath());
   }
   {
      // The peer already went between the login and the attach.
      Serve({{std::string(kNode) + "lastError", "-14"}});
      Cnx cnx(mgr, root);
      cnx.SetConnector(Attaching());
      Outcome o;
      cnx.Connect([] {}, sigc::mem_fun(o, &Outcome::OnError));
      EXPECT_EQ(1, o.errors);
      EXPECT_EQ(-14, o.errCode);
      EXPECT_EQ("", cnx.GetCnxPath());
   }
}

// Comparing whole vectors checks the number of entries, their order and both paths at once. Remote
// and local are equal here, for example "/vm/#7/ruk/" on both sides.
TEST_F(Connection, MachinePathsGoInOneRequestInOrder)
{
   Cnx cnx(mgr, root);
   cnx.SetConnector(Attaching());
   cnx.Connect([] {}, [](const vmdb::Error &) {});
   // Finishes the mount that Connect posted, so that PostedEntries later sees the machine's
   // request.
   Serve({{Committed(kState + "new") + "status", "done"}, {kState + "new", nullptr}});
   Drain();
   cnx.MountVMPaths("/vm/#7/", [] {}, [](const vmdb::Error &) {});
   std::vector<std::pair<std::string, std::string>> want;
   for (const char *n : {"cfgPath/", "ruk/", "msg/", "led/", "guest/", "status/", "user/",
                         "cmd/", "snapshot/"}) {
      want.push_back({std::string("/vm/#7/") + n, std::string("/vm/#7/") + n});
   }
   EXPECT_EQ(want, PostedEntries());
}

// The request must address the entry by its existing element name, #m2, and carry nothing but
// present = 0. Repeating local or remote, or mentioning #m1, would touch more than the mount being
// removed.
TEST_F(Connection, UnmountMarksTheExistingEntryNotPresentOnly)
{
   Cnx cnx(mgr, root);
   cnx.SetConnector(Attaching());
   cnx.Connect([] {}, [](const vmdb::Error &) {});
   std::string info = Committed(kState + "new");
   Serve({{info + "status", "done"}, {kState + "new", nullptr}});
   Drain();
   // Stands in for the mounts that a serving side would have recorded in the node's own value.
   Serve({{kState + "val/path/#m1/local", "/host/"}, {kState + "val/path/#m1/remote", "/host/"},
          {kState + "val/path/#m2/local", "/vm/"}, {kState + "val/path/#m2/remote", "/vm/"}});
   EXPECT_EQ(kState + "val/path/#m2/", cnx.FindMount("/vm/"));
   EXPECT_EQ("", cnx.FindMount("/state/"));

   cnx.Unmount({"/vm/"}, [] {}, [](const vmdb::Error &) {});
   std::string req = Committed(kState + "new");
   // An empty path would turn the checks below into lookups of unrelated relative names.
   ASSERT_NE("", req);
   EXPECT_EQ("0", Committed(req + "val/path/#m2/present"));
   EXPECT_FALSE(IsSet(req + "val/path/#m2/local"));
   EXPECT_FALSE(IsSet(req + "val/path/#m2/remote"));
   EXPECT_FALSE(IsSet(req + "val/path/#m1"));
}

TEST_F(Connection, PeerLossDeletesTheCnxOnceAndItsMountsGo)
{
   // Allocated on the heap because the object deletes itself when the peer is lost; the pointer
   // must not be used after that.
   Cnx *cnx = new Cnx(mgr, root);
   cnx->SetConnector(Attaching());
   cnx->Connect([] {}, [](const vmdb::Error &) {});
   std::string info = Committed(kState + "new");
   Serve({{info + "status", "done"}, {kState + "new", nullptr}});
   Drain();
   // Copied now, since the path is needed for the checks after the object has gone.
   std::string rmt = cnx->GetRmtDbPath();
   // Puts data at a mounted local path and below the connection's own rmtDb element, the two
   // places that have to be emptied.
   Serve({{kState + "val/path/#m1/local", "/state/val/"},
          {kState + "val/path/#m1/remote", "/state/val/"},
          {"/state/val/x", "mounted copy"},
          {rmt + "info/cmdEnabled", "1"}});
   int destroyed = 0;
   cnx->destroyedSignal.connect([&destroyed] { destroyed++; });

   Serve({{std::string(kNode) + "lastError", "-14"}});
   ASSERT_TRUE(RunUntil([&] { return destroyed > 0; }));
   Drain();
   EXPECT_EQ(1, destroyed);
   EXPECT_FALSE(IsSet("/state/val/x"));
   EXPECT_FALSE(IsSet(rmt + "info/cmdEnabled"));
}

TEST_F(Connection, ACopyIsAnUnattachedStartWithTheSameLogin)
{
   Cnx cnx(mgr, root);
   cnx.SetRemote("host1:903", "root", "secret");
   Cnx copy(cnx);
   EXPECT_TRUE(copy.IsRemote());
   EXPECT_EQ("host1", copy.GetHost());
   // 903 rather than the default 902 shows that the copy carries over the port parsed from the
   // text.
   EXPECT_EQ(903u, copy.GetPort());
   EXPECT_EQ("", copy.GetCnxPath());
}

} // namespace
