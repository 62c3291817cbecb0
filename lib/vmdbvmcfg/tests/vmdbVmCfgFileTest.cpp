/*
 * vmdbVmCfgFileTest.cpp --
 *
 *    Keys, machine files and their raw entries, hints, locks, deleting and
 *    the merged host configuration.
 */

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../../tests/support/childProcess.h"
#include "dictionary.h"
#include "fileLock.h"
#include "keySafe.h"
#include "logCapture.h"
#include "vmdbVmCfgTestEnv.h"

using cfgtest::ReadAll;
using cfgtest::WriteAll;

namespace {

// Fixture for tests that load one machine under a fixed root. Nothing clears the tree between two
// loads of the same test, so a second load works on what the first one left.
class VmdbVmCfgFile : public cfgtest::Env {
protected:
   const char *kRoot = "/vm/#1/";
   std::string Raw(const std::string &name)
   {
      // The element is named after the whole entry key, dots and colons included: Raw("memsize")
      // reads /vm/#1/ruk/rawCfgState/val/all/#_memsize/value.
      return Get(std::string(kRoot) + "ruk/rawCfgState/val/all/#_" + name + "/value");
   }
};

// Pins the hash to a literal because it becomes part of tree paths: "abc" gives sixteen hex
// digits, and the host root is those digits between "/host2/#" and "/". A changed hash would move
// a host to another root.
TEST(VmdbVmCfgKey, HashesAsDocumented)
{
   char *key = VmdbVmCfg_HashString("abc", nullptr);
   EXPECT_STREQ(key, "6a810647363e99a9");
   // The key is allocated for the caller, who frees it; the root functions fill a buffer of
   // VMDB_PATH_SIZE that the caller supplies.
   free(key);
   char root[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbVmCfg_GetHostRoot("abc", root), 0);
   EXPECT_STREQ(root, "/host2/#6a810647363e99a9/");
   // A null machine path comes back as an invalid argument, although the host name and the buffer
   // are good.
   EXPECT_EQ(VmdbVmCfg_GetVMRoot(nullptr, "host1", root), VMDB_E_INVALID_ARG);
}

// The key depends on the file a path leads to and not on how the path is spelled, so a machine
// opened through a link lands in the same subtree as under its real name. The host name takes part
// as well, which keeps equal paths on two hosts apart.
TEST_F(VmdbVmCfgFile, LinkedPathHasTheKeyOfItsTarget)
{
   WriteAll(Path("a.ruk"), "config.version = \"8\"\n");
   ASSERT_EQ(symlink(Path("a.ruk").c_str(), Path("link.ruk").c_str()), 0);
   char byFile[VMDB_PATH_SIZE], byLink[VMDB_PATH_SIZE], otherHost[VMDB_PATH_SIZE];
   ASSERT_EQ(VmdbVmCfg_GetVMRoot(Path("a.ruk").c_str(), "host1", byFile), 0);
   ASSERT_EQ(VmdbVmCfg_GetVMRoot(Path("link.ruk").c_str(), "host1", byLink), 0);
   ASSERT_EQ(VmdbVmCfg_GetVMRoot(Path("a.ruk").c_str(), "host2.example", otherHost), 0);
   EXPECT_STREQ(byFile, byLink);
   EXPECT_STRNE(byFile, otherHost);
}

TEST_F(VmdbVmCfgFile, LoadsVersionsAndRawEntries)
{
   // The expected versions are what the loader settles on, which can differ from the file's own
   // lines. config.version 7 with snapshot.version 2 is read as 8, with snapshot.version 1 it
   // stays 7, and a file without virtualHW.version counts as hardware version 1.
   struct Case {
      const char *text;
      int cfgVersion;
      int hwVersion;
   } cases[] = {
      {"config.version = \"7\"\nsnapshot.version = \"2\"\n", 8, 1},
      {"config.version = \"7\"\nsnapshot.version = \"1\"\nvirtualHW.version = \"4\"\n", 7, 4},
      {"config.version = \"8\"\nide0:0.fileName = \"a.rkdk\"\n", 8, 1},
   };
   // The cases load into one root with no clearing between them, so each load has to replace the
   // versions of the one before. The checks after the loop rely on the last case still being in
   // the tree.
   for (const Case &c : cases) {
      WriteAll(Path("m.ruk"), c.text);
      char *err = nullptr;
      ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, Path("m.ruk").c_str(), nullptr, nullptr, &err), 0)
         << c.text;
      EXPECT_EQ(Get(std::string(kRoot) + "ruk/cfgVersion"), std::to_string(c.cfgVersion))
         << c.text;
      EXPECT_EQ(Get(std::string(kRoot) + "ruk/hwVersion"), std::to_string(c.hwVersion))
         << c.text;
      // A successful load leaves the error pointer null, so there is nothing to free on this path.
      EXPECT_EQ(err, nullptr);
   }
   EXPECT_EQ(Raw("ide0:0.fileName"), "a.rkdk");
   EXPECT_EQ(Get(std::string(kRoot) + "ruk/rawCfgState/val/all/#_ide0:0.fileName/key"),
             "ide0:0.fileName");
}

