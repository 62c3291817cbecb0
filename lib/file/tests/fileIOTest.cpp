/*
 * File I/O: open failures and write errors mapped to their codes, short
 * reads, vector coalescing as the system calls see it, the positional
 * calls, syncing, and the lock taken by an open.
 */

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileTestUtil.h"

using filetest::ReadFile;
using filetest::ScratchDir;
using filetest::WriteFile;

namespace {

/* The system calls as the layer makes them: counted, and optionally failed
 * with a given error number. */
struct Recorded {
   // Both counters go up on entry, so a call that is then made to fail or cut short is counted
   // too.
   int writes = 0;
   int writevs = 0;
   // One element per writev call, in step with writevFirstLen: the number of entries passed and
   // the length of the first. Together they show whether small pieces were merged before the call.
   std::vector<int> writevCounts;
   std::vector<size_t> writevFirstLen;
   // Applies to RecWrite alone; a vector write ignores it. 0 lets the write go through.
   int failWith = 0;
   size_t writevLimit = 0;   // write at most this much per call (0: all)
};
// The replaced calls are plain functions without a context argument, so their record has to be
// global. SetUp clears it for each test of the fixture.
Recorded gRec;

ssize_t RecWrite(int fd, const void *buf, size_t n)
{
   gRec.writes++;
   if (gRec.failWith != 0) {
      errno = gRec.failWith;
      return -1;
   }
   return write(fd, buf, n);
}

// Reads the first entry's length without a check, so the vector must hold at least one entry.
ssize_t RecWritev(int fd, const struct iovec *iov, int count)
{
   gRec.writevs++;
   gRec.writevCounts.push_back(count);
   gRec.writevFirstLen.push_back(iov[0].iov_len);
   if (gRec.writevLimit == 0) {
      return writev(fd, iov, count);
   }
   // Only as much of the vector as the limit allows, like a short write.
   std::vector<struct iovec> part;
   // With a limit of 150 and three entries of 100 bytes, the part gets 100 and then 50 bytes, and
   // the third entry is left out. The caller's own vector is not changed.
   size_t left = gRec.writevLimit;
   for (int i = 0; i < count && left > 0; i++) {
      size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
      part.push_back({iov[i].iov_base, n});
      left -= n;
   }
   return writev(fd, part.data(), (int)part.size());
}

// Only write and writev are replaced; the other entries are the real calls. The positions must
// follow the order of the fields in FileIOSysCalls.
const FileIOSysCalls kRecording = {read, RecWrite, readv, RecWritev, pread, pwrite, preadv};

// Gives each test a scratch directory, an empty record, the recording calls and one closed
// descriptor. Tests that open fd can leave it open, since TearDown closes it.
class FileIOTest : public ScratchDir {
protected:
   void SetUp() override
   {
      ScratchDir::SetUp();
      gRec = Recorded();
      FileIOSetSysCallsForTest(&kRecording);
      // Marks fd as closed, so that TearDown can tell whether the test opened it.
      FileIO_Invalidate(&fd);
   }
   void TearDown() override
   {
      // The file is closed while its directory still exists, and the real calls come back
      // afterwards so that later tests do not run on the recording ones.
      if (FileIO_IsValid(&fd)) {
         FileIO_Close(&fd);
      }
      FileIOSetSysCallsForTest(NULL);
      ScratchDir::TearDown();
   }

   FileIODescriptor fd;
};

} // namespace

TEST(FileIO, ErrorTexts)
{
   // FileIO_ErrorText keeps the message identifier in front of the text, while FileIO_MsgError,
   // tested below, yields the text alone.
   EXPECT_STREQ("@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
                FileIO_ErrorText(FILEIO_WRITE_ERROR_NOSPC));
   EXPECT_STREQ("@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
                FileIO_ErrorText(FILEIO_WRITE_ERROR_DQUOT));
   EXPECT_STREQ("@&!*@*@(msg.fileio.unknown)XXX Error message not implemented",
                FileIO_ErrorText((FileIOResult)12));
   EXPECT_STREQ("Tried to read beyond the end of the file",
                FileIO_MsgError(FILEIO_READ_ERROR_EOF));
   EXPECT_STREQ("Success", FileIO_MsgError(FILEIO_SUCCESS));

   // This value is expected to end the process rather than return a text, so it runs in a child,
   // whose exit status and error output are checked.
   ChildResult r = RunInChild([] { FileIO_ErrorText(FILEIO_ERROR_LAST); });
   EXPECT_EQ(255, r.status);
   EXPECT_NE(std::string::npos, r.err.find("NOT_IMPLEMENTED"));
}

