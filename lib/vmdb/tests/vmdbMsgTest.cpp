/*
 * Peer sections: the bytes every writer puts on the wire (compared with
 * bytes written by hand), decoding of hand-written messages, round trips of
 * records with compressed paths, and the refusal of malformed sections.
 */

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbMsg.h"
#include "vmdbPipeTestUtil.h"

namespace {

// A plain std::string(lit) would stop at the first NUL; sizeof minus one drops just the literal's
// own terminator and keeps the \0 that ends a message. On the wire a string is its length in hex,
// a space and its characters, with nothing between strings, so "7 VERSION1 \n1 11 31 \n" reads as
// VERSION, LF, "1", "3", LF.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

using pipetest::CapturePipe;
using pipetest::FakePoll;

/* The wire bytes of one message written by `fill`. */
std::string
WireOf(const std::function<VmdbResult(VmdbPipe2 *)> &fill)
{
   FakePoll poll;
   CapturePipe pipe;
   // The reference taken here is given up by the Release below. The poll's count must then be back
   // at 1, which shows that the adapter gave back whatever hold it had on the poll.
   VmdbPipe2 *p2 = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pipe.pipe(), poll.poll()));
   EXPECT_GE(fill(p2), 0);
   EXPECT_EQ(0, VmdbPipe2_Send(p2, 1000));
   VmdbPipe2_Release(p2);
   EXPECT_EQ(1, poll.refs);
   return pipe.wire;
}

TEST(VmdbMsg, WritersGoldenBytes)
{
   // Both arrays are static so that the lambdas in the table can name them without a capture.
   static const char *const two[] = {"/vm/#1/", "/host/"};
   static const char *const one[] = {"/a/"};
   struct Case {
      const char *name;
      std::function<VmdbResult(VmdbPipe2 *)> fill;
      std::string wire;
   } cases[] = {
      {"VERSION 1.3", [](VmdbPipe2 *p) { return VmdbMsg_WriteVersion(p, 1, 3); },
       BYTES("7 VERSION1 \n1 11 31 \n1 \n\0")},
      {"SUBSCRIBE without paths", [](VmdbPipe2 *p) { return VmdbMsg_WriteSubscribe(p, nullptr, 0); },
       BYTES("9 SUBSCRIBE1 \n1 \n\0")},
      {"SUBSCRIBE two paths", [](VmdbPipe2 *p) { return VmdbMsg_WriteSubscribe(p, two, 2); },
       BYTES("9 SUBSCRIBE1 \n7 /vm/#1/1 \n6 /host/1 \n1 \n\0")},
      {"PUBLISH", [](VmdbPipe2 *p) { return VmdbMsg_WritePublish(p); },
       BYTES("7 PUBLISH1 \n1 \n\0")},
      {"STATUS -28", [](VmdbPipe2 *p) { return VmdbMsg_WriteStatus(p, VMDB_E_PIPE_BAD_VERSION); },
       BYTES("6 STATUS3 -281 \n1 \n\0")},
      {"END both sets", [](VmdbPipe2 *p) { return VmdbMsg_WriteEnd(p, two, 2, one, 1); },
       BYTES("3 END1 \n7 /vm/#1/1 \n6 /host/1 \n3 /a/1 \n1 \n\0")},
      {"TUPLES with compression and hex sequence numbers",
       [](VmdbPipe2 *p) {
          // The writer keeps the last path in prev, so the buffer must start empty and be passed
          // to each record of the section in turn. "cfg/b/" after "cfg/a/" shares four characters
          // and goes out as "4" and "b/"; "cfg/b/x/" then shares six and goes out as "6" and "x/".
          // The sequence 4294967296 is 100000000 in hex, nine digits, and a null value gives the
          // same "0 " as an empty one.
          char prev[VMDB_MSG_PATH_SIZE] = "";
          VmdbResult r = VmdbMsg_WriteSectionStart(p, "TUPLES", "/vm/#1/");
          r = r < 0 ? r : VmdbMsg_WriteTupleRecord(p, prev, 1, "cfg/a/", 0, "on");
          r = r < 0 ? r : VmdbMsg_WriteTupleRecord(p, prev, 2, "cfg/b/", 4294967296ull, nullptr);
          r = r < 0 ? r : VmdbMsg_WriteTupleRecord(p, prev, 0, "cfg/b/x/", 0x2a, "");
          return r < 0 ? r : VmdbMsg_WriteSectionEnd(p);
       },
       BYTES("6 TUPLES7 /vm/#1/1 \n"
             "1 11 06 cfg/a/1 02 on1 \n"
             "1 21 42 b/9 1000000000 1 \n"
             "1 01 62 x/2 2a0 1 \n"
             "1 \n\0")},
      {"SCHEMA record with enumeration values",
       [](VmdbPipe2 *p) {
          char prev[VMDB_MSG_PATH_SIZE] = "";
          VmdbMsgSchemaRecord rec = {};
          const char *values[] = {"on", "off"};
          Str_Strcpy(rec.path, "power/", sizeof rec.path);
          rec.protection = 3;
          rec.type = 4;
          // The record's string fields are not const, hence the casts. It points at literals and a
          // local array, so it is not handed to VmdbMsg_FreeSchemaRecord as the records that
          // Collector reads are.
          rec.defaultValue = (char *)"off";
          rec.numEnumValues = 2;
          rec.enumValues = (char **)values;
          VmdbResult r = VmdbMsg_WriteSectionStart(p, "SCHEMA", "/vm/#/");
          r = r < 0 ? r : VmdbMsg_WriteSchemaRecord(p, prev, &rec);
          return r < 0 ? r : VmdbMsg_WriteSectionEnd(p);
       },
       BYTES("6 SCHEMA6 /vm/#/1 \n"
             "1 01 06 power/1 31 43 off0 0 0 1 22 on3 off1 \n"
             "1 \n\0")},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.wire, WireOf(c.fill)) << c.name;
   }
}

