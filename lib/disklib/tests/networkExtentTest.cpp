/*
 * networkExtentTest.cpp --
 *
 *    Disks on the network and on shared storage: the names that select
 *    them, the network block device extent over this build's client and
 *    over a stand-in client serving a file, the block-list extent over
 *    this host's services and over stand-ins that map storage units to
 *    files (its map coming from the stand-in map program), the descriptors
 *    built from both kinds, and the "sanfs" tables that refuse every disk.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "diskLib.h"
#include "diskLibChain.h"
#include "diskLibNetwork.h"
#include "fileBytes.h"
#include "heldExtentLink.h"
#include "logCapture.h"
#include "nbdClient.h"
#include "piecesVector.h"
#include "prefSettings.h"

namespace {

/* A descriptor record as the descriptor layer makes one for `name`. */
DiskDescriptor *
NewDescriptor(const char *name)
{
   // calloc leaves numExtents at 0, and the tests of failed opens rely on that: they expect the
   // count to be still 0 afterwards.
   DiskDescriptor *desc = static_cast<DiskDescriptor *>(calloc(1, sizeof *desc));
   desc->fileName = strdup(name);
   desc->ddb = DDB_Create();
   // The lock is put into its invalid state explicitly instead of being left as the zero bytes
   // from calloc.
   FileIO_Invalidate(&desc->lock);
   return desc;
}

// Base fixture: a private folder, an initialised library and one extent slot shared by the test
// and TearDown. A test that closes the extent itself must set the pointer back to null, or
// TearDown closes it a second time. The derived fixtures call this SetUp first, because they need
// the folder, and this TearDown last, because it removes the folder and the installed tables.
class NetworkExtent : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the unique name over the X characters, so the template has to be a writable
      // array and not a pointer to a literal.
      char tmpl[] = "/tmp/netExtent.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      PrefSettings::Install();
      ASSERT_TRUE(DiskLib_Init());
      // Transfer passes bare level headers as link and chain. Their kinds are registered here with
      // the operation tables that the headers below also carry.
      DiskLevel_RegisterOps(DISKLEVEL_LINK, &kLinkOps);
      DiskLevel_RegisterOps(DISKLEVEL_CHAIN, &kChainOps);
      link.kind = DISKLEVEL_LINK;
      link.ops = &kLinkOps;
      chain.kind = DISKLEVEL_CHAIN;
      chain.ops = &kChainOps;
   }
   void TearDown() override
   {
      // The close runs before the library is shut down and before the client table is reset,
      // because closing a network extent still calls the client's Close.
      if (extent != nullptr) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
      }
      DiskLib_Exit();
      // Both tables are global and would outlive the test. Resetting them keeps the tests that
      // check this build's own client and this host's own services from meeting a table installed
      // by an earlier test.
      NbdClient_SetOps(nullptr);
      DiskLib_BlklstSetPlatform(nullptr);
      unsetenv("TAMRIC_MAP_STANDIN_DIR");
      unsetenv("TAMRIC_STANDIN_RECORD");
      // Quotes keep the folder's path one shell word. The command's exit status is dropped, so a
      // folder that could not be removed does not fail the test.
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   /* One read or write through the extent's asyncIO, as a link sends it. */
   Seen Transfer(bool read, uint64_t sector, std::vector<Bytes> &pieces)
   {
      // The entry array belongs to this frame, next to the request that is built with it, so it
      // stays alive until asyncIO has returned.
      std::vector<struct iovec> entries;
      IOVector iov = PiecesVector(read, sector, pieces, entries);
      Seen seen;
      DiskLibCompletion completion;
      // The completion and the record it fills both live on this stack frame. The request must
      // therefore finish before asyncIO returns, which the check for exactly one call confirms; a
      // later completion would write into a dead frame.
      DiskLibCompletion_Init(&completion, iov.numBytes, Record, &seen);
      // -1 is a marker that differs from the expected value, so the check after the call cannot
      // pass on a mode left by an earlier transfer.
      gParentIOMode = -1;
      // The return value is DISKLIBERR_ASYNC even when the transfer fails. Success or failure
      // reaches the caller through the completion alone, as seen.result.
      EXPECT_EQ(DISKLIBERR_ASYNC,
                DiskExtent_Ops(extent)->asyncIO(extent, reinterpret_cast<DiskLink *>(&link),
                                                reinterpret_cast<DiskChain *>(&chain), &iov,
                                                &completion, nullptr));
      EXPECT_EQ(DISKPARENTIO_HELD, gParentIOMode);
      EXPECT_EQ(1, seen.calls);
      return seen;
   }

   std::string dir;
   // Null means there is nothing to close. Failed opens are expected to leave it null.
   DiskExtent *extent = nullptr;
   // Nothing but a level header stands behind this pointer and the chain's, although Transfer
   // casts them to DiskLink and DiskChain. An extent may use their kind and operations, but no
   // field beyond the header.
   DiskLevelHeader link = {};
   DiskLevelHeader chain = {};
   LogCapture capture;
};

TEST(DiskNames, NetworkAndBlockListNamesAreRecognised)
{
   struct Case {
      const char *name;
      bool nbd;
      bool blklst;
   } cases[] = {
      {"host1@host2.example:disk", true, false},
      {"a@b:", true, false},
      {"a@b@c:d", true, false},
      {"host2.example:disk@host1", false, false},
      {"a:b@c", false, false},
      {"host1@host2.example", false, false},
      {"/vm/disk.rkdk", false, false},
      {"", false, false},
      /* The prefix's ":" stands before the "@": no network block device. */
      {"blklst:///vol/disk.rkdk@host1", false, true},
      {"BLKLST:///vol/disk.rkdk@host1", false, true},
      {"BlkLst://disk@host1", false, true},
      {"blklst://disk@host1:902", true, true},
      {"blklst:///vol/disk.rkdk", false, false},
      {"blklst:/disk@host1", false, false},
      {"xblklst://disk@host1", false, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.nbd, DiskLib_IsNbdName(c.name)) << c.name;
      EXPECT_EQ(c.blklst, DiskLib_IsBlklstName(c.name)) << c.name;
   }
   // A null name is answered with false, so callers may ask before they know whether there is a
   // name.
   EXPECT_FALSE(DiskLib_IsNbdName(nullptr));
   EXPECT_FALSE(DiskLib_IsBlklstName(nullptr));
}