TEST_F(FileIOTest, OpenFailuresMapToCodes)
{
   WriteFile(Path("exists"), "x");
   struct Case {
      std::string name;
      int access;
      FileIOOpenAction action;
      FileIOResult expected;
   } cases[] = {
      {Path("exists"), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ERROR_EXIST},
      {Path("missing"), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_FILE_NOT_FOUND},
      {Path("exists/below"), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_ERROR},
      {Path("new"), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, FILEIO_SUCCESS},
   };
   // The cases share one descriptor: a failed open must leave it invalid and without a name, and
   // the successful one is closed here, so the next case starts from a closed record.
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, FileIO_Open(&fd, c.name.c_str(), c.access, c.action)) << c.name;
      if (c.expected == FILEIO_SUCCESS) {
         EXPECT_STREQ(c.name.c_str(), fd.fileName);
         EXPECT_EQ((uint32_t)c.access, FileIO_GetFlags(&fd));
         FileIO_Close(&fd);
      } else {
         EXPECT_FALSE(FileIO_IsValid(&fd)) << c.name;
         EXPECT_EQ(nullptr, fd.fileName) << c.name;
      }
   }
   // The comma operator runs the open first and then yields errno, so the comparison sees the
   // number this open left. ENOTDIR arises because "exists" is a file, not a directory.
   EXPECT_EQ(ENOTDIR, (FileIO_Open(&fd, Path("exists/below").c_str(), 1, FILEIO_OPEN), errno))
      << "a generic failure keeps its error number";
}

TEST_F(FileIOTest, PermissionDeniedAsAnOrdinaryUser)
{
   // Mode 0700 shuts out everyone but the owner, so the file inside cannot be reached whatever its
   // own mode is.
   ASSERT_EQ(0, mkdir(Path("closed").c_str(), 0700));
   WriteFile(Path("closed/f"), "x");
   std::string inside = Path("closed/f");
   // Root would pass the permission check, so the open is tried as another user, in a child so
   // that the test process keeps its own rights. The child's exit status carries the result code.
   ChildResult r = RunInChild([&] {
      filetest::DropToNobody();
      FileIODescriptor f;
      FileIO_Invalidate(&f);
      _exit(FileIO_Open(&f, inside.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN));
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(FILEIO_NO_PERMISSION, r.status);
}

TEST_F(FileIOTest, WriteErrorsMapToCodes)
{
   struct Case {
      int error;
      FileIOResult expected;
   } cases[] = {
      {EFBIG, FILEIO_WRITE_ERROR_FBIG},
      {ENOSPC, FILEIO_WRITE_ERROR_NOSPC},
      {EDQUOT, FILEIO_WRITE_ERROR_DQUOT},
      {EIO, FILEIO_ERROR},
   };
   // Opened once for all cases; the error is injected only into the writes that follow.
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("w").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE));
   for (const Case &c : cases) {
      gRec.failWith = c.error;
      // Starts at a value no case expects, so the 0 below proves that the failed write stored its
      // count.
      size_t done = 99;
      EXPECT_EQ(c.expected, FileIO_Write(&fd, "abc", 3, &done)) << strerror(c.error);
      EXPECT_EQ(0u, done);
      EXPECT_EQ(c.error, errno);
   }
   gRec.failWith = 0;
   // 28 is ENOSPC on Linux: the log is expected to carry the system's error number, not the
   // layer's code.
   EXPECT_NE(std::string::npos, filetest::gLog.find("FILEIO: Write failed 28.\n"));

   // A real full device.
   FileIODescriptor full;
   FileIO_Invalidate(&full);
   // Opening /dev/full works, but writing to it fails with ENOSPC. The injected error was cleared
   // above, so this failure comes from the kernel through the real write. The NULL count shows
   // that the argument is optional.
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&full, "/dev/full", FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN));
   EXPECT_EQ(FILEIO_WRITE_ERROR_NOSPC, FileIO_Write(&full, "abc", 3, NULL));
   FileIO_Close(&full);

   // Nothing to write makes no call.
   int before = gRec.writes;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, "", 0, NULL));
   EXPECT_EQ(before, gRec.writes);
}

