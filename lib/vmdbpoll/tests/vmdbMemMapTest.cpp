/*
 * A database in a memory-map file: two processes share it (the attacher's
 * commit reaches the creator's callback on its poll loop), files that are
 * not valid maps are refused without being read out of bounds, and the file
 * and its directory are private.
 */

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "childProcess.h"
#include "vmdb.h"
#include "vmdbMemMap.h"
#include "vmdbPoll.h"

namespace {

// Each test works in a fresh directory with mode 0700, because the mapping call refuses a
// directory that others can enter, as LinksAndSharedDirectoriesAreRefused shows.
class VmdbMemMapTest : public ::testing::Test {
protected:
   std::string dir;
   std::string file;

   void SetUp() override
   {
      // mkdtemp writes the final name into its argument, so this has to be a writable array and
      // not a string literal.
      char tmpl[] = "/tmp/vmdbmapXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));   // 0700
      dir = tmpl;
      file = dir + "/db.map";
   }
   void TearDown() override
   {
      unlink(file.c_str());
      // Recursive, since a test may leave a subdirectory behind that the mapping call has made.
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(0, system(cmd.c_str()));
   }

   bool FileExists() const { return access(file.c_str(), F_OK) == 0; }

   // Makes a real map and returns the bytes of its file, as the base for the damaged copies in
   // InvalidFilesAreRefused. The file has to be read while the map is held, because freeing the
   // last mapping removes it.
   std::string ValidBytes()
   {
      VmdbSimpleMemMap *map = nullptr;
      EXPECT_EQ(0, Vmdb_AllocSimpleMemMap(file.c_str(), 64 * 1024, &map));
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Vmdb_FreeSimpleMemMap(map);
      EXPECT_FALSE(FileExists()) << "the last mapping removes the file";
      return ss.str();
   }

   void Write(const std::string &bytes)
   {
      // O_TRUNC matters because cases of different length are written to one name: without it a
      // short case would keep the tail of a longer one.
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
      close(fd);
   }
};

// Appends "path=value;" for each change, so a repeated or additional change would show up in the
// comparison with the expected text.
void
OnChange(uintptr_t cbData, uintptr_t, VmdbTuple *changes)
{
   auto *seen = reinterpret_cast<std::string *>(cbData);
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      *seen += std::string(t->path) + "=" + (t->value ? t->value : "") + ";";
   }
}

TEST_F(VmdbMemMapTest, TwoProcessesShareOneDatabase)
{
   VmdbSimpleMemMap *map = nullptr;
   ASSERT_EQ(0, Vmdb_AllocSimpleMemMap(file.c_str(), 1 << 20, &map));
   struct stat st;
   ASSERT_EQ(0, stat(file.c_str(), &st));
   EXPECT_EQ(0600u, st.st_mode & 0777);
   VmdbDb *db = nullptr;
   // The result tells the two roles apart: 0 for the process that creates the database, 1 for one
   // that attaches, which the child checks.
   ASSERT_EQ(0, Vmdb_AllocDbOnMemMap(map, &db)) << "created";
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", "a", 7, 0, 0, VMDB_TYPE_NONE, nullptr));
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/a/", "s", 7, 0, 0, VMDB_TYPE_STR, nullptr));

   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(ctx, poll));
   std::string seen;
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)OnChange);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen);
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(ctx, "/a/s/", VMDB_CB_CHANGES, 1));

   std::string path = file;
   // The child leaves through _exit, so it does not run the exit handlers inherited from the test
   // program. Its status names the failed step: 2 for the map, 3 for attaching to the database, 4
   // for the context or the write.
   ChildResult child = RunInChild([path] {
      VmdbSimpleMemMap *m = nullptr;
      // Size 0 is enough for a file that exists, since the size in its header is used.
      if (Vmdb_AllocSimpleMemMap(path.c_str(), 0, &m) != 0) {
         _exit(2);
      }
      VmdbDb *d = nullptr;
      if (Vmdb_AllocDbOnMemMap(m, &d) != 1) {
         _exit(3);
      }
      VmdbCtx *c = nullptr;
      if (Vmdb_AllocCtx(d, &c) != VMDB_S_OK || Vmdb_Set(c, "/a/s/", "from child") != 0) {
         _exit(4);
      }
      // The context goes first, then the database, then the map that holds it. The parent frees
      // its own in the same order.
      Vmdb_FreeCtx(c);
      Vmdb_FreeDbOnMemMap(d);
      Vmdb_FreeSimpleMemMap(m);
      _exit(0);
   });
   ASSERT_TRUE(child.exited) << child.err;
   ASSERT_EQ(0, child.status) << child.err;
   EXPECT_TRUE(FileExists()) << "the creator still maps it";

   /* The wake-up waits in the FIFO; bounded rounds, not a sleep. */
   for (int i = 0; i < 100 && seen.empty(); i++) {
      VmdbPollPlain_RunOnce(poll, 100);
   }
   EXPECT_EQ("/a/s/=from child;", seen);
   // Reads the value directly as well, so the shared data is checked apart from the notification.
   char buf[64];
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/a/s/", buf, sizeof buf));
   EXPECT_STREQ("from child", buf);

   Vmdb_FreeCtx(ctx);
   VmdbPoll_Release(poll);
   Vmdb_FreeDbOnMemMap(db);
   Vmdb_FreeSimpleMemMap(map);
   EXPECT_FALSE(FileExists());
}