TEST_F(VmdbVmCfgFile, RefusesBadMachineFilesWithoutTouchingThem)
{
   // The first text fails while its lines are parsed; the second parses but has no config.version.
   // Both give VMDB_E_FILE_CORRUPT, so the message is what tells them apart.
   struct Case {
      const char *text;
      const char *errPart;
   } cases[] = {
      {"config.version = \"8\"\nthis is not a line\n", "line"},
      {"displayName = \"alice's machine\"\n", "is not a valid virtual machine configuration"},
   };
   for (const Case &c : cases) {
      WriteAll(Path("bad.ruk"), c.text);
      char *err = nullptr;
      EXPECT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, Path("bad.ruk").c_str(), nullptr, nullptr, &err),
                VMDB_E_FILE_CORRUPT)
         << c.text;
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_NE(std::string(err).find(c.errPart), std::string::npos) << err;
      // On failure the message belongs to the caller, once for each failed call.
      free(err);
      EXPECT_EQ(ReadAll(Path("bad.ruk")), c.text);
   }
   // bad.ruk still holds the second text from the loop, so this repeats the missing version
   // failure to check that the message quotes the full path.
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, Path("bad.ruk").c_str(), nullptr, nullptr, &err),
             VMDB_E_FILE_CORRUPT);
   EXPECT_NE(std::string(err).find("\"" + Path("bad.ruk") + "\""), std::string::npos) << err;
   free(err);
}

/* A raw request: the elements of `new/val/all/#` hold key and value. */
static void
RequestRaw(VmdbCtx *ctx, const std::string &root,
           const std::vector<std::pair<std::string, std::string>> &entries)
{
   std::string state = root + "ruk/rawCfgState/";
   char elem[VMDB_PATH_SIZE];
   // The array call below gets a path without its leading slash, so the current path has to be the
   // root for it to resolve. The element it returns has no slash either, and one is put back
   // before use.
   Vmdb_SetCurrentPath(ctx, "/");
   // An ASSERT in a helper leaves only the helper. After a failure here the calling test still
   // runs on, with an incomplete request.
   ASSERT_GE(Vmdb_NewArrayIndex(ctx, (state.substr(1) + "req/#").c_str(), elem), 0);
   // `new` receives the path of the fresh request element, and the entries are then written
   // through `new/`. Callers pass the path of `new` to the update, not that of the element.
   ASSERT_GE(Vmdb_Set(ctx, (state + "new").c_str(), (std::string("/") + elem).c_str()), 0);
   for (const auto &e : entries) {
      // Same layout as a loaded entry has below `val/all`: for memsize the element is #_memsize,
      // with the children key and value.
      std::string node = state + "new/val/all/#_" + e.first + "/";
      ASSERT_GE(Vmdb_Set(ctx, (node + "key").c_str(), e.first.c_str()), 0);
      ASSERT_GE(Vmdb_Set(ctx, (node + "value").c_str(), e.second.c_str()), 0);
   }
}

