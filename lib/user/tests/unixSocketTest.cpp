/*
 * UNIX-domain sockets below folders of any length, and the short private
 * folders daemons keep their sockets in, on real sockets in real folders.
 */

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file.h"
#include "longPath.h"
#include "unixSocket.h"

namespace {

class UnixSocketTest : public ::testing::Test {
protected:
   std::string dir;

   void SetUp() override
   {
      char tmpl[] = "/tmp/unixSocketXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
   }
   void TearDown() override { File_DeleteDirectoryTree(dir.c_str()); }
};

struct Socket {
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ~Socket()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

bool
IsSocket(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/* A listener at `path`, a client connected to it by the same path, and one
 * byte across: the socket is where the path says, whatever its length. */
TEST_F(UnixSocketTest, BindAndConnectBelowFoldersOfAnyLength)
{
   const struct Case {
      size_t folderLength;
      const char *name;
   } cases[] = {
      {40, "server-vmdb-fd"},
      {UNIXSOCKET_PATH_MAX - 15, "server-vmdb-fd"},   // exactly 107 bytes: as it stands
      {UNIXSOCKET_PATH_MAX - 14, "server-vmdb-fd"},   // 108: through the folder
      {200, "server-vmdb-fd"},
      {1000, "ruk0123456789abcdef"},
      {200, "a-socket-whose-own-name-is-long-yet-within-the-address-that-it-fits-in"},
   };
   for (const Case &c : cases) {
      std::string folder = MakeLongDir(dir, c.folderLength);
      std::string path = folder + "/" + c.name;
      SCOPED_TRACE(path.size());
      ASSERT_EQ(c.folderLength, folder.size());
      Socket server, client;
      ASSERT_EQ(0, UnixSocket_Bind(server.fd, path.c_str())) << strerror(errno);
      ASSERT_EQ(0, listen(server.fd, 1));
      EXPECT_TRUE(IsSocket(path));
      EXPECT_EQ(path.size() <= UNIXSOCKET_PATH_MAX, UnixSocket_Fits(path.c_str()));
      ASSERT_EQ(0, UnixSocket_Connect(client.fd, path.c_str())) << strerror(errno);
      int accepted = accept(server.fd, nullptr, nullptr);
      ASSERT_GE(accepted, 0);
      char byte = 0;
      EXPECT_EQ(1, write(client.fd, "k", 1));
      EXPECT_EQ(1, read(accepted, &byte, 1));
      EXPECT_EQ('k', byte);
      close(accepted);
      unlink(path.c_str());
   }
}

/* Failures keep connect()'s meaning, long path or not; a name that cannot
 * fit even through its folder says so, with the path and the limit. */
TEST_F(UnixSocketTest, FailuresSayWhy)
{
   std::string longFolder = MakeLongDir(dir, 200);
   std::string stale = longFolder + "/stale";
   {
      Socket gone;
      ASSERT_EQ(0, UnixSocket_Bind(gone.fd, stale.c_str()));
   }   // bound, never listened, closed: the file stays, nobody answers
   std::string tooLong = longFolder + "/" + std::string(100, 'n');
   const struct Case {
      std::string path;
      int err;
   } cases[] = {
      {dir + "/nothing", ENOENT},
      {longFolder + "/nothing", ENOENT},
      {longFolder + "/missing/sock", ENOENT},
      {stale, ECONNREFUSED},
      {tooLong, ENAMETOOLONG},
      {"", ENOENT},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      Socket s;
      errno = 0;
      EXPECT_EQ(-1, UnixSocket_Connect(s.fd, c.path.c_str()));
      EXPECT_EQ(c.err, errno) << strerror(errno);
   }
   Socket s;
   errno = 0;
   EXPECT_EQ(-1, UnixSocket_Bind(s.fd, tooLong.c_str()));
   EXPECT_EQ(ENAMETOOLONG, errno);
   char *text = UnixSocket_ErrorText(tooLong.c_str(), ENAMETOOLONG);
   EXPECT_NE(nullptr, strstr(text, tooLong.c_str())) << text;
   EXPECT_NE(nullptr, strstr(text, "107")) << text;
   free(text);
   text = UnixSocket_ErrorText(stale.c_str(), ECONNREFUSED);
   EXPECT_EQ(stale + ": " + strerror(ECONNREFUSED), text);
   free(text);
}

/* The short folder: private, short, recorded by the link in the long
 * folder, taken back while it is still ours, replaced when it is not. */
TEST_F(UnixSocketTest, ShortFolderIsPrivateRecordedAndTakenBack)
{
   unsetenv("XDG_RUNTIME_DIR");
   std::string longFolder = MakeLongDir(dir, 200);
   std::string link = longFolder + "/sockets";
   auto Target = [&] {
      char buf[4096];
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      return n > 0 ? std::string(buf, n) : std::string();
   };

   char *made = UnixSocket_MakeShortDir(link.c_str());
   ASSERT_NE(nullptr, made) << strerror(errno);
   std::string shortDir = made;
   free(made);
   EXPECT_EQ(0u, shortDir.rfind("/tmp/tamric-", 0)) << shortDir;
   EXPECT_LE(shortDir.size(), (size_t)UNIXSOCKET_SHORT_DIR_MAX);
   struct stat st;
   ASSERT_EQ(0, lstat(shortDir.c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 07777);
   EXPECT_EQ(shortDir, Target());

   /* A socket made there is reached by its long name, through the link. */
   Socket server, client;
   ASSERT_EQ(0, UnixSocket_Bind(server.fd, (shortDir + "/sock").c_str()));
   ASSERT_EQ(0, listen(server.fd, 1));
   EXPECT_EQ(0, UnixSocket_Connect(client.fd, (link + "/sock").c_str())) << strerror(errno);

   /* The next start (a daemon killed, its socket left) takes it back. */
   made = UnixSocket_MakeShortDir(link.c_str());
   ASSERT_NE(nullptr, made);
   EXPECT_EQ(shortDir, made);
   free(made);

   /* No longer ours alone: a new one, and the link follows it. */
   ASSERT_EQ(0, chmod(shortDir.c_str(), 0755));
   made = UnixSocket_MakeShortDir(link.c_str());
   ASSERT_NE(nullptr, made);
   std::string second = made;
   free(made);
   EXPECT_NE(shortDir, second);
   EXPECT_EQ(second, Target());
   unlink((shortDir + "/sock").c_str());
   rmdir(shortDir.c_str());

   /* Gone (a reboot emptied /tmp): a new one. */
   ASSERT_EQ(0, rmdir(second.c_str()));
   made = UnixSocket_MakeShortDir(link.c_str());
   ASSERT_NE(nullptr, made);
   std::string third = made;
   free(made);
   EXPECT_TRUE(File_IsDirectory(third.c_str()));
   EXPECT_EQ(third, Target());

   /* Removal takes the link and the folder. */
   UnixSocket_RemoveShortDir(link.c_str());
   EXPECT_FALSE(File_Exists(third.c_str()));
   EXPECT_EQ("", Target());

   /* Where sockets were kept before: a real folder with a stale socket. */
   ASSERT_EQ(0, mkdir(link.c_str(), 0700));
   {
      Socket old;
      ASSERT_EQ(0, UnixSocket_Bind(old.fd, (link + "/server-vmdb-fd").c_str()));
   }
   made = UnixSocket_MakeShortDir(link.c_str());
   ASSERT_NE(nullptr, made) << strerror(errno);
   EXPECT_EQ(made, Target());
   UnixSocket_RemoveShortDir(link.c_str());
   free(made);

   /* A folder holding anything but sockets is not ours to clear. */
   ASSERT_EQ(0, mkdir(link.c_str(), 0700));
   ASSERT_EQ(0, mkdir((link + "/keep").c_str(), 0700));
   errno = 0;
   EXPECT_EQ(nullptr, UnixSocket_MakeShortDir(link.c_str()));
   EXPECT_NE(0, errno);
   EXPECT_TRUE(File_IsDirectory((link + "/keep").c_str()));
}

/* The runtime folder is used when it is the user's own and short enough. */
TEST_F(UnixSocketTest, ShortFolderPrefersTheRuntimeFolder)
{
   std::string runtime = dir + "/run";
   ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
   std::string tooLong = MakeLongDir(dir, 120);
   std::string shared = dir + "/shared";
   ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
   ASSERT_EQ(0, chmod(shared.c_str(), 0777));
   const struct Case {
      std::string env;
      std::string base;
   } cases[] = {
      {runtime, runtime},
      {tooLong, "/tmp"},
      {shared, "/tmp"},
      {"relative", "/tmp"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.env);
      setenv("XDG_RUNTIME_DIR", c.env.c_str(), 1);
      std::string link = dir + "/link";
      char *made = UnixSocket_MakeShortDir(link.c_str());
      ASSERT_NE(nullptr, made);
      EXPECT_EQ(0u, std::string(made).rfind(c.base + "/tamric-", 0)) << made;
      UnixSocket_RemoveShortDir(link.c_str());
      EXPECT_FALSE(File_Exists(made));
      free(made);
   }
   unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
