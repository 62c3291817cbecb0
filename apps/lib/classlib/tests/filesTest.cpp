/*
 * POSIX files in a temporary directory: reading to the end, writers that
 * empty or keep a file, the system's texts for failures, a write that the
 * system refuses part of the way (file size limit), directory listings
 * with a dangling entry, and the standard objects.
 */

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "childProcess.h"
#include "classlib/IO/files.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::IO;
using classlibtest::Text;

namespace {

// Gives each test a fresh directory in mDir and removes it with its contents afterwards, so tests
// can reuse file names without meeting each other's files.
class ClasslibFilesTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // mkdtemp writes the final name over the X's, so this must be a writable array and is copied
      // to mDir only after the call.
      char pattern[] = "/tmp/classlibFilesXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(pattern));
      mDir = pattern;
   }
   void TearDown() override
   {
      std::string command = "rm -rf '" + mDir + "'";
      ASSERT_EQ(0, system(command.c_str()));
   }
   std::string Path(const char *name) { return mDir + "/" + name; }

   // The three-byte buffer forces many short reads: a 21-byte file needs at least seven before the
   // -1 that ends the loop.
   std::string ReadAll(const std::string &path)
   {
      Reader *reader = OpenFileReader(path.c_str());
      std::string all;
      char buffer[3];
      int32_t n;
      while ((n = reader->Read(buffer, sizeof buffer)) != -1) {
         EXPECT_GT(n, 0) << "the end is -1, never 0";
         all.append(buffer, (size_t)n);
      }
      reader->Close();
      Release(reader);
      return all;
   }

   // Closes and releases the writer it is given, so callers can pass an opener's result straight
   // in and must not use it again.
   void WriteAll(Writer *writer, const std::string &text)
   {
      EXPECT_EQ((int32_t)text.size(), writer->Write(text.data(), (int32_t)text.size()));
      writer->Close();
      Release(writer);
   }

   std::string mDir;
};

template <typename F>
std::string
IOFailure(F body)
{
   return classlibtest::MessageOf<IOException>(body);
}

TEST_F(ClasslibFilesTest, WritersAndReaders)
{
   std::string vmx = Path("alice.ruk");
   WriteAll(OpenFileWriter(vmx.c_str()), "config.version = \"8\"\n");
   EXPECT_EQ("config.version = \"8\"\n", ReadAll(vmx));
   EXPECT_EQ(21, GetFileSize(vmx.c_str()));

   WriteAll(OpenFileAppender(vmx.c_str()), "displayName = \"alice\"\n");
   EXPECT_EQ("config.version = \"8\"\ndisplayName = \"alice\"\n", ReadAll(vmx));
   // OpenFileWriter empties the file that the appender had just extended to 43 bytes, so only "x"
   // is left.
   WriteAll(OpenFileWriter(vmx.c_str()), "x");
   EXPECT_EQ("x", ReadAll(vmx));

   Reader *reader = OpenFileReader(vmx.c_str());
   EXPECT_EQ(vmx, reader->GetName());
   Release(reader);   // not closed first: the descriptor goes with it

   std::string moved = Path("disk.rkdk");
   Rename(vmx.c_str(), moved.c_str());
   EXPECT_EQ(Path("disk.rkdk"), Text(JoinPath(mDir.c_str(), "disk.rkdk")));
   // substr(5) drops "/tmp/", so the path leaves the directory and enters it again by name.
   // Resolving it gives back the plain path, provided /tmp is not itself a symbolic link.
   char *real = GetRealPath((mDir + "/./../" + mDir.substr(5) + "/disk.rkdk").c_str());
   EXPECT_STREQ(moved.c_str(), real);
   // The resolved path is an array the caller owns.
   StringLib::DeleteArray(real);
   Remove(moved.c_str());

   std::string missing = Path("missing.ruk");
   const std::string noEntry = "No such file or directory";
   // Release matters only if the open unexpectedly succeeds; the reader would leak otherwise.
   EXPECT_EQ(noEntry, IOFailure([&] { Release(OpenFileReader(missing.c_str())); }));
   EXPECT_EQ(noEntry, IOFailure([&] { GetFileSize(missing.c_str()); }));
   EXPECT_EQ(noEntry, IOFailure([&] { Remove(missing.c_str()); }));
   EXPECT_EQ(noEntry, IOFailure([&] { Rename(missing.c_str(), vmx.c_str()); }));
   EXPECT_EQ("Is a directory", IOFailure([&] { Release(OpenFileWriter(mDir.c_str())); }));
}

