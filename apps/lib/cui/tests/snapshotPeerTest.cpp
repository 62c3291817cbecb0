/*
 * The snapshot commands against machine peers of either protocol version
 * (the fixture publisher, once refusing 1.3): a peer of 1.2 knows none of
 * the commands' inputs and would drop them from what it is sent, so a
 * revert or delete of any snapshot but the current one is refused before
 * anything goes, and the current one gets the bare command.  What each
 * peer received is read back from its own tree.
 */

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "cui/snapshotTree.h"
#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "vmFixture.h"
#include "vmdbLayout/cnx.h"

namespace {

using vmtest::Heard;

const std::string kRoot = "/vm/#ex/";   // stands on C (13); A is 11, B 12

struct PeerCase {
   const char *name;
   std::vector<std::string> args;
   bool older;
};
const PeerCase kPeers[] = {
   {"peer of 1.3", {}, false},
   {"peer of 1.2", {"--refuse-1.3"}, true},
};

class SnapshotPeerTest : public remotehost::PublisherHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::VM> vm;
   cui::SnapshotTree *tree = nullptr;
   cui::Host *host = nullptr;
   std::deque<Heard> heard;   // the peer never answers: its commands end with the host

   void TearDown() override
   {
      CloseMachine();
      PublisherHostTest::TearDown();
   }

   void CloseMachine()
   {
      vm.reset();
      if (host != nullptr) {
         mgr.ReleaseHost(host);
         host = nullptr;
      }
   }
   Heard &NewHeard()
   {
      heard.emplace_back();
      return heard.back();
   }

