/*
 * The client over both back ends: maps read from map files, the map
 * program run through its stand-in, the I/O states of a map and the
 * offset translation.
 */

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "blockList.h"
#include "childProcess.h"
#include "logCapture.h"
#include "prefSettings.h"

namespace {

/* A map of 10 KiB: two extents on one LUN around a zero run on another. */
const char kMap[] =
   "noise before the map\n"
   "Mapping for file other.rkdk (512 bytes in Size):\n"
   "[0:512] --> [devB/0:(0 --> 511)]\n"
   "Mapping for file disk.rkdk (10240 bytes in Size):\n"
   "[0:4096] --> [devA/1:(1048576 --> 1052671)]\n"
   "[4096:2048] --> [<ZERO>/0:(0 --> 2047)]\n"
   "[6144:4096] --> [devA/1:(65536 --> 69631)]\n"
   "NUM_PROPERTIES: 2\n"
   "PROPERTY: ddb.geometry.heads --- 16\n"
   "PROPERTY: ddb.uuid --- 60-00\n";

class BlockListTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
      // not a pointer to a literal.
      char pattern[] = "/tmp/blockListXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
      log = std::make_unique<LogCapture>();
      PrefSettings::Install();
   }
   void TearDown() override
   {
      log.reset();
      // The environment belongs to the whole process, so the values that the derived fixture sets
      // would otherwise carry over into later tests. Unsetting a name that was not set does no
      // harm.
      unsetenv("TAMRIC_MAP_STANDIN_DIR");
      unsetenv("TAMRIC_STANDIN_RECORD");
      std::string command = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(command.c_str()), 0);
   }

   std::string Write(const std::string &name, const std::string &text)
   {
      std::string path = dir + "/" + name;
      // The stream is a temporary that dies at the end of this statement, which flushes and closes
      // the file before its path is handed out. A file of the same name is replaced, so a loop can
      // write a new text for each case.
      std::ofstream(path, std::ios::binary) << text;
      return path;
   }

   static std::string Read(const std::string &path)
   {
      // A file that cannot be opened reads as an empty string and so shows up as a failed
      // comparison in the caller.
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   /* The map of `name` from map text through the file back end. */
   int MapFromText(const std::string &text, BlockListMap **map, const char *name = "disk.rkdk")
   {
      // The file back end takes this path in the place where the other protocols take a host name.
      std::string path = Write("map.txt", text);
      int result = BlockList_Open(BLOCKLIST_PROTOCOL_FILE, path.c_str(), nullptr, nullptr, &client);
      if (result != BLOCKLIST_SUCCESS) {
         return result;
      }
      // When this fails the client is still open, so the caller has to use CloseClient after a
      // refused map too.
      return BlockList_GetMap(client, name, BLOCKLIST_MAP_VIRTUAL_DISK, this, OpenLun, CloseLun, map);
   }

   void CloseClient()
   {
      BlockList_Close(client);
      client = nullptr;
   }

   static int OpenLun(BlockListMap *map, int, const char *name, void **handle)
   {
      BlockListTest *self = (BlockListTest *)BlockList_GetUserData(map);
      // Recorded before the failure check, so a failed open is in the list as well. The handle is
      // the new length of the list: 1 for the first open, 2 for the second, hence distinct and not
      // null.
      self->events.push_back(std::string("open ") + name);
      if (self->failOpen == name) {
         // The tests look for this 7 again as the reason given to CloseLun and in the log text.
         return 7;
      }
      *handle = (void *)(intptr_t)(self->events.size());
      return 0;
   }

   // The reason is 0 after an ordinary BlockList_EndIO and the error of the failed open when
   // BlockList_StartIO backs out.
   static int CloseLun(BlockListMap *map, int, const char *name, void *, int reason)
   {
      BlockListTest *self = (BlockListTest *)BlockList_GetUserData(map);
      self->events.push_back(std::string("close ") + name + " " + std::to_string(reason));
      return 0;
   }

   std::string dir;
   std::unique_ptr<LogCapture> log;
   BlockListClient *client = nullptr;
   // Opens and closes in the order of the calls. The handles are taken from its length, so
   // clearing it while LUNs are open would give the same handle twice.
   std::vector<std::string> events;
   // The LUN whose open is to fail, written as device, slash and number, for example "c/0".
   std::string failOpen;
};

