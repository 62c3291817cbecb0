/*
 * fileIOWin32Test.cpp --
 *
 *    File I/O on Windows handles: open results, end of file, the transfer
 *    buffer of vector I/O (counted through the transfer seam), requests
 *    larger than one call moves, positioned reads, truncation and the
 *    queries by path.
 */

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/uio.h>
#include <vector>
#include <windows.h>

#include "file.h"
#include "fileIO.h"
#include "fileWin32Int.h"

namespace {

// Makes an empty directory for one test and removes it, with what lies directly in it, when the
// object goes out of scope. The clean-up goes one level deep, so a subdirectory disappears only if
// the test left it empty.
class TempDir {
public:
   TempDir()
   {
      char base[MAX_PATH + 1];
      GetTempPathA(sizeof base, base);
      char name[MAX_PATH + 1];
      // With 0 as its number argument GetTempFileNameA picks an unused name and creates a file
      // there. That file has to be deleted before a directory can take the same name.
      GetTempFileNameA(base, "tio", 0, name);
      DeleteFileA(name);
      CreateDirectoryA(name, NULL);
      path = name;
   }
   ~TempDir()
   {
      WIN32_FIND_DATAA entry;
      HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
      if (search != INVALID_HANDLE_VALUE) {
         do {
            std::string child = path + "\\" + entry.cFileName;
            // DeleteFileA refuses a read-only file, so the attribute is cleared first. DeleteFileA
            // fails on a directory and RemoveDirectoryA on a file, so trying both spares a check
            // of the entry's kind.
            SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(child.c_str());
            RemoveDirectoryA(child.c_str());
         } while (FindNextFileA(search, &entry));
         // The open search handle holds on to the directory, so it is closed before the directory
         // itself is removed.
         FindClose(search);
      }
      RemoveDirectoryA(path.c_str());
   }
   std::string File(const char *name) const { return path + "\\" + name; }
   std::string path;
};

// Creates the file, or empties an existing one, and writes all bytes in one request. A failing
// ASSERT returns from this helper only; the calling test goes on.
void
WriteBytes(const std::string &path, const std::string &bytes)
{
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Write(&f, bytes.data(), bytes.size(), NULL));
   FileIO_Close(&f);
}

/* The transfer seam: counts the calls and their sizes, and can play a full
 * disk or a device that moves everything without touching memory. */
struct Transfers {
   // Requested size of each call, reads and writes alike, in order and including calls made to
   // fail. Its length also numbers the calls, so clearing it restarts the count that failAt and
   // stallAt refer to.
   static inline std::vector<DWORD> sizes;
   static inline int failAt = -1;        // this call fails (0-based)
   static inline int stallAt = -1;       // this call succeeds and moves nothing
   static inline bool pretend = false;   // move nothing, report everything moved

   static BOOL WINAPI
   Write(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED at)
   {
      return Move(size, done, [&] { return WriteFile(file, buffer, size, done, at); });
   }
   static BOOL WINAPI
   Read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED at)
   {
      return Move(size, done, [&] { return ReadFile(file, buffer, size, done, at); });
   }
   // Records the call, then picks one outcome: fail, stall, pretend or the real transfer. The
   // order matters: failAt wins over pretend, so a test can let some pretended calls pass and fail
   // a later one.
   template <typename Real>
   static BOOL
   Move(DWORD size, LPDWORD done, Real real)
   {
      sizes.push_back(size);
      if ((int)sizes.size() - 1 == failAt) {
         // A failing WriteFile or ReadFile leaves its reason in the thread's last error, so the
         // simulated failure sets one as well.
         SetLastError(ERROR_DISK_FULL);
         *done = 0;
         return FALSE;
      }
      if ((int)sizes.size() - 1 == stallAt) {
         *done = 0;
         return TRUE;
      }
      if (pretend) {
         *done = size;
         return TRUE;
      }
      return real();
   }
};

