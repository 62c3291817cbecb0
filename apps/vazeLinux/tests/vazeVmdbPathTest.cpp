/*
 * Host path arithmetic, one table per grammar.  The host forms read only
 * the host's operating system, so the hosts here are two small local
 * subtrees (a Linux and a Windows host) and one of an unknown system.
 */

#include <stdlib.h>

#include <string>

#include "logCapture.h"
#include "vazeVmdb.h"
#include "vmdbSchemaDecl.h"

namespace {

// Each host is named by its path in the database, trailing slash included, and is passed in that
// form as the host argument. The three differ only in the value SetUp stores at info/os/type below
// them.
const char kLinux[] = "/pathHosts/linux/";
const char kWin32[] = "/pathHosts/win32/";
const char kUnknown[] = "/pathHosts/other/";

// Every SD_ENTER here has its own SD_LEAVE, so the expansion ends at the level where it began and
// several hosts can follow one another as siblings. The last step has no comma; the place of use
// supplies it.
#define SD_HOST(name)                  \
   SD_NODE(name), SD_ENTER,            \
      SD_NODE("info"), SD_ENTER,       \
         SD_NODE("os"), SD_ENTER,      \
            SD_STR("type"),            \
         SD_LEAVE,                     \
      SD_LEAVE,                        \
   SD_LEAVE

const VmdbSchemaDeclStep kHosts[] = {
   SD_NODE("pathHosts"), SD_ENTER,
      SD_HOST("linux"),
      SD_HOST("win32"),
      SD_HOST("other"),
   SD_LEAVE,
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("vaze"), SD_ENTER,
            SD_STR("currentHost"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

// The test framework builds a new fixture for each test, so each gets its own database, and a
// current host set by one test is not seen by the next.
class HostPathTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   // A failed ASSERT here ends the setup and the test body is skipped. The schema is declared
   // before the three Vmdb_Set calls, which fill in strings it describes.
   void SetUp() override
   {
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "hostPaths", kHosts);
      ASSERT_GE(decl.status, 0);
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/pathHosts/linux/info/os/type", "linux"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/pathHosts/win32/info/os/type", "win32"));
      // The type is set, but to a system that is neither of the two with a path grammar. This
      // tests an unknown value, not an absent one.
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/pathHosts/other/info/os/type", "beos"));
   }
   void TearDown() override
   {
      // The context was allocated from the database, so it goes first.
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }

   /* An allocated result as text ("<null>" for none), freed. */
   static std::string Take(char *s)
   {
      // The text is copied before the buffer is freed, so the caller's pointer is dead afterwards
      // and must not be freed again. A null result stays distinct from an empty string.
      std::string t = s != nullptr ? s : "<null>";
      free(s);
      return t;
   }
};

TEST_F(HostPathTest, TheParentFolderKeepsItsDelimiter)
{
   // Delimiters at the end are passed over before the last name is cut: "/a/b/" loses "b/" and
   // gives "/a/". When no delimiter comes before the last name, the whole input returns, as with
   // "a" and "ab/". A run of only delimiters shrinks to one.
   const struct Case {
      const char *path;
      char delim;
      const char *parent;
   } cases[] = {
      {"/a/b", '/', "/a/"},      {"/a/b/", '/', "/a/"},  {"/a", '/', "/"},
      {"a/b", '/', "a/"},        {"a", '/', "a"},        {"ab/", '/', "ab/"},
      {"/", '/', "/"},           {"///", '/', "/"},      {"", '/', ""},
      {"C:\\vms\\a\\cfg.ruk", '\\', "C:\\vms\\a\\"},     {"C:\\vms", '\\', "C:\\"},
      {"\\\\srv\\share\\x", '\\', "\\\\srv\\share\\"},   {"/a/b", '\\', "/a/b"},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      VAZEVmdb_GetParentDir(c.path, c.delim, &out);
      EXPECT_EQ(c.parent, Take(out)) << c.path;
   }
   // A null path gives an allocated empty string and a warning, not a null result.
   LogCapture log;
   char *out = nullptr;
   VAZEVmdb_GetParentDir(nullptr, '/', &out);
   EXPECT_EQ("", Take(out));
   EXPECT_EQ("VAZEVmdb_GetParentDir: null path\n", LogCapture::Warnings());
}

