/*
 * Readers and writers in memory: the string reader and writer, the
 * buffering writer, the console copy, and the stream reader and writer
 * over an in-memory stream that can also time out or fail.
 */

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "classlib/IO/bufferedWriter.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/stream.h"
#include "classlib/IO/streamReader.h"
#include "classlib/IO/streamWriterImpl.h"
#include "classlib/IO/stringReaderImpl.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/StringLib/stringLib.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::IO;
using classlibtest::Text;

namespace {

/* Records what reaches it: one entry per Write, and the flushes. */
class RecordingWriter : public WriterImpl
{
public:
   // Stores the call as one string built from pointer and count, so NUL bytes survive and the
   // boundaries between calls stay visible. Returning the full count tells the caller that nothing
   // was left unwritten.
   int32_t Write(const char *bytes, int32_t count) override
   {
      writes.emplace_back(bytes, (size_t)count);
      return count;
   }
   void Flush() override { flushes++; }
   void Close() override { closed = true; }

   std::vector<std::string> writes;
   int flushes = 0;
   bool closed = false;
};

/* A stream that hands out its scripted chunks in turn; "<timeout>" and
 * "<error>" throw instead, and past the script it is at its end. */
class ScriptedStream : public Stream
{
public:
   explicit ScriptedStream(std::deque<std::string> chunks) : mChunks(std::move(chunks)) {}
   void ToString(String &out) const override { StringLib::IdentityString(out, this, "Scripted"); }
   bool RequestRead(int32_t) override { return true; }
   // Each call consumes one script entry, and the time-out argument is ignored. The counter goes
   // up first, so calls that throw or find the end are counted too. Exceptions are thrown as
   // pointers, so whoever catches one has to delete it.
   int32_t Read(char *buffer, int32_t length, int32_t) override
   {
      reads++;
      if (mChunks.empty()) {
         return 0;
      }
      // Copied, not referenced, because pop_front destroys the element. Popping before the checks
      // means a marker throws once and the next call goes on with the entry behind it.
      std::string chunk = mChunks.front();
      mChunks.pop_front();
      if (chunk == "<timeout>") {
         throw new TimeoutException();
      }
      if (chunk == "<error>") {
         throw new IOException("Read");
      }
      EXPECT_LE((int32_t)chunk.size(), length);
      memcpy(buffer, chunk.data(), chunk.size());
      return (int32_t)chunk.size();
   }
   int32_t Write(const char *buffer, int32_t length, int32_t) override
   {
      written.append(buffer, (size_t)length);
      // With shortWrites set the bytes are still recorded in full, but the result is one less than
      // asked: a 3-byte write reports 2.
      return shortWrites ? length - 1 : length;
   }
   void Close() override { closed = true; }