// Takes one map through its whole life: read, started, probed, ended, renewed, started again and
// freed. The text before the wanted mapping, including the one for other.rkdk, has to be skipped,
// or the size would come out as 512.
TEST_F(BlockListTest, AMapFileGivesLunsOffsetsAndProperties)
{
   log->Clear();
   BlockListMap *map = nullptr;
   ASSERT_EQ(MapFromText(kMap, &map), BLOCKLIST_SUCCESS) << log->Log();
   EXPECT_EQ(BlockList_GetSize(map), 10240u);
   EXPECT_EQ(BlockList_GetBlockSize(map), 512u);

   ASSERT_EQ(BlockList_StartIO(map), BLOCKLIST_SUCCESS);
   /* Two LUNs, the one seen last first; two extents on "devA/1". */
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[0], "open <ZERO>/0");
   EXPECT_EQ(events[1], "open devA/1");
   // These are the handles OpenLun made from the event count, so they hold only while the zero LUN
   // is opened first and devA/1 second.
   void *zeroLun = (void *)(intptr_t)1, *devA = (void *)(intptr_t)2;

   // Each extent is probed at its first and last byte. The length is what remains of the extent
   // from that offset: at 4095 the first extent of 4096 bytes has 1 byte left, and at 10239 the
   // distance into the third extent is 10239 - 6144 = 4095, which is added to its start at 65536.
   struct Probe {
      uint64_t offset;
      void *lun;
      uint64_t lunOffset, length;
   } probes[] = {
      {0, devA, 1048576, 4096},
      {4095, devA, 1048576 + 4095, 1},
      {4096, zeroLun, 0, 2048},
      {6143, zeroLun, 2047, 1},
      {6144, devA, 65536, 4096},
      {10239, devA, 65536 + 4095, 1},
   };
   for (const Probe &p : probes) {
      void *lun = nullptr;
      uint64_t lunOffset = 0, length = 0;
      ASSERT_EQ(BlockList_MapOffset(map, p.offset, &lun, &lunOffset, &length), BLOCKLIST_SUCCESS);
      EXPECT_EQ(lun, p.lun) << p.offset;
      EXPECT_EQ(lunOffset, p.lunOffset) << p.offset;
      EXPECT_EQ(length, p.length) << p.offset;
   }
   void *lun;
   uint64_t lunOffset, length;
   // Offsets run from 0 to size - 1, so the size itself is the first one refused.
   EXPECT_EQ(BlockList_MapOffset(map, 10240, &lun, &lunOffset, &length), BLOCKLIST_BEYOND_END);

   char **names = BlockList_GetPropertyNames(map);
   ASSERT_NE(names, nullptr);
   EXPECT_STREQ(names[0], "ddb.geometry.heads");
   EXPECT_STREQ(names[1], "ddb.uuid");
   // The list ends with an empty string and not with a null pointer; a loop over the names has to
   // stop there.
   EXPECT_STREQ(names[2], "");
   BlockList_FreeStrings(names);
   char *value = BlockList_GetProperty(map, "ddb.uuid");
   EXPECT_STREQ(value, "60-00");
   // A property value belongs to the caller and goes back with free, while the list of names has
   // its own release function.
   free(value);
   // Names are compared with their case, and an unknown name gives null and no error code.
   EXPECT_EQ(BlockList_GetProperty(map, "ddb.UUID"), nullptr);

   /* States: started twice, freed while started, ended twice. */
   EXPECT_EQ(BlockList_StartIO(map), BLOCKLIST_IO_STARTED);
   // A refused free leaves the map usable, as the calls after it need.
   EXPECT_EQ(BlockList_FreeMap(client, map), BLOCKLIST_IO_NOT_ENDED);
   EXPECT_EQ(BlockList_EndIO(map), BLOCKLIST_SUCCESS);
   EXPECT_EQ(BlockList_EndIO(map), BLOCKLIST_BAD_STATE);
   // devA/1 was opened second and is also the last to be closed, with reason 0. Backing out of a
   // failed start goes the other way round, as the next test shows.
   EXPECT_EQ(events.back(), "close devA/1 0");
   EXPECT_EQ(BlockList_RenewLease(client, map), BLOCKLIST_SUCCESS);
   // Ending is not final: the same map can be started again until it is freed.
   EXPECT_EQ(BlockList_StartIO(map), BLOCKLIST_SUCCESS);
   EXPECT_EQ(BlockList_EndIO(map), BLOCKLIST_SUCCESS);
   EXPECT_EQ(BlockList_FreeMap(client, map), BLOCKLIST_SUCCESS);
   CloseClient();
}