TEST(DiskNames, BlockListNamesSplitIntoPathServerAndOptions)
{
   struct Case {
      const char *name;
      const char *path, *server, *option1, *option2;
   } cases[] = {
      {"blklst:///vol/disk.rkdk@host1", "/vol/disk.rkdk", "host1", "", ""},
      {"BLKLST://disk.rkdk@host2.example?a", "disk.rkdk", "host2.example", "a", ""},
      {"blklst://disk.rkdk@host1?a/b", "disk.rkdk", "host1", "a", "b"},
      {"blklst://d@host1?/b/c", "d", "host1", "", "b/c"},
      {"blklst://d@s@t?x", "d", "s@t", "x", ""},
      {"blklst://@", "", "", "", ""},
   };
   for (const Case &c : cases) {
      BlklstName parts;
      ASSERT_TRUE(DiskLib_BlklstSplitName(c.name, &parts)) << c.name;
      EXPECT_STREQ(c.path, parts.path) << c.name;
      EXPECT_STREQ(c.server, parts.server) << c.name;
      EXPECT_STREQ(c.option1, parts.option1) << c.name;
      EXPECT_STREQ(c.option2, parts.option2) << c.name;
      // The parts belong to the caller after a successful split, so they are freed once the
      // comparisons no longer need them.
      DiskLib_BlklstFreeName(&parts);
   }
   BlklstName parts;
   // Without an "@" there is no server and the split fails; nothing is freed after a failure.
   EXPECT_FALSE(DiskLib_BlklstSplitName("blklst://disk.rkdk", &parts));
}

// The cases stand at the edges of the two code ranges. NBD codes 0 and 19 still have names while
// 20 and -1 give the "invalid" text; block-list codes 1 and 26 have texts while 0 and 27 fall to
// the unknown one.
TEST(DiskErrorTexts, NetworkKindsShowTheirClientsText)
{
   struct Case {
      DiskLibError error;
      const char *text;
   } cases[] = {
      {DiskLib_MakeError(DISKLIBERR_NBD, 18),
       "@&!*@*@(msg.nbd.NBD_ERR_NOT_IMPLEMENTED)NBD_ERR_NOT_IMPLEMENTED"},
      {DiskLib_MakeError(DISKLIBERR_NBD, 0), "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {DiskLib_MakeError(DISKLIBERR_NBD, 20), "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {DiskLib_MakeError(DISKLIBERR_BLKLST, 1), "Unspecified error"},
      {DiskLib_MakeError(DISKLIBERR_BLKLST, 18), "One LUN could not be opened"},
      {DiskLib_MakeError(DISKLIBERR_BLKLST, 26), "Invalid SCSI disk ID specified"},
      {DiskLib_MakeError(DISKLIBERR_BLKLST, 0), "Unknown block list error"},
      {DiskLib_MakeError(DISKLIBERR_BLKLST, 27), "Unknown block list error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.text, DiskLib_Err2MsgString(c.error)) << std::hex << c.error;
   }
   // Err2String gives the bare text, whereas Err2MsgString above keeps the message identifier in
   // front of it.
   EXPECT_STREQ("NBD_ERR_NOT_IMPLEMENTED", DiskLib_Err2String(DiskLib_MakeError(DISKLIBERR_NBD, 18)));
   EXPECT_STREQ("@&!*@*@(msg.nbd.NBD_ERR_DISKLIB)NBD_ERR_DISKLIB", NbdClient_ErrorText(19));
   EXPECT_STREQ("@&!*@*@(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC", NbdClient_ErrorText(1));
   EXPECT_STREQ("@&!*@*@(msg.nbd.invalid)invalid NBD error code", NbdClient_ErrorText(-1));
   /* A transfer the client failed with its own code reaches the caller as NBD. */
   EXPECT_EQ(DISKLIBERR_NBD, DISKLIB_ERROR_KIND(DiskLib_AIOErrorToError(AIOMgr_MakeError(6, 11))));
}

/* ---- Network block device ---- */

TEST_F(NetworkExtent, ANetworkBlockDeviceDoesNotOpenInThisBuild)
{
   // The node size reserves a client area for a DiskExtentNode in the extent, as the descriptor
   // layer's open also does; a later test reads that node back.
   DiskLibError err = NbdExtent_Ops.open(0, DISK_EXTENT_ACCESS_READ_WRITE,
                                         "host1@host2.example:disk", ".", sizeof(DiskExtentNode),
                                         0, 0, nullptr, &extent);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_NOT_IMPLEMENTED), err);
   EXPECT_EQ(nullptr, extent);
   std::string text = DiskLib_Err2String(err);
   // The last occurrence must start exactly the word's length before the end, so the text has to
   // end with the client's error name, whatever comes before it.
   EXPECT_EQ(text.size() - strlen("NBD_ERR_NOT_IMPLEMENTED"), text.rfind("NBD_ERR_NOT_IMPLEMENTED"));

   DiskDescriptor *desc = NewDescriptor("host1@host2.example:disk");
   // The descriptor layer hands on the extent's error unchanged, adds no extent to the record and
   // writes a log line that names the disk.
   EXPECT_EQ(err, NbdDescriptorOpen(desc, 0, &extent));
   EXPECT_EQ(nullptr, extent);
   EXPECT_EQ(0, desc->numExtents);
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("DISKLIB-DSCPTR: : \"host1@host2.example:disk\" : Failed to "
                                    "open NBD extent.\n"));
   Descriptor_Close(desc);
}

/*
 * A client that serves the file named after the "@" and ":" of the
 * disk's name, or fails as a test tells it.
 */
struct FileClient {
   // The client table holds plain function pointers and gets no test object, so everything a test
   // sets or inspects is static. NbdExtent::SetUp resets it before each of its tests.
   static std::string path;
   static NbdDiskInfo info;
   static NbdError openCode, transferCode, closeCode;
   // Copied into the caller's error by each call, successful or not. The library is expected to
   // look at it when the client returns NBD_ERR_DISKLIB.
   static DiskLibError stored;
   // One entry for each call in order, added before any failure is returned, so failed calls show
   // up too.
   static std::vector<std::string> calls;