   int reads = 0;
   std::string written;
   bool shortWrites = false;
   bool closed = false;

private:
   std::deque<std::string> mChunks;
};

TEST(ClasslibReaders, StringReader)
{
   Reader *reader = CreateStringReader("abc", 3);
   EXPECT_STREQ("<string>", reader->GetName());
   char buffer[2];
   EXPECT_EQ(2, reader->Read(buffer, 2));
   // Of "abc" the first read took two letters, so this one returns the single letter left over,
   // not an end mark.
   EXPECT_EQ(1, reader->Read(buffer, 2));
   EXPECT_EQ('c', buffer[0]);
   // The end is -1, not 0, and asking again gives the same answer.
   EXPECT_EQ(-1, reader->Read(buffer, 2));
   EXPECT_EQ(-1, reader->Read(buffer, 2));
   Release(reader);

   reader = CreateStringReader(String(String::Borrowed, "xyz"));
   // Closing drops text that was never read: the next read returns -1 although all of "xyz" was
   // still there.
   reader->Close();
   EXPECT_EQ(-1, reader->Read(buffer, 2));
   Release(reader);
}

TEST(ClasslibWriters, StringWriterGrowsAndHandsOut)
{
   StringWriterImpl writer(32);
   std::string forty(40, 'w');
   writer.Write(forty.data(), 40);
   // 40 bytes do not fit the initial 32. The expected capacity equals 2 * 32 + 1 = 65, while the
   // length counts just the bytes written.
   EXPECT_EQ(65, writer.GetCapacity());
   EXPECT_EQ(40, writer.GetLength());

   String copy;
   writer.GetString(String::Copy, copy);
   EXPECT_EQ(forty, Text(copy));
   writer.Write("!", 1);
   EXPECT_EQ(41, writer.GetLength()) << "a copy leaves the writer usable";

   String taken;
   // Owned gives the writer's text away instead of copying it. The Reset and the "new" that follow
   // must therefore not touch what `taken` holds, which is checked again further down.
   writer.GetString(String::Owned, taken);
   EXPECT_EQ(forty + "!", Text(taken));
   writer.Reset();
   writer.Write("new", 3);
   String again;
   writer.GetString(String::Borrowed, again);
   EXPECT_EQ("new", Text(again));
   EXPECT_EQ(forty + "!", Text(taken)) << "the handed-out text is the string's own";

   /* Written after the hand-off without a Reset: a fresh buffer, not the
    * one the string owns. */
   writer.GetString(String::Owned, taken);
   // `taken` now owns the array with "new". If the writer still appended to that array, these four
   // bytes would change or overrun a string that belongs to someone else.
   writer.Write("more", 4);
   EXPECT_EQ("new", Text(taken));

   writer.Close();
   String none;
   writer.GetString(String::Copy, none);
   EXPECT_EQ(0, none.GetLength());
   // Close empties the writer but does not end its use: a later write starts again from nothing,
   // so the result is just the new text.
   writer.Write("after close", 11);
   writer.GetString(String::Copy, none);
   EXPECT_EQ("after close", Text(none));
}

TEST(ClasslibWriters, BufferedWriterPassesWholeBuffers)
{
   // The test keeps this pointer and reads the records even after buffered.Close(), so closing the
   // outer writer must not free the inner one.
   RecordingWriter *inner = new RecordingWriter();
   BufferedWriter buffered(inner, 1024);
   std::string data(3000, 'b');
   for (size_t i = 0; i < data.size(); i++) {
      // The letters repeat every 26 bytes and 1024 is no multiple of 26, so the three pieces start
      // with different letters: 'a', then 'k' (1024 % 26 = 10), then 'u' (2048 % 26 = 20). A
      // swapped or repeated buffer would therefore show in the comparison of the joined text.
      data[i] = (char)('a' + i % 26);
   }
   buffered.Write(data.data(), 3000);
   // 3000 = 2 * 1024 + 952: two full buffers go through at once and the remaining 952 bytes wait.
   // ASSERT is used because the next lines index into the vector.
   ASSERT_EQ(2u, inner->writes.size());
   EXPECT_EQ(1024u, inner->writes[0].size());
   EXPECT_EQ(1024u, inner->writes[1].size());
   EXPECT_EQ(952, buffered.GetUsed());
   // Flush does two things, both checked below: it writes the partial buffer, then passes the
   // flush on to the inner writer, once.
   buffered.Flush();
   ASSERT_EQ(3u, inner->writes.size());
   EXPECT_EQ(952u, inner->writes[2].size());
   EXPECT_EQ(1, inner->flushes);
   EXPECT_EQ(data, inner->writes[0] + inner->writes[1] + inner->writes[2]);

   buffered.Write("small", 5);
   EXPECT_EQ(3u, inner->writes.size()) << "a write that fits is kept";
   // Close must write out the five waiting bytes before it closes the inner writer, or they would
   // be lost without an error.
   buffered.Close();
   EXPECT_EQ("small", inner->writes.back());
   EXPECT_TRUE(inner->closed);
}

TEST(ClasslibReaders, StreamReaderDeliversEveryByte)
{
   /* NUL bytes are data, first in a chunk too, and max 1 and 2 fill the
    * buffer exactly. */
   std::string withNul("\0ab\0c", 5);
   for (int32_t max : {1, 2, 3, 64}) {
      // The reader works on this stream by address, so the stream is declared first and outlives
      // the Release at the end of the loop body.
      ScriptedStream stream({withNul, "de"});
      StreamReader *reader = CreateStreamReader(&stream, "host1");
      std::string got;
      // One byte longer than what the reader is told, and filled with '#'. The extra byte at index
      // max must still be '#' after each read, which exposes a terminator or any other byte
      // written too far.
      std::vector<char> buffer((size_t)max + 1, '#');
      int32_t n;
      while ((n = reader->Read(buffer.data(), max)) != -1) {
         // A read before the end has to bring at least one byte. A result of 0 would fail here
         // instead of keeping the loop turning.
         ASSERT_GE(n, 1);
         ASSERT_LE(n, max);
         EXPECT_EQ('#', buffer[(size_t)max]) << "no byte past max";
         got.append(buffer.data(), (size_t)n);
      }
      EXPECT_EQ(withNul + "de", got) << "max " << max;
      EXPECT_STREQ("host1", reader->GetName());
      Release(reader);
   }
}

TEST(ClasslibReaders, StreamReaderLimitAndFeed)
{
   ScriptedStream stream({"0123456789"});
   StreamReader *reader = CreateStreamReader(&stream, "limited");
   // The stream delivers ten bytes in one chunk, but the reader may hand out five of them.
   // Reaching the limit looks like the end to the caller: Read gives -1 and Get gives 0.
   reader->SetLimit(5);
   char buffer[64];
   EXPECT_EQ(5, reader->Read(buffer, sizeof buffer));
   EXPECT_EQ(0, reader->Remaining());
   EXPECT_EQ(-1, reader->Read(buffer, sizeof buffer)) << "more is buffered, but the limit holds";
   EXPECT_EQ(0, reader->Get());

   // A limit of 0 means no limit. The bytes held back, "56789", become readable again, hence 5
   // remaining.
   reader->SetLimit(0);
   EXPECT_EQ(5, reader->Remaining());
   // Fed bytes queue behind those already buffered: 5 + 2 = 7. Get then takes '5', and the next
   // Read returns the other six, "6789ab".
   reader->Feed("ab", 2);
   EXPECT_EQ(7, reader->Remaining());
   EXPECT_EQ('5', reader->Get());
   EXPECT_EQ(6, reader->Read(buffer, sizeof buffer));
   EXPECT_EQ("6789ab", std::string(buffer, 6));
   // Everything above came from a single stream read, so neither the limit nor the feeding sent
   // the reader back to the stream.
   EXPECT_EQ(1, stream.reads);
   Release(reader);

   /* Feeding more than the buffer holds enlarges it. */
   ScriptedStream quiet({});
   reader = CreateStreamReader(&quiet, "fed");
   std::string big(10000, 'f');
   reader->Feed(big.data(), (int32_t)big.size());
   std::string got;
   int32_t n;
   // The fed text is far larger than the 64-byte buffer, so it arrives in pieces. Once it is used
   // up the empty script reports its end, and the negative result stops the loop.
   while ((n = reader->Read(buffer, sizeof buffer)) > 0) {
      got.append(buffer, (size_t)n);
   }
   EXPECT_EQ(big, got);
   Release(reader);
}

TEST(ClasslibReaders, StreamReaderFailuresAreNotTheEnd)
{
   // Set up before the first read so that the messages logged by the failing reads are captured.
   classlibtest::CapturedLog log;
   ScriptedStream stream({"ok", "<timeout>", "<error>", "late"});
   StreamReader *reader = CreateStreamReader(&stream, "flaky");
   char buffer[16];
   EXPECT_EQ(2, reader->Read(buffer, sizeof buffer));
   try {
      reader->Read(buffer, sizeof buffer);
      // Reached only if Read returned normally, which would mean the time-out was passed off as
      // data or as the end.
      ADD_FAILURE() << "time-out taken for the end";
   } catch (TimeoutException *e) {
      EXPECT_STREQ("Read/Write", e->GetMessage());
      delete e;
   }
   try {
      reader->Read(buffer, sizeof buffer);
      ADD_FAILURE() << "failure taken for the end";
   } catch (IOException *e) {
      delete e;
   }
   // Neither failure may leave the reader marked as finished: the chunk after them is still
   // delivered, and -1 comes only when the script has run out.
   EXPECT_EQ(4, reader->Read(buffer, sizeof buffer));
   EXPECT_EQ(-1, reader->Read(buffer, sizeof buffer));
   Release(reader);
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find(" info] StreamReaderImpl::Get: Read TIMEOUT\n"));
   EXPECT_NE(std::string::npos, text.find(" info] StreamReaderImpl::Get: Read EXCEPTION\n"));
}

TEST(ClasslibWriters, StreamWriter)
{
   ScriptedStream stream({});
   Writer *writer = CreateStreamWriter(&stream);
   writer->Write("hello", 5);
   EXPECT_EQ("hello", stream.written);
   // From here the stream accepts one byte less than offered. The writer must turn that into an
   // exception, since its caller would otherwise take the text as complete.
   stream.shortWrites = true;
   try {
      writer->Write("cut", 3);
      ADD_FAILURE();
   } catch (IOException *e) {
      EXPECT_STREQ("write incomplete", e->GetMessage());
      delete e;
   }
   // Closing the writer closes the stream below it. The stream is a local of the test, so it may
   // be closed but not freed.
   writer->Close();
   EXPECT_TRUE(stream.closed);
   Release(writer);
}

} // namespace
