/*
 * The framing buffer of database pipes: the wire bytes a writer produces,
 * how a reader finds message ends in bytes that arrive in any pieces, the
 * compressed form, and the size limit on what a peer may send.
 */

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmdbPipe.h"

namespace {

// Frees the buffer when its pointer goes out of scope or is assigned anew, as the tests do with r
// = Reader().
struct BufDeleter {
   void operator()(VmdbPipeBuf *b) const { VmdbPipeBuf_Free(b); }
};
using BufPtr = std::unique_ptr<VmdbPipeBuf, BufDeleter>;

BufPtr
Writer(bool compressed = false)
{
   // The first flag chooses the direction: true makes a buffer that frames strings, false one that
   // takes them apart.
   return BufPtr(VmdbPipeBuf_Alloc(true, compressed));
}

BufPtr
Reader(bool compressed = false)
{
   return BufPtr(VmdbPipeBuf_Alloc(false, compressed));
}

// Returns a copy and consumes nothing, so the caller may go on to consume or reset the buffer and
// still hold the bytes.
std::string
Pending(VmdbPipeBuf *w)
{
   const uint8_t *bytes;
   uint32_t count;
   VmdbPipeBuf_GetPending(w, &bytes, &count);
   return std::string((const char *)bytes, count);
}

/* Frames `strings` as one message and returns the wire bytes. */
std::string
Frame(const std::vector<const char *> &strings)
{
   BufPtr w = Writer();
   for (const char *s : strings) {
      EXPECT_EQ(0, VmdbPipeBuf_WriteStr(w.get(), s));
   }
   EXPECT_EQ(0, VmdbPipeBuf_WriteEnd(w.get()));
   return Pending(w.get());
}

// Returns 0 when the bytes fed complete a message, 1 when more are needed and a negative code on
// failure.
VmdbResult
Feed(VmdbPipeBuf *r, const std::string &bytes)
{
   return VmdbPipeBuf_Feed(r, bytes.data(), (uint32_t)bytes.size());
}

TEST(VmdbPipeBuf, WriterGoldenBytes)
{
   struct Case {
      const char *name;
      std::vector<const char *> strings;
      std::string wire;
   } cases[] = {
      {"subscribe", {"SUBSCRIBE", "\n", "\n"}, std::string("9 SUBSCRIBE1 \n1 \n\0", 18)},
      {"null and empty", {nullptr, ""}, std::string("0 0 \0", 5)},
      {"no strings", {}, std::string("\0", 1)},
      {"hex length", {std::string(300, 'q').c_str()}, ""},   // filled below
   };
   // The case holds a bare pointer, so the string has to outlive the loop. 300 is 12c in hex,
   // which shows that lengths are not written in decimal.
   static const std::string longStr(300, 'q');
   cases[3].strings = {longStr.c_str()};
   cases[3].wire = "12c " + longStr + std::string("\0", 1);
   for (const Case &c : cases) {
      EXPECT_EQ(c.wire, Frame(c.strings)) << c.name;
   }
}

TEST(VmdbPipeBuf, WriterPendingConsumeReset)
{
   BufPtr w = Writer();
   EXPECT_TRUE(VmdbPipeBuf_IsEmpty(w.get()));
   ASSERT_EQ(0, VmdbPipeBuf_WriteStr(w.get(), "abc"));
   EXPECT_FALSE(VmdbPipeBuf_IsEmpty(w.get()));
   ASSERT_EQ(0, VmdbPipeBuf_WriteEnd(w.get()));
   // "3 abc\0" is pending; taking two bytes removes the length and the space, as a partial write
   // to a pipe might.
   VmdbPipeBuf_Consume(w.get(), 2);
   EXPECT_EQ(std::string("abc\0", 4), Pending(w.get()));
   VmdbPipeBuf_Consume(w.get(), 4);
   EXPECT_EQ("", Pending(w.get()));
   ASSERT_TRUE(VmdbPipeBuf_Reset(w.get(), 0, 0));
   EXPECT_TRUE(VmdbPipeBuf_IsEmpty(w.get()));
   ASSERT_EQ(0, VmdbPipeBuf_WriteStr(w.get(), "x"));
   // The bytes are visible before WriteEnd, so pending data alone does not mean that the message
   // is complete.
   EXPECT_EQ("1 x", Pending(w.get()));
}

TEST(VmdbPipeBuf, SizeClasses)
{
   // Sizes are powers of two from 1024 up to 65536 and multiples of 65536 beyond that, which is
   // why 131073 gives 196608 and not 262144.
   const uint32_t cases[][2] = {
      {0, 1024},      {1024, 1024},   {1025, 2048},     {4000, 4096},
      {65535, 65536}, {65536, 65536}, {70000, 131072}, {131073, 196608},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c[1], VmdbPipeBuf_SizeClass(c[0])) << "needed " << c[0];
   }
}