   static NbdError Open(const char *name, int, uint32_t, NbdConnection **connection,
                        NbdDiskInfo *diskInfo, DiskLibError *error)
   {
      calls.push_back(std::string("open ") + name);
      *error = stored;
      // The connection is just a non-null token made from the address of path; the other functions
      // ignore it. After a failure neither output is touched, so the library gets no connection it
      // would have to close.
      if (openCode == NBD_ERR_SUCCESS) {
         *connection = reinterpret_cast<NbdConnection *>(&path);
         *diskInfo = info;
      }
      return openCode;
   }
   static NbdError Close(NbdConnection *, DiskLibError *error)
   {
      calls.push_back("close");
      *error = stored;
      return closeCode;
   }
   // Shared body of Read and Write. It loads the served file whole, copies to or from the entries
   // and, for a write, stores the whole file again. Requests must stay inside the file: on the
   // 16-sector disk, one sector at 15 covers bytes 7680 to 8191, the very last ones.
   static NbdError Transfer(bool read, uint64_t sector, struct iovec *entries, uint32_t count,
                            DiskLibError *error)
   {
      calls.push_back((read ? "read " : "write ") + std::to_string(sector));
      *error = stored;
      // A failing transfer leaves both the buffers and the file as they were.
      if (transferCode != NBD_ERR_SUCCESS) {
         return transferCode;
      }
      Bytes file = ReadFileBytes(path);
      // The position runs on from one entry to the next and is never reset, so scattered buffers
      // map to one contiguous range of the disk.
      size_t at = (size_t)sector * 512;
      for (uint32_t i = 0; i < count; i++) {
         uint8_t *p = static_cast<uint8_t *>(entries[i].iov_base);
         for (size_t b = 0; b < entries[i].iov_len; b++, at++) {
            if (read) {
               p[b] = file[at];
            } else {
               file[at] = p[b];
            }
         }
      }
      // Reads leave the file alone; the modified copy matters for writes only.
      if (!read) {
         WriteFileBytes(path, file);
      }
      return NBD_ERR_SUCCESS;
   }
   static NbdError Read(NbdConnection *, uint64_t sector, struct iovec *entries, uint32_t count,
                        DiskLibError *error)
   {
      return Transfer(true, sector, entries, count, error);
   }
   static NbdError Write(NbdConnection *, uint64_t sector, struct iovec *entries, uint32_t count,
                         DiskLibError *error)
   {
      return Transfer(false, sector, entries, count, error);
   }
};

std::string FileClient::path;
NbdDiskInfo FileClient::info;
NbdError FileClient::openCode, FileClient::transferCode, FileClient::closeCode;
DiskLibError FileClient::stored;
std::vector<std::string> FileClient::calls;

// The entries are positional: open, close, read, write.
const NbdClientOps kFileClient = {FileClient::Open, FileClient::Close, FileClient::Read,
                                  FileClient::Write};

// Fixture for a network disk that connects. It serves a 16-sector file in which each byte of
// sector s is s + 1, so a byte that was read tells which sector it came from.
class NbdExtent : public NetworkExtent {
protected:
   void SetUp() override
   {
      // The base comes first because Path needs the folder it creates.
      NetworkExtent::SetUp();
      FileClient::path = Path("served.rkdk");
      Bytes data(16 * 512);
      for (size_t i = 0; i < data.size(); i++) {
         // Byte 1536 is the first of sector 3: 1536 / 512 + 1 = 4.
         data[i] = (uint8_t)(i / 512 + 1);
      }
      ASSERT_TRUE(WriteFileBytes(FileClient::path, data));
      // Size in bytes, sectors, legacy capacity, then cylinders, heads and sectors per track. The
      // legacy capacity is 3 * 2 * 2 = 12 while the disk has 16 sectors; because they differ, the
      // tests can tell which of the two a caller was given.
      FileClient::info = {16 * 512, 16, 12, 3, 2, 2};
      FileClient::openCode = FileClient::transferCode = FileClient::closeCode = NBD_ERR_SUCCESS;
      FileClient::stored = DISKLIBERR_SUCCESS;
      FileClient::calls.clear();
      NbdClient_SetOps(&kFileClient);
   }

   // The result goes into the fixture's extent, so an extent that is already open must be closed
   // before this is called again.
   DiskLibError Open()
   {
      return NbdExtent_Ops.open(0, DISK_EXTENT_ACCESS_READ_WRITE, "host1@host2.example:disk",
                                dir.c_str(), sizeof(DiskExtentNode), 0, 0, nullptr, &extent);
   }
};

TEST_F(NbdExtent, AClientThatConnectsReadsWritesAndDescribesTheDisk)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   std::vector<Bytes> pieces = {Bytes(512), Bytes(1024)};
   // The pieces cover sectors 3, 4 and 5: the first holds sector 3 and thus bytes of 4, the second
   // starts with 5 and ends with 6.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 3, pieces).result);
   EXPECT_EQ(Bytes(512, 4), pieces[0]);
   EXPECT_EQ(5, pieces[1][0]);
   EXPECT_EQ(6, pieces[1][1023]);
   std::vector<Bytes> out = {Bytes(512, 0xEE)};
   // Sector 15 is the last one, so the write ends exactly at the end of the file.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(false, 15, out).result);
   EXPECT_EQ(0xEE, ReadFileBytes(FileClient::path)[15 * 512]);

   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getInfo(extent, &info));
   EXPECT_STREQ("host1@host2.example:disk", info->fileName);
   EXPECT_EQ(16u, info->numSectors);
   EXPECT_EQ(16u * 512, info->size);
   EXPECT_EQ((uint32_t)DISK_EXTENT_NBD, info->type);
   // The information record owns its name as heap memory, so the old one is freed and the new one
   // allocated before the record is passed on.
   free(info->fileName);
   info->fileName = strdup("host1@host2.example:other");
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->setInfo(extent, info));
   DiskExtentInfo_Free(info);
   // The record handed to setInfo has already been freed; finding the new name here shows that the
   // extent keeps a copy of its own.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getInfo(extent, &info));
   EXPECT_STREQ("host1@host2.example:other", info->fileName);
   DiskExtentInfo_Free(info);

   LegacyDiskValues *v = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getDDB(extent, &v));
   EXPECT_EQ(1u, v->numDisks);
   // The disk values use the legacy capacity of 12, unlike getInfo, which reported 16 sectors.
   EXPECT_EQ(12u, v->capacity);
   EXPECT_EQ(12u, v->singleFileSize);
   EXPECT_EQ(1u, v->generation);
   EXPECT_EQ(4u, v->virtualHWVersion);
   EXPECT_EQ(2u, v->adapterType);
   EXPECT_EQ(3u, v->cylinders);
   EXPECT_EQ(2u, v->heads);
   EXPECT_EQ(2u, v->sectors);
   DiskLib_FreeLegacyDiskValues(v);
   // Nothing is pending, since both transfers completed inside their asyncIO calls.
   EXPECT_FALSE(DiskExtent_Ops(extent)->drain(extent));
   // Three calls in total: getInfo, setInfo and getDDB are answered from what the open returned
   // and do not go back to the client.
   std::vector<std::string> calls = {"open host1@host2.example:disk", "read 3", "write 15"};
   EXPECT_EQ(calls, FileClient::calls);
}