TEST_F(FileIOTest, ReadingPastTheEnd)
{
   WriteFile(Path("four"), "1234");
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("four").c_str(), FILEIO_OPEN_ACCESS_READ,
                                         FILEIO_OPEN));
   char buf[10];
   size_t done = 0;
   // Ten bytes are asked for and four exist: the result is the end-of-file code, yet the four
   // bytes and their count are delivered.
   EXPECT_EQ(FILEIO_READ_ERROR_EOF, FileIO_Read(&fd, buf, sizeof buf, &done));
   EXPECT_EQ(4u, done);
   EXPECT_EQ(0, memcmp(buf, "1234", 4));

   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Pread(&fd, buf, 2, 2));
   EXPECT_EQ(0, memcmp(buf, "34", 2));
   // Only two bytes remain from offset 2. Unlike FileIO_Read, the positional read is expected to
   // give the generic error here, not the end-of-file code.
   EXPECT_EQ(FILEIO_ERROR, FileIO_Pread(&fd, buf, 4, 2)) << "a positional read past the end";
   EXPECT_EQ(4, FileIO_GetSize(&fd));
}

TEST_F(FileIOTest, SmallVectorsAreWrittenAsOne)
{
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("v").c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   std::vector<std::string> pieces;
   std::vector<struct iovec> iov;
   std::string expected;
   for (int i = 0; i < 6; i++) {
      pieces.push_back(std::string(100, (char)('a' + i)));
      expected += pieces.back();
   }
   // A second pass, made once pieces has stopped growing: growth could move the strings that the
   // entries point into.
   for (auto &p : pieces) {
      iov.push_back({p.data(), p.size()});
   }

   size_t done = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Writev(&fd, iov.data(), 6, 600, &done));
   EXPECT_EQ(600u, done);
   ASSERT_EQ(1, gRec.writevs);
   // The layer merges the six entries of 100 bytes, so the system call gets a single entry of 600.
   EXPECT_EQ(1, gRec.writevCounts[0]) << "six small entries become one buffer";
   EXPECT_EQ(600u, gRec.writevFirstLen[0]);

   // Continues at the file position, so the file then holds 600 + 500 = 1100 bytes: the pieces a
   // to f, then a to e.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Writev(&fd, iov.data(), 5, 500, &done));
   ASSERT_EQ(2, gRec.writevs);
   EXPECT_EQ(5, gRec.writevCounts[1]) << "five entries are written as they are";
   EXPECT_EQ(expected + expected.substr(0, 500), ReadFile(Path("v")));

   // Reading back scatters into the caller's entries in order, coalesced or
   // not; a short read reports what came.
   for (int count : {6, 5}) {
      // The dots are filler that the pieces do not contain, so an entry the read failed to fill
      // shows up.
      std::vector<std::string> back(6, std::string(100, '.'));
      std::vector<struct iovec> biov;
      for (auto &b : back) {
         biov.push_back({b.data(), b.size()});
      }
      ASSERT_EQ(0, FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN));
      EXPECT_EQ(FILEIO_SUCCESS, FileIO_Readv(&fd, biov.data(), count, 100 * count, &done));
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(pieces[i], back[i]) << count << " entries, entry " << i;
      }
   }
   std::vector<std::string> back(6, std::string(100, '.'));
   std::vector<struct iovec> biov;
   for (auto &b : back) {
      biov.push_back({b.data(), b.size()});
   }
   // 200 bytes before the end of 1100 is offset 900, where the second run's fourth piece starts.
   // Of the 600 bytes asked for, only pieces 3 and 4 are left, and the third entry must keep its
   // dots.
   ASSERT_EQ(900, FileIO_Seek(&fd, -200, FILEIO_SEEK_END));
   EXPECT_EQ(FILEIO_READ_ERROR_EOF, FileIO_Readv(&fd, biov.data(), 6, 600, &done));
   EXPECT_EQ(200u, done);
   EXPECT_EQ(pieces[3], back[0]);
   EXPECT_EQ(pieces[4], back[1]);
   EXPECT_EQ(std::string(100, '.'), back[2]);

   // A vector without entries is an error, whereas FileIO_Write of zero bytes succeeds.
   EXPECT_EQ(FILEIO_ERROR, FileIO_Writev(&fd, iov.data(), 0, 0, &done));
}

