/*
 * Protocol and interface negotiation against a raw peer, and the number
 * translation that follows an older interface.
 */

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipcTestSupport.h"

namespace {

class NegotiationTest : public IpcTest {
protected:
   void SetUp() override
   {
      IpcTest::SetUp();
      DeclareOwn("UI", IPC_MODULE_UI, IPC_ROLE_CONSOLE);
      IPC_RegisterCoreHandlers();
   }
};

TEST_F(NegotiationTest, ProtocolVersionTwoZeroAndTwoOnePass)
{
   struct Case {
      int32_t minor, major;
      bool accepted;
   } cases[] = {{0, 2, true}, {1, 2, true}, {2, 2, false}, {1, 3, false}};
   for (const Case &c : cases) {
      Lines().clear();
      int raw;
      IPCThread *peer = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, &raw, true);
      IPC_SetThreadTimeout(peer, 10000000);
      std::thread peerThread([&] {
         RawFrame f;
         if (ReadFrame(raw, &f) && f.hdr.type == 1) {
            WriteAll(raw, Frame(f.hdr.seq, 1 | IPC_REPLY_BIT, f.hdr.pri, U32(c.minor) + U32(c.major)));
         }
      });
      bool ok = IPC_CheckInitial(peer);
      peerThread.join();
      EXPECT_EQ(c.accepted, ok) << c.major << "." << c.minor;
      char line[128];
      snprintf(line, sizeof line, "IPC version negotiation version mismatch: UI: 2.1, RUK: %d.%d",
               c.major, c.minor);
      EXPECT_EQ(!c.accepted, Logged(line)) << c.major << "." << c.minor;
      IPC_Disconnect(peer);
      DAZavoProcessQueue();
   }
}

/* A raw peer that accepts one interface version, and records each offer. */
struct InterfacePeer {
   int fd;
   int acceptMajor, acceptMinor;
   std::vector<std::pair<int, int>> offers;
   std::string name;

   void Run()
   {
      RawFrame f;
      while (ReadFrame(fd, &f) && f.hdr.type == 2) {
         uint32_t n;
         memcpy(&n, f.payload.data(), 4);
         name = f.payload.substr(4, n ? n - 1 : 0);
         int32_t major, minor;
         memcpy(&major, f.payload.data() + 4 + n, 4);
         memcpy(&minor, f.payload.data() + 8 + n, 4);
         offers.push_back({major, minor});
         bool accept = major == acceptMajor && minor == acceptMinor;
         WriteAll(fd, Frame(f.hdr.seq, 2 | IPC_REPLY_BIT, f.hdr.pri,
                            U32(major) + U32(minor) + U32(0) + U32(accept ? 1 : 0)));
         if (accept || offers.size() == 7) {   /* every version offered */
            return;
         }
      }
   }
};

int gLocal130;

TEST_F(NegotiationTest, OlderInterfaceIsAgreedAndTranslatesNumbers)
{
   int raw;
   IPCThread *peer = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_QUILLAN, &raw, true);
   IPC_SetThreadTimeout(peer, 10000000);
   EXPECT_EQ(nullptr, peer->iface) << "a negotiating peer starts without interface";
   InterfacePeer remote = {raw, 10, 34, {}, ""};
   std::thread peerThread([&] { remote.Run(); });
   int major = -1, minor = -1;
   bool ok = IPC_VersionNegotiateThread(peer, "remoteDUZ-temp", &major, &minor);
   peerThread.join();
   ASSERT_TRUE(ok);
   EXPECT_EQ("remoteDUZ-temp", remote.name);
   ASSERT_EQ(2u, remote.offers.size());
   EXPECT_EQ(std::make_pair(11, 4), remote.offers[0]);
   EXPECT_EQ(std::make_pair(10, 34), remote.offers[1]);
   EXPECT_EQ(10, major);
   EXPECT_EQ(34, minor);
   int ifMinor;
   EXPECT_EQ(10, IPC_GetThreadInterfaceVersion(peer, &ifMinor));
   EXPECT_EQ(34, ifMinor);
   EXPECT_STREQ("remoteDUZ-temp", peer->interfaceName);

   /* Local 130 goes out as 133; 3 (below 128) goes out unchanged. */
   DAZavo_SendMsg(130, peer, "disk", 1, 2, 3, 4, "b", 1);
   DAZavo_SendMsg(3, peer);
   RawFrame f;
   ASSERT_TRUE(ReadFrame(raw, &f));
   EXPECT_EQ(133, f.hdr.type);
   ASSERT_TRUE(ReadFrame(raw, &f));
   EXPECT_EQ(3, f.hdr.type);

   /* The peer's 133 arrives as local 130; its 130 has no counterpart here. */
   gLocal130 = 0;
   DAZavo_RegisterHandler(130, 0, [](DAZavoArgs *args) {
      EXPECT_STREQ("disk", args->in[0].u.s);
      gLocal130++;
   });
   std::string payload = Text("disk") + U32(1) + U32(2) + U32(3) + U32(4) + U32(1) + "b";
   ASSERT_TRUE(WriteAll(raw, Frame(9, 133, 4, payload)));
   ASSERT_TRUE(RunLoopUntil([] { return gLocal130 == 1; }));
   ASSERT_TRUE(WriteAll(raw, Frame(10, 130, 4, payload)));
   ASSERT_TRUE(RunLoopUntil([&] { return Vanished(peer); }));
   EXPECT_TRUE(Logged("Message type translation failed for message -2 (130)"));
   EXPECT_EQ(1, gLocal130);
}