// With NBD_ERR_DISKLIB the client says that the real error is the stored one. An open then returns
// that error as it is; a transfer does so for an I/O manager error, but for another kind, such as
// DISKLIBERR_RDONLY, it reports the client's code instead.
TEST_F(NbdExtent, ClientFailuresBecomeTheLibrarysErrors)
{
   /* Open and close: the client's own code as NBD, or the library error it stored. */
   struct OpenCase {
      NbdError code;
      DiskLibError stored;
      DiskLibError expected;
   } opens[] = {
      {NBD_ERR_NETWORK_CONNECT, DISKLIBERR_SUCCESS, DiskLib_MakeError(DISKLIBERR_NBD, 9)},
      {NBD_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0), DISKLIBERR_FILENOTFOUND},
   };
   for (const OpenCase &c : opens) {
      FileClient::openCode = c.code;
      FileClient::stored = c.stored;
      EXPECT_EQ(c.expected, Open()) << c.code;
      // A failed open leaves the pointer null, so the next round can open again without closing
      // anything.
      EXPECT_EQ(nullptr, extent);
   }
   // Both must be back to success before the open below, which the transfer cases depend on.
   FileClient::openCode = NBD_ERR_SUCCESS;
   FileClient::stored = DISKLIBERR_SUCCESS;

   /* Transfers: every failure completes the request with it. */
   struct IOCase {
      NbdError code;
      DiskLibError stored;
      DiskLibError expected;
   } transfers[] = {
      {NBD_ERR_LOST_CONNECTION, DISKLIBERR_SUCCESS,
       DiskLib_AIOErrorToError(AIOMgr_MakeError(6, NBD_ERR_LOST_CONNECTION))},
      {NBD_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_ENDOFFILE),
       DiskLib_MakeError(DISKLIBERR_IOMGR, AIOMGR_ENDOFFILE)},
      {NBD_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_RDONLY, 0),
       DiskLib_AIOErrorToError(AIOMgr_MakeError(6, NBD_ERR_DISKLIB))},
   };
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   for (const IOCase &c : transfers) {
      // Set after the open, so the failure hits the transfer. The helper still expects one
      // completion and the ASYNC return here.
      FileClient::transferCode = c.code;
      FileClient::stored = c.stored;
      std::vector<Bytes> pieces = {Bytes(512)};
      Seen seen = Transfer(true, 0, pieces);
      EXPECT_EQ(c.expected, seen.result) << c.code << " " << std::hex << c.stored;
   }

   /* Close frees the extent whatever the client says. */
   FileClient::closeCode = NBD_ERR_SOCKET_IO;
   FileClient::stored = DISKLIBERR_SUCCESS;
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NBD, NBD_ERR_SOCKET_IO),
             DiskExtent_Ops(extent)->close(extent));
   // The extent is gone although close reported an error; without this line TearDown would close
   // freed memory.
   extent = nullptr;
}

// The descriptor gets one extent with the legacy capacity of 12 sectors, no location, no parent
// and the custom create type. Its database holds the disk's values as text, for example adapter
// type 2 as "buslogic".
TEST_F(NbdExtent, TheDescriptorComesFromTheDisksValues)
{
   DiskDescriptor *desc = NewDescriptor("host1@host2.example:disk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, NbdDescriptorOpen(desc, 0, &extent));
   ASSERT_EQ(1, desc->numExtents);
   EXPECT_EQ((uint32_t)DISK_EXTENT_NBD, desc->extents[0].type);
   EXPECT_EQ((uint32_t)DISK_EXTENT_ACCESS_READ_WRITE, desc->extents[0].access);
   EXPECT_EQ(12u, desc->extents[0].numSectors);
   EXPECT_EQ(nullptr, desc->extents[0].location);
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_CUSTOM, desc->createType);
   EXPECT_EQ(0u, desc->CID);
   EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, desc->parentCID);
   const char *entries[][2] = {{"virtualHWVersion", "4"},   {"toolsVersion", "1"},
                               {"adapterType", "buslogic"}, {"geometry.cylinders", "3"},
                               {"geometry.heads", "2"},     {"geometry.sectors", "2"}};
   for (auto &e : entries) {
      char *value = DDB_Get(desc->ddb, e[0]);
      EXPECT_STREQ(e[1], value) << e[0];
      // DDB_Get returns a copy that the caller frees; for a missing key that gave null, free does
      // nothing.
      free(value);
   }
   // The node lies in the client area that the open reserved inside the extent. It points back to
   // its extent and is not freed separately.
   DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
   EXPECT_EQ(extent, node->extent);
   EXPECT_EQ(12u, node->numSectors);
   EXPECT_EQ(nullptr, node->next);
   // The descriptor goes first and the extent is still closed normally afterwards, so the extent
   // does not depend on the descriptor record.
   Descriptor_Close(desc);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
   extent = nullptr;

   /* A disk that reports no sectors cannot be placed in a link. */
   FileClient::info.legacyCapacity = 0;
   desc = NewDescriptor("host1@host2.example:disk");
   EXPECT_EQ(DISKLIBERR_INVALIDDISK, NbdDescriptorOpen(desc, 0, &extent));
   EXPECT_EQ(nullptr, extent);
   EXPECT_EQ(0, desc->numExtents);
   // The client had already connected when the missing capacity was noticed, so the connection has
   // to be given back on this error path.
   EXPECT_EQ(FileClient::calls.back(), "close");
   EXPECT_NE(std::string::npos, LogCapture::Log().find("Failed to get info on NBD extent.\n"));
   Descriptor_Close(desc);
}

/* ---- Block lists ---- */

TEST_F(NetworkExtent, ABlockListDiskFailsOnThisHostWithItsOwnError)
{
   std::string name = "blklst:///vol/disk.rkdk@host1";
   // Opened read-only because an open for writing is refused for a reason of its own, as
   // OpenFailuresGiveEverythingBack shows. Here the error has to come from the host's services.
   DiskLibError err = BlklstExtent_Ops.open(DISKLIB_OPEN_READ_ONLY, DISK_EXTENT_ACCESS_READ_WRITE,
                                            name.c_str(), ".", sizeof(DiskExtentNode), 0, 0,
                                            nullptr, &extent);
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_NOT_INITIALIZED), err);
   EXPECT_EQ(nullptr, extent);
   EXPECT_STREQ("Backend is not initialized", DiskLib_Err2String(err));
   EXPECT_NE(std::string::npos, LogCapture::Log().find("SCSI enumeration is not available"));
   // The host's lease service refuses as well; -1 is the same failure value that Units::LeaseStart
   // returns.
   EXPECT_EQ(-1, LeaseRenewal_Start(150, nullptr));
}