TEST(VmdbMsg, VersionAnswer)
{
   // Starts at a value that neither call is expected to return, so a result that was never stored
   // cannot pass for VMDB_S_OK. Both answers put the VERSION and the STATUS section into one
   // message, with a single \0 at the end.
   VmdbResult status = 1;
   EXPECT_EQ(BYTES("7 VERSION1 \n1 11 21 \n1 \n6 STATUS1 01 \n1 \n\0"),
             WireOf([&](VmdbPipe2 *p) { return status = VmdbMsg_WriteVersionAnswer(p, 1, 2); }));
   EXPECT_EQ(VMDB_S_OK, status);
   EXPECT_EQ(BYTES("7 VERSION1 \n1 01 01 \n1 \n6 STATUS3 -281 \n1 \n\0"),
             WireOf([&](VmdbPipe2 *p) {
                // A refused version still has its answer written, as version 0.0 with status -28,
                // while the call returns that error. WireOf expects a result of zero or more, so
                // the one expected error is turned into 0 here and checked afterwards through
                // status.
                status = VmdbMsg_WriteVersionAnswer(p, 2, 0);
                return status == VMDB_E_PIPE_BAD_VERSION ? 0 : -1;
             }));
   EXPECT_EQ(VMDB_E_PIPE_BAD_VERSION, status);
}

/* A receiving adapter over a memory pipe into which tests inject bytes. */
class Receiver {
public:
   // Only a_ gets a reference of its own, because b_ goes to the adapter and is not released by
   // this class. The checks are EXPECT since the ASSERT macros return from the function they stand
   // in, which a constructor does not allow.
   Receiver()
   {
      EXPECT_EQ(0, VmdbPipe_AllocMemoryPair(&a_, &b_));
      VmdbPipe_AddRef(a_);
      p2_ = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(b_, poll_.poll()));
   }
   ~Receiver()
   {
      VmdbPipe2_Release(p2_);
      VmdbPipe_Release(a_);
   }
   // The bytes turn up at b_ as if the peer had sent them, so a test can deliver sequences that no
   // writer would produce. A failed ASSERT leaves just this method; the calling test goes on.
   void Inject(const std::string &bytes)
   {
      ASSERT_EQ(0, VmdbPipeMem_Inject(b_, bytes.data(), (uint32_t)bytes.size()));
   }
   VmdbPipe2 *p2() { return p2_; }

private:
   FakePoll poll_;
   VmdbPipe *a_ = nullptr;
   VmdbPipe *b_ = nullptr;
   VmdbPipe2 *p2_ = nullptr;
};

/* Records every section the way a side would take it apart. */
struct Collector {
   // One string per PUBLISH, path list, record, status or version, in order of arrival, so a
   // single comparison checks both content and order.
   std::vector<std::string> events;
   MemAllocator heap;

   Collector() { MemAlloc_InitHeap(&heap); }