// The map lists c, b, a and the LUNs are opened as a, b, c, so making c fail leaves two open LUNs
// to be undone.
TEST_F(BlockListTest, ALunThatFailsToOpenClosesTheOthersInReverse)
{
   std::string text = "Mapping for file disk.rkdk (3072 bytes in Size):\n"
                      "[0:1024] --> [c/0:(0 --> 1023)]\n"
                      "[1024:1024] --> [b/0:(0 --> 1023)]\n"
                      "[2048:1024] --> [a/0:(0 --> 1023)]\n"
                      "NUM_PROPERTIES: 0\n";
   log->Clear();
   BlockListMap *map = nullptr;
   ASSERT_EQ(MapFromText(text, &map), BLOCKLIST_SUCCESS);
   // Setting this after the map has been read is early enough, because LUNs are opened by
   // BlockList_StartIO and not by BlockList_GetMap.
   failOpen = "c/0";
   EXPECT_EQ(BlockList_StartIO(map), BLOCKLIST_LUN_OPEN_FAILED);
   // The LUN that failed gets no close of its own; b and a are closed in reverse order with the 7
   // from OpenLun.
   std::vector<std::string> expected = {"open a/0", "open b/0", "open c/0", "close b/0 7",
                                        "close a/0 7"};
   EXPECT_EQ(events, expected);
   // After a failed start the map counts as closed, so it can be freed without BlockList_EndIO.
   EXPECT_EQ(BlockList_GetState(map), BLOCKLIST_STATE_CLOSED);
   // The number in the log counts from 0 in the order of opening: a is 0, b is 1 and c is 2.
   EXPECT_NE(log->Log().find("Opening LUN #2, protocol 1 name c/0 failed with error 7"), std::string::npos);
   EXPECT_EQ(BlockList_FreeMap(client, map), BLOCKLIST_SUCCESS);
   CloseClient();
}

