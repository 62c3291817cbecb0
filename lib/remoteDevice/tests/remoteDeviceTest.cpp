/*
 * remoteDeviceTest.cpp --
 *
 *    Remote-device sessions over a socket pair on a real GLib main loop,
 *    with the peer (the virtual machine's side) scripted in the test: the
 *    messages it sends, the replies it must get and how the session ends.
 *    Media are a floppy image and a CD-ROM image of known bytes.  Every
 *    wait is bounded by a guard timer.
 */

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glibLoop.h"
#include "aiomgr.h"
#include "asyncsocket.h"
#include "fileBytes.h"
#include "logCapture.h"
#include "panic.h"
#include "poll.h"
#include "remoteDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the public open and connect calls from the peer's end of a socket pair. The fixture
// writes two images whose bytes are computed from the sector number, and Start connects a device
// and consumes its open message. Send and Receive then exchange messages while RunUntil turns the
// main loop, which the session needs in order to make progress in the same thread. OnDone records
// the end of the session in an Ended that the tests wait on. The builders write offsets and values
// as plain numbers, so a change to the record layout shows up as a failure.
const uint32_t kFloppyBytes = 1474560;
const uint32_t kCdSectors = 16;

uint8_t
FloppyByte(uint32_t sector)
{
   // Neighbouring sectors differ, so a read that is off by one sector is noticed: sector 56 gives
   // 393 mod 256 = 137 and sector 57 gives 144. The pattern repeats after 256 sectors.
   return (uint8_t)(sector * 7 + 1);
}

uint8_t
CdByte(uint32_t sector)
{
   // The 16 sectors hold 0xC0 to 0xCF.
   return (uint8_t)(0xC0 + sector);
}

void
Put32(Bytes &b, size_t at, uint32_t v)
{
   memcpy(&b[at], &v, 4);
}

uint32_t
Get32(const Bytes &b, size_t at)
{
   uint32_t v;
   memcpy(&v, &b[at], 4);
   return v;
}

// The magic and version are parameters so that a test can make just one of them wrong.
Bytes
Header(uint32_t type, uint32_t code, uint32_t length, uint32_t magic = 0xFEEDF00D,
       uint16_t version = 1)
{
   Bytes h(20, 0);
   Put32(h, 0, magic);
   h[4] = (uint8_t)version;
   h[5] = (uint8_t)(version >> 8);
   Put32(h, 8, type);
   Put32(h, 12, code);
   Put32(h, 16, length);
   return h;
}

Bytes
Data(const Bytes &record)
{
   // Type 3 is a data message, and the length counts the record without the 20-byte header.
   Bytes m = Header(3, 0, (uint32_t)record.size());
   m.insert(m.end(), record.begin(), record.end());
   return m;
}

/* A READ(10) of `blocks` 2048-byte blocks at `lba`, or any packet, with room for `length` bytes. */
Bytes
CdRequest(Bytes packet, uint32_t length, uint32_t version = 1)
{
   // The record takes 304 bytes, with the data length in its last four. The data area is sent as
   // zeros.
   Bytes r(304 + length, 0);
   Put32(r, 0, version);
   // An arbitrary mark, which the reply must return.
   Put32(r, 4, 0xABCD0123);
   memcpy(&r[8], packet.data(), packet.size());
   Put32(r, 28, 1);
   Put32(r, 300, length);
   return r;
}

Bytes
Read10(uint32_t lba, uint16_t blocks)
{
   // SCSI packets are big-endian, unlike the record around them: block 3 puts 0, 0, 0, 3 in bytes
   // 2 to 5, and a count of 1 puts 0, 1 in bytes 7 and 8. The packet is padded to 12 bytes.
   return {0x28, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
           0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0, 0, 0};
}

// The defaults describe a valid read of the first sector, so a test changes only the fields it is
// about.
struct FloppyCmd {
   uint32_t operation = 0;
   bool withCommand = true;
   int32_t index = 19;   // READ DATA (0x46)
   // Mode 1 reads and mode 2 writes.
   uint32_t mode = 1;
   uint32_t transfer = 512;
   uint8_t cylinder = 0, head = 0, sector = 1, eot = 18, drive = 0;
   uint32_t version = 1;
   Bytes data;
};