TEST_F(VmdbVmCfgFile, RawUpdateChangesOneLineAndKeepsTheRest)
{
   // The comment line and the entry with no mapping are there to be lost by a writer that rebuilds
   // the file from what it understands; the update must carry both through.
   const std::string before = "# alice's machine\nconfig.version = \"8\"\n"
                              "memsize = \"256\"\nunmapped.entry = \"kept\"\n";
   const std::string path = Path("m.ruk");
   WriteAll(path, before);
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, nullptr, nullptr), 0);

   RequestRaw(ctx, kRoot, {{"memsize", "512"}});
   std::string changed = std::string(kRoot) + "ruk/rawCfgState/new";
   ASSERT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, path.c_str(), true, nullptr, nullptr,
                                changed.c_str(), nullptr),
             0);
   std::string expected = before;
   // The first "256" is the memsize value, so this swaps three characters and leaves the remaining
   // bytes of the expected text as they were.
   expected.replace(expected.find("256"), 3, "512");
   EXPECT_EQ(ReadAll(path), expected);

   // The update is checked in the file first; the second load shows that the changed file also
   // reads back, with the entry the request never named.
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(Raw("memsize"), "512");
   EXPECT_EQ(Raw("unmapped.entry"), "kept");
}

TEST_F(VmdbVmCfgFile, UnchangedUpdateLeavesTheFileAlone)
{
   /* A file in the form the writer gives, written back from what it loaded. */
   const std::string path = Path("m.ruk");
   const std::string text = "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                            "displayName = \"m\"\nfloppy0.present = \"FALSE\"\n"
                            "priority.grabbed = \"normal\"\npriority.ungrabbed = \"normal\"\n";
   WriteAll(path, text);
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, nullptr, nullptr), 0);
   // Content alone would not show a rewrite with equal bytes. A file put in place by a rename
   // would carry another inode number, so the inode is compared too.
   struct stat before, after;
   ASSERT_EQ(stat(path.c_str(), &before), 0);
   // The loaded `val` itself serves as the request, and 8 and 4 repeat the versions in the file's
   // first two lines, so no line has a reason to change.
   ASSERT_EQ(VmdbVmCfg_UpdateVMConfig(ctx, path.c_str(), true, nullptr, nullptr,
                                      (std::string(kRoot) + "ruk/cfgState/val").c_str(),
                                      nullptr, 8, 4, nullptr),
             0);
   ASSERT_EQ(stat(path.c_str(), &after), 0);
   EXPECT_EQ(before.st_ino, after.st_ino);   // never replaced
   EXPECT_EQ(ReadAll(path), text);
}

TEST_F(VmdbVmCfgFile, WriteThroughLinkKeepsTheLink)
{
   WriteAll(Path("real.ruk"), "config.version = \"8\"\nmemsize = \"256\"\n");
   ASSERT_EQ(symlink(Path("real.ruk").c_str(), Path("link.ruk").c_str()), 0);
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, Path("link.ruk").c_str(), nullptr, nullptr, nullptr), 0);
   RequestRaw(ctx, kRoot, {{"memsize", "1024"}});
   std::string changed = std::string(kRoot) + "ruk/rawCfgState/new";
   ASSERT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, Path("link.ruk").c_str(), true, nullptr, nullptr,
                                changed.c_str(), nullptr),
             0);
   struct stat st;
   // lstat looks at the link itself. stat would follow it and report a regular file whether or not
   // the link had survived.
   ASSERT_EQ(lstat(Path("link.ruk").c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(ReadAll(Path("real.ruk")), "config.version = \"8\"\nmemsize = \"1024\"\n");
}

TEST_F(VmdbVmCfgFile, UpdateOfMissingOrBrokenFile)
{
   // The request is built with no machine loaded: an update takes its changes from the request and
   // the rest from the file on disk.
   RequestRaw(ctx, kRoot, {{"memsize", "64"}});
   std::string changed = std::string(kRoot) + "ruk/rawCfgState/new";
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, Path("none.ruk").c_str(), true, nullptr, nullptr,
                                changed.c_str(), &err),
             VMDB_E_FILE_NOT_FOUND);
   // With mustLoad set, a missing file is an error and must not be created as a side effect.
   EXPECT_FALSE(File_Exists(Path("none.ruk").c_str()));

   /* Without mustLoad a missing file is created; a broken one is kept. */
   EXPECT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, Path("new.ruk").c_str(), false, nullptr, nullptr,
                                changed.c_str(), nullptr),
             0);
   EXPECT_NE(ReadAll(Path("new.ruk")).find("memsize = \"64\""), std::string::npos);
   // One key given twice makes the file unreadable as a dictionary. The update reports this as
   // VMDB_E_MESSAGE with a text naming the key, where LoadVM answers a bad file with
   // VMDB_E_FILE_CORRUPT.
   const std::string broken = "memsize = \"1\"\nmemsize = \"2\"\n";
   WriteAll(Path("dup.ruk"), broken);
   EXPECT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, Path("dup.ruk").c_str(), false, nullptr, nullptr,
                                changed.c_str(), &err),
             VMDB_E_MESSAGE);
   ASSERT_NE(err, nullptr);
   EXPECT_NE(std::string(err).find("memsize"), std::string::npos) << err;
   free(err);
   EXPECT_EQ(ReadAll(Path("dup.ruk")), broken);
}