// Each text breaks one rule, and the results differ by the kind of break: extents must start at 0,
// follow each other without a gap and add up to the size in the header.
TEST_F(BlockListTest, BrokenMapsAreRefused)
{
   // The device range "0 --> 1" in these texts does not match the extent lengths, yet two maps
   // that use it are accepted below. The length thus comes from the left-hand pair alone.
   const std::string head = "Mapping for file disk.rkdk (2048 bytes in Size):\n";
   const std::string tail = "NUM_PROPERTIES: 0\n";
   struct Case {
      const char *what;
      std::string text;
      // The name has to match as a whole, so disk.rkdk.bak does not answer for disk.rkdk. The last
      // case is a single extent of 2^63 - 1 bytes, the largest signed 64-bit value, and is
      // accepted.
      int result;
   } cases[] = {
      {"out of order", head + "[1024:1024] --> [a/0:(0 --> 1)]\n[0:1024] --> [a/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_ERROR},
      {"a gap", head + "[0:512] --> [a/0:(0 --> 1)]\n[1024:1024] --> [a/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_ERROR},
      {"ends early", head + "[0:1024] --> [a/0:(0 --> 1)]\n", BLOCKLIST_RPC_FAILURE},
      {"runs past the size", head + "[0:4096] --> [a/0:(0 --> 1)]\n" + tail, BLOCKLIST_INCOMPLETE_MAP},
      {"a zero length", head + "[0:0] --> [a/0:(0 --> 1)]\n" + tail, BLOCKLIST_RPC_FAILURE},
      {"a garbled line", head + "[0:2048] --> a/0\n" + tail, BLOCKLIST_RPC_FAILURE},
      {"no such name", "Mapping for file disk.rkdk.bak (2048 bytes in Size):\n", BLOCKLIST_NO_SUCH_NAME},
      {"no mappings", "Mapping for file disk.rkdk (0 bytes in Size):\n" + tail, BLOCKLIST_INVALID_REPLY},
      {"wrapping 64 bits",
       "Mapping for file disk.rkdk (9223372036854775807 bytes in Size):\n"
       "[0:9223372036854775807] --> [a/0:(0 --> 1)]\n" + tail,
       BLOCKLIST_SUCCESS},
   };
   for (const Case &c : cases) {
      log->Clear();
      // Starts as null in every pass, so that the check below proves a refused map leaves no
      // pointer behind.
      BlockListMap *map = nullptr;
      EXPECT_EQ(MapFromText(c.text, &map), c.result) << c.what << "\n" << log->Log();
      if (c.result == BLOCKLIST_SUCCESS) {
         BlockList_FreeMap(client, map);
      } else {
         EXPECT_EQ(map, nullptr) << c.what;
      }
      // Needed after failures as well, since the open itself succeeded and the next pass opens a
      // new client.
      CloseClient();
   }
   /* A property list that cannot be read leaves a map without properties. */
   BlockListMap *map = nullptr;
   {
      log->Clear();
      ASSERT_EQ(MapFromText(head + "[0:2048] --> [a/0:(0 --> 1)]\nNUM_PROPERTIES: 2\nPROPERTY: a --- b\n",
                            &map),
                BLOCKLIST_SUCCESS);
   }
   char **names = BlockList_GetPropertyNames(map);
   // Two properties were announced and one was given. The one that could be read is dropped too,
   // and the caller still gets a list, which holds just its end mark.
   EXPECT_STREQ(names[0], "");
   BlockList_FreeStrings(names);
   BlockList_FreeMap(client, map);
   CloseClient();
}

// Covers the choice of the back end in BlockList_Open, the limit on open clients, the registration
// of protocols and the error texts.
TEST_F(BlockListTest, ProtocolsAndTheirBackEnds)
{
   log->Clear();
   BlockListClient *c = nullptr;
   EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_ONC, "host1", nullptr, nullptr, &c),
             BLOCKLIST_VERSION_MISMATCH);
   EXPECT_NE(log->Log().find("Protocol onc is not supported\n"), std::string::npos);
   EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_DUNMORE, "host1", nullptr, nullptr, &c),
             BLOCKLIST_INVALID_ARGUMENT);
   EXPECT_NE(log->Log().find("No backend known with name dunmore\n"), std::string::npos);
   /* The default protocol is the map program's, which needs a server. */
   EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr, &c),
             BLOCKLIST_INVALID_ARGUMENT);
   EXPECT_NE(log->Log().find("Host name missing\n"), std::string::npos);
   ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_DEFAULT, "host1", nullptr, nullptr, &c), BLOCKLIST_SUCCESS);
   BlockListClient *other = nullptr;
   // The default protocol and the slave protocol share one back end, so a second open is refused
   // even for another host until the first client is closed.
   EXPECT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host2.example", nullptr, nullptr, &other),
             BLOCKLIST_ALREADY_INITIALIZED);
   BlockList_Close(c);
   ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host2.example", nullptr, nullptr, &other),
             BLOCKLIST_SUCCESS);
   BlockList_Close(other);

   // The slot is already taken by the file back end, so this empty table is not put in its place,
   // and the map read through that back end further down still works.
   static const BlockListProtocolOps none = {};
   EXPECT_EQ(BlockList_RegisterProtocol(BLOCKLIST_PROTOCOL_FILE, &none), BLOCKLIST_VERSION_MISMATCH);
   EXPECT_NE(log->Log().find("Protocol file is already registered\n"), std::string::npos);
   EXPECT_STREQ(BlockList_ErrorText(BLOCKLIST_INCOMPLETE_MAP), "Block map does not describe all blocks");
   // An error code may lack a short text, which gives null, whereas BlockList_ErrorText has a
   // fallback sentence for unknown numbers.
   EXPECT_EQ(BlockList_ShortErrorText(BLOCKLIST_INVALID_REQUEST), nullptr);
   EXPECT_STREQ(BlockList_ErrorText(99), "Unknown block list error");

   BlockListMap *map = nullptr;
   EXPECT_EQ(MapFromText(kMap, &map) == BLOCKLIST_SUCCESS, true);
   BlockList_FreeMap(client, map);
   // MapFromText left the client open, so this request reaches the check of the map type.
   EXPECT_EQ(BlockList_GetMap(client, "disk.rkdk", 3, this, OpenLun, CloseLun, &map),
             BLOCKLIST_INVALID_MAP_TYPE);
   CloseClient();
}