/*
 * This host's services as a storage network would give them: a unit
 * "DEV/N" is the file DEV_N in the test's folder; the lease is kept for
 * the test to renew by hand.
 */
struct Units {
   static std::string dir;
   // Successful enumerations and their ends. They must be equal once an open has failed or an
   // extent has been closed.
   static int inits, exits;
   static std::set<std::string> refused;
   static std::vector<std::string> events;
   // Set while a lease runs and null otherwise. A test renews through it by hand, so no timer is
   // involved.
   static BlklstLease *lease;
   static bool leaseFails;

   static int Init()
   {
      inits++;
      return 0;
   }
   static void Exit() { exits++; }
   // Turns slashes into underscores so that a unit needs no subfolder: "sanB/1" becomes the file
   // sanB_1. The string is allocated with strdup and passes to the caller.
   static char *Path(const char *name)
   {
      std::string file = name;
      for (char &c : file) {
         c = c == '/' ? '_' : c;
      }
      return strdup((dir + "/" + file).c_str());
   }
   static int Prepare(const char *name, uint32_t)
   {
      // A refusal is logged under another word than a success, so the comparison of "prepare " and
      // "release " entries in TearDown leaves refused units out.
      bool refuse = refused.count(name) != 0;
      events.push_back(std::string(refuse ? "refuse " : "prepare ") + name);
      return refuse ? 1 : 0;
   }
   static void Release(const char *name) { events.push_back(std::string("release ") + name); }
   static int LeaseStart(uint32_t period, BlklstLease *l)
   {
      events.push_back("lease " + std::to_string(period));
      // One renewal runs at once, before the outcome is decided. That is why the map program's
      // record shows a Renew after a plain open, without any time passing.
      l->renew(l);
      if (leaseFails) {
         return -1;
      }
      lease = l;
      // An identifier chosen for the test; it comes back in LeaseStop as the event "stop 5".
      return 5;
   }
   static void LeaseStop(int id)
   {
      events.push_back("stop " + std::to_string(id));
      lease = nullptr;
   }
};

std::string Units::dir;
int Units::inits, Units::exits;
std::set<std::string> Units::refused;
std::vector<std::string> Units::events;
BlklstLease *Units::lease;
bool Units::leaseFails;

// Positional: start and end of the enumeration, path, prepare, release, then start and stop of the
// lease.
const BlklstPlatformOps kUnits = {Units::Init,    Units::Exit,       Units::Path,
                                  Units::Prepare, Units::Release,    Units::LeaseStart,
                                  Units::LeaseStop};

/*
 * A disk of 16 sectors: 4 on unit A at its sector 2, 4 of zeros, 8 on
 * unit B from its start.  Sector s of a unit holds the byte s + 1, so
 * every byte read tells where it came from.
 */
const char kDiskMap[] = "Handle: 0x1 0x5eed\n"
                        "Mapping for file /vol/disk.rkdk (8192 bytes in Size):\n"
                        "[0:2048] --> [sanA/0:(1024 --> 3071)]\n"
                        "[2048:2048] --> [<ZERO>/0:(0 --> 2047)]\n"
                        "[4096:4096] --> [sanB/1:(0 --> 4095)]\n"
                        "NUM_PROPERTIES: 5\n"
                        "PROPERTY: CID --- 5a5a0001\n"
                        "PROPERTY: ddb.toolsVersion --- 7\n"
                        "PROPERTY: ddb.virtualHWVersion --- 4\n"
                        "PROPERTY: ddb.adapterType --- lsilogic\n"
                        "PROPERTY: ddb.geometry.heads --- 16\n";

// Fixture for block-list disks: the units are files, the map comes from a program that replies
// with files the test writes, and TearDown checks that whatever was taken during the test was
// given back.
class BlklstExtent : public NetworkExtent {
protected:
   void SetUp() override
   {
      NetworkExtent::SetUp();
      Units::dir = dir;
      Units::inits = Units::exits = 0;
      Units::refused.clear();
      Units::events.clear();
      Units::lease = nullptr;
      Units::leaseFails = false;
      DiskLib_BlklstSetPlatform(&kUnits);
      // The library finds its map program through this preference. It has to follow the base
      // SetUp, which installs the preferences.
      PrefSettings::Values()["blockList.mapProgram"] = BLOCKLIST_MAP_STANDIN;
      // The map program runs as its own process and learns from the environment where the answers
      // are and where to record its arguments.
      setenv("TAMRIC_MAP_STANDIN_DIR", dir.c_str(), 1);
      setenv("TAMRIC_STANDIN_RECORD", Path("record").c_str(), 1);
      // The file names are those Units::Path makes from "sanA/0" and "sanB/1", the units named in
      // kDiskMap.
      MakeUnit("sanA_0", 8);
      MakeUnit("sanB_1", 8);
      Answer("GetBlockList", kDiskMap);
      Answer("Renew", "*RESULT* 0\n");
      Answer("Release", "*RESULT* 0\n");
   }
   void TearDown() override
   {
      // Closed here and not in the base, because the unit releases happen during close and must be
      // in the event list before it is counted. The pointer is then cleared so the base does not
      // close it again.
      if (extent != nullptr) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
         extent = nullptr;
      }
      /* Whatever happened, every unit and every enumeration was given back. */
      EXPECT_EQ(Units::inits, Units::exits);
      int prepared = 0, released = 0;
      for (const std::string &e : Units::events) {
         // rfind with start position 0 can match at the beginning only, so this is a prefix test
         // that adds 1 or 0.
         prepared += e.rfind("prepare ", 0) == 0;
         released += e.rfind("release ", 0) == 0;
      }
      EXPECT_EQ(prepared, released);
      NetworkExtent::TearDown();
   }

   void MakeUnit(const std::string &file, int sectors)
   {
      Bytes data;
      for (int s = 0; s < sectors; s++) {
         // Unit B's bytes are raised by 0x40 so they cannot be mistaken for unit A's: sector 5
         // holds 6 on A and 0x46 on B.
         data.insert(data.end(), 512, (uint8_t)(s + 1 + (file == "sanB_1" ? 0x40 : 0)));
      }
      ASSERT_TRUE(WriteFileBytes(Path(file), data));
   }
   // Sets the map program's reply to one verb. The text replaces the earlier one, so a test can
   // change the reply between two opens or renewals.
   void Answer(const std::string &verb, const std::string &text)
   {
      ASSERT_TRUE(WriteFileBytes(Path(verb), Bytes(text.begin(), text.end())));
   }

   // The default name carries the options "x/y", which lets the first test show that they are not
   // handed to the map program.
   DiskLibError Open(uint32_t flags = DISKLIB_OPEN_READ_ONLY,
                     const char *name = "blklst:///vol/disk.rkdk@host1?x/y")
   {
      return BlklstExtent_Ops.open(flags, DISK_EXTENT_ACCESS_READ_WRITE, name, ".",
                                   sizeof(DiskExtentNode), 0, 0, nullptr, &extent);
   }
};