TEST_F(HostPathTest, WhetherAPathIsAbsoluteIsTheHostsGrammar)
{
   // Windows needs a drive or two leading backslashes, so "\x" is not absolute. On the unknown
   // system even "/vms/a.ruk" is not absolute, yet the call still returns VMDB_S_OK.
   const struct Case {
      const char *host;
      const char *path;
      bool abs;
   } cases[] = {
      {kLinux, "/vms/a.ruk", true},      {kLinux, "vms/a.ruk", false},
      {kLinux, "", false},               {kLinux, "C:\\vms", false},
      {kWin32, "C:\\x", true},           {kWin32, "\\\\srv\\x", true},
      {kWin32, "\\x", false},            {kWin32, "x", false},
      {kWin32, "/vms/a.ruk", false},     {kWin32, "", false},
      {kUnknown, "/vms/a.ruk", false},
   };
   for (const Case &c : cases) {
      // Starting from the opposite of the expected answer makes a call that never writes its
      // result fail the check.
      bool abs = !c.abs;
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostIsPathAbs(ctx, c.host, c.path, &abs)) << c.path;
      EXPECT_EQ(c.abs, abs) << c.host << " " << c.path;
   }
   // The App form takes no host argument, so the current host must be set first. "D:\vms" is
   // absolute only by the Windows grammar, which shows that this host was the one consulted.
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_AppSetCurrentHost(ctx, kWin32));
   bool abs = false;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppIsPathAbs(ctx, "D:\\vms", &abs));
   EXPECT_TRUE(abs);
}

// Shared by the absolute and relative tables. Each row sets either `result` or `log`; a null `log`
// means that nothing may be logged.
struct RefCase {
   const char *host;
   const char *ref;
   const char *path;
   const char *result;   // NULL: fails with `log`
   const char *log;
};

TEST_F(HostPathTest, MakingAPathAbsoluteAgainstAReference)
{
   // A relative path is appended to the reference up to its last delimiter: "/vms/a/cfg.ruk" gives
   // "/vms/a/", then "/vms/a/disk.rkdk". A reference ending in a delimiter is kept whole, unlike
   // in VAZEVmdb_GetParentDir, where "/a/b/" becomes "/a/". An absolute path ignores the
   // reference.
   const RefCase cases[] = {
      {kLinux, "/vms/a/cfg.ruk", "disk.rkdk", "/vms/a/disk.rkdk", nullptr},
      {kLinux, "/vms/a/", "sub/disk.rkdk", "/vms/a/sub/disk.rkdk", nullptr},
      {kLinux, "/vms/a/cfg.ruk", "/other/disk.rkdk", "/other/disk.rkdk", nullptr},
      {kLinux, nullptr, "disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathAbs: path disk.rkdk is not absolote, but null reference path\n"},
      {kLinux, "a/cfg.ruk", "disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathAbs: path disk.rkdk is not absolote, but reference path a/cfg.ruk "
       "is not absolute either\n"},
      {kLinux, "/vms/a/cfg.ruk", nullptr, nullptr, "VAZEVmdb_HostMakePathAbs: null path\n"},
      {kWin32, "C:\\vms\\a\\cfg.ruk", "disk.rkdk", "C:\\vms\\a\\disk.rkdk", nullptr},
      {kWin32, "C:\\vms\\a\\cfg.ruk", "\\\\srv\\d\\x.rkdk", "\\\\srv\\d\\x.rkdk", nullptr},
   };
   for (const RefCase &c : cases) {
      // The capture lives for one row, because rows that expect an empty log follow rows that
      // expect a message.
      LogCapture log;
      char *out = nullptr;
      VmdbResult res = VAZEVmdb_HostMakePathAbs(ctx, c.host, c.ref, c.path, &out);
      // One row has a null path, and a std::string cannot be built from null.
      const std::string name = std::string(c.path != nullptr ? c.path : "<null>");
      EXPECT_EQ(c.result != nullptr ? VMDB_S_OK : VMDB_E_FAIL, res) << name;
      // On failure `out` must still be null, which Take turns into the same "<null>" text.
      EXPECT_EQ(c.result != nullptr ? c.result : "<null>", Take(out)) << name;
      EXPECT_EQ(c.log != nullptr ? c.log : "", LogCapture::Log()) << name;
   }
}

/* Only a path below the reference's folder has a relative form: the same
 * folder found further inside another path names another place. */