Bytes
FloppyRequest(const FloppyCmd &c)
{
   Bytes r(112 + c.data.size(), 0);
   Put32(r, 0, c.version);
   Put32(r, 4, 0x5EED);
   Put32(r, 8, c.operation);
   r[12] = c.withCommand ? 1 : 0;
   r[13] = 0x77;   // not read; the reply clears it
   if (c.withCommand) {
      Put32(r, 28, 1);   // status: a read is pending
      // Stored in word 1, which the session does not interpret, to prove that such words come back
      // unchanged.
      Put32(r, 32, 0x1111);
      Put32(r, 28 + 5 * 4, c.mode);
      Put32(r, 28 + 8 * 4, c.transfer);
      // The head and drive share the second byte: head 1 on drive 0 gives 4. The 2 after the
      // sector number is the size code for 512-byte sectors.
      uint8_t cmd[9] = {0x46, (uint8_t)(c.head << 2 | c.drive), c.cylinder, c.head, c.sector,
                        2, c.eot, 0x1B, 0xFF};
      memcpy(&r[64], cmd, sizeof cmd);
   }
   Put32(r, 96, (uint32_t)c.index);
   // Follows the data really present; the cases about a wrong length overwrite it afterwards.
   Put32(r, 108, (uint32_t)c.data.size());
   if (!c.data.empty()) {
      memcpy(&r[112], c.data.data(), c.data.size());
   }
   return r;
}

struct Message {
   uint32_t magic = 0, type = 0, code = 0;
   Bytes payload;
};

using glibtest::RunUntil;

// Counting the calls lets a test prove that the session is reported once. The -1 values cannot be
// mistaken for a reported status of 0.
struct Ended {
   int calls = 0;
   int status = -1;
   int code = -1;
};

void
OnDone(void *data, int status, int code)
{
   Ended *e = static_cast<Ended *>(data);
   e->calls++;
   e->status = status;
   e->code = code;
}

class RemoteDeviceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The common state is set up once per process, while the loop and the managers below are
      // started for each test.
      if (CommonState_Get() == NULL) {
         CommonState_Init();
      }
      Poll_InitGtk(NULL);
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_EQ(0, AsyncSocket_Init());
      // Writing to a socket whose other end has closed must return an error, not kill the test
      // process.
      signal(SIGPIPE, SIG_IGN);
      char tmpl[] = "/tmp/remdevtest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      floppyPath = dir + "/boot.img";
      Bytes floppy(kFloppyBytes);
      for (uint32_t i = 0; i < kFloppyBytes; i++) {
         // Offset 0 to 511 belong to sector 0, 512 to 1023 to sector 1, and so on.
         floppy[i] = FloppyByte(i / 512);
      }
      ASSERT_TRUE(WriteFileBytes(floppyPath, floppy));
      cdPath = dir + "/disc.iso";
      Bytes cd(kCdSectors * 2048);
      for (uint32_t i = 0; i < cd.size(); i++) {
         cd[i] = CdByte(i / 2048);
      }
      ASSERT_TRUE(WriteFileBytes(cdPath, cd));
   }

   void TearDown() override
   {
      if (peer >= 0) {
         close(peer);
      }
      if (ended.calls == 0 && started) {
         // Leave no session behind for the next test.
         shutdown(peer, SHUT_RDWR);
         RunUntil([&] { return ended.calls > 0; });
      }
      // The loop goes only after the wait above, since a session needs it to end.
      Poll_ExitGtk();
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   RemoteDevice *OpenFloppy(const char *fileType = "file")
   {
      RemoteDeviceConfig config = {REMOTEDEVICE_FLOPPY, floppyPath.c_str(), fileType, 0};
      return RemoteDevice_Open(&config);
   }

   RemoteDevice *OpenCd()
   {
      RemoteDeviceConfig config = {REMOTEDEVICE_CDROM_IMAGE, cdPath.c_str(), NULL, 0};
      return RemoteDevice_Open(&config);
   }

   /* Starts the session over a socket pair; the open message must arrive first. */
   void Start(RemoteDevice *device, const char *name)
   {
      // Connecting takes over the device, so each session needs a freshly opened one.
      ASSERT_NE(nullptr, device);
      int sv[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      peer = sv[1];
      // The session runs on this same thread; a blocking call on the peer's end would stop the
      // loop it waits for.
      fcntl(peer, F_SETFL, O_NONBLOCK);
      RemoteDeviceTransport transport = {};
      transport.kind = REMOTEDEVICE_FD;
      transport.name = name;
      // This end now belongs to the session, and the fixture never closes it itself.
      transport.fd = sv[0];
      RemoteDevice_Connect(&transport, device, OnDone, &ended);
      started = true;
      Message open;
      ASSERT_TRUE(Receive(&open));
      EXPECT_EQ(0u, open.type);
      // The name arrives with its terminator, hence the added zero character.
      EXPECT_EQ(std::string(name) + '\0', std::string(open.payload.begin(), open.payload.end()));
   }

   void Send(const Bytes &bytes)
   {
      size_t done = 0;
      ASSERT_TRUE(RunUntil([&] {
         // A send may take only part of the bytes or none. What is left is tried again on a later
         // turn, after the session has had a chance to read.
         ssize_t n = send(peer, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
         if (n > 0) {
            done += (size_t)n;
         }
         return done == bytes.size();
      }));
   }

   /* The next message from the session, read while the loop runs. */
   bool Receive(Message *m)
   {
      auto need = [&](size_t n) {
         return RunUntil([&] {
            uint8_t buf[4096];
            // Asks for no more than is missing, so no byte of the following message is taken and
            // the inbox can simply be cleared at the end. A 1136-byte payload is read as 20 bytes
            // first and then up to 1156.
            size_t want = std::min(sizeof buf, n - inbox.size());
            if (want == 0) {
               return true;
            }
            ssize_t got = recv(peer, buf, want, MSG_DONTWAIT);
            if (got > 0) {
               inbox.insert(inbox.end(), buf, buf + got);
            }
            return inbox.size() >= n;
         });
      };
      if (!need(20)) {
         return false;
      }
      // The length is known only once the whole header is in.
      uint32_t length = Get32(inbox, 16);
      if (!need(20 + (size_t)length)) {
         return false;
      }
      m->magic = Get32(inbox, 0);
      m->type = Get32(inbox, 8);
      m->code = Get32(inbox, 12);
      m->payload.assign(inbox.begin() + 20, inbox.begin() + 20 + length);
      inbox.clear();
      return true;
   }

   std::string dir, floppyPath, cdPath;
   int peer = -1;
   bool started = false;
   Ended ended;
   Bytes inbox;
};

struct Reply {
   uint32_t type;
   uint32_t code;
   // Payload bytes, without the header.
   uint32_t length;
   // May be null when type, code and length say enough.
   std::function<void(const Bytes &)> check;
};

struct Case {
   const char *name;
   bool cd;
   std::vector<Bytes> send;
   std::vector<Reply> replies;
   int status;   // how the session ends; the peer closes it when 1
   int code;
};

TEST_F(RemoteDeviceTest, ScriptedPeer)
{
   auto close = Header(1, 0, 0);
   // Cylinder 1, head 1, sector 3 lies well inside the image, and 1024 bytes make the read cover
   // two sectors.
   FloppyCmd read1k;
   read1k.cylinder = 1;
   read1k.head = 1;
   read1k.sector = 3;
   read1k.transfer = 1024;
   FloppyCmd sector0 = read1k;
   // Floppy sectors count from 1, so 0 does not exist on any track. The request is well formed and
   // must get a reply that reports the failure, not an error message.
   sector0.sector = 0;
   // A valid request without a command. The cases copied from it break one field each, so the
   // refusal can have only one cause.
   FloppyCmd sense;
   sense.operation = 5;
   sense.withCommand = false;
   sense.index = -1;
   FloppyCmd badIndex;
   // One past the last row of the command table.
   badIndex.index = 30;
   FloppyCmd badOp = sense;
   badOp.operation = 6;
   FloppyCmd changeWithCommand;
   changeWithCommand.operation = 4;
   FloppyCmd indexWithoutCommand = sense;
   indexWithoutCommand.index = 5;
   FloppyCmd otherDrive;
   // A drive number the controller has but the test never connected.
   otherDrive.drive = 1;
   FloppyCmd bigTransfer;
   // 36864 + 512 = 37376, one sector more than the data buffer takes.
   bigTransfer.transfer = 36864 + 512;
   FloppyCmd shortWrite;
   shortWrite.operation = 1;
   shortWrite.mode = 2;
   // Claims 1024 bytes and supplies 512.
   shortWrite.transfer = 1024;
   shortWrite.data = Bytes(512, 0xAB);
   FloppyCmd laterRecord = sense;
   // Only the record is newer; its message header still says 1, so the header check passes and the
   // floppy code has to notice.
   laterRecord.version = 2;

   Bytes lying = FloppyRequest(read1k);
   Put32(lying, 108, 4);   // four bytes of data announced, none sent
   Bytes cdLying = CdRequest(Read10(0, 1), 2048);
   // Announces 4096 bytes while 2048 follow.
   Put32(cdLying, 300, 4096);

   // Message types in the replies are 1 for close, 2 for error and 3 for data. A session that sent
   // an error ends with status 3 and the same code the peer received; a received error ends it
   // with status 4. The oversized payload case sends a header alone, so the refusal has to come
   // before any payload byte arrives.
   const Case cases[] = {
      {"bad magic", false, {Header(1, 0, 0, 0xDEADBEEF)}, {{2, 3, 0, nullptr}}, 3, 3},
      {"header version 2", false, {Header(3, 0, 0, 0xFEEDF00D, 2)}, {{2, 4, 0, nullptr}}, 3, 4},
      {"open from the peer", false, {Header(0, 0, 0)}, {{2, 8, 0, nullptr}}, 3, 8},
      {"unknown type", true, {Header(7, 0, 0)}, {{2, 8, 0, nullptr}}, 3, 8},
      {"record version 2: closed", false, {Data(FloppyRequest(laterRecord))},
       {{1, 0, 0, nullptr}}, 0, 0},
      {"payload disagrees with its data length", false, {Data(lying)}, {{2, 9, 0, nullptr}}, 3,
       9},
      {"payload larger than any request", true, {Header(3, 0, 304 + 65536 + 1)},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"command index 30", false, {Data(FloppyRequest(badIndex))}, {{2, 9, 0, nullptr}}, 3, 9},
      {"operation 6", false, {Data(FloppyRequest(badOp))}, {{2, 9, 0, nullptr}}, 3, 9},
      {"disk change with a command", false, {Data(FloppyRequest(changeWithCommand))},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"index without the command flag", false, {Data(FloppyRequest(indexWithoutCommand))},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"drive not connected", false, {Data(FloppyRequest(otherDrive))}, {{2, 9, 0, nullptr}}, 3,
       9},
      {"transfer past the data buffer", false, {Data(FloppyRequest(bigTransfer))},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"write longer than its data", false, {Data(FloppyRequest(shortWrite))},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"CD-ROM payload disagrees with its data length", true, {Data(cdLying)},
       {{2, 9, 0, nullptr}}, 3, 9},
      {"peer error", false, {Header(2, 5, 0)}, {}, 4, 5},
      {"floppy read: 112 + transfer length, the image's bytes",
       false,
       {Data(FloppyRequest(read1k)), close},
       {{3, 0, 112 + 1024,
         [](const Bytes &r) {
            // Two heads of 18 sectors per cylinder, and sector 3 is the third on its track: 3 * 18
            // + 2 = 56.
            uint32_t lba = (1 * 2 + 1) * 18 + 2;
            EXPECT_EQ(0x5EEDu, Get32(r, 4));
            EXPECT_EQ(0, r[13]);
            EXPECT_EQ(1024u, Get32(r, 16));   // the drive's last
            EXPECT_EQ(14u, Get32(r, 28));     // status: result, data, medium
            EXPECT_EQ(0x1111u, Get32(r, 32)); // carried unchanged
            EXPECT_EQ(1024u, Get32(r, 108));
            EXPECT_EQ(19u, Get32(r, 96));
            EXPECT_EQ(FloppyByte(lba), r[112]);
            // The last byte comes from the second sector, which proves that both were read in
            // order.
            EXPECT_EQ(FloppyByte(lba + 1), r[112 + 1023]);
            EXPECT_EQ(5, r[80 + 5]);   // next sector in the result bytes
         }}},
       1,
       0},
      {"guest sector outside the geometry",
       false,
       {Data(FloppyRequest(sector0)), close},
       {{3, 0, 112,
         [](const Bytes &r) {
            // The top two bits of ST0 are 01 for a command that ended abnormally.
            EXPECT_EQ(0x40, r[80] & 0xC0);
            EXPECT_EQ(0x04, r[81]);   // no data
            EXPECT_EQ(0u, Get32(r, 108));
         }}},
       1,
       0},
      {"floppy request without the command flag",
       false,
       {Data(FloppyRequest(sense)), close},
       {{3, 0, 112,
         [](const Bytes &r) {
            // No command index, the same -1 the request carried.
            EXPECT_EQ(0xFFFFFFFFu, Get32(r, 96));
            EXPECT_EQ(0x28, r[80]);   // ST3: ready, two-sided, writable
         }}},
       1,
       0},
      {"CD-ROM READ(10): 304 + data, the image's bytes",
       true,
       {Data(CdRequest(Read10(3, 1), 2048)), close},
       {{3, 0, 304 + 2048,
         [](const Bytes &r) {
            EXPECT_EQ(0xABCD0123u, Get32(r, 4));
            EXPECT_EQ(1975u, Get32(r, 288));
            EXPECT_EQ(2048u, Get32(r, 300));
            EXPECT_EQ(CdByte(3), r[304]);
            // First and last byte of the block agree, so the data was not shifted.
            EXPECT_EQ(CdByte(3), r[304 + 2047]);
         }}},
       1,
       0},
      {"CD-ROM without data: 304",
       true,
       {Data(CdRequest(Bytes(12, 0), 0)), Data(CdRequest(Read10(0, 1), 0)), close},
       {{3, 0, 304, nullptr}, {3, 0, 304, nullptr}},
       1,
       0},
   };

   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture capture;
      // The fixture is shared by all cases, so the previous outcome and any leftover bytes are
      // cleared before the next session starts.
      ended = Ended();
      inbox.clear();
      // The previous session has already been reported as ended. The local variable named close is
      // a message, so the system call needs its :: prefix.
      if (peer >= 0) {
         ::close(peer);
         peer = -1;
      }
      Start(c.cd ? OpenCd() : OpenFloppy(), c.cd ? "cd0" : "floppy0");
      // The whole script is sent before any reply is read. A close message may thus be waiting
      // behind a request, and the reply must still come out ahead of the end of the session.
      for (const Bytes &m : c.send) {
         Send(m);
      }
      for (const Reply &want : c.replies) {
         Message got;
         ASSERT_TRUE(Receive(&got)) << LogCapture::Log();
         EXPECT_EQ(0xFEEDF00Du, got.magic);
         EXPECT_EQ(want.type, got.type);
         EXPECT_EQ(want.code, got.code);
         EXPECT_EQ(want.length, got.payload.size());
         // The checks index fixed offsets, so they run only on a payload of the expected size.
         if (want.check && got.payload.size() == want.length) {
            want.check(got.payload);
         }
      }
      ASSERT_TRUE(RunUntil([&] { return ended.calls > 0; }));
      EXPECT_EQ(1, ended.calls);
      EXPECT_EQ(c.status, ended.status);
      EXPECT_EQ(c.code, ended.code);
   }
   started = false;
}

TEST_F(RemoteDeviceTest, WritesReachTheImageAndThePeerGoingAwayEndsTheSession)
{
   // Upper case on purpose: the medium type is matched without regard to case.
   Start(OpenFloppy("FILE"), "floppy0");
   FloppyCmd write;
   write.operation = 1;
   write.mode = 2;
   write.sector = 2;
   write.data = Bytes(512, 0x5A);
   Bytes record = FloppyRequest(write);
   // The builder writes the read opcode, so the opcode and the table index are both changed to the
   // write command.
   record[64] = 0x45;
   Put32(record, 96, 17);   // WRITE DATA
   Send(Data(record));
   Message got;
   ASSERT_TRUE(Receive(&got));
   // A write returns the record alone, without its data.
   EXPECT_EQ(112u, got.payload.size());
   EXPECT_EQ(512u, Get32(got.payload, 16));
   // Sector 2 of the first track starts at byte (2 - 1) * 512 = 512. The image is read right after
   // the reply, so the data must be in the file by the time the peer is answered.
   EXPECT_EQ(0x5A, ReadFileBytes(floppyPath)[512]);

   // Half a header, then the peer is gone.
   Bytes header = Header(3, 0, 112);
   // 7 of 20 bytes leave the header receive unfinished, so the closed socket is what ends the
   // session and no message check is involved.
   Send(Bytes(header.begin(), header.begin() + 7));
   ::close(peer);
   // Keeps TearDown from closing the descriptor a second time.
   peer = -1;
   ASSERT_TRUE(RunUntil([&] { return ended.calls > 0; }));
   EXPECT_EQ(REMOTEDEVICE_CONNECTION, ended.status);
   started = false;
}

/* Whether this process still holds a descriptor on `path`. */
bool
HeldOpen(const std::string &path)
{
   bool held = false;
   for (int fd = 0; fd < 1024; fd++) {
      char target[4096];
      // Linux lists each open descriptor as a link to its file. Numbers that are not open make
      // readlink fail and are skipped.
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // readlink adds no terminator, so the string is built from the returned length.
      if (n > 0 && std::string(target, (size_t)n) == path) {
         held = true;
      }
   }
   return held;
}

TEST_F(RemoteDeviceTest, AMediumThePeerLockedIsStillReleased)
{
   Start(OpenCd(), "cd0");
   // The 1 in byte 4 asks for the medium to be locked.
   Send(Data(CdRequest({0x1E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0)));   // PREVENT REMOVAL
   Message got;
   ASSERT_TRUE(Receive(&got));
   EXPECT_EQ(1975u, Get32(got.payload, 288));
   Send(Data(CdRequest(Read10(0, 1), 2048)));
   ASSERT_TRUE(Receive(&got));
   EXPECT_EQ(1975u, Get32(got.payload, 288));
   // Shows that the image really is open at this point; otherwise the opposite check after the
   // close would prove nothing.
   EXPECT_TRUE(HeldOpen(cdPath));
   Send(Header(1, 0, 0));
   ASSERT_TRUE(RunUntil([&] { return ended.calls > 0; }));
   EXPECT_EQ(REMOTEDEVICE_PEER_CLOSED, ended.status);
   EXPECT_FALSE(HeldOpen(cdPath));
   started = false;
}

TEST(RemoteDeviceOpen, RefusesWhatCannotBeServed)
{
   LogCapture capture;
   // Types run from 0 to 4, so 5 is the first invalid one.
   RemoteDeviceConfig badType = {5, "/nonexistent", NULL, 0};
   EXPECT_EQ(nullptr, RemoteDevice_Open(&badType));
   EXPECT_NE(std::string::npos, LogCapture::Warnings().find("Invalid remoteDeviceType 5\n"));

   // "Image" names neither of the two accepted medium types.
   RemoteDeviceConfig image = {REMOTEDEVICE_FLOPPY, "/tmp", "Image", 0};
   EXPECT_EQ(nullptr, RemoteDevice_Open(&image));
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("fileType for floppy0 must be 'device' or 'file'.\n"));
   // Logged by RemoteDevice_Open whenever a kind fails to open, after the kind's own reason.
   EXPECT_NE(std::string::npos, LogCapture::Log().find("Unable to open remoteDevice\n"));

   // Drive numbers start at 0, so 4 would be a fifth drive.
   RemoteDeviceConfig drive4 = {REMOTEDEVICE_FLOPPY, "/tmp/x.img", "file", 4};
   EXPECT_EQ(nullptr, RemoteDevice_Open(&drive4));
   // Here the configuration is valid and only the file is absent, so the refusal comes from
   // connecting the medium.
   RemoteDeviceConfig missing = {REMOTEDEVICE_FLOPPY, "/nonexistent/x.img", "file", 0};
   EXPECT_EQ(nullptr, RemoteDevice_Open(&missing));
   RemoteDeviceConfig noDisc = {REMOTEDEVICE_CDROM_IMAGE, "/nonexistent/x.iso", NULL, 0};
   EXPECT_EQ(nullptr, RemoteDevice_Open(&noDisc));
}

} // namespace