TEST_F(BlklstExtent, ReadsAreCutAtTheMapsRunsAndCompleteOnce)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   /* The whole disk in uneven buffers: A, zeros, B. */
   std::vector<Bytes> pieces = {Bytes(1536, 0xCC), Bytes(3072, 0xCC), Bytes(3584, 0xCC)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 0, pieces).result);
   Bytes disk;
   for (const Bytes &p : pieces) {
      disk.insert(disk.end(), p.begin(), p.end());
   }
   Bytes expected;
   for (int s = 0; s < 4; s++) {
      // The first run starts at sector 2 of unit A, whose bytes are 3, hence s + 3.
      expected.insert(expected.end(), 512, (uint8_t)(s + 3));
   }
   expected.insert(expected.end(), 2048, 0);
   for (int s = 0; s < 8; s++) {
      expected.insert(expected.end(), 512, (uint8_t)(s + 1 + 0x40));
   }
   EXPECT_EQ(expected, disk);

   /* One sector inside a run, and a request over the end of A into the zeros. */
   std::vector<Bytes> one = {Bytes(512)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 13, one).result);
   // Disk sector 13 lies 5 sectors into the run that starts at 8, so it is sector 5 of unit B and
   // holds 0x40 + 5 + 1.
   EXPECT_EQ(Bytes(512, 0x40 + 6), one[0]);
   std::vector<Bytes> two = {Bytes(1024, 0xCC)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 3, two).result);
   // Disk sector 3 is sector 5 of unit A and holds 6; disk sector 4 opens the zero run.
   EXPECT_EQ(6, two[0][0]);
   EXPECT_EQ(0, two[0][1023]);

   /* The units were opened in the map's order and stay open until close. */
   std::vector<std::string> events = {"prepare sanB/1", "prepare sanA/0", "lease 150"};
   EXPECT_EQ(events, Units::events);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
   extent = nullptr;
   // Closing stops the lease before it releases the units, so no renewal can run for units that
   // are already given back. They are released in the order in which they were prepared.
   events.insert(events.end(), {"stop 5", "release sanB/1", "release sanA/0"});
   EXPECT_EQ(events, Units::events);

   /* The map program was asked for the path with the server, nothing else. */
   std::string record = std::string(reinterpret_cast<const char *>(ReadFileBytes(Path("record")).data()),
                                    ReadFileBytes(Path("record")).size());
   std::string program = BLOCKLIST_MAP_STANDIN;
   // Three runs of the program: the map at open, the renewal that LeaseStart makes at once, and
   // the release at close, which is why the record is read after closing. The 0x5eed of the map's
   // handle line returns as 0x00005eed in the last two.
   EXPECT_EQ("argc 6\nargv[0]=" + program +
                "\nargv[1]=host1\nargv[2]=GetBlockList\nargv[3]=/vol/disk.rkdk\n"
                "argv[4]=VirtDisk\nargv[5]=-\n"
                "argc 6\nargv[0]=" + program +
                "\nargv[1]=host1\nargv[2]=Renew\nargv[3]=0x0\nargv[4]=0x00005eed\nargv[5]=-\n"
                "argc 6\nargv[0]=" + program +
                "\nargv[1]=host1\nargv[2]=Release\nargv[3]=0x0\nargv[4]=0x00005eed\nargv[5]=-\n",
             record);
}

TEST_F(BlklstExtent, InformationAndDiskValuesComeFromTheMap)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   EXPECT_NE(nullptr, DiskLib_BlklstGetMap(extent));
   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getInfo(extent, &info));
   EXPECT_STREQ("blklst:///vol/disk.rkdk@host1?x/y", info->fileName);
   EXPECT_EQ(16u, info->numSectors);
   EXPECT_EQ(8192u, info->size);
   EXPECT_EQ((uint32_t)DISK_EXTENT_BLKLST, info->type);
   DiskExtentInfo_Free(info);

   LegacyDiskValues *v = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getDDB(extent, &v));
   // The CID property is read as hexadecimal and becomes the generation.
   EXPECT_EQ(0x5a5a0001u, v->generation);
   EXPECT_EQ(7u, v->toolsVersion);
   EXPECT_EQ(4u, v->virtualHWVersion);
   EXPECT_EQ((uint32_t)DISK_ADAPTER_LSILOGIC, v->adapterType);
   /* Heads alone are not a geometry. */
   EXPECT_EQ(0u, v->cylinders);
   // The server's 16 heads are ignored because cylinders and sectors are missing. The fallback is
   // 8 heads and 64 sectors, and 16 / (8 * 64) rounds down to 0 cylinders.
   EXPECT_EQ(8u, v->heads);
   EXPECT_EQ(64u, v->sectors);
   EXPECT_EQ(16u, v->capacity);
   EXPECT_EQ(16u, v->singleFileSize);
   EXPECT_EQ(0, v->isChild);
   DiskLib_FreeLegacyDiskValues(v);
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->close(extent));
   extent = nullptr;

   /* A disk of 1048576 sectors, all zeros, without properties. */
   Answer("GetBlockList", "Handle: 0x1 0x2\n"
                          "Mapping for file /vol/disk.rkdk (536870912 bytes in Size):\n"
                          "[0:536870912] --> [<ZERO>/0:(0 --> 536870911)]\n"
                          "NUM_PROPERTIES: 1\nPROPERTY: ddb.adapterType --- scsi-ish\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskExtent_Ops(extent)->getDDB(extent, &v));
   // Values used when the server gives none: generation 1 without a CID, tools version 0. The
   // unknown adapter name "scsi-ish" yields type 2.
   EXPECT_EQ(1u, v->generation);
   EXPECT_EQ(0u, v->toolsVersion);
   EXPECT_EQ(2u, v->adapterType);
   // 1048576 / (8 * 64) = 2048, the same fallback geometry on a disk large enough to have
   // cylinders.
   EXPECT_EQ(2048u, v->cylinders);
   EXPECT_EQ(8u, v->heads);
   EXPECT_EQ(64u, v->sectors);
   EXPECT_EQ(1048576u, v->capacity);
   DiskLib_FreeLegacyDiskValues(v);
   std::vector<Bytes> last = {Bytes(4096, 0xCC)};
   // The last 8 sectors, 4096 bytes, end exactly at the end of the disk. No unit is behind the
   // zero run, so no file of that size is needed.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 1048576 - 8, last).result);
   EXPECT_EQ(Bytes(4096, 0), last[0]);
}