TEST_F(NegotiationTest, InterfaceRefusedInEveryVersion)
{
   int raw;
   IPCThread *peer = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_QUILLAN, &raw, true);
   IPC_SetThreadTimeout(peer, 10000000);
   InterfacePeer remote = {raw, 0, 0, {}, ""};
   std::thread peerThread([&] { remote.Run(); });
   int major = -1, minor = -1;
   bool ok = IPC_VersionNegotiateThread(peer, "unknown-temp", &major, &minor);
   peerThread.join();
   EXPECT_FALSE(ok);
   EXPECT_EQ(7u, remote.offers.size());
   EXPECT_EQ(std::make_pair(2, 0), remote.offers.back());
   EXPECT_EQ(nullptr, peer->iface);
   EXPECT_EQ(nullptr, peer->interfaceName);
   EXPECT_EQ(2, major);
   EXPECT_EQ(0, minor);
   EXPECT_TRUE(Logged("IPC unknown-temp version: UI tried 11.4 which RUK rejected with 2.0"));
}

TEST_F(NegotiationTest, CallsAboveOneTwentySevenWaitForNegotiation)
{
   int raw;
   IPCThread *peer = AddPeer("RUK", IPC_MODULE_RUK, IPC_ROLE_QUILLAN, &raw, true);
   IPCGetState()->timeout = 20000;
   DAZavo_SendMsg(139, peer, "x");
   EXPECT_TRUE(Logged("DAzavo: Waiting for version negotiation..."));
   EXPECT_TRUE(Logged("IPC: Version negotiation timeout (Disk_BigCOWDiskShrink), disconnecting thread RUK."));
   EXPECT_TRUE(Vanished(peer));
   struct pollfd p = {raw, POLLIN, 0};
   ASSERT_EQ(1, poll(&p, 1, 1000));
   char c;
   EXPECT_EQ(0, read(raw, &c, 1)) << "nothing was sent before the close";
}