class CountedTransfers : public ::testing::Test {
protected:
   // The Transfers members are static and outlive a test, so they are reset here before the seam
   // is installed. The table is static too, which keeps the pointer valid after SetUp returns.
   void SetUp() override
   {
      static const FileIOWin32Calls calls = {Transfers::Read, Transfers::Write};
      Transfers::sizes.clear();
      Transfers::failAt = -1;
      Transfers::stallAt = -1;
      Transfers::pretend = false;
      FileIOWin32SetCallsForTest(&calls);
   }
   // Runs even when a fatal assertion ends the test body early, so the counting functions do not
   // stay installed for the plain FileIOWin32Test cases.
   void TearDown() override { FileIOWin32SetCallsForTest(NULL); }
};

TEST(FileIOWin32Test, OpenResultsFollowTheSystemError)
{
   TempDir dir;
   std::string existing = dir.File("existing.ruk");
   WriteBytes(existing, "x");
   // A directory opened as a file is refused access (a read-only attribute
   // would be ignored for a test run as root under Wine).
   std::string directory = dir.File("sub");
   CreateDirectoryA(directory.c_str(), NULL);
   // The last component is 304 characters long, above both MAX_PATH (260) and the 255 that NTFS
   // allows for one name. The expected result is the general FILEIO_ERROR, not "not found".
   std::string tooLong = dir.path + "\\" + std::string(300, 'a') + ".ruk";

   struct {
      std::string path;
      int access;
      FileIOOpenAction action;
      FileIOResult expected;
   } cases[] = {
      {dir.File("missing.ruk"), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_FILE_NOT_FOUND},
      {existing, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ERROR_EXIST},
      {directory, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, FILEIO_NO_PERMISSION},
      {tooLong, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE, FILEIO_ERROR},
      {existing, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_SUCCESS},
   };
   for (const auto &c : cases) {
      // Each case starts from a zeroed descriptor, so nothing from the previous open can decide
      // the result.
      FileIODescriptor f = {};
      EXPECT_EQ(c.expected, FileIO_Open(&f, c.path.c_str(), c.access, c.action))
         << c.path.substr(0, 80);
      EXPECT_EQ(c.expected == FILEIO_SUCCESS, FileIO_IsValid(&f));
      if (FileIO_IsValid(&f)) {
         EXPECT_EQ(0, FileIO_Close(&f));
      }
      // Holds on both routes: after a failed open, and after the close that follows a successful
      // one.
      EXPECT_EQ(nullptr, f.fileName);
   }
}

TEST(FileIOWin32Test, ReadPastTheEndGivesEofAndThePartialCount)
{
   TempDir dir;
   std::string path = dir.File("ten.rkdk");
   WriteBytes(path, "0123456789");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN));
   char buf[20];
   // Starts at a value the read cannot produce, which shows that the count is stored even when the
   // result is an end-of-file error.
   size_t done = 99;
   EXPECT_EQ(FILEIO_READ_ERROR_EOF, FileIO_Read(&f, buf, sizeof buf, &done));
   EXPECT_EQ(10u, done);
   EXPECT_EQ(10, FileIO_GetSize(&f));
   FileIO_Close(&f);
}

TEST_F(CountedTransfers, ManySmallPiecesGoThroughTheBufferInOneWrite)
{
   TempDir dir;
   std::string path = dir.File("pieces.rkdk");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   std::vector<std::string> small(100);
   std::vector<struct iovec> pieces;
   for (int i = 0; i < 100; i++) {
      // Piece 0 is ten 'A's, piece 1 ten 'B's, and piece 26 is 'A' again. Neighbours differ, so
      // bytes copied to the wrong piece show up in the comparison below.
      small[i] = std::string(10, (char)('A' + i % 26));
      // The strings hold the bytes and the vectors only point at them. small got its full size up
      // front, so no later growth moves the strings.
      pieces.push_back({small[i].data(), small[i].size()});
   }
   size_t done = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Writev(&f, pieces.data(), 100, 1000, &done));
   EXPECT_EQ(1000u, done);
   // 100 pieces of 10 bytes must reach the system as a single call of 1000 bytes.
   EXPECT_EQ(std::vector<DWORD>{1000}, Transfers::sizes);

   // Two large pieces need more blocks than there are pieces: one write each.
   Transfers::sizes.clear();
   std::string big1(100 * 1024, 'x'), big2(100 * 1024, 'y');
   struct iovec two[] = {{big1.data(), big1.size()}, {big2.data(), big2.size()}};
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Writev(&f, two, 2, big1.size() + big2.size(), &done));
   EXPECT_EQ((std::vector<DWORD>{100 * 1024, 100 * 1024}), Transfers::sizes);

   // The bytes read back through the buffer land in the right pieces.
   ASSERT_EQ(0, FileIO_Seek(&f, 0, FILEIO_SEEK_BEGIN));
   // The file starts with the 1000 bytes of the small pieces, as the large ones were written after
   // them. Only iov_base is redirected below; each iov_len stays 10.
   std::vector<std::string> back(100, std::string(10, '\0'));
   for (int i = 0; i < 100; i++) {
      pieces[i].iov_base = back[i].data();
   }
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Readv(&f, pieces.data(), 100, 1000, &done));
   EXPECT_EQ(small, back);
   FileIO_Close(&f);
}