/* ---------------------------------------------------------------------
 * Hints.
 */

class VmdbVmCfgHints : public cfgtest::Env {
protected:
   const char *kVal = "/user/hintsState/val/";
   // Builds a request below hintsState and links it as `new`. A null id leaves out the hint
   // element, for requests that only set hideAll or reset.
   void Request(bool hideAll, bool reset, const char *id, bool enabled)
   {
      char elem[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(ctx, "/");
      ASSERT_GE(Vmdb_NewArrayIndex(ctx, "user/hintsState/req/#", elem), 0);
      const std::string req = std::string("/") + elem;
      ASSERT_GE(Vmdb_Set(ctx, "/user/hintsState/new", req.c_str()), 0);
      // The flags are set by paths relative to hintsState, while making an array element needs the
      // root as current path again. The function ends at the root so that callers find the path
      // where they expect it.
      Vmdb_SetCurrentPath(ctx, "/user/hintsState/");
      ASSERT_GE(Vmdb_SetBool(ctx, "new/val/hideAll", hideAll), 0);
      ASSERT_GE(Vmdb_SetBool(ctx, "new/param/reset", reset), 0);
      if (id != nullptr) {
         Vmdb_SetCurrentPath(ctx, "/");
         ASSERT_GE(Vmdb_NewArrayIndex(ctx, (req.substr(1) + "val/hint/#").c_str(), elem), 0);
         std::string e = std::string("/") + elem;
         ASSERT_GE(Vmdb_Set(ctx, (e + "id").c_str(), id), 0);
         ASSERT_GE(Vmdb_SetBool(ctx, (e + "enabled").c_str(), enabled), 0);
      }
      Vmdb_SetCurrentPath(ctx, "/");
   }
};

TEST_F(VmdbVmCfgHints, ReadsDefaultsThenWritesRequests)
{
   // No preferences file exists yet, so this reads pure defaults: hideAll is on.
   ASSERT_EQ(VmdbVmCfg_ReadDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             0);
   EXPECT_EQ(Get(std::string(kVal) + "hideAll"), "1");

   const std::string prefs = Path(".tamric/preferences");
   // The prefix and the value are matched without regard to case, so HINT.tips = "false" is a
   // hint, while pref.other is not. Hints are numbered from 1 in file order: welcome becomes #1
   // and tips #2.
   WriteAll(prefs, "pref.other = \"x\"\nhint.welcome = \"TRUE\"\nHINT.tips = \"false\"\n");
   ASSERT_EQ(VmdbVmCfg_ReadDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             0);
   std::string first = Get(std::string(kVal) + "hint/#1/id");
   EXPECT_EQ(first, "welcome");
   EXPECT_EQ(Get(std::string(kVal) + "hint/#1/enabled"), "1");
   EXPECT_EQ(Get(std::string(kVal) + "hint/#2/enabled"), "0");

   // The request names "tips" and the file spells it HINT.tips. The existing line is changed under
   // its own spelling, and the hint that was not requested stays as it is.
   Request(false, false, "tips", true);
   ASSERT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             0);
   std::string text = ReadAll(prefs);
   EXPECT_NE(text.find("pref.other = \"x\""), std::string::npos) << text;
   EXPECT_NE(text.find("hints.hideAll = \"FALSE\""), std::string::npos) << text;
   EXPECT_NE(text.find("HINT.tips = \"TRUE\""), std::string::npos) << text;
   EXPECT_NE(text.find("hint.welcome = \"TRUE\""), std::string::npos) << text;