   void OpenMachine(const PeerCase &peer)
   {
      std::vector<std::string> more = {"--fixture",
                                       std::string(CUI_FIXTURE_DIR "/snapshotLayout.fixture")};
      more.insert(more.end(), peer.args.begin(), peer.args.end());
      CloseMachine();
      host = Open("linuxHost.fixture", more);
      ASSERT_NE(nullptr, host);
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(kRoot, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      vm = std::make_unique<cui::VM>(appCtx(), kRoot, &dlgs, host);
      tree = vm->GetSnapshotTree();
      /* The tree is of 1.3: an older peer does not publish it. */
      if (peer.older) {
         ASSERT_EQ(nullptr, tree->GetCurrentSnapshot());
         ASSERT_EQ(0u, tree->GetCount());
      } else {
         ASSERT_NE(nullptr, tree->GetCurrentSnapshot());
         ASSERT_EQ(13, tree->GetCurrentSnapshot()->GetUID());
      }
   }

   /* The snapshot commands the console committed, taken from the
    * recorder: once the peer has accepted `count` of them. */
   std::vector<cuitest::Recorded> Sent(cuitest::CmdRecorder &rec, size_t count = 0)
   {
      std::vector<cuitest::Recorded> out;
      RunUntil([&] {
         out.clear();
         for (const auto &r : rec.recorded) {
            if (r.kind == "cmd" && r.area == kRoot) {
               out.push_back(r);
            }
         }
         return out.size() >= count;
      });
      rec.recorded.clear();
      return out;
   }

   /* What the peer holds of its commands' inputs, "name=value" in tree
    * order (an element of a list by its last name). */
   std::vector<std::string> PeerCommands()
   {
      std::string dump = standintest::ControlStatement(controls.back(), "dump " + kRoot + "cmd/");
      std::vector<std::string> out;
      std::istringstream lines(dump);
      std::string line;
      while (std::getline(lines, line)) {
         size_t space = line.find(' ');
         size_t op = line.find("/op/");
         if (space == std::string::npos || op == std::string::npos || op > space) {
            continue;
         }
         std::string rel = line.substr(op + 4, space - op - 4);
         std::string value = line.substr(space + 1);
         size_t in = rel.find("/in/");
         if (in == std::string::npos) {
            continue;
         }
         std::string name = rel.substr(in + 4);
         if (!name.empty() && name.back() == '/') {
            name.pop_back();
         }
         if (name.find('#') != std::string::npos) {
            name = name.substr(name.rfind('/') + 1);   // an element of a list
         }
         out.push_back(name + "=" + value);
      }
      if (dump.find("ok\n") == std::string::npos) {
         out.push_back("<" + dump + ">");
      }
      return out;
   }
   /* The peer's command operations, once `count` of them are in. */
   bool PeerHasCommands(size_t count)
   {
      return RunUntil([&] {
         std::string dump =
            standintest::ControlStatement(controls.back(), "dump " + kRoot + "cmd/");
         size_t n = 0;
         for (size_t at = dump.find("/op/ "); at != std::string::npos;
              at = dump.find("/op/ ", at + 1)) {
            n++;
         }
         return n >= count;
      });
   }
};

TEST_F(SnapshotPeerTest, RevertsOnPeersOfEitherVersion)
{
   for (const PeerCase &peer : kPeers) {
      SCOPED_TRACE(peer.name);
      ASSERT_NO_FATAL_FAILURE(OpenMachine(peer));
      cuitest::CmdRecorder rec(appCtx());

      Heard &other = NewHeard();
      tree->RevertToSnapshot(12, false, false, other.Error(), other.Done(),
                             sigc::slot<void, int>());
      if (peer.older) {
         /* Refused at once: nothing committed, nothing on the peer. */
         EXPECT_EQ(1, other.errors);
         EXPECT_FALSE(other.cancelled);
         EXPECT_EQ("This host can revert only to the current snapshot.", other.text);
         Drain();
         EXPECT_TRUE(Sent(rec).empty());
         EXPECT_EQ((std::vector<std::string>{}), PeerCommands());
      } else {
         EXPECT_EQ(0, other.errors) << other.text;
         EXPECT_EQ((std::vector<cuitest::Recorded>{
                      {"cmd", kRoot, "revertToSnapshot", {{"snapshotUID", "12"}}}}),
                   Sent(rec, 1));
         ASSERT_TRUE(PeerHasCommands(1));
         EXPECT_EQ((std::vector<std::string>{"snapshotUID=12"}), PeerCommands());
      }

      /* The current snapshot: the older peer gets the bare command, which
       * reverts to it. */
      Heard &current = NewHeard();
      tree->RevertToSnapshot(0, false, false, current.Error(), current.Done(),
                             sigc::slot<void, int>());
      EXPECT_EQ(0, current.errors) << current.text;
      std::vector<cuitest::Recorded> sent = Sent(rec, 1);
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ("revertToSnapshot", sent[0].op);
      typedef std::vector<std::pair<std::string, std::string>> Inputs;
      EXPECT_EQ((peer.older ? Inputs() : Inputs{{"snapshotUID", "13"}}), sent[0].inputs);
      ASSERT_TRUE(PeerHasCommands(peer.older ? 1 : 2));
      typedef std::vector<std::string> Received;
      EXPECT_EQ((peer.older ? Received() : Received{"snapshotUID=12", "snapshotUID=13"}),
                PeerCommands());
   }
}

/* Questions are not asked in this console (every hint is hidden), so a
 * delete goes at once. */
TEST_F(SnapshotPeerTest, DeletesOnPeersOfEitherVersion)
{
   typedef std::vector<std::string> Received;
   for (const PeerCase &peer : kPeers) {
      SCOPED_TRACE(peer.name);
      ASSERT_NO_FATAL_FAILURE(OpenMachine(peer));
      cuitest::CmdRecorder rec(appCtx());

      Heard &other = NewHeard();
      tree->DeleteSnapshotByUID(12, false, false, other.Error(), other.Done(),
                                sigc::slot<void, int>());
      if (peer.older) {
         /* The older peer's snapshots are not known here; with children
          * the current one alone cannot be asked for either. */
         Heard &children = NewHeard();
         tree->DeleteSnapshot(nullptr, true, false, children.Error(), children.Done(),
                              sigc::slot<void, int>());
         EXPECT_EQ(1, other.errors);
         EXPECT_EQ(1, children.errors);
         EXPECT_FALSE(children.cancelled);
         EXPECT_EQ("This host can delete only the current snapshot.", children.text);
         Drain();
         EXPECT_TRUE(Sent(rec).empty());
         EXPECT_EQ(Received(), PeerCommands());
      } else {
         EXPECT_EQ(0, other.errors) << other.text;
         ASSERT_EQ(1u, Sent(rec, 1).size());
         ASSERT_TRUE(PeerHasCommands(1));
         EXPECT_EQ((Received{"snapshotUID=12", "removeChildren=0"}), PeerCommands());
      }

      /* The current snapshot: the bare command on the older peer. */
      Heard &current = NewHeard();
      tree->DeleteSnapshot(nullptr, false, false, current.Error(), current.Done(),
                           sigc::slot<void, int>());
      EXPECT_EQ(0, current.errors) << current.text;
      std::vector<cuitest::Recorded> sent = Sent(rec, 1);
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ("removeSnapshot", sent[0].op);
      EXPECT_EQ(peer.older, sent[0].inputs.empty());
      ASSERT_TRUE(PeerHasCommands(peer.older ? 1 : 2));
      if (peer.older) {
         EXPECT_EQ(Received(), PeerCommands());
      }
   }
}

} // namespace
