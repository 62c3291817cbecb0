/*
 * Runs the account store on real files and checks both what it returns and what it leaves on disk:
 * the XML text, the file modes and the inode. Each test gets its own temporary directory as HOME,
 * set before the store is created. An account is kept under its name without the first letter, so
 * "xalice" becomes the element alice. Two tests fork writers: one is killed during its save, and
 * several save at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "classlib/Crypto/accountStore.h"
#include "classlib/StringLib/base64.h"
#include "classlibTestUtil.h"

using classlibtest::Text;
using zel::String;
using zel::Crypto::AccountStore;

namespace {

std::string
ReadFile(const std::string &path)
{
   // A file that cannot be opened reads as "", which one test uses to show that a file was not
   // made.
   std::ifstream in(path, std::ios::binary);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

void
WriteFile(const std::string &path, const std::string &text)
{
   // The temporary stream dies at the end of this statement, so the file is flushed and closed
   // before the caller goes on.
   std::ofstream(path, std::ios::binary) << text;
}

/* Waits for a child, bounded; a child still running then is killed. */
int
WaitChild(pid_t pid)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   int status = 0;
   while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
         // The blocking wait after the kill reaps the child. The -1 returned then counts neither
         // as an exit nor as a death by signal, so both callers' checks fail.
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return status;
}

} // namespace

class ClasslibAccountStore : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // mkdtemp writes over the six X, so this must be a writable array.
      char dir[] = "/tmp/zelStoreXXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      mHome = dir;
      const char *old = getenv("HOME");
      mOldHome = old != nullptr ? old : "";
      setenv("HOME", mHome.c_str(), 1);
      mStore.reset(zel::Crypto::CreateAccountStore());
   }
   void TearDown() override
   {
      setenv("HOME", mOldHome.c_str(), 1);
      std::string command = "rm -rf '" + mHome + "'";
      ASSERT_EQ(system(command.c_str()), 0);
   }

   bool Set(const char *account, const char *password)
   {
      return mStore->SetPassword(account, nullptr, String(String::Borrowed, password));
   }
   std::string Get(const char *account)
   {
      String out;
      return mStore->GetPassword(account, nullptr, out) ? Text(out) : "<none>";
   }
   std::string StorePath() const { return mHome + "/.zel-passwd"; }

   std::string mHome;
   std::string mOldHome;
   std::unique_ptr<AccountStore> mStore;
};