TEST(VmdbPipeBuf, StorageGrowsAndShrinksBack)
{
   BufPtr r = Reader();
   EXPECT_EQ(1024u, VmdbPipeBuf_GetCapacity(r.get()));
   // 5dc is 1500 in hex; with the prefix and the end byte the message takes 1505 bytes and so
   // needs the 2048 class. Reading its only string empties the buffer, which then returns to its
   // smallest size.
   std::string msg = "5dc " + std::string(1500, 'z') + std::string("\0", 1);
   ASSERT_EQ(0, Feed(r.get(), msg));
   EXPECT_EQ(2048u, VmdbPipeBuf_GetCapacity(r.get()));
   std::vector<char> dst(2000);
   EXPECT_EQ(1, VmdbPipeBuf_ReadStr(r.get(), dst.data(), dst.size()));
   EXPECT_EQ(1024u, VmdbPipeBuf_GetCapacity(r.get()));
   EXPECT_TRUE(VmdbPipeBuf_IsEmpty(r.get()));
}

TEST(VmdbPipeBuf, LargeMessageGrowsGeometrically)
{
   /* 1 MiB arriving in 4 KiB pieces: each growth at least doubles. */
   BufPtr r = Reader();
   std::string body(1 << 20, 'm');
   std::string msg = "100000 " + body + std::string("\0", 1);
   uint32_t last = VmdbPipeBuf_GetCapacity(r.get());
   int growths = 0;
   for (size_t off = 0; off < msg.size(); off += 4096) {
      std::string piece = msg.substr(off, 4096);
      VmdbResult res = Feed(r.get(), piece);
      ASSERT_EQ(off + piece.size() == msg.size() ? 0 : 1, res) << "at " << off;
      uint32_t cap = VmdbPipeBuf_GetCapacity(r.get());
      if (cap != last) {
         EXPECT_GE(cap, 2 * last) << "at " << off;
         growths++;
         last = cap;
      }
   }
   // Starting at 1024 bytes, eleven doublings give 2 MiB, enough for a message slightly above 1
   // MiB; the bound leaves one to spare.
   EXPECT_LE(growths, 12);
   char *out = nullptr;
   EXPECT_EQ(1, VmdbPipeBuf_AllocReadStr(r.get(), nullptr, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(body, out);
   // With no allocator passed in, the string belongs to the caller and is released with free().
   free(out);
}

TEST(VmdbPipeBuf, ReadResultsAcrossMessages)
{
   /* Two messages in one piece: the first one's last string says that a
    * complete message follows (0), the second one's that nothing does (1). */
   BufPtr r = Reader();
   ASSERT_EQ(0, Feed(r.get(), Frame({"a", "bc"}) + Frame({"", "d"})));
   char dst[8];
   struct Step {
      VmdbResult res;
      const char *str;
   } steps[] = {{0, "a"}, {0, "bc"}, {0, ""}, {1, "d"}};
   // The result describes what is left after the read: "bc" ends its message and still gives 0,
   // because the second message is already complete.
   for (const Step &s : steps) {
      EXPECT_EQ(s.res, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst)) << s.str;
      EXPECT_STREQ(s.str, dst);
   }
   EXPECT_TRUE(VmdbPipeBuf_IsEmpty(r.get()));
}

TEST(VmdbPipeBuf, ByteAtATime)
{
   std::string wire = Frame({"VERSION", "\n", "1", "3", "\n", "\n"}) + Frame({"x"});
   BufPtr r = Reader();
   size_t firstEnd = wire.find('\0');
   for (size_t i = 0; i < wire.size(); i++) {
      // After the first end byte the result goes back to 1, although that message is still unread:
      // the result speaks of the message now arriving, not of what is held.
      VmdbResult expect = (i == firstEnd || i == wire.size() - 1) ? 0 : 1;
      ASSERT_EQ(expect, Feed(r.get(), wire.substr(i, 1))) << "byte " << i;
   }
   char dst[16];
   const char *strs[] = {"VERSION", "\n", "1", "3", "\n", "\n", "x"};
   for (int i = 0; i < 7; i++) {
      EXPECT_EQ(i == 6 ? 1 : 0, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst)) << i;
      EXPECT_STREQ(strs[i], dst);
   }
}