TEST_F(FileIOTest, PositionalVectorsLandAtTheirOffset)
{
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("p").c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE));
   char a[] = "AAAA", b[] = "BB";
   struct iovec iov[2] = {{a, 4}, {b, 2}};
   // Writing at offset 3 of an empty file leaves a gap that reads as zeros. The expected string is
   // built with its length, 3 + 4 + 2 = 9, because it contains zero bytes.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Pwritev(&fd, iov, 2, 3, 6));
   EXPECT_EQ(std::string("\0\0\0AAAABB", 9), ReadFile(Path("p")));

   // Each buffer is zeroed and one byte longer than what is read into it, so it can be compared as
   // a terminated string.
   char x[3] = {}, y[4] = {};
   struct iovec riov[2] = {{x, 2}, {y, 3}};
   // Offset 4 is the second A: two bytes fill x with "AA", and the next three, the last A and both
   // Bs, fill y.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Preadv(&fd, riov, 2, 4, 5));
   EXPECT_EQ(std::string("AA"), x);
   EXPECT_EQ(std::string("ABB"), y);
}

TEST_F(FileIOTest, AScatterReadAtAnOffsetKeepsThePositionAndTheReadvResults)
{
   WriteFile(Path("r"), "0123456789");
   ASSERT_EQ(FILEIO_SUCCESS,
             FileIO_Open(&fd, Path("r").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN));
   // Moves the position off 0, so a read that used or reset it would be noticed in the check after
   // the loop.
   ASSERT_EQ(1, FileIO_Seek(&fd, 1, FILEIO_SEEK_BEGIN));
   struct Case {
      uint64_t offset;
      FileIOResult expected;
      size_t done;
      const char *got;
   } cases[] = {
      {3, FILEIO_SUCCESS, 5, "34567"},
      {7, FILEIO_READ_ERROR_EOF, 3, "789.."},
      {10, FILEIO_READ_ERROR_EOF, 0, "....."},
      {0x8000000000000000ull, FILEIO_ERROR, 0, "....."},   // no file offset is that far
   };
   // At offset 7 only "789" is left: it fills x, y keeps its dots and the count is 3. At offset
   // 10, the exact end, nothing is read and the result is still end of file.
   for (const Case &c : cases) {
      char x[3] = {'.', '.', '.'}, y[2] = {'.', '.'};
      struct iovec iov[2] = {{x, 3}, {y, 2}};
      size_t done = 99;
      EXPECT_EQ(c.expected, FileIO_ReadvAt(&fd, iov, 2, c.offset, 5, &done)) << c.offset;
      EXPECT_EQ(c.done, done) << c.offset;
      EXPECT_EQ(c.got, std::string(x, 3) + std::string(y, 2)) << c.offset;
   }
   EXPECT_EQ(1, FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT)) << "the position stays";

   /* A descriptor that cannot seek cannot be read at an offset either. */
   int p[2];
   ASSERT_EQ(0, pipe(p));
   FileIODescriptor piped = FileIO_FromDescriptor(p[0], O_RDONLY);
   char byte;
   struct iovec one = {&byte, 1};
   EXPECT_EQ(FILEIO_ERROR, FileIO_ReadvAt(&piped, &one, 1, 0, 1, NULL));
   EXPECT_EQ(ESPIPE, errno);
   close(p[0]);
   close(p[1]);
}

TEST_F(FileIOTest, DeleteAsapKeepsAUsableNamelessFile)
{
   ASSERT_EQ(FILEIO_SUCCESS,
             FileIO_Open(&fd, Path("gone").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP,
                         FILEIO_OPEN_CREATE));
   // The name is gone as soon as the open returns, while the descriptor goes on working: the rest
   // of the test writes, reads, truncates and measures through it.
   EXPECT_FALSE(access(Path("gone").c_str(), F_OK) == 0);
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, "hello", 5, NULL));
   char buf[5];
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Pread(&fd, buf, 5, 0));
   EXPECT_EQ(0, memcmp(buf, "hello", 5));
   EXPECT_TRUE(FileIO_Truncate(&fd, 2));
   EXPECT_EQ(2, FileIO_GetSize(&fd));
}