TEST_F(CountedTransfers, AFullDiskStopsTheVectorAtTheBytesWritten)
{
   TempDir dir;
   std::string path = dir.File("full.rkdk");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   const size_t kPiece = 100 * 1024;
   std::string a(kPiece, 'a'), b(kPiece, 'b');
   struct iovec two[] = {{a.data(), a.size()}, {b.data(), b.size()}};
   // Call 0 really writes the first piece and call 1 reports a full disk, so exactly 102400 bytes
   // count as done.
   Transfers::failAt = 1;
   size_t done = 0;
   EXPECT_EQ(FILEIO_ERROR, FileIO_Writev(&f, two, 2, 2 * kPiece, &done));
   EXPECT_EQ(kPiece, done);

   // Through the buffer, a failing block counts nothing of its own.
   struct iovec small[] = {{a.data(), 300}, {b.data(), 300}};
   // Clearing the sizes restarts the numbering, so failAt = 0 hits the next call. The two 300-byte
   // pieces share one block, and its failure must give a count of 0 rather than 300 or the earlier
   // 102400.
   Transfers::sizes.clear();
   Transfers::failAt = 0;
   EXPECT_EQ(FILEIO_ERROR, FileIO_Writev(&f, small, 2, 600, &done));
   EXPECT_EQ(0u, done);
   FileIO_Close(&f);
   // Neither failed call reached WriteFile, so the file holds just the first piece.
   EXPECT_EQ((int64_t)kPiece, File_GetSize(path.c_str()));
}

TEST_F(CountedTransfers, AWriteThatMovesNothingIsAnErrorAndAnEmptyOneNoCall)
{
   TempDir dir;
   std::string path = dir.File("stall.rkdk");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   // The first call returns TRUE with 0 bytes moved. A retry would be call 1, which stallAt no
   // longer catches; it would write for real and show up as a second entry in sizes.
   Transfers::stallAt = 0;
   size_t done = 99;
   EXPECT_EQ(FILEIO_ERROR, FileIO_Write(&f, "abc", 3, &done));
   EXPECT_EQ(0u, done);
   EXPECT_EQ(1u, Transfers::sizes.size()) << "one call, not a loop";

   Transfers::sizes.clear();
   done = 99;
   // stallAt is still 0, so any system call made for the empty request would stall. Success with
   // an empty sizes list shows that none was made, while done is still set to 0.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&f, "abc", 0, &done));
   EXPECT_EQ(0u, done);
   EXPECT_TRUE(Transfers::sizes.empty());
   FileIO_Close(&f);
}

TEST_F(CountedTransfers, RequestsAboveTwoGigabytesMoveInPieces)
{
   TempDir dir;
   std::string path = dir.File("huge.rkdk");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN_CREATE_EMPTY));
   // The seam moves nothing, so the buffer is never touched past its end.
   char tiny[1];
   // 5368709120 bytes, more than a DWORD can hold. The cast comes before the shift because 5 << 30
   // overflows an int. Pieces of at most INT32_MAX bytes make this at least three calls, so the
   // failure at call 2 below is reached.
   const size_t huge = (size_t)5 << 30;
   Transfers::pretend = true;
   size_t done = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&f, tiny, huge, &done));
   EXPECT_EQ(huge, done);
   for (DWORD size : Transfers::sizes) {
      EXPECT_LE(size, (DWORD)INT32_MAX);
   }

   Transfers::sizes.clear();
   // Calls 0 and 1 pretend to move a full piece each and call 2 fails, so the read must report two
   // pieces rather than 0 or the whole request.
   Transfers::failAt = 2;
   EXPECT_EQ(FILEIO_ERROR, FileIO_Read(&f, tiny, huge, &done));
   EXPECT_EQ((size_t)2 * FILEIO_WIN32_MAX_PIECE, done);
   FileIO_Close(&f);
}