// Sends the same client through an external program. The answer for each command is a file in
// `dir` named after that command, and the arguments of every run are gathered in `record`. The
// base TearDown removes both environment variables.
class BlockListProgramTest : public BlockListTest
{
protected:
   void SetUp() override
   {
      // Has to come first, because it creates `dir` and installs the preferences used below.
      BlockListTest::SetUp();
      PrefSettings::Values()["blockList.mapProgram"] = BLOCKLIST_MAP_STANDIN;
      // The program is a separate process and learns through its inherited environment where the
      // answers lie.
      setenv("TAMRIC_MAP_STANDIN_DIR", dir.c_str(), 1);
      record = dir + "/record";
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
   }

   std::string record;
};

// Checks both directions: the arguments are compared byte for byte with the record, and the answer
// goes through the same map checks as a file.
TEST_F(BlockListProgramTest, ArgumentsReachTheProgramAsTheyAreAndItsMapIsRead)
{
   /* Shell characters and blanks in the name reach the program as one
    * argument, and nothing runs them. */
   const std::string name = "a b;touch " + dir + "/ran$(id)'\"";
   Write("GetBlockList", "Handle: 0x1 0xabcd\nMapping for file nope (1 bytes in Size):\n"
                         "Mapping for file " + std::string("disk.rkdk") + " (1024 bytes in Size):\n"
                         "[0:1024] --> [sanB/2:(512 --> 1535)]\nNUM_PROPERTIES: 1\nPROPERTY: k --- v\n");
   // Lines ahead of the result line are passed over, here "progress".
   Write("Renew", "progress\n*RESULT* 0\n");
   Write("Release", "*RESULT* 0\n");
   log->Clear();
   ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host1", nullptr, nullptr, &client), BLOCKLIST_SUCCESS);
   BlockListMap *map = nullptr;
   /* The stand-in's map names "disk.rkdk": ask for that one, after a
    * request whose name has shell characters. */
   EXPECT_EQ(BlockList_GetMap(client, name.c_str(), BLOCKLIST_MAP_FILE, this, OpenLun, CloseLun, &map),
             BLOCKLIST_NO_SUCH_NAME);
   ASSERT_EQ(BlockList_GetMap(client, "disk.rkdk", BLOCKLIST_MAP_VIRTUAL_DISK, this, OpenLun, CloseLun, &map),
             BLOCKLIST_SUCCESS)
      << log->Log();
   EXPECT_EQ(BlockList_GetSize(map), 1024u);
   char *value = BlockList_GetProperty(map, "k");
   EXPECT_STREQ(value, "v");
   free(value);
   EXPECT_EQ(BlockList_RenewLease(client, map), BLOCKLIST_SUCCESS);
   EXPECT_EQ(BlockList_FreeMap(client, map), BLOCKLIST_SUCCESS);
   BlockList_Close(client);
   client = nullptr;

   EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), -1);
   std::string expected;
   // Builds the text expected in the record for one run. The count includes the program name, so
   // five arguments give "argc 6".
   auto call = [&](std::vector<std::string> args) {
      expected += "argc " + std::to_string(args.size() + 1) + "\nargv[0]=" BLOCKLIST_MAP_STANDIN "\n";
      for (size_t i = 0; i < args.size(); i++) {
         expected += "argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
      }
   };
   call({"host1", "GetBlockList", name, "File", "-"});
   call({"host1", "GetBlockList", "disk.rkdk", "VirtDisk", "-"});
   // The handle is the second number of the "Handle:" line, 0xabcd, written back with eight
   // digits. The first argument is 0x0 although that line began with 0x1.
   call({"host1", "Renew", "0x0", "0x0000abcd", "-"});
   call({"host1", "Release", "0x0", "0x0000abcd", "-"});
   EXPECT_EQ(Read(record), expected);
}