TEST_F(FileIOTest, SyncReportsTheFilesOwnResult)
{
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("s").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE));
   EXPECT_EQ(0, FileIO_Sync(&fd));

   // A descriptor that cannot be flushed is a failure, not a success.
   int p[2];
   ASSERT_EQ(0, pipe(p));
   FileIODescriptor pipeEnd = FileIO_FromDescriptor(p[1], O_WRONLY);
   // Cleared first, so that the EINVAL below must come from the sync: fsync does not support
   // pipes.
   errno = 0;
   EXPECT_EQ(-1, FileIO_Sync(&pipeEnd));
   EXPECT_EQ(EINVAL, errno);
   // Closes p[1] through its wrapper, which leaves only the read end to close by hand.
   FileIO_Close(&pipeEnd);
   close(p[0]);
}

TEST(FileIO, FromDescriptorFlags)
{
   struct Case {
      int systemFlags;
      uint32_t flags;
   } cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR | O_SYNC, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC},
   };
   // On Linux the access modes are separate values rather than bits that add up, so each has its
   // own case. O_RDONLY is expected to give no flags, and O_SYNC adds one to the access flags.
   for (const Case &c : cases) {
      FileIODescriptor f = FileIO_FromDescriptor(7, c.systemFlags);
      EXPECT_EQ(7, f.posix);
      EXPECT_EQ(c.flags, f.flags) << c.systemFlags;
      EXPECT_EQ(nullptr, f.fileName);
      EXPECT_FALSE(f.locked);
   }
}

TEST_F(FileIOTest, LockedOpenHoldsTheLockFileUntilClose)
{
   WriteFile(Path("disk"), "x");
   std::string name = Path("disk");
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, name.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED, FILEIO_OPEN));
   EXPECT_TRUE(fd.locked);
   // While the file is open, a lock file beside it holds the process id of its holder as a line.
   EXPECT_EQ(filetest::Line(getpid()), ReadFile(name + ".READLOCK"));

   // Another process cannot open it for writing meanwhile.
   ChildResult r = RunInChild([&] {
      FileIODescriptor other;
      FileIO_Invalidate(&other);
      _exit(FileIO_Open(&other, name.c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED,
                        FILEIO_OPEN));
   });
   EXPECT_EQ(FILEIO_LOCK_FAILED, r.status);

   EXPECT_EQ(0, FileIO_Close(&fd));
   EXPECT_EQ("<missing>", ReadFile(name + ".READLOCK")) << "the close released the lock";

   // A lock that cannot be had leaves the record closed, without a name.
   ASSERT_EQ(0, chmod(dir.c_str(), 0555));
   r = RunInChild([&] {
      filetest::DropToNobody();
      FileIODescriptor other;
      FileIO_Invalidate(&other);
      FileIOResult res = FileIO_Open(&other, name.c_str(),
                                     FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCKED, FILEIO_OPEN);
      // Status 0 means that every condition held. Otherwise the status is 10 plus the result code,
      // so a failing test shows what the open returned.
      _exit(res == FILEIO_LOCK_FAILED && !FileIO_IsValid(&other) && other.fileName == NULL &&
                  !other.locked
               ? 0
               : 10 + res);
   });
   EXPECT_EQ(0, r.status) << r.err;
}

TEST_F(FileIOTest, ShortVectorWrites)
{
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, Path("short").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
   struct iovec iov[3] = {{a.data(), 100}, {b.data(), 100}, {c.data(), 100}};

   // Stopping on an entry boundary: the rest follows.
   gRec.writevLimit = 100;
   size_t done = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Writev(&fd, iov, 3, 300, &done));
   EXPECT_EQ(300u, done);
   // Each call takes 100 bytes, exactly one entry, so the layer must go on with the remaining 3, 2
   // and 1 entries.
   EXPECT_EQ(3, gRec.writevs);
   EXPECT_EQ((std::vector<int>{3, 2, 1}), gRec.writevCounts);
   EXPECT_EQ(a + b + c, ReadFile(Path("short")));

   // Stopping inside an entry is reported with what was written.
   gRec.writevLimit = 150;
   // The first call takes all of a and half of b. The layer does not resume inside an entry: it
   // reports an error together with the 150 bytes that were written.
   EXPECT_EQ(FILEIO_ERROR, FileIO_Writev(&fd, iov, 3, 300, &done));
   EXPECT_EQ(150u, done);
}