   Request(false, true, nullptr, false);
   // The file is replaced after the request was made, and these two hints were never read into the
   // tree. Reset must therefore turn on the hints found in the file at the time of writing.
   WriteAll(prefs, "hint.a = \"FALSE\"\nhint.b = \"FALSE\"\n");
   ASSERT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             0);
   text = ReadAll(prefs);
   EXPECT_NE(text.find("hint.a = \"TRUE\""), std::string::npos) << text;
   EXPECT_NE(text.find("hint.b = \"TRUE\""), std::string::npos) << text;
}

TEST_F(VmdbVmCfgHints, NothingRequestedIsNothingWritten)
{
   // VMDB_S_FALSE is a success code meaning that nothing was done; the preferences file is not
   // created for an empty update.
   EXPECT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             VMDB_S_FALSE);
   EXPECT_FALSE(File_Exists(Path(".tamric/preferences").c_str()));
}

TEST_F(VmdbVmCfgHints, BrokenFileIsNeverWrittenOver)
{
   const std::string prefs = Path(".tamric/preferences");
   // The bad line sits between two good ones. Writing back what had been read up to it would drop
   // later.entry, so the update has to give up before it writes.
   const std::string broken = "hint.a = \"TRUE\"\nnot an entry\nlater.entry = \"1\"\n";
   WriteAll(prefs, broken);
   Request(true, false, "a", false);
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, &err),
             VMDB_E_MESSAGE);
   ASSERT_NE(err, nullptr);
   EXPECT_NE(std::string(err), "");
   free(err);
   EXPECT_EQ(ReadAll(prefs), broken);
}

TEST_F(VmdbVmCfgHints, LockHeldElsewhereFailsTheWrite)
{
   const std::string prefs = Path(".tamric/preferences");
   WriteAll(prefs, "hint.a = \"TRUE\"\n");
   // One pipe for each direction: the child reports on `ready` that it has the lock, and the
   // parent tells it on `release` to let go.
   int ready[2], release[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(release), 0);
   pid_t pid = fork();
   if (pid == 0) {
      char c = FileLock_Lock(prefs.c_str(), false) == 1 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);   // holds the lock until told
      FileLock_Unlock(prefs.c_str(), false);
      // _exit ends the forked copy without running the exit handlers and static destructors it
      // inherited from the test program.
      _exit(0);
   }
   char c = 0;
   // Blocks until the child has answered, so the update below cannot run before the lock is taken.
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');
   Request(false, false, "a", false);
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, &err),
             VMDB_E_MESSAGE);
   ASSERT_NE(err, nullptr);
   EXPECT_NE(std::string(err).find("Failed to obtain a write lock on the file " + prefs),
             std::string::npos)
      << err;
   free(err);
   EXPECT_EQ(ReadAll(prefs), "hint.a = \"TRUE\"\n");
   (void)!write(release[1], "x", 1);
   int status = 0;
   waitpid(pid, &status, 0);
}

TEST_F(VmdbVmCfgHints, WriterKilledMidUpdateLeavesOldFileAndStaleLock)
{
   const std::string prefs = Path(".tamric/preferences");
   const std::string old = "hint.a = \"TRUE\"\n";
   WriteAll(prefs, old);
   /* The child takes the lock as a writer does and dies holding it. */
   ChildResult r = RunInChild([&] {
      if (FileLock_Lock(prefs.c_str(), false) != 1) {
         // A normal exit marks a lock that could not be taken; the checks below want death by
         // signal and so tell the two apart.
         _exit(2);
      }
      // SIGKILL cannot be caught, so no cleanup in the child gets to release the lock.
      kill(getpid(), SIGKILL);
   });
   ASSERT_FALSE(r.exited);
   ASSERT_EQ(r.signal, SIGKILL);
   EXPECT_EQ(ReadAll(prefs), old);
   Request(false, false, "a", false);
   // The lock left by the dead process must not block later writers: this update has to succeed
   // without anyone removing it by hand.
   ASSERT_EQ(VmdbVmCfg_UpdateDefault(ctx, kVal, nullptr, nullptr, VMDBVMCFG_FILE_HINTS, nullptr),
             0);
   EXPECT_NE(ReadAll(prefs).find("hint.a = \"FALSE\""), std::string::npos);
}

/* ---------------------------------------------------------------------
 * Deleting and merging.
 */