   static Collector *Of(void *d) { return static_cast<Collector *>(d); }
   static VmdbResult Publish(void *d, VmdbPipe2 *p)
   {
      Of(d)->events.push_back("PUBLISH");
      return VmdbMsg_ReadPublish(p);
   }
   static VmdbResult PathList(void *d, VmdbPipe2 *p, const char *tag)
   {
      std::string e = tag;
      char path[VMDB_MSG_PATH_SIZE];
      VmdbResult r;
      // The reader returns 0 for each path, a positive value at the end of the list and a negative
      // one on failure. The record loops below rely on the same convention.
      while ((r = VmdbMsg_ReadListPath(p, path, sizeof path)) == 0) {
         e += std::string(" ") + path;
      }
      // Pushed even when the list broke off with an error, unlike the STATUS and VERSION events,
      // which need a successful read.
      Of(d)->events.push_back(e);
      // The positive end-of-list value is turned into 0, so that the section counts as handled;
      // errors pass through.
      return r < 0 ? r : 0;
   }
   static VmdbResult Subscribe(void *d, VmdbPipe2 *p) { return PathList(d, p, "SUBSCRIBE"); }
   static VmdbResult End(void *d, VmdbPipe2 *p) { return PathList(d, p, "END"); }
   static VmdbResult Schema(void *d, VmdbPipe2 *p, const char *root)
   {
      Collector *c = Of(d);
      // Holds the previous path, from which the reader rebuilds a shortened one. It has to live
      // across the whole loop and start empty for each section, as it does on the writing side.
      char prev[VMDB_MSG_PATH_SIZE] = "";
      VmdbMsgSchemaRecord rec;
      VmdbResult r;
      while ((r = VmdbMsg_ReadSchemaRecord(p, prev, &c->heap, &rec)) == 0) {
         std::string e = std::string("SCHEMA ") + (root ? root : "-") + " " + rec.path + " " +
                         std::to_string(rec.protection) + " " + std::to_string(rec.type) + " [" +
                         (rec.defaultValue ? rec.defaultValue : "") + "] [" + rec.tmplSrcLink +
                         "] [" + rec.tmplCopyLink + "] [" + rec.xrefTarget + "]";
         // A count of -1 can come over the wire, as in the "mode/" record of
         // DecodesHandWrittenMessages; the loop then adds nothing.
         for (int32_t i = 0; i < rec.numEnumValues; i++) {
            e += std::string(" ") + (rec.enumValues[i] ? rec.enumValues[i] : "");
         }
         c->events.push_back(e);
         // Each record read successfully owns storage from the collector's heap, so it is freed
         // before rec is filled again. The event has copied the texts by then.
         VmdbMsg_FreeSchemaRecord(&c->heap, &rec);
      }
      return r < 0 ? r : 0;
   }
   static VmdbResult Tuples(void *d, VmdbPipe2 *p, const char *root)
   {
      Collector *c = Of(d);
      char prev[VMDB_MSG_PATH_SIZE] = "";
      VmdbMsgTupleRecord rec;
      VmdbResult r;
      while ((r = VmdbMsg_ReadTupleRecord(p, prev, &c->heap, &rec)) == 0) {
         char seq[32];
         // Written in hex to match the wire form, where std::to_string would give decimal.
         snprintf(seq, sizeof seq, "%llx", (unsigned long long)rec.sequence);
         c->events.push_back(std::string("TUPLE ") + (root ? root : "-") + " " +
                             std::to_string(rec.action) + " " + rec.path + " " + seq + " [" +
                             (rec.value ? rec.value : "") + "]");
         VmdbMsg_FreeTupleRecord(&c->heap, &rec);
      }
      return r < 0 ? r : 0;
   }
   static VmdbResult Status(void *d, VmdbPipe2 *p, const char *arg)
   {
      VmdbResult code;
      // The status code travels as the section's argument, in the place where TUPLES carries its
      // root path, so it comes in through arg.
      VmdbResult r = VmdbMsg_ReadStatus(p, arg, &code);
      if (r == 0) {
         Of(d)->events.push_back("STATUS " + std::to_string(code));
      }
      return r;
   }
   static VmdbResult Version(void *d, VmdbPipe2 *p)
   {
      int32_t major, minor;
      VmdbResult r = VmdbMsg_ReadVersion(p, &major, &minor);
      if (r == 0) {
         Of(d)->events.push_back("VERSION " + std::to_string(major) + "." +
                                 std::to_string(minor));
      }
      return r;
   }
   // The entries are matched by position. Publish and Version, Subscribe and End, and Schema and
   // Tuples share a signature pairwise, so swapping two of a pair would still compile and send
   // sections to the wrong handler.
   static constexpr VmdbMsgHandlers kHandlers = {Publish, Subscribe, Schema, Tuples,
                                                 Status,  End,       Version};
};