// Each case breaks a different step of the open: write access, preparing a unit, the lease, the
// server's answer and the map itself, whose runs leave bytes 512 to 1023 uncovered. After each one
// the extent must be null and the enumerations balanced; TearDown does the same for the units.
TEST_F(BlklstExtent, OpenFailuresGiveEverythingBack)
{
   struct Case {
      const char *what;
      uint32_t flags;
      const char *refuse;
      bool leaseFails;
      const char *map;
      DiskLibError expected;
   } cases[] = {
      {"opened for writing", 0, nullptr, false, kDiskMap,
       DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_LUN_OPEN_FAILED)},
      {"a unit that may not be opened", DISKLIB_OPEN_READ_ONLY, "sanA/0", false, kDiskMap,
       DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_LUN_OPEN_FAILED)},
      {"no lease", DISKLIB_OPEN_READ_ONLY, nullptr, true, kDiskMap,
       DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_RENEW_FAILED)},
      {"no such disk", DISKLIB_OPEN_READ_ONLY, nullptr, false, "*RESULT* 4\n",
       DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_NO_SUCH_NAME)},
      {"a map with a gap", DISKLIB_OPEN_READ_ONLY, nullptr, false,
       "Handle: 0x1 0x2\nMapping for file /vol/disk.rkdk (2048 bytes in Size):\n"
       "[0:512] --> [sanA/0:(0 --> 511)]\n[1024:1024] --> [sanA/0:(0 --> 1023)]\n",
       DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_ERROR)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Settings from the case before must not leak into this one, so the refused set is emptied
      // before a name is added.
      Units::refused.clear();
      if (c.refuse != nullptr) {
         Units::refused.insert(c.refuse);
      }
      Units::leaseFails = c.leaseFails;
      Answer("GetBlockList", c.map);
      // The log starts afresh for each case, so the check after the loop sees the last case only,
      // the map with a gap.
      capture.Clear();
      EXPECT_EQ(c.expected, Open(c.flags));
      EXPECT_EQ(nullptr, extent);
      EXPECT_EQ(Units::inits, Units::exits);
   }
   EXPECT_NE(std::string::npos, LogCapture::Log().find("Could not get block layout"));
   /* The unit refused for writing was refused before anything was prepared. */
   Units::events.clear();
   Units::refused.clear();
   Units::leaseFails = false;
   Answer("GetBlockList", kDiskMap);
   capture.Clear();
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_LUN_OPEN_FAILED), Open(0));
   EXPECT_TRUE(Units::events.empty());
   // The unit named in the log is sanB/1, the first in opening order, and the reason is EACCES,
   // wrapped as an errno error.
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("name sanB/1 failed with error " +
                                    std::to_string(AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EACCES))));
   /* A name that is not a block-list name at all. */
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_INVALID_ARGUMENT),
             Open(DISKLIB_OPEN_READ_ONLY, "blklst:///vol/disk.rkdk"));
}

// A renewal that the server rejects closes the block list for good: the lease keeps the error as
// its status, and later transfers fail with that error.
TEST_F(BlklstExtent, ALostLeaseFailsEveryLaterTransfer)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   ASSERT_NE(nullptr, Units::lease);
   std::vector<Bytes> pieces = {Bytes(512)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 0, pieces).result);
   Answer("Renew", "*RESULT* 9\n");
   // Called by hand in place of the periodic renewal, right after the program's answer was changed
   // to a failure.
   Units::lease->renew(Units::lease);
   EXPECT_EQ(BLOCKLIST_LEASE_EXPIRED, Units::lease->status);
   EXPECT_EQ(BLOCKLIST_STATE_CLOSED, BlockList_GetState(DiskLib_BlklstGetMap(extent)));
   // These sectors lie in unit A, the zero run and unit B. Even zeros, which need no unit, are no
   // longer served once the lease is lost.
   for (uint64_t sector : {0, 5, 12}) {
      EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_LEASE_EXPIRED),
                Transfer(true, sector, pieces).result)
         << sector;
   }
}

// The first run ends at byte 700, inside sector 1, which covers bytes 512 to 1023. Neither unit
// holds that sector whole, so it cannot be read, while sector 0 can.
TEST_F(BlklstExtent, ASectorSplitBetweenRunsFailsTheRequestNotTheProgram)
{
   Answer("GetBlockList", "Handle: 0x1 0x2\n"
                          "Mapping for file /vol/disk.rkdk (2048 bytes in Size):\n"
                          "[0:700] --> [sanA/0:(0 --> 699)]\n"
                          "[700:1348] --> [sanB/1:(0 --> 1347)]\n"
                          "NUM_PROPERTIES: 0\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS, Open());
   std::vector<Bytes> first = {Bytes(512)};
   ASSERT_EQ(DISKLIBERR_SUCCESS, Transfer(true, 0, first).result);
   EXPECT_EQ(Bytes(512, 1), first[0]);
   std::vector<Bytes> across = {Bytes(1024)};
   // Just the kind of the error is compared; the rest of the code is left open.
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(Transfer(true, 0, across).result));
   // The first sector was already delivered when the request failed, so a failed read may leave
   // part of its data in the buffers.
   EXPECT_EQ(Bytes(512, 1), Bytes(across[0].begin(), across[0].begin() + 512));
}

TEST_F(BlklstExtent, TheDescriptorCarriesTheServersIdentifiers)
{
   DiskDescriptor *desc = NewDescriptor("blklst:///vol/disk.rkdk@host1");
   ASSERT_EQ(DISKLIBERR_SUCCESS, BlklstDescriptorOpen(desc, DISKLIB_OPEN_READ_ONLY, &extent));
   ASSERT_EQ(1, desc->numExtents);
   EXPECT_EQ((uint32_t)DISK_EXTENT_BLKLST, desc->extents[0].type);
   EXPECT_EQ(16u, desc->extents[0].numSectors);
   // The CID is the server's property here, whereas the network block device's descriptor has a
   // CID of 0.
   EXPECT_EQ(0x5a5a0001u, desc->CID);
   EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, desc->parentCID);
   EXPECT_EQ((uint32_t)DISK_CREATETYPE_CUSTOM, desc->createType);
   char *adapter = DDB_Get(desc->ddb, "adapterType");
   EXPECT_STREQ("lsilogic", adapter);
   free(adapter);
   char *tools = DDB_Get(desc->ddb, "toolsVersion");
   EXPECT_STREQ("7", tools);
   free(tools);
   Descriptor_Close(desc);

   DiskDescriptor *other = NewDescriptor("blklst:///vol/disk.rkdk@host1");
   // A separate pointer, because the fixture's extent is still open from above and TearDown has to
   // close it.
   DiskExtent *second = nullptr;
   Answer("GetBlockList", "*RESULT* 5\n");
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_BLKLST, BLOCKLIST_LOCKED),
             BlklstDescriptorOpen(other, DISKLIB_OPEN_READ_ONLY, &second));
   EXPECT_EQ(nullptr, second);
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("DISKLIB-DSCPTR: : \"blklst:///vol/disk.rkdk@host1\" : "
                                    "Failed to open BLKLST extent.\n"));
   Descriptor_Close(other);
}