TEST_F(ClasslibFilesTest, WritePastTheFileSizeLimitThrows)
{
   std::string path = Path("big.rkdk");
   // The limit and the ignored signal apply to the whole process, and a lowered hard limit can't
   // be raised again without privilege, so this runs in a child.
   ChildResult child = RunInChild([&] {
      // By default SIGXFSZ ends the process. Once it is ignored, the write past the limit fails
      // with an error that can be reported.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {1000, 1000};
      setrlimit(RLIMIT_FSIZE, &limit);
      Writer *writer = OpenFileWriter(path.c_str());
      std::string data(3000, 'd');
      // Of the 3000 bytes the system takes the first 1000 and refuses the rest. The caller gets an
      // exception although part of the data is in the file, as the size check in the parent shows.
      std::string message = IOFailure([&] { writer->Write(data.data(), 3000); });
      Release(writer);
      /* Exit code: 0 when the refusal was reported as the system's text. */
      _exit(message == "File too large" ? 0 : 1);
   });
   ASSERT_FALSE(child.timedOut);
   EXPECT_TRUE(child.exited);
   EXPECT_EQ(0, child.status) << child.err;
   EXPECT_EQ(1000, GetFileSize(path.c_str())) << "what the system took";
}

TEST_F(ClasslibFilesTest, DirectoryListing)
{
   WriteAll(OpenFileWriter(Path("team.ruk").c_str()), "");
   // The link's target is never created, so the entry is listed by the directory but stat on it
   // fails.
   ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
   classlibtest::CapturedLog log;

   DirReader *dir = OpenDirectory(mDir.c_str());
   ASSERT_NE(nullptr, dir);
   struct stat st;
   ASSERT_EQ(0, stat(mDir.c_str(), &st));
   // The system counts seconds and the reader milliseconds; the cast makes the multiplication 64
   // bits wide.
   EXPECT_EQ((int64_t)st.st_mtime * 1000, dir->GetModificationTime());
   std::map<std::string, std::pair<std::string, bool>> seen;
   DirEntry entry;
   // One entry object is refilled on every round, so its strings are copied into the map before
   // the next call.
   while (dir->Next(entry)) {
      seen[Text(entry.name)] = {Text(entry.fullPath), entry.isDirectory};
   }
   EXPECT_FALSE(dir->Next(entry));
   delete dir;

   // Comparing whole maps also proves that "dangling" was left out, and the sorted keys make the
   // order of the listing irrelevant.
   std::map<std::string, std::pair<std::string, bool>> expected = {
      {".", {Path("."), true}},
      {"..", {Path(".."), true}},
      {"team.ruk", {Path("team.ruk"), false}},
   };
   EXPECT_EQ(expected, seen);
   std::string text = log.Text();
   std::string line = " info] Couldn't stat " + Path("dangling") + "\n";
   EXPECT_NE(std::string::npos, text.find(line)) << text;
   EXPECT_EQ(text.find(line), text.rfind(line)) << "one line";

   // A path that is no directory, or doesn't exist, gives null here, where the file openers throw.
   EXPECT_EQ(nullptr, OpenDirectory(Path("team.ruk").c_str()));
   EXPECT_EQ(nullptr, OpenDirectory(Path("nowhere").c_str()));
}

TEST(ClasslibFiles, StandardObjectsKeepTheirDescriptors)
{
   Reader *in = CreateStandardReader();
   Writer *out = CreateStandardWriter();
   EXPECT_STREQ("<input>", in->GetName());
   EXPECT_STREQ("<output>", out->GetName());
   // Closing and releasing these objects must leave descriptors 0 and 1 open, since the rest of
   // the process still uses them. F_GETFD fails on a closed descriptor.
   in->Close();
   out->Close();
   Release(in);
   Release(out);
   EXPECT_NE(-1, fcntl(0, F_GETFD));
   EXPECT_NE(-1, fcntl(1, F_GETFD));
   EXPECT_STREQ("<output>", GetStandardOutput()->GetName());
   EXPECT_STREQ("<input>", GetStandardInput()->GetName());
}

} // namespace