TEST_F(NegotiationTest, AcceptingSideAnswersOnlyExactNamesAtElevenFour)
{
   struct Case {
      const char *name;
      int32_t major, minor;
      bool accepted;
   } cases[] = {
      {"remoteDUZ-temp", 11, 4, true},
      {"quillan-temp", 11, 4, true},
      {"remoteUI-temp", 10, 34, false},
      {"remoteUI-temp2", 11, 4, false},
      {"remoteUI-tem", 11, 4, false},
      {NULL, 11, 4, false},
   };
   for (const Case &c : cases) {
      const char *label = c.name ? c.name : "(null)";
      int raw;
      IPCThread *peer = AddPeer("DUZ", IPC_MODULE_DUZ, IPC_ROLE_DUZ, &raw, true);
      ASSERT_TRUE(WriteAll(raw, Frame(5, 2, 6, Text(c.name) + U32(c.major) + U32(c.minor))));
      RawFrame reply;
      ASSERT_TRUE(RunLoopUntil([&] {
         struct pollfd p = {raw, POLLIN, 0};
         return poll(&p, 1, 0) == 1;
      })) << label;
      ASSERT_TRUE(ReadFrame(raw, &reply)) << label;
      EXPECT_EQ(2 | IPC_REPLY_BIT, reply.hdr.type) << label;
      EXPECT_EQ(ToHex(U32(11) + U32(4) + U32(0) + U32(c.accepted ? 1 : 0)), ToHex(reply.payload))
         << label;
      EXPECT_EQ(c.accepted, peer->iface != nullptr) << label;
      if (c.accepted) {
         EXPECT_STREQ(c.name, peer->interfaceName) << label;
      }
      IPC_Disconnect(peer);
      DAZavoProcessQueue();
   }
   /* Message 1 from the peer: minor 1, then major 2. */
   int raw;
   AddPeer("DUZ", IPC_MODULE_DUZ, IPC_ROLE_DUZ, &raw, true);
   ASSERT_TRUE(WriteAll(raw, Frame(6, 1, 6, "")));
   RawFrame reply;
   ASSERT_TRUE(RunLoopUntil([&] {
      struct pollfd p = {raw, POLLIN, 0};
      return poll(&p, 1, 0) == 1;
   }));
   ASSERT_TRUE(ReadFrame(raw, &reply));
   EXPECT_EQ(ToHex(U32(1) + U32(2)), ToHex(reply.payload));
   EXPECT_TRUE(Logged("IPC version negotiation version: UI returning 2.1 to DUZ"));
}

TEST_F(NegotiationTest, EarlyMessagesWaitForAnInterface)
{
   DAZavo_RegisterHandler(139, 0, [](DAZavoArgs *) { gLocal130++; });
   gLocal130 = 0;
   int raw;
   IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw, true);
   ASSERT_TRUE(WriteAll(raw, Frame(1, 139, 2, Text("early"))));
   ASSERT_TRUE(RunLoopUntil([&] { return peer->queuedIncoming == 1; }));
   EXPECT_TRUE(Logged("DAZavo_ReceiveMessage (UI): Early message 139 for thread UI (2)"));
   EXPECT_EQ(0, gLocal130);
   peer->iface = IPCCurrentInterface();
   DAZavoProcessQueue();
   EXPECT_EQ(1, gLocal130);
   EXPECT_EQ(0, peer->queuedIncoming);
}

} // namespace

/*
 * A peer that never negotiates can neither pile up messages without bound
 * nor keep its slot once it is gone.
 */
TEST_F(NegotiationTest, EarlyMessagesAreBoundedAndGoWithTheirPeer)
{
   DAZavo_RegisterHandler(139, 0, [](DAZavoArgs *) { gLocal130++; });
   std::string many;
   for (int i = 0; i <= DAZAVO_MAX_EARLY_MESSAGES; i++) {
      many += Frame(i, 139, 2, Text("early"));
   }
   const std::string big = Frame(1, 139, 2, std::string(600000, 'x'));
   struct Case {
      const char *name;
      std::string bytes;
      bool peerCloses;
      const char *logged;
   } cases[] = {
      {"too many messages", many, false,
       "before version negotiation -- disconnecting."},
      {"too many bytes", big + big, false,
       "DAZAVO: Too many messages (2, 1200000 bytes) from thread UI before version negotiation"},
      {"peer gone with messages queued", Frame(1, 139, 2, Text("a")) + Frame(2, 200, 2, ""),
       true, "DAZAVO: Dropped 2 messages of thread UI, gone before version negotiation."},
   };
   for (const Case &c : cases) {
      Lines().clear();
      vanishedSeen_.clear();
      gLocal130 = 0;
      int raw;
      IPCThread *peer = AddPeer("UI", IPC_MODULE_UI, IPC_ROLE_QUILLAN, &raw, true);
      ASSERT_NE(nullptr, peer) << c.name;
      std::thread writer([&] {
         WriteAll(raw, c.bytes);   /* cut short once the peer is disconnected */
         if (c.peerCloses) {
            shutdown(raw, SHUT_WR);
         }
      });
      EXPECT_TRUE(RunLoopUntil([&] { return Vanished(peer); })) << c.name;
      writer.join();
      DAZavoProcessQueue();
      EXPECT_TRUE(Logged(c.logged)) << c.name;
      EXPECT_EQ(nullptr, DAZavoGetState()->queueHead) << c.name;
      EXPECT_FALSE(peer->inUse) << c.name << ": the slot is free again";
      EXPECT_EQ(0, gLocal130) << c.name;
   }
}