TEST(FileIOWin32Test, PreadvReadsAtTheOffsetAndTruncateKeepsThePosition)
{
   TempDir dir;
   std::string path = dir.File("positioned.rkdk");
   WriteBytes(path, "0123456789");
   FileIODescriptor f = {};
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&f, path.c_str(),
                                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                         FILEIO_OPEN));
   char a[3], b[4];
   struct iovec two[] = {{a, sizeof a}, {b, sizeof b}};
   // Reads 7 bytes from offset 2: "234" fills the three bytes of a, and "5678" the four of b.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Preadv(&f, two, 2, 2, 7));
   EXPECT_EQ("234", std::string(a, 3));
   EXPECT_EQ("5678", std::string(b, 4));
   struct iovec past = {a, sizeof a};
   // Only '9' is left at offset 9, so 3 bytes cannot be read. The positioned read reports this as
   // FILEIO_ERROR, unlike FileIO_Read, which gives FILEIO_READ_ERROR_EOF for a short read.
   EXPECT_EQ(FILEIO_ERROR, FileIO_Preadv(&f, &past, 1, 9, 3));

   ASSERT_EQ(7, FileIO_Seek(&f, 7, FILEIO_SEEK_BEGIN));
   // Cuts the file to 4 bytes while the position is 7, beyond the new end. The seek by 0 from the
   // current position then reads the position back, which must still be 7.
   EXPECT_TRUE(FileIO_Truncate(&f, 4));
   EXPECT_EQ(4, FileIO_GetSize(&f));
   EXPECT_EQ(7, FileIO_Seek(&f, 0, FILEIO_SEEK_CURRENT));
   FileIO_Close(&f);
}

TEST(FileIOWin32Test, QueriesByPath)
{
   TempDir dir;
   char **names = NULL;
   // An empty directory lists as 0, so "." and ".." are not counted. A missing one gives -1 and
   // leaves names NULL.
   EXPECT_EQ(0, File_ListDirectory(dir.path.c_str(), &names));
   free(names);
   names = NULL;
   EXPECT_EQ(-1, File_ListDirectory(dir.File("missing").c_str(), &names));
   EXPECT_EQ(nullptr, names);

   std::string sub = dir.File("sub");
   EXPECT_TRUE(File_CreateDirectory(sub.c_str()));
   EXPECT_FALSE(File_CreateDirectory(sub.c_str()));
   WriteBytes(dir.File("a.ruk"), "abc");
   ASSERT_EQ(2, File_ListDirectory(dir.path.c_str(), &names));
   // The names are copied before they are freed; each name and the array are separate allocations
   // that the caller releases. Sorting then makes the comparison independent of the listing order.
   std::vector<std::string> listed = {names[0], names[1]};
   free(names[0]);
   free(names[1]);
   free(names);
   std::sort(listed.begin(), listed.end());
   EXPECT_EQ((std::vector<std::string>{"a.ruk", "sub"}), listed);

   EXPECT_EQ(3, File_GetSize(dir.File("a.ruk").c_str()));
   EXPECT_EQ(-1, File_GetSize(dir.File("missing").c_str()));
   // The two paths differ as strings but lead to one file, so comparing the text would not be
   // enough.
   EXPECT_TRUE(File_IsSameFile(dir.File("a.ruk").c_str(), (sub + "\\..\\a.ruk").c_str()));
   EXPECT_FALSE(File_IsSameFile(dir.File("a.ruk").c_str(), sub.c_str()));
   EXPECT_TRUE(File_DeleteEmptyDirectory(sub.c_str()));
   EXPECT_EQ(0, File_Unlink(dir.File("a.ruk").c_str()));
   EXPECT_EQ(-1, File_Unlink(dir.File("a.ruk").c_str()));
}

} // namespace