constexpr uint32_t kAll = VMDB_SECTION_PUBLISH | VMDB_SECTION_SUBSCRIBE | VMDB_SECTION_SCHEMA |
                          VMDB_SECTION_TUPLES | VMDB_SECTION_STATUS | VMDB_SECTION_END |
                          VMDB_SECTION_VERSION;

/* Receives sections until the message is used up or one fails. */
VmdbResult
ReceiveAll(Receiver &rx, Collector &col, uint32_t accepted = kAll)
{
   // One message may hold several sections, and several messages may be waiting; the adapter stays
   // readable until the last string has been taken. An error ends the loop at once, since the
   // position within the message is then unknown.
   while (VmdbPipe2_GetState(rx.p2()) & VMDB_PIPE_READABLE) {
      uint32_t kind;
      VmdbResult r = VmdbMsg_RecvSection(rx.p2(), accepted, &Collector::kHandlers, &col, &kind);
      if (r < 0) {
         return r;
      }
   }
   return 0;
}

TEST(VmdbMsg, DecodesHandWrittenMessages)
{
   Receiver rx;
   Collector col;
   /* Several sections in one message, then a second message. */
   rx.Inject(BYTES("7 VERSION1 \n1 11 31 \n1 \n"
                   "6 STATUS1 01 \n1 \n"
                   "6 TUPLES7 /vm/#1/1 \n"
                   "1 11 06 cfg/a/1 02 on1 \n"
                   "1 21 42 b/9 1000000000 1 \n"
                   "1 01 62 x/2 2A0 1 \n"
                   "1 \n\0"
                   "6 SCHEMA6 /vm/#/1 \n"
                   "2 ok1 06 power/1 31 43 off2 l12 l23 x/y1 22 on3 off1 \n"
                   "1 01 65 mode/1 11 10 0 0 0 2 -11 \n"
                   "1 \n"
                   "9 SUBSCRIBE1 \n7 /vm/#1/1 \n1 \n"
                   "3 END1 \n3 /a/1 \n1 \n"
                   "7 PUBLISH1 \n1 \n\0"));
   EXPECT_EQ(0, ReceiveAll(rx, col));
   const std::vector<std::string> expect = {
      "VERSION 1.3",
      "STATUS 0",
      "TUPLE /vm/#1/ 1 cfg/a/ 0 [on]",
      "TUPLE /vm/#1/ 2 cfg/b/ 100000000 []",
      "TUPLE /vm/#1/ 0 cfg/b/x/ 2a []",
      "SCHEMA /vm/#/ power/ 3 4 [off] [l1] [l2] [x/y] on off",
      "SCHEMA /vm/#/ power/mode/ 1 1 [] [] [] []",
      "SUBSCRIBE /vm/#1/",
      "END /a/",
      "PUBLISH",
   };
   EXPECT_EQ(expect, col.events);
}