TEST_F(ClasslibAccountStore, FirstPasswordMakesPrivateFilesAndSealsTheValue)
{
   ASSERT_TRUE(Set("xalice", "s3cret pass"));
   std::string text = ReadFile(StorePath());
   EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
   size_t open = text.find("<zel><AccountInfo><alice account=\"xalice\">");
   ASSERT_NE(open, std::string::npos) << text;
   // The first > after the element's opening lies behind the account attribute, so the value
   // starts there.
   size_t start = text.find('>', text.find("<alice")) + 1;
   std::string value = text.substr(start, text.find("</alice>") - start);
   EXPECT_NE(text.find("</alice></AccountInfo></zel>"), std::string::npos) << text;

   /* The value is Base64 of nonce, sealed text and tag. */
   std::vector<uint8_t> bytes(value.size());
   int32_t length = (int32_t)bytes.size();
   zel::StringLib::Base64Decode(value.data(), (int32_t)value.size(), bytes.data(), &length);
   // 12 for the nonce, 11 for "s3cret pass" and 16 for the tag make 39: sealing adds 28 bytes and
   // no padding.
   EXPECT_EQ(length, 12 + 11 + 16);
   EXPECT_EQ(Get("xalice"), "s3cret pass");

   struct stat info;
   ASSERT_EQ(stat(StorePath().c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   ASSERT_EQ(stat((mHome + "/.zel-passwd.key").c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   EXPECT_EQ(info.st_size, 32);
}

TEST_F(ClasslibAccountStore, WithoutHomeTheStoreIsInTheWorkingDirectory)
{
   char previous[PATH_MAX];
   ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
   ASSERT_EQ(chdir(mHome.c_str()), 0);
   unsetenv("HOME");
   // The results are only kept here and checked after the directory and HOME are put back, so a
   // failed check cannot leave later tests in the wrong place. The working directory is mHome, so
   // StorePath still names the expected file.
   bool saved = Set("xbob", "pw");
   std::string got = Get("xbob");
   ASSERT_EQ(chdir(previous), 0);
   setenv("HOME", mHome.c_str(), 1);
   EXPECT_TRUE(saved);
   EXPECT_EQ(got, "pw");
   EXPECT_NE(ReadFile(StorePath()).find("<bob"), std::string::npos);
}

TEST_F(ClasslibAccountStore, NamesThatWouldNotReadBackAreRefusedAndTheStoreStillLoads)
{
   ASSERT_TRUE(Set("xkeep", "kept"));
   // "ab" has only plain characters but is refused for its length; the last name ends in a
   // two-byte UTF-8 letter.
   const char *accounts[] = {nullptr, "", "ab", "a/etc", "a.dot", "a b c", "a<x>", "xx\xc3\xa9"};
   for (const char *account : accounts) {
      SCOPED_TRACE(account != nullptr ? account : "(null)");
      EXPECT_FALSE(Set(account, "pw"));
      EXPECT_EQ(Get(account), "<none>");
      EXPECT_FALSE(mStore->RemovePassword(account));
   }
   const char *certificates[] = {nullptr, "", "../escape", "sub/cert", ".zel-passwd", "a cert"};
   const uint8_t data[] = {1, 2, 3};
   for (const char *certificate : certificates) {
      SCOPED_TRACE(certificate != nullptr ? certificate : "(null)");
      EXPECT_FALSE(mStore->SetCertificate(certificate, data, 3));
   }
   EXPECT_EQ(Get("xkeep"), "kept");
   EXPECT_EQ(ReadFile(mHome + "/../escape"), "");
}

TEST_F(ClasslibAccountStore, EmptyPasswordKeepsAndRemovingAnAbsentEntryChangesNothing)
{
   ASSERT_TRUE(Set("xcarol", "first"));
   EXPECT_TRUE(Set("xcarol", ""));
   EXPECT_EQ(Get("xcarol"), "first");
   EXPECT_TRUE(Set("xcarol", "second"));
   EXPECT_EQ(Get("xcarol"), "second");

   struct stat before;
   ASSERT_EQ(stat(StorePath().c_str(), &before), 0);
   std::string bytes = ReadFile(StorePath());
   EXPECT_FALSE(mStore->RemovePassword("xdave"));
   struct stat after;
   ASSERT_EQ(stat(StorePath().c_str(), &after), 0);
   // A store written anew and renamed into place would have another inode number, even with equal
   // bytes.
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(ReadFile(StorePath()), bytes);

   EXPECT_TRUE(mStore->RemovePassword("xcarol"));
   EXPECT_EQ(Get("xcarol"), "<none>");
}

TEST_F(ClasslibAccountStore, AccountsSharingAKeyNeverReadEachOther)
{
   // Both accounts come down to the key "user". The account recorded in the entry decides whose it
   // is, so the second one can neither read, replace nor remove it.
   ASSERT_TRUE(Set("xuser", "mine"));
   EXPECT_FALSE(Set("yuser", "theirs"));
   EXPECT_EQ(Get("yuser"), "<none>");
   EXPECT_FALSE(mStore->RemovePassword("yuser"));
   EXPECT_EQ(Get("xuser"), "mine");
}

TEST_F(ClasslibAccountStore, OlderScrambledValuesAreStillRead)
{
   /* "secret" and the path below, each byte combined with 42. */
   std::string path = mHome + "/cert1";
   std::string scrambled;
   // Combining with 42 twice gives the byte back: 's' is 115 and becomes 89, the 'Y' that starts
   // YOIXO^ below. A '/' becomes byte 5, so the loader must let control characters through as
   // well.
   for (char c : path) {
      scrambled += (char)(c ^ 42);
   }
   WriteFile(path, "old data");
   std::string escaped;
   for (char c : scrambled) {
      escaped += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
   }
   WriteFile(StorePath(), "<zel><AccountInfo><alice>YOIXO^</alice></AccountInfo>"
                          "<CertInfo><cert1>" + escaped + "</cert1></CertInfo></zel>");
   EXPECT_EQ(Get("xalice"), "secret");
   EXPECT_EQ(Get("zalice"), "secret") << "an entry with no recorded account serves as before";

   uint8_t *data = nullptr;
   int32_t length = 0;
   // On success the caller owns the array and frees it with delete[].
   ASSERT_TRUE(mStore->GetCertificate("cert1", &data, &length));
   EXPECT_EQ(std::string((char *)data, (size_t)length), "old data");
   delete[] data;
}

TEST_F(ClasslibAccountStore, CertificateDataFileIsReplacedNeverFollowed)
{
   const uint8_t first[] = {'o', 'n', 'e'};
   const uint8_t second[] = {'t', 'w', 'o', '!'};
   ASSERT_TRUE(mStore->SetCertificate("host1", first, 3));
   ASSERT_TRUE(mStore->SetCertificate("host1", second, 4));
   uint8_t *data = nullptr;
   int32_t length = 0;
   ASSERT_TRUE(mStore->GetCertificate("host1", &data, &length));
   EXPECT_EQ(std::string((char *)data, (size_t)length), "two!");
   delete[] data;
   struct stat info;
   ASSERT_EQ(stat((mHome + "/host1").c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   // The closing tag alone does not match, since "</host1>" has no "<" after the name; a plain
   // path ending in "/host1" right before that tag would.
   EXPECT_EQ(ReadFile(StorePath()).find("host1</"), std::string::npos) << "the path is sealed";

   std::string target = mHome + "/elsewhere";
   WriteFile(target, "untouched");
   ASSERT_EQ(symlink(target.c_str(), (mHome + "/linked").c_str()), 0);
   ASSERT_TRUE(mStore->SetCertificate("linked", first, 3));
   EXPECT_EQ(ReadFile(target), "untouched");
   EXPECT_FALSE(mStore->GetCertificate("missing", &data, &length));
}

TEST_F(ClasslibAccountStore, KeyFileOthersCanReadIsRefused)
{
   ASSERT_TRUE(Set("xalice", "pw"));
   ASSERT_EQ(chmod((mHome + "/.zel-passwd.key").c_str(), 0644), 0);
   String out;
   EXPECT_FALSE(mStore->GetPassword("xalice", nullptr, out));
   // The refused calls must also leave the entry alone, which the last check shows once the mode
   // is back.
   EXPECT_FALSE(Set("xalice", "other"));
   EXPECT_FALSE(Set("xbob", "other"));
   EXPECT_FALSE(mStore->RemovePassword("xalice"));
   const uint8_t data[] = {1};
   EXPECT_FALSE(mStore->SetCertificate("cert", data, 1));
   ASSERT_EQ(chmod((mHome + "/.zel-passwd.key").c_str(), 0600), 0);
   EXPECT_EQ(Get("xalice"), "pw");
}

TEST_F(ClasslibAccountStore, WriterKilledDuringSaveLeavesTheOldStore)
{
   ASSERT_TRUE(Set("xalice", "pw"));
   std::string before = ReadFile(StorePath());
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      /* The next write past this size kills the process. */
      struct rlimit limit = {before.size() + 16, before.size() + 16};
      setrlimit(RLIMIT_FSIZE, &limit);
      // Sealed, 400 bytes become 428, and 572 in Base64, far past the 16 spare bytes of the limit.
      // Crossing it raises SIGXFSZ, whose default action ends the process.
      std::string longPassword(400, 'p');
      Set("xbob", longPassword.c_str());
      // Reached only if the save was not stopped; the parent then sees a normal exit and fails.
      _exit(0);
   }
   int status = WaitChild(child);
   ASSERT_TRUE(WIFSIGNALED(status)) << status;
   EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
   EXPECT_EQ(ReadFile(StorePath()), before);
   EXPECT_EQ(Get("xalice"), "pw");
   /* The killed writer's lock is broken by the next one. */
   EXPECT_TRUE(Set("xbob", "later"));
   EXPECT_EQ(Get("xbob"), "later");
}

TEST_F(ClasslibAccountStore, ConcurrentWritersKeepEveryEntry)
{
   const int kWriters = 3;
   const int kEach = 8;
   std::vector<pid_t> children;
   for (int w = 0; w < kWriters; w++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         std::unique_ptr<AccountStore> store(zel::Crypto::CreateAccountStore());
         bool ok = true;
         for (int i = 0; i < kEach; i++) {
            std::string account = "xw" + std::to_string(w) + "n" + std::to_string(i);
            // The call stands left of &&, so the later entries are still written after a failure.
            ok = store->SetPassword(account.c_str(), nullptr,
                                    String(String::Copy, account.c_str())) && ok;
         }
         _exit(ok ? 0 : 1);
      }
      children.push_back(child);
   }
   for (pid_t child : children) {
      int status = WaitChild(child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   }
   for (int w = 0; w < kWriters; w++) {
      for (int i = 0; i < kEach; i++) {
         std::string account = "xw" + std::to_string(w) + "n" + std::to_string(i);
         EXPECT_EQ(Get(account.c_str()), account);
      }
   }
}