/* Every key of a disk's database, as the library lists them. */
std::vector<std::string>
Keys(DiskLibHandle handle)
{
   std::vector<std::string> keys;
   char **list = DiskLib_GetDBKeys(handle);
   // The list ends with a null entry; its strings and the array itself are separate allocations
   // that the caller frees. A null list gives an empty result.
   for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
      keys.push_back(list[i]);
      free(list[i]);
   }
   free(list);
   return keys;
}

std::string
Value(DiskLibHandle handle, const char *key)
{
   char *value = nullptr;
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBGet(handle, key, &value)) << key;
   // A missing key is reported as success with a null value, so the text "(none)" sets it apart
   // from an empty value.
   std::string text = value != nullptr ? value : "(none)";
   free(value);
   return text;
}

TEST_F(BlklstExtent, TheDisksDatabaseIsTheServersAndCannotBeWritten)
{
   DiskLibHandle handle = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open("blklst:///vol/disk.rkdk@host1", DISKLIB_OPEN_READ_ONLY, nullptr,
                          &handle));
   // This test opens through the public interface and reaches into the chain for the link, to
   // check which operation table was chosen.
   DiskLink *link = handle->chain->firstLink->link;
   EXPECT_EQ(&DiskLink_Ops_BlockList, DiskLink_Ops(link));
   /* The server's "ddb." properties, in its order, and nothing the descriptor made up. */
   EXPECT_EQ((std::vector<std::string>{"toolsVersion", "virtualHWVersion", "adapterType",
                                       "geometry.heads"}),
             Keys(handle));
   struct Case {
      const char *key;
      const char *value;
   } const cases[] = {
      {"adapterType", "lsilogic"},
      {"geometry.heads", "16"},   /* the descriptor's own would say 8 */
      {"geometry.cylinders", "(none)"},
      {"CID", "(none)"},          /* a property, but not of the database */
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.value, Value(handle, c.key)) << c.key;
   }
   /* Even a link opened for writing could not change the server's database. */
   uint32_t flags = link->openFlags;
   // The flag is cleared by hand because a block-list disk cannot be opened for writing. What is
   // left to refuse the write is the link's own dbSet.
   link->openFlags &= ~DISKLIB_OPEN_READ_ONLY;
   EXPECT_EQ(DISKLIBERR_RDONLY, DiskLink_Ops(link)->dbSet(link, "adapterType", "ide"));
   // The flag goes back before the handle is used and closed again, so the rest of the test sees
   // the link as it was opened.
   link->openFlags = flags;
   EXPECT_EQ("lsilogic", Value(handle, "adapterType"));
   Bytes sector(512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(handle, 13, 1, sector.data(), nullptr, nullptr));
   EXPECT_EQ(Bytes(512, 0x40 + 6), sector);
   // The fixture's extent stays null in this test, so the units and the lease have to be given
   // back by this close; TearDown counts them.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));

   /* A server without database properties gives an empty list. */
   Answer("GetBlockList", "Handle: 0x1 0x2\n"
                          "Mapping for file /vol/disk.rkdk (8192 bytes in Size):\n"
                          "[0:8192] --> [<ZERO>/0:(0 --> 8191)]\n"
                          "NUM_PROPERTIES: 1\nPROPERTY: CID --- 77\n");
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             DiskLib_Open("blklst:///vol/disk.rkdk@host1", DISKLIB_OPEN_READ_ONLY, nullptr,
                          &handle));
   // CID is a property, but it lacks the "ddb." prefix and so does not count as a database key.
   EXPECT_TRUE(Keys(handle).empty());
   EXPECT_EQ("(none)", Value(handle, "adapterType"));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(handle));
}

/* ---- Shared-storage file systems ---- */

TEST_F(NetworkExtent, SharedStorageKindsAreRefusedAndNetworkKindsCannotBeMade)
{
   for (uint32_t type : {DISK_EXTENT_SANFS, DISK_EXTENT_SANFS_SPARSE}) {
      const DiskExtentOps *ops = DiskExtent_OpsForType(type);
      ASSERT_NE(nullptr, ops) << type;
      EXPECT_STREQ("sanfs", ops->name);
      // Cleared for each type, because the check below compares the complete warnings and expects
      // the line once.
      capture.Clear();
      EXPECT_EQ(DISKLIBERR_NOTSUPPORTED,
                ops->open(0, DISK_EXTENT_ACCESS_READ_WRITE, "\"/vol/disk.rkdk\"", "/vol", 64, 0, 0,
                          nullptr, &extent));
      EXPECT_EQ(nullptr, extent);
      EXPECT_EQ("VmfsExtentOpen: Vmfs not supported on this product.\n", LogCapture::Warnings());
   }
   struct Case {
      uint32_t type;
      const char *name;
   } kinds[] = {
      {DISK_EXTENT_SANFS, "sanfs"},
      {DISK_EXTENT_SANFS_SPARSE, "sanfs"},
      {DISK_EXTENT_NBD, "nbd"},
      {DISK_EXTENT_BLKLST, "blklst"},
   };
   for (const Case &c : kinds) {
      const DiskExtentOps *ops = DiskExtent_OpsForType(c.type);
      ASSERT_NE(nullptr, ops);
      EXPECT_STREQ(c.name, ops->name);
      // The parameters are filled with a type, a length and a file, so the refusal does not rest
      // on an empty request.
      DiskLibExtentCreateParam params = {};
      params.type = c.type;
      params.length = 8;
      params.backingFile = "/vol/disk.rkdk";
      EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, ops->checkCreateParams(&params)) << c.name;
   }
   EXPECT_FALSE(DiskLib_IsVmfsFile("/vol/disk.rkdk"));
   // Opening and closing a hierarchy succeed without doing anything for a null argument, while
   // combining links reports that it is not supported.
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_SanOpenHierarchy(nullptr));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_SanCloseHierarchy(nullptr));
   EXPECT_EQ(DISKLIBERR_NOTSUPPORTED, DiskLib_SanCombineLinks(nullptr, 0, 1));
}

}  // namespace