// One byte below the minimum is refused and leaves no file, while the minimum itself works. A
// second mapping that asks for 1 MiB still gets the size of the existing map. The file stays until
// both mappings are freed.
TEST_F(VmdbMemMapTest, SmallestMapAndStoredSize)
{
   VmdbSimpleMemMap *map = nullptr;
   EXPECT_EQ(-ENXIO, Vmdb_AllocSimpleMemMap(file.c_str(), VMDB_MEMMAP_MIN_SIZE - 1, &map));
   EXPECT_FALSE(FileExists());
   ASSERT_EQ(0, Vmdb_AllocSimpleMemMap(file.c_str(), VMDB_MEMMAP_MIN_SIZE, &map));
   EXPECT_EQ(VMDB_MEMMAP_MIN_SIZE, VmdbSimpleMemMap_GetSize(map));
   /* The region: 1024 bytes, one free block of 1008 bytes after its header. */
   uint32_t words[6];
   ASSERT_EQ((ssize_t)sizeof words,
             pread(VmdbSimpleMemMap_GetFd(map), words, sizeof words, VMDB_MEMMAP_HEADER_SIZE));
   EXPECT_EQ(1024u, words[0]);
   EXPECT_EQ(1008u, words[4]);
   VmdbSimpleMemMap *second = nullptr;
   ASSERT_EQ(0, Vmdb_AllocSimpleMemMap(file.c_str(), 1 << 20, &second));
   EXPECT_EQ(VMDB_MEMMAP_MIN_SIZE, VmdbSimpleMemMap_GetSize(second)) << "the header's size wins";
   Vmdb_FreeSimpleMemMap(map);
   EXPECT_TRUE(FileExists());
   Vmdb_FreeSimpleMemMap(second);
   EXPECT_FALSE(FileExists());
}

TEST_F(VmdbMemMapTest, InvalidFilesAreRefused)
{
   const std::string valid = ValidBytes();
   ASSERT_GT(valid.size(), (size_t)VMDB_MEMMAP_MIN_SIZE);
   // Takes the string by value, so valid stays intact and each case differs from it in one field.
   // The four bytes at off must lie inside the string.
   auto put32 = [](std::string s, size_t off, uint32_t v) {
      memcpy(&s[off], &v, 4);
      return s;
   };
   // Each case damages one thing, so a refusal can be traced to one check. The total size, for
   // example, is once 4096 bytes more than the file has and once only 100.
   struct Case {
      const char *name;
      std::string bytes;
   } cases[] = {
      {"cleared header", std::string(valid.size(), '\0')},
      {"other signature", [&] { std::string s = valid; s[20] ^= 1; return s; }()},
      {"header size", put32(valid, 0, 4464)},
      {"total larger than the file", put32(valid, 4, (uint32_t)valid.size() + 4096)},
      {"total below the smallest", put32(valid, 4, 100)},
      {"shorter than a header", valid.substr(0, 1000)},
      {"empty", ""},
      {"directory without its end", [&] {
          std::string s = valid;
          // Fills bytes 72 to 4167 with a letter, so that no terminating zero is left in that
          // range.
          memset(&s[72], 'd', 4096);
          return s;
       }()},
      {"region size", put32(valid, VMDB_MEMMAP_HEADER_SIZE, 12)},
      {"free list outside", put32(valid, VMDB_MEMMAP_HEADER_SIZE + 4, 0x7fffffff)},
      {"database offset outside", put32(valid, 4456, 0xfffffff0)},
   };
   for (const Case &c : cases) {
      Write(c.bytes);
      // Reset for each case, so the check for null below also shows that a refused file hands out
      // no map.
      VmdbSimpleMemMap *map = nullptr;
      EXPECT_EQ(-ENOMSG, Vmdb_AllocSimpleMemMap(file.c_str(), 1 << 16, &map)) << c.name;
      EXPECT_EQ(nullptr, map);
      EXPECT_TRUE(FileExists()) << c.name << ": a file we did not make stays";
   }
}

TEST_F(VmdbMemMapTest, LinksAndSharedDirectoriesAreRefused)
{
   ASSERT_EQ(0, symlink("/etc/passwd", file.c_str()));
   VmdbSimpleMemMap *map = nullptr;
   EXPECT_EQ(-1, Vmdb_AllocSimpleMemMap(file.c_str(), 1 << 16, &map)) << "never followed";
   // Removes the link itself, not its target, and frees the name for the next steps.
   unlink(file.c_str());

   // With 0755 group and others may enter the directory. That alone is enough for -EACCES, and no
   // file may be left behind.
   ASSERT_EQ(0, chmod(dir.c_str(), 0755));
   EXPECT_EQ(-EACCES, Vmdb_AllocSimpleMemMap(file.c_str(), 1 << 16, &map));
   EXPECT_FALSE(FileExists());
   ASSERT_EQ(0, chmod(dir.c_str(), 0700));

   // A relative path and a null path are refused alike with -ENXIO.
   EXPECT_EQ(-ENXIO, Vmdb_AllocSimpleMemMap("db.map", 1 << 16, &map));
   EXPECT_EQ(-ENXIO, Vmdb_AllocSimpleMemMap(nullptr, 1 << 16, &map));

   // The missing directory is made by the mapping call, with a mode that passes its own check on
   // shared directories.
   std::string fresh = dir + "/sub/db.map";
   ASSERT_EQ(0, Vmdb_AllocSimpleMemMap(fresh.c_str(), 1 << 16, &map)) << "made 0700";
   struct stat st;
   ASSERT_EQ(0, stat((dir + "/sub").c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 0777);
   Vmdb_FreeSimpleMemMap(map);
}

} // namespace