TEST(VmdbMsg, RecordsRoundTrip)
{
   VmdbPipe *a, *b;
   ASSERT_EQ(0, VmdbPipe_AllocMemoryPair(&a, &b));
   // Both adapters share this poll, so its count is back at 1 only after both have been released.
   FakePoll poll;
   VmdbPipe2 *tx = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(a, poll.poll()));
   VmdbPipe2 *rxp = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(b, poll.poll()));

   /* Paths that share nothing, everything, or all but the end; a path of
    * 253 characters; values that look like framing. */
   std::string longPath(252, 'p');
   longPath += "/";
   const std::vector<std::string> paths = {
      "a/", "a/", "a/b/", "ab/", "cfgState/dev/#1f/", "cfgState/dev/#2/", longPath, "x/",
   };
   char prev[VMDB_MSG_PATH_SIZE] = "";
   ASSERT_EQ(0, VmdbMsg_WriteSectionStart(tx, "TUPLES", "/r/"));
   for (size_t i = 0; i < paths.size(); i++) {
      // Odd records carry the exact bytes of a framed LF, which must come through as plain data
      // because the length decides where a string ends. Even ones grow from empty to 600
      // characters.
      std::string value = i % 2 ? "1 \n" : std::string(i * 100, 'v');
      ASSERT_EQ(0, VmdbMsg_WriteTupleRecord(tx, prev, (int32_t)(i % 3), paths[i].c_str(),
                                            UINT64_MAX - i, value.c_str()));
   }
   ASSERT_EQ(0, VmdbMsg_WriteSectionEnd(tx));
   ASSERT_EQ(0, VmdbPipe2_Send(tx, 1000));

   Collector col;
   uint32_t kind;
   ASSERT_EQ(0, VmdbMsg_RecvSection(rxp, kAll, &Collector::kHandlers, &col, &kind));
   EXPECT_EQ((uint32_t)VMDB_SECTION_TUPLES, kind);
   ASSERT_EQ(paths.size(), col.events.size());
   for (size_t i = 0; i < paths.size(); i++) {
      std::string value = i % 2 ? "1 \n" : std::string(i * 100, 'v');
      char seq[32];
      snprintf(seq, sizeof seq, "%llx", (unsigned long long)(UINT64_MAX - i));
      EXPECT_EQ("TUPLE /r/ " + std::to_string(i % 3) + " " + paths[i] + " " + seq + " [" +
                   value + "]",
                col.events[i]);
   }
   // Reading the section has to use up the message entirely, its closing LF included.
   EXPECT_EQ(0u, VmdbPipe2_GetState(rxp) & VMDB_PIPE_READABLE);
   VmdbPipe2_Release(tx);
   VmdbPipe2_Release(rxp);
   EXPECT_EQ(1, poll.refs);
}

