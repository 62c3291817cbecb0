/*
 * Exercises the user file through its public calls, each test on a fresh file in a temporary
 * directory of its own. One test adds users, checks right and wrong passwords, looks at the raw
 * text and mode of the file, and then replaces a password. The other tries unusable names and
 * appends malformed lines by hand to see that they let nobody in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "standinUsers.h"

namespace {

class StandinUsersTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array.
      char tmpl[] = "/tmp/standinUsersXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      mDir = tmpl;
      // Only the path is set here; the first successful AddUser creates the file.
      mPath = mDir + "/users";
   }
   void TearDown() override { system(("rm -rf " + mDir).c_str()); }
   std::string Read()
   {
      std::ifstream in(mPath);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   }
   std::string mDir, mPath;
};

TEST_F(StandinUsersTest, PasswordsAreCheckedAgainstSaltedHashes)
{
   std::string error;
   ASSERT_TRUE(standinusers::AddUser(mPath, "alice", "s3cret", &error)) << error;
   ASSERT_TRUE(standinusers::AddUser(mPath, "bob", "s3cret", &error)) << error;
   EXPECT_TRUE(standinusers::CheckPassword(mPath, "alice", "s3cret"));
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "alice", "s3cre"));
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "alice", ""));
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "carol", "s3cret"));
   EXPECT_TRUE(standinusers::HasUser(mPath, "bob"));

   std::string text = Read();
   EXPECT_EQ(std::string::npos, text.find("s3cret"));
   // Same password, different salts: the lines differ past the name.
   size_t second = text.find('\n') + 1;
   EXPECT_NE(text.substr(5, second - 6), text.substr(second + 3));
   struct stat st;
   ASSERT_EQ(0, stat(mPath.c_str(), &st));
   // The mask drops the file type bits that st_mode also carries.
   EXPECT_EQ(0600u, st.st_mode & 0777);

   // Replacing a password keeps one line for the user.
   ASSERT_TRUE(standinusers::AddUser(mPath, "alice", "other", &error));
   // A lookup stops at the first matching line and new entries go last, so a leftover old line
   // would still accept "s3cret" here.
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "alice", "s3cret"));
   EXPECT_TRUE(standinusers::CheckPassword(mPath, "alice", "other"));
   EXPECT_TRUE(standinusers::CheckPassword(mPath, "bob", "s3cret"));
}

TEST_F(StandinUsersTest, BadNamesAndDamagedLinesAreRefused)
{
   std::string error;
   for (const char *name : {"", "a:b", "a\nb"}) {
      EXPECT_FALSE(standinusers::AddUser(mPath, name, "pw", &error)) << name;
   }
   ASSERT_TRUE(standinusers::AddUser(mPath, "alice", "pw", &error));
   std::string good = Read();
   // Each line breaks a different rule: trent's salt and hash have the right lengths, 32 and 64
   // digits, so only the count of 0 refuses it.
   std::ofstream(mPath, std::ios::app)
      << "mallory:pbkdf2-sha256:10000:00:00\n"                 // short salt and hash
      << "eve:plain:1:" << std::string(32, '0') << ":pw\n"      // unknown scheme
      << "trent:pbkdf2-sha256:0:" << std::string(32, '0') << ":" << std::string(64, '0')
      << "\n"                                                   // no iterations
      << "::::\n";
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "mallory", ""));
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "eve", "pw"));
   EXPECT_FALSE(standinusers::CheckPassword(mPath, "trent", ""));
   EXPECT_TRUE(standinusers::CheckPassword(mPath, "alice", "pw"));
   // A file that cannot be opened counts as having no users.
   EXPECT_FALSE(standinusers::CheckPassword(mDir + "/missing", "alice", "pw"));
}

} // namespace