TEST(VmdbPipeBuf, TooSmallDestinationLeavesStringUnread)
{
   BufPtr r = Reader();
   std::string s16(16, 'k');
   ASSERT_EQ(0, Feed(r.get(), Frame({s16.c_str()})));
   char dst[17];
   // Sixteen characters need seventeen bytes with the terminator. The failed read must not move
   // the position, so that a caller can try again with more room.
   EXPECT_EQ(VMDB_E_BUFFER, VmdbPipeBuf_ReadStr(r.get(), dst, 16));
   EXPECT_EQ(1, VmdbPipeBuf_ReadStr(r.get(), dst, 17));
   EXPECT_EQ(s16, dst);
}

TEST(VmdbPipeBuf, AllocReadStr)
{
   MemAllocator heap;
   MemAlloc_InitHeap(&heap);
   BufPtr r = Reader();
   ASSERT_EQ(0, Feed(r.get(), Frame({"", "value"})));
   // Starts as a non-null value, so that the null check below proves that the call stored
   // something.
   char *out = (char *)1;
   EXPECT_EQ(0, VmdbPipeBuf_AllocReadStr(r.get(), &heap, &out));
   EXPECT_EQ(nullptr, out);   // an empty string gets no storage
   EXPECT_EQ(1, VmdbPipeBuf_AllocReadStr(r.get(), &heap, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_STREQ("value", out);
   heap.free(&heap, out);
}

TEST(VmdbPipeBuf, MalformedInputFailsCleanly)
{
   // Feeding accepts all of these, and the fault shows only when a string is read. "3 ab\0" would
   // have to take the end byte as its third character, and 100000000 has nine hex digits, one more
   // than 32 bits hold.
   struct Case {
      const char *name;
      std::string wire;
   } cases[] = {
      {"empty message", std::string("\0", 1)},
      {"no digits", std::string("x abc\0", 6)},
      {"no space", std::string("3abc\0", 5)},
      {"too long for 32 bits", std::string("100000000 a\0", 12)},
      {"string runs past the data", std::string("9 ab\0", 5)},
      {"string ends at the data end", std::string("3 ab\0", 5)},
   };
   for (const Case &c : cases) {
      BufPtr r = Reader();
      ASSERT_EQ(0, Feed(r.get(), c.wire)) << c.name;
      char dst[64];
      EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst)) << c.name;
      char *out = nullptr;
      // A second attempt fails in the same way, and out stays null, so there is nothing to free.
      EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipeBuf_AllocReadStr(r.get(), nullptr, &out))
         << c.name;
      EXPECT_EQ(nullptr, out) << c.name;
   }
   /* Upper-case hex digits are accepted. */
   BufPtr r = Reader();
   ASSERT_EQ(0, Feed(r.get(), std::string("A 0123456789\0", 13)));
   char dst[16];
   EXPECT_EQ(1, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst));
   EXPECT_STREQ("0123456789", dst);
}

TEST(VmdbPipeBuf, ManySmallMessagesInOnePiece)
{
   std::string wire;
   const int n = 20000;
   for (int i = 0; i < n; i++) {
      wire += Frame({std::to_string(i).c_str()});
   }
   BufPtr r = Reader();
   ASSERT_EQ(0, Feed(r.get(), wire));
   char dst[16];
   for (int i = 0; i < n; i++) {
      // Each message has a single string, so every read must find out whether another complete
      // message is waiting, and only the last may return 1.
      ASSERT_EQ(i == n - 1 ? 1 : 0, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst)) << i;
      ASSERT_EQ(std::to_string(i), dst);
   }
   EXPECT_TRUE(VmdbPipeBuf_IsEmpty(r.get()));
}