TEST(VmdbMsg, MalformedSectionsAreRefused)
{
   // 64 characters (40 in hex) are one more than a tag may have; the 256 below (100 in hex) are
   // one more than an argument may have, and too long for the path reader as well.
   std::string longTag(64, 'T');
   std::string longArg(256, 'r');
   std::string longRest(256, 'p');
   // Three kinds of refusal are told apart. Text that breaks the grammar gives BAD_TOKEN, a string
   // too long for its buffer gives VMDB_E_BUFFER, and a message that ends in the middle of a
   // section gives WOULD_BLOCK. The last case announces 2000000000 values and brings one, so it
   // must fail by running out of message.
   struct Case {
      const char *name;
      std::string wire;
      uint32_t accepted;
      VmdbResult expect;
   } cases[] = {
      {"tag with one more character", BYTES("8 VERSIONX1 \n1 11 31 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"unknown tag", BYTES("5 HELLO1 \n1 \n\0"), kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"kind not accepted", BYTES("7 PUBLISH1 \n1 \n\0"), kAll & ~VMDB_SECTION_PUBLISH,
       VMDB_E_PIPE_BAD_TOKEN},
      {"tag longer than 63", "40 " + longTag + BYTES("1 \n1 \n\0"), kAll, VMDB_E_BUFFER},
      {"argument longer than 255", "6 TUPLES100 " + longArg + BYTES("1 \n1 \n\0"), kAll,
       VMDB_E_BUFFER},
      {"path count not a number", BYTES("6 TUPLES3 /r/1 \n1 11 x2 a/1 00 1 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"negative path count", BYTES("6 TUPLES3 /r/1 \n1 12 -12 a/1 00 1 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"count beyond the previous path", BYTES("6 TUPLES3 /r/1 \n1 11 12 a/1 00 1 \n1 \n\0"),
       kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"path longer than the reader's buffer",
       "6 TUPLES3 /r/1 \n1 11 0100 " + longRest + BYTES("1 00 1 \n1 \n\0"), kAll, VMDB_E_BUFFER},
      {"action out of range", BYTES("6 TUPLES3 /r/1 \n1 71 02 a/1 00 1 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"sequence not hex", BYTES("6 TUPLES3 /r/1 \n1 11 02 a/2 zz0 1 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"record without its LF", BYTES("6 TUPLES3 /r/1 \n1 11 02 a/1 00 1 x1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"schema type not a number", BYTES("6 SCHEMA3 /r/1 \n1 01 02 a/1 31 x0 0 0 0 1 01 \n1 \n\0"),
       kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"schema type past the last", BYTES("6 SCHEMA3 /r/1 \n1 01 02 a/1 31 80 0 0 0 1 01 \n1 \n\0"),
       kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"negative schema type", BYTES("6 SCHEMA3 /r/1 \n1 01 02 a/1 32 -10 0 0 0 1 01 \n1 \n\0"),
       kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"empty string where LF is sought", BYTES("6 STATUS1 00 1 \n1 \n\0"), kAll,
       VMDB_E_PIPE_BAD_TOKEN},
      {"status code not a number", BYTES("6 STATUS2 ok1 \n1 \n\0"), kAll, VMDB_E_PIPE_BAD_TOKEN},
      {"section cut short by the message end", BYTES("6 TUPLES3 /r/1 \n1 11 02 a/\0"), kAll,
       VMDB_E_PIPE_WOULD_BLOCK},
      {"enumeration count larger than what follows",
       BYTES("6 SCHEMA3 /r/1 \n1 01 02 a/1 31 40 0 0 0 a 20000000001 a\0"), kAll,
       VMDB_E_PIPE_WOULD_BLOCK},
   };
   for (const Case &c : cases) {
      // A new pair for each case, so that nothing a refused message leaves unread can reach the
      // next one.
      Receiver rx;
      Collector col;
      rx.Inject(c.wire);
      EXPECT_EQ(c.expect, ReceiveAll(rx, col, c.accepted)) << c.name;
   }
}

/* A record's enumeration values take no more memory than the bytes they arrived in. */
TEST(VmdbMsg, EnumerationValuesBoundedByTheirBytes)
{
   // Builds a one-record SCHEMA section with `count` copies of `value`. The count is itself a
   // framed string: 5000 becomes "4 5000", and each "poweredX" becomes "8 poweredX".
   auto record = [](int count, const std::string &value) {
      char hex[16];
      snprintf(hex, sizeof hex, "%x", (unsigned)std::to_string(count).size());
      std::string wire = BYTES("6 SCHEMA3 /r/1 \n1 01 02 a/1 31 40 0 0 0 ") + hex + " " +
                         std::to_string(count);
      // The buffer is used again for the prefix of the values, which is possible only because the
      // count's length has already been copied into wire.
      snprintf(hex, sizeof hex, "%x ", (unsigned)value.size());
      for (int i = 0; i < count; i++) {
         wire += hex + value;
      }
      return wire + BYTES("1 \n1 \n\0");
   };
   const struct {
      const char *name;
      std::string wire;
      VmdbResult expect;
      size_t events;
   } cases[] = {
      {"200000 empty values", record(200000, ""), VMDB_E_BUFFER, 0},
      {"allowance of empty values", record(VMDB_MSG_ENUM_ALLOWANCE, ""), 0, 1},
      {"5000 values of eight characters", record(5000, "poweredX"), 0, 1},
   };
   for (const auto &c : cases) {
      Receiver rx;
      Collector col;
      rx.Inject(c.wire);
      EXPECT_EQ(c.expect, ReceiveAll(rx, col)) << c.name;
      EXPECT_EQ(c.events, col.events.size()) << c.name;
   }
}

TEST(VmdbMsg, VersionNumbersThatAreNotNumbers)
{
   Receiver rx;
   Collector col;
   // "1x" is read as -1 and the section still succeeds, unlike a bad path count or status code,
   // which refuses the section. Whoever handles the version has to deal with the -1.
   rx.Inject(BYTES("7 VERSION1 \n2 1x1 31 \n1 \n\0"));
   EXPECT_EQ(0, ReceiveAll(rx, col));
   EXPECT_EQ(std::vector<std::string>{"VERSION -1.3"}, col.events);
}

// Global because the warning hook is a bare function pointer with no argument for a context.
std::string gWarnings;

void
CaptureWarning(const char *fmt, va_list args)
{
   char line[512];
   vsnprintf(line, sizeof line, fmt, args);
   gWarnings += line;
}

TEST(VmdbMsg, FailedSectionIsLogged)
{
   RuntimeHooks hooks = {};
   hooks.warningV = CaptureWarning;
   // The checks up to RuntimeHooks_Reset are EXPECT, which do not return; leaving early would keep
   // CaptureWarning installed for later tests.
   RuntimeHooks_Install(&hooks);
   gWarnings.clear();
   Receiver rx;
   Collector col;
   rx.Inject(BYTES("8 VERSIONX1 \n1 \n\0"));
   EXPECT_EQ(VMDB_E_PIPE_BAD_TOKEN, ReceiveAll(rx, col));
   RuntimeHooks_Reset();
   // Comparing the whole text also shows that one failure logs one line, with the tag as received.
   EXPECT_EQ("VmdbCnxRecvSection failed: VERSIONX (-29) Pipe: Bad token\n", gWarnings);
}

}  // namespace