TEST_F(VmdbVmCfgFile, DeletesUnderLock)
{
   // Deleting a file that is not there counts as success.
   EXPECT_EQ(VmdbVmCfg_DeleteVMFile(ctx, Path("none.ruk").c_str()), 0);
   WriteAll(Path("m.ruk"), "config.version = \"8\"\n");
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, Path("m.ruk").c_str(), nullptr, nullptr, nullptr), 0);
   EXPECT_EQ(VmdbVmCfg_DeleteVMFileAndTree(ctx, Path("m.ruk").c_str(), kRoot), 0);
   EXPECT_FALSE(File_Exists(Path("m.ruk").c_str()));
   // Vmdb_IsSet answers with a result code, not a boolean, so this 1 does not read as true: the
   // machine's nodes went together with its file.
   EXPECT_EQ(Vmdb_IsSet(ctx, (std::string(kRoot) + "ruk/cfgVersion").c_str()), 1);

   /* A file in a directory that refuses removal: the failure is returned. */
   if (geteuid() != 0) {
      mkdir(Path("ro").c_str(), 0755);
      WriteAll(Path("ro/m.ruk"), "config.version = \"8\"\n");
      // Removing a file needs write permission on its directory, not on the file. The superuser
      // would pass this check anyway, hence the test of the user id above.
      chmod(Path("ro").c_str(), 0555);
      EXPECT_LT(VmdbVmCfg_DeleteVMFile(ctx, Path("ro/m.ruk").c_str()), 0);
      chmod(Path("ro").c_str(), 0755);
   }
}

TEST_F(VmdbVmCfgFile, MergesFiveLayersLaterWinning)
{
   /* Layer files, in the order they are merged. */
   const std::string layers[] = {Path("lib/config"), Path("site.cfg"), Path(".tamric/config"),
                                 Path(".tamric/preferences"), Path("lib/settings")};
   // site.cfg already has content at this point, which is kept in front of the entries for layer
   // 1; the other four files get test entries alone.
   const std::string site = ReadAll(Path("site.cfg"));
   for (int i = 0; i < 5; i++) {
      std::string text = i == 1 ? site : "";
      // File i defines layer0 to layer i with the value i. layer0 is thus in all five files and
      // layer4 in the last alone; the third file holds layer0, layer1 and layer2, each "2".
      for (int j = 0; j <= i; j++) {
         text += "layer" + std::to_string(j) + " = \"" + std::to_string(i) + "\"\n";
      }
      WriteAll(layers[i], text);
   }
   Dictionary *dict = nullptr;
   ASSERT_EQ(VmdbVmCfg_GetDictionary(nullptr, &dict, nullptr), 0);
   for (int j = 0; j < 5; j++) {
      char *v = Dict_GetString(dict, "", "layer%d", j);
      EXPECT_STREQ(v, "4") << "layer" << j;   // the installation settings win
      free(v);
   }
   Dictionary_Free(dict);

   // A missing layer is skipped without an error, and the file before it, with the value 3, now
   // has the last word.
   unlink(layers[4].c_str());
   ASSERT_EQ(VmdbVmCfg_GetDictionary(nullptr, &dict, nullptr), 0);
   char *v = Dict_GetString(dict, "", "layer0");
   EXPECT_STREQ(v, "3");
   free(v);
   Dictionary_Free(dict);

   WriteAll(layers[2], "x = \"1\"\nx = \"2\"\n");
   char *err = nullptr;
   EXPECT_EQ(VmdbVmCfg_GetDictionary(nullptr, &dict, &err), VMDB_E_MESSAGE);
   // dict still held the address freed above, so a null here shows that the failing call cleared
   // it. One unreadable layer fails the whole merge.
   EXPECT_EQ(dict, nullptr);
   EXPECT_NE(err, nullptr);
   free(err);
}

}  // namespace

/* ---------------------------------------------------------------------
 * Encrypted machine files.
 */

namespace {

// Returns a ring holding one password, which the caller must destroy. EXPECT is used because
// ASSERT needs a function returning void.
KeySafeUserRing *
PasswordRing(const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password), KEYSAFE_ERROR_SUCCESS);
   return ring;
}