TEST_F(HostPathTest, MakingAPathRelativeToAReference)
{
   // The reference's folder must be a prefix of the path, and what follows it is the result. Case
   // counts on Linux, so "/VMS/a/" does not match "/vms/a/", while on Windows "C:\VMs\a\" matches
   // "c:\vms\a\". A path that is already relative comes back unchanged.
   const RefCase cases[] = {
      {kLinux, "/vms/a/cfg.ruk", "/vms/a/disk.rkdk", "disk.rkdk", nullptr},
      {kLinux, "/vms/a/cfg.ruk", "/vms/a/sub/disk.rkdk", "sub/disk.rkdk", nullptr},
      {kLinux, "/vms/a/", "/vms/a/disk.rkdk", "disk.rkdk", nullptr},
      {kLinux, "/vms/a/cfg.ruk", "disk.rkdk", "disk.rkdk", nullptr},
      {kLinux, "/vms/a/cfg.ruk", "/other/vms/a/disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathRel: unable to find reference path's parent /vms/a/ in path "
       "/other/vms/a/disk.rkdk\n"},
      {kLinux, "/vms/a/cfg.ruk", "/VMS/a/disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathRel: unable to find reference path's parent /vms/a/ in path "
       "/VMS/a/disk.rkdk\n"},
      {kLinux, nullptr, "/vms/a/disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathRel: path /vms/a/disk.rkdk is absolote, but null reference path\n"},
      {kLinux, "a/cfg.ruk", "/vms/a/disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathRel: path /vms/a/disk.rkdk is absolote, but reference path "
       "a/cfg.ruk is not absolute\n"},
      {kWin32, "C:\\VMs\\a\\cfg.ruk", "c:\\vms\\a\\disk.rkdk", "disk.rkdk", nullptr},
      {kWin32, "C:\\vms\\a\\cfg.ruk", "c:\\other\\disk.rkdk", nullptr,
       "VAZEVmdb_HostMakePathRel: unable to find reference path's parent C:\\vms\\a\\ in path "
       "c:\\other\\disk.rkdk\n"},
   };
   for (const RefCase &c : cases) {
      LogCapture log;
      char *out = nullptr;
      VmdbResult res = VAZEVmdb_HostMakePathRel(ctx, c.host, c.ref, c.path, &out);
      EXPECT_EQ(c.result != nullptr ? VMDB_S_OK : VMDB_E_FAIL, res) << c.path;
      EXPECT_EQ(c.result != nullptr ? c.result : "<null>", Take(out)) << c.path;
      EXPECT_EQ(c.log != nullptr ? c.log : "", LogCapture::Log()) << c.path;
   }

   /* The current-host forms name themselves. */
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_AppSetCurrentHost(ctx, kLinux));
   LogCapture log;
   char *out = nullptr;
   EXPECT_EQ(VMDB_E_FAIL, VAZEVmdb_AppMakePathRel(ctx, "/vms/a/cfg.ruk", "/b/c", &out));
   // Position 0 means the message starts with the App function's name, not with that of the Host
   // form.
   EXPECT_EQ(0u, LogCapture::Log().find("VAZEVmdb_AppMakePathRel: "));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppMakePathAbs(ctx, "/vms/a/cfg.ruk", "d.rkdk", &out));
   EXPECT_EQ("/vms/a/d.rkdk", Take(out));
}

TEST_F(HostPathTest, JoiningANameToAReference)
{
   // No host is consulted here: the delimiter alone selects the grammar, so "D:\disk.rkdk" counts
   // as absolute with a backslash. An absolute name replaces the reference, and a null reference
   // or one without a folder leaves the name as it is.
   const struct Case {
      const char *ref;
      const char *name;
      char delim;
      const char *joined;
   } cases[] = {
      {nullptr, "disk.rkdk", '/', "disk.rkdk"},
      {"/vms/a/cfg.ruk", "disk.rkdk", '/', "/vms/a/disk.rkdk"},
      {"/vms/a/", "disk.rkdk", '/', "/vms/a/disk.rkdk"},
      {"/vms/a/cfg.ruk", "/srv/disk.rkdk", '/', "/srv/disk.rkdk"},
      {"cfg.ruk", "disk.rkdk", '/', "disk.rkdk"},
      {"C:\\vms\\cfg.ruk", "disk.rkdk", '\\', "C:\\vms\\disk.rkdk"},
      {"C:\\vms\\cfg.ruk", "D:\\disk.rkdk", '\\', "D:\\disk.rkdk"},
   };
   for (const Case &c : cases) {
      // The joined path is the return value, not an out parameter, and Take frees it.
      EXPECT_EQ(c.joined, Take(VAZEVmdb_JoinPath(c.ref, c.name, c.delim))) << c.name;
   }
}

TEST_F(HostPathTest, NormalisingResolvesDotsBelowTheRoot)
{
   // "." is dropped and ".." removes the name before it: in "/a/./b/../c" the ".." takes away "b",
   // leaving "/a/c". In a relative path a ".." with nothing left to remove vanishes, so
   // "a/../../b" gives "b". A delimiter at the end is kept, and an empty path becomes the root.
   // The delimiter is passed as a string here, not as a char.
   const struct Case {
      const char *path;
      const char *delim;
      const char *normal;
   } cases[] = {
      {"/a/./b/../c", "/", "/a/c"},
      {"/..", "/", "/"},
      {"//a", "/", "/a"},
      {"/../a", "/", "/a"},          // the root is never climbed over
      {"a/../../b", "/", "b"},
      {"/a/b/", "/", "/a/b/"},
      {"", "/", "/"},
      {"C:\\a\\..\\b", "\\", "C:\\b"},
      {"C:\\..", "\\", "C:\\"},
      {"\\\\srv\\share\\x\\..\\y", "\\", "\\\\srv\\share\\y"},
      {"a\\.\\b", "\\", "a\\b"},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      VAZEGtkVmdb_NormalizePath(c.path, c.delim, &out);
      EXPECT_EQ(c.normal, Take(out)) << c.path;
   }
}

} // namespace