// With descriptors 0 and 1 closed, the next ones opened get just these numbers, so the pipe to the
// program may already sit where its standard input or output belongs. Redirection must not close
// it by mistake.
TEST_F(BlockListProgramTest, AProcessWithoutStandardInputOrOutputStillReadsTheMap)
{
   Write("GetBlockList", "Handle: 0x1 0x2\nMapping for file disk.rkdk (512 bytes in Size):\n"
                         "[0:512] --> [sanB/2:(0 --> 511)]\nNUM_PROPERTIES: 0\n");
   Write("Release", "*RESULT* 0\n");
   // Done in a child process, because closing these descriptors here would take them from the test
   // runner.
   ChildResult child = RunInChild([&] {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      BlockListClient *c = nullptr;
      BlockListMap *map = nullptr;
      int result = BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host1", nullptr, nullptr, &c);
      if (result == BLOCKLIST_SUCCESS) {
         result = BlockList_GetMap(c, "disk.rkdk", BLOCKLIST_MAP_VIRTUAL_DISK, this, OpenLun,
                                   CloseLun, &map);
      }
      // The size is looked at only after success, as there is no map otherwise. A failure leaves
      // as 10 plus the result, so the exit status tells which one it was.
      _exit(result == BLOCKLIST_SUCCESS && BlockList_GetSize(map) == 512 ? 0 : 10 + result);
   });
   EXPECT_TRUE(child.exited) << child.err;
   EXPECT_EQ(0, child.status) << child.err;
}

// Separates a program that answered with an error from one that gave no usable answer or could not
// be run.
TEST_F(BlockListProgramTest, ProgramFailuresAreClearResults)
{
   struct Case {
      const char *what;
      const char *output; /* nullptr: no answer file */
      const char *program;
      int result;
   } cases[] = {
      {"a result code", "*RESULT* 5\n", nullptr, BLOCKLIST_LOCKED},
      {"a code without a text", "*RESULT* 77\n", nullptr, BLOCKLIST_INVALID_REPLY},
      {"success without a map", "*RESULT* 0\n", nullptr, BLOCKLIST_INVALID_REPLY},
      {"no handle", "hello\n", nullptr, BLOCKLIST_RPC_FAILURE},
      {"no output", "", nullptr, BLOCKLIST_RPC_FAILURE},
      {"no map after the handle", "Handle: 0x1 0x2\n", nullptr, BLOCKLIST_NO_SUCH_NAME},
      {"a relative program", "*RESULT* 0\n", "tamric-map-standin", BLOCKLIST_RPC_FAILURE},
      {"a missing program", "*RESULT* 0\n", "/nonexistent/map-program", BLOCKLIST_RPC_FAILURE},
   };
   for (const Case &c : cases) {
      // Set in every pass, so a bad path from one case does not stay for the next.
      PrefSettings::Values()["blockList.mapProgram"] =
         c.program != nullptr ? c.program : BLOCKLIST_MAP_STANDIN;
      Write("GetBlockList", c.output);
      log->Clear();
      // Opening succeeds even with a missing program; the failure comes with the first request.
      ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host1", nullptr, nullptr, &client),
                BLOCKLIST_SUCCESS);
      BlockListMap *map = nullptr;
      EXPECT_EQ(BlockList_GetMap(client, "disk.rkdk", BLOCKLIST_MAP_VIRTUAL_DISK, this, OpenLun, CloseLun,
                                 &map),
                c.result)
         << c.what << "\n" << log->Log();
      CloseClient();
   }
}

// The answer file alone would lead to BLOCKLIST_INVALID_REPLY, as in the test before, so
// BLOCKLIST_RPC_FAILURE has to come from the time limit.
TEST_F(BlockListProgramTest, AProgramThatStopsAnsweringIsEndedWithinTheTimeOut)
{
   PrefSettings::Values()["blockList.mapTimeoutMs"] = "300";
   Write("GetBlockList", "*RESULT* 0\n");
   Write("GetBlockList.hang", "");
   log->Clear();
   ASSERT_EQ(BlockList_Open(BLOCKLIST_PROTOCOL_SLAVE, "host1", nullptr, nullptr, &client), BLOCKLIST_SUCCESS);
   BlockListMap *map = nullptr;
   EXPECT_EQ(BlockList_GetMap(client, "disk.rkdk", BLOCKLIST_MAP_VIRTUAL_DISK, this, OpenLun, CloseLun, &map),
             BLOCKLIST_RPC_FAILURE);
   // Two steps are expected in the log: the wait for text runs out after the 300 ms set above, and
   // then the program is killed because it does not end by itself.
   EXPECT_NE(log->Log().find("no map text within 300 ms"), std::string::npos) << log->Log();
   EXPECT_NE(log->Log().find("did not end; killing it"), std::string::npos) << log->Log();
   CloseClient();
}

} // namespace