class VmdbVmCfgEncrypted : public cfgtest::Env {
protected:
   const char *kRoot = "/vm/#2/";
   std::string path;
   // The encrypted bytes as SetUp left them, to compare with after an update that must fail.
   std::string sealed;
   void SetUp() override
   {
      cfgtest::Env::SetUp();
      path = Path("secret.ruk");
      WriteAll(path, "config.version = \"8\"\nmemsize = \"256\"\n");
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
      KeySafeUserRing *ring = PasswordRing("alice's secret");
      // The plain file is loaded, given the ring and written over itself. The ring can go before
      // the write, since the dictionary no longer needs it once rekeyed.
      ASSERT_TRUE(Dictionary_Rekey(dict, ring));
      KeySafeUserRing_Destroy(ring);
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Free(dict);
      sealed = ReadAll(path);
      // Makes sure the fixture is really encrypted; with readable entries in the file the tests
      // below would prove nothing.
      ASSERT_EQ(sealed.find("memsize"), std::string::npos);
   }
};

TEST_F(VmdbVmCfgEncrypted, WrongKeyIsRefusedAndChangesNothing)
{
   KeySafeUserRing *wrong = PasswordRing("not it");
   EXPECT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, wrong, nullptr),
             VMDB_E_KEY_NEEDED);
   // No ring at all gets the same answer as a wrong one, so a caller can react to both by asking
   // for a key.
   EXPECT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, nullptr, nullptr),
             VMDB_E_KEY_NEEDED);
   RequestRaw(ctx, kRoot, {{"memsize", "1024"}});
   std::string changed = std::string(kRoot) + "ruk/rawCfgState/new";
   EXPECT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, path.c_str(), true, nullptr, wrong, changed.c_str(),
                                nullptr),
             VMDB_E_KEY_NEEDED);
   EXPECT_EQ(ReadAll(path), sealed);
   KeySafeUserRing_Destroy(wrong);
}

TEST_F(VmdbVmCfgEncrypted, RightKeyReadsAndWritesSealed)
{
   KeySafeUserRing *ring = PasswordRing("alice's secret");
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, ring, nullptr), 0);
   EXPECT_EQ(Get(std::string(kRoot) + "ruk/rawCfgState/val/all/#_memsize/value"), "256");
   RequestRaw(ctx, kRoot, {{"memsize", "1024"}});
   std::string changed = std::string(kRoot) + "ruk/rawCfgState/new";
   ASSERT_EQ(VmdbVmCfg_UpdateVM(ctx, kRoot, path.c_str(), true, nullptr, ring, changed.c_str(),
                                nullptr),
             0);
   EXPECT_EQ(ReadAll(path).find("1024"), std::string::npos);   // still sealed
   // Loading again with the same ring shows that the update sealed the file under the key it
   // already had.
   ASSERT_EQ(VmdbVmCfg_LoadVM(ctx, kRoot, path.c_str(), nullptr, ring, nullptr), 0);
   EXPECT_EQ(Get(std::string(kRoot) + "ruk/rawCfgState/val/all/#_memsize/value"), "1024");
   KeySafeUserRing_Destroy(ring);
}

}  // namespace

/* A word outside a preference's list in the user's file reads as that
 * preference's default with a log line; the others still read, and the
 * file stays as it was (the console starts). */
TEST_F(VmdbVmCfgFile, PreferenceOutsideItsListReadsAsItsDefault)
{
   const std::string prefs = Path(".tamric/preferences");
   const std::string text = "pref.view.navBar.type = \"tree\"\npref.view.navBar.width = \"300\"\n"
                            "pref.view.statusBar = \"FALSE\"\n";
   WriteAll(prefs, text);
   const std::string kPrefs = "/user/prefState/val/";
   // Has to exist before the read, as the log line is posted during it.
   LogCapture log;
   ASSERT_EQ(VmdbVmCfg_ReadDefault(ctx, kPrefs.c_str(), nullptr, nullptr,
                                   VMDBVMCFG_FILE_PREFERENCES, nullptr),
             0)
      << LogCapture::Log();
   // "tree" is not among the allowed words, so the default comes through, while the two entries
   // after it still read as written: 300, and FALSE as 0.
   EXPECT_EQ(Get(kPrefs + "vaze/view/navBar/type"), "favorites");
   EXPECT_EQ(Get(kPrefs + "vaze/view/navBar/width"), "300");
   EXPECT_EQ(Get(kPrefs + "vaze/view/statusBar"), "0");
   EXPECT_NE(LogCapture::Log().find("pref.view.navBar.type"), std::string::npos)
      << LogCapture::Log();
   EXPECT_EQ(ReadAll(prefs), text);
}