TEST(VmdbPipeBuf, CompressedMessagesDecodeOnArrival)
{
   BufPtr w = Writer(true);
   BufPtr r = Reader(true);
   std::string plainStream;
   std::string zStream;
   const std::vector<std::vector<const char *>> messages = {
      {"VERSION", "\n", "1", "3", "\n", "\n"},
      {"TUPLES", "/vm/#1/", "\n", "1", "0", "a/", "2a", "on", "\n", "\n"},
      {"STATUS", "0", "\n", "\n"},
   };
   for (const auto &m : messages) {
      for (const char *s : m) {
         ASSERT_EQ(0, VmdbPipeBuf_WriteStr(w.get(), s));
      }
      ASSERT_EQ(0, VmdbPipeBuf_WriteEnd(w.get()));
      std::string bytes = Pending(w.get());
      VmdbPipeBuf_Consume(w.get(), (uint32_t)bytes.size());
      // Reset empties the buffer but must let the compressed stream run on: the reader, and the
      // single inflater at the end, treat all messages as one stream.
      ASSERT_TRUE(VmdbPipeBuf_Reset(w.get(), 0, 0));
      zStream += bytes;
      plainStream += Frame(m);

      /* Fed a byte at a time, the message completes once and only within
       * its own bytes: nothing waits for the next message to push it out. */
      int completions = 0;
      for (size_t i = 0; i < bytes.size(); i++) {
         VmdbResult res = Feed(r.get(), bytes.substr(i, 1));
         ASSERT_GE(res, 0) << m[0] << " byte " << i;
         completions += res == 0;
      }
      EXPECT_EQ(1, completions) << m[0];
      char dst[32];
      for (size_t i = 0; i < m.size(); i++) {
         ASSERT_EQ(i + 1 == m.size() ? 1 : 0, VmdbPipeBuf_ReadStr(r.get(), dst, sizeof dst));
         EXPECT_STREQ(m[i], dst);
      }
   }

   /* An independent inflater sees the plain framing. */
   std::string inflated(plainStream.size() + 64, '?');
   z_stream zs = {};
   ASSERT_EQ(Z_OK, inflateInit(&zs));
   zs.next_in = (Bytef *)zStream.data();
   zs.avail_in = (uInt)zStream.size();
   zs.next_out = (Bytef *)inflated.data();
   zs.avail_out = (uInt)inflated.size();
   int ret = inflate(&zs, Z_SYNC_FLUSH);
   // The stream is flushed after each message but never finished, so Z_STREAM_END is not expected.
   // Z_BUF_ERROR only means that no further progress was possible.
   EXPECT_TRUE(ret == Z_OK || ret == Z_BUF_ERROR) << ret;
   inflated.resize(inflated.size() - zs.avail_out);
   inflateEnd(&zs);
   EXPECT_EQ(plainStream, inflated);
}

TEST(VmdbPipeBuf, DamagedCompressedStreamFails)
{
   BufPtr r = Reader(true);
   // Damage to the compression is noticed while feeding and has its own code, unlike the
   // VMDB_E_PIPE_READ_FAILED of bad framing or an exceeded limit.
   EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, Feed(r.get(), "not a zlib stream at all"));
}

TEST(VmdbPipeBuf, SizeLimit)
{
   std::string big = Frame({std::string(200, 'b').c_str()});

   BufPtr r = Reader();
   // The limit covers the whole framed message: "c8 ", 200 characters and the end byte make 204.
   VmdbPipeBuf_SetLimit(r.get(), (uint32_t)big.size());
   EXPECT_EQ(0, Feed(r.get(), big));   // exactly the limit is fine

   r = Reader();
   VmdbPipeBuf_SetLimit(r.get(), (uint32_t)big.size() - 1);
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, Feed(r.get(), big));

   /* A message without an end byte is refused once it passes the limit. */
   r = Reader();
   VmdbPipeBuf_SetLimit(r.get(), 1000);
   VmdbResult res = 1;
   int pieces = 0;
   // Ten pieces reach the limit of 1000 exactly and are accepted; the eleventh passes it. The
   // bound of 100 ends the loop if the limit never takes effect.
   while (res == 1 && pieces < 100) {
      res = Feed(r.get(), std::string(100, '7'));
      pieces++;
   }
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, res);
   EXPECT_EQ(11, pieces);

   /* Inflated size counts, not what came over the wire. */
   BufPtr w = Writer(true);
   std::string huge(200000, 'a');
   ASSERT_EQ(0, VmdbPipeBuf_WriteStr(w.get(), huge.c_str()));
   ASSERT_EQ(0, VmdbPipeBuf_WriteEnd(w.get()));
   std::string bytes = Pending(w.get());
   // Makes sure that the wire bytes are far below the limit of 100000, so that only the 200000
   // inflated characters can cause the refusal.
   EXPECT_LT(bytes.size(), 10000u);
   r = Reader(true);
   VmdbPipeBuf_SetLimit(r.get(), 100000);
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, Feed(r.get(), bytes));

   /* The writer refuses to build what a peer would refuse. */
   w = Writer();
   VmdbPipeBuf_SetLimit(w.get(), 100);
   EXPECT_EQ(VMDB_E_PIPE_WRITE_FAILED, VmdbPipeBuf_WriteStr(w.get(), huge.c_str()));
}

}  // namespace

namespace {

TEST(VmdbPipeBuf, InPlaceFeedAndAnnouncedLengths)
{
   /* A large string's header makes room as its bytes arrive; they can be
    * put straight into the buffer. */
   BufPtr r = Reader();
   std::string body(3000000, 'q');
   std::string wire = "2dc6c0 " + body + std::string("\0", 1);
   // 2dc6c0 is 3000000 in hex. The first 107 bytes are the seven of the header and 100 of the
   // body, enough for the reader to know the announced length before the loop asks for room.
   ASSERT_EQ(1, Feed(r.get(), wire.substr(0, 107)));
   size_t fed = 107;
   VmdbResult res = 1;
   while (res == 1 && fed < wire.size()) {
      uint8_t *space;
      uint32_t room;
      // Asked for anew in each round, because pointer and size hold only for the present state of
      // the buffer. FeedInPlace must then be told how many bytes were really put there.
      VmdbPipeBuf_GetFeedSpace(r.get(), &space, &room);
      ASSERT_GT(room, 65536u) << "at " << fed;
      size_t n = std::min<size_t>(room, wire.size() - fed);
      memcpy(space, wire.data() + fed, n);
      fed += n;
      res = VmdbPipeBuf_FeedInPlace(r.get(), (uint32_t)n);
   }
   EXPECT_EQ(0, res);
   EXPECT_EQ(wire.size(), fed);
   char *out = nullptr;
   EXPECT_EQ(1, VmdbPipeBuf_AllocReadStr(r.get(), nullptr, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_TRUE(body == out);
   free(out);

   /* A header announcing more than the limit reserves nothing. */
   r = Reader();
   VmdbPipeBuf_SetLimit(r.get(), 1 << 20);
   // The result is still 1: the announced length alone is not refused here, it just must not make
   // the buffer grow beyond its first 1024 bytes.
   EXPECT_EQ(1, Feed(r.get(), "ffffffff abc"));
   EXPECT_EQ(1024u, VmdbPipeBuf_GetCapacity(r.get()));

   /* A few bytes announcing a string near the limit claim one step, not the
    * announced length; each piece that arrives moves the room along. */
   r = Reader();
   ASSERT_EQ(1, Feed(r.get(), "ffffff0 "));
   EXPECT_LE(VmdbPipeBuf_GetCapacity(r.get()), 2 * VMDB_PIPEBUF_RESERVE_STEP);
   std::string piece(100000, 'p');
   // held is the number of bytes in the buffer before each piece, starting with the eight of the
   // header. Capacity may be at most twice the bytes held plus one step, so a peer has to send
   // data to make the buffer grow.
   for (uint32_t held = 8; held < 2000000; held += (uint32_t)piece.size()) {
      ASSERT_EQ(1, Feed(r.get(), piece));
      EXPECT_LE(VmdbPipeBuf_GetCapacity(r.get()),
                2 * (held + piece.size() + VMDB_PIPEBUF_RESERVE_STEP)) << "holding " << held;
   }

   /* A compressed reader offers no room of its own. */
   r = Reader(true);
   uint8_t *space;
   uint32_t room;
   VmdbPipeBuf_GetFeedSpace(r.get(), &space, &room);
   // Arriving bytes have to be inflated first, so they cannot go straight into the buffer and must
   // be passed to Feed.
   EXPECT_EQ(0u, room);
}

}  // namespace
