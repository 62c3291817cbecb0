/*
 * The embedded default host's first-run data directory: what a first run
 * makes (machines that the mapping, the disk library and the snapshot
 * library read back; a password only its owner reads and the user file
 * accepts), that a second run changes nothing, and how runs after an
 * interruption or a tampered file mend or refuse.
 */

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demoData.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "fileBytes.h"
#include "snapshot.h"
#include "standinUsers.h"
#include "vmdb.h"
#include "vmdbSchemaInstall.h"
#include "vmdbVmCfg.h"

namespace {

using demostandin::SampleMachine;

// The stream is a temporary that closes at the end of its statement, so the text is written before
// chmod runs. That order lets a mode such as 0400 be given to a new file, and setting the mode
// explicitly keeps the umask out of it.
void
WriteAll(const std::string &path, const std::string &text, mode_t mode)
{
   std::ofstream(path, std::ios::binary) << text;
   chmod(path.c_str(), mode);
}

/* Every file under `dir`: path -> mode, modification time and content. */
std::map<std::string, std::string>
Snapshot(const std::string &dir)
{
   std::map<std::string, std::string> files;
   std::vector<std::string> todo = {dir};
   // Walks the tree with a list of directories still to read instead of recursion. A directory
   // that cannot be opened adds no names of its own but keeps its entry from its parent. `dir`
   // itself gets no entry.
   while (!todo.empty()) {
      std::string d = todo.back();
      todo.pop_back();
      DIR *h = opendir(d.c_str());
      for (struct dirent *e; h != nullptr && (e = readdir(h)) != nullptr;) {
         std::string name = e->d_name;
         if (name == "." || name == "..") {
            continue;
         }
         std::string path = d + "/" + name;
         struct stat st;
         // lstat describes a link itself, so a link to a directory is not queued and the walk
         // cannot run in circles.
         lstat(path.c_str(), &st);
         // The nanoseconds matter: a file rewritten with the same bytes within the same second
         // still compares as changed. A directory's own time also shows a name that was added and
         // removed again.
         std::string what = std::to_string(st.st_mode) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
         if (S_ISDIR(st.st_mode)) {
            todo.push_back(path);
         } else {
            what += " " + ReadFileText(path);
         }
         files[path] = what;
      }
      if (h != nullptr) {
         closedir(h);
      }
   }
   return files;
}

// Gives a test its own scratch directory and runs the setup in it. `data` is named but not
// created, so the first RunSetup() starts from a directory that does not exist, while `top` leaves
// room beside it for files outside the data directory.
class DemoData : public ::testing::Test {
protected:
   std::string top, data;

   void SetUp() override
   {
      char tmpl[] = "/tmp/demoDataTestXXXXXX";
      top = mkdtemp(tmpl);
      data = top + "/data";
   }
   void TearDown() override { File_DeleteDirectoryTree(top.c_str()); }

   // Returns what the run says it made; an empty list means it found nothing to do. The check is
   // an EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
   std::vector<std::string> RunSetup()
   {
      std::vector<std::string> made;
      std::string error;
      EXPECT_TRUE(demostandin::SetupData(data, &made, &error)) << error;
      return made;
   }
   std::string Password()
   {
      std::string password, error;
      EXPECT_TRUE(demostandin::ReadPassword(data, &password, &error)) << error;
      return password;
   }
};

/* A machine file as the host services load it. */
class Loaded {
public:
   // The schema is installed before the context is allocated and the file loaded under /vm/#1/. A
   // constructor cannot use gtest's fatal assertions, so the outcome is kept in `result`, which
   // the caller checks before it relies on Val().
   explicit Loaded(const std::string &cfg)
   {
      Vmdb_AllocDb(&mDb);
      VmdbSchemaDecl_InstallAll(mDb, nullptr);
      Vmdb_AllocCtx(mDb, &mCtx);
      char *err = nullptr;
      result = VmdbVmCfg_LoadVM(mCtx, "/vm/#1/", cfg.c_str(), nullptr, nullptr, &err);
      free(err);
   }
   ~Loaded()
   {
      // The context was allocated from the database, so it is freed before the database is
      // released.
      Vmdb_FreeCtx(mCtx);
      VmdbDb_Release(mDb);
   }
   // Reads one value below the loaded machine's configuration: "name" becomes
   // /vm/#1/ruk/cfgState/val/name. A node that yields no value reads as an empty string, so a
   // missing setting shows up as a failed comparison with the expected text.
   std::string Val(const std::string &node)
   {
      char *value = nullptr;
      Vmdb_AllocGet(mCtx, nullptr, ("/vm/#1/ruk/cfgState/val/" + node).c_str(), &value);
      std::string s = value != nullptr ? value : "";
      free(value);
      return s;
   }
   VmdbResult result;

private:
   VmdbDb *mDb = nullptr;
   VmdbCtx *mCtx = nullptr;
};

TEST_F(DemoData, FirstRunMakesAWholeHostAndASecondRunChangesNothing)
{
   std::vector<std::string> made = RunSetup();
   EXPECT_FALSE(made.empty());

   struct stat st;
   ASSERT_EQ(stat(data.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   ASSERT_EQ(stat(demostandin::PasswordFile(data).c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   ASSERT_EQ(stat((data + "/certs/standin.key").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   const std::string password = Password();
   EXPECT_GE(password.size(), 16u);
   EXPECT_TRUE(standinusers::CheckPassword(demostandin::UsersFile(data), "alice", password));
   // The password is nowhere in clear but in its own file.
   EXPECT_EQ(ReadFileText(demostandin::UsersFile(data)).find(password), std::string::npos);
   // 0077 picks out the group and other bits: 0600 leaves 0, while 0640 would leave 040 and fail.
   ASSERT_EQ(stat((demostandin::CertDir(data) + "/standin.key").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0077, 0u);
   EXPECT_TRUE(File_Exists(demostandin::CAFile(data).c_str()));

   ASSERT_TRUE(DiskLib_Init());
   for (const SampleMachine &vm : demostandin::SampleMachines()) {
      const std::string cfg = demostandin::MachineFile(data, vm);
      Loaded loaded(cfg);
      ASSERT_EQ(loaded.result, VMDB_S_OK) << cfg;
      EXPECT_EQ(loaded.Val("name"), vm.displayName);
      EXPECT_EQ(loaded.Val("guestOS"), vm.guestOS);
      EXPECT_EQ(loaded.Val("dev/#_memory/class/memory/sizeMb"), std::to_string(vm.memsizeMb));
      EXPECT_EQ(loaded.Val("dev/#_vcpu/class/vcpu/num"), std::to_string(vm.vcpus));
      const std::string disk = loaded.Val("dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file");

      // The machine's disk, through its chain when a snapshot gave it a child.
      DiskLibHandle handle = nullptr;
      // The disk value is taken as relative to the machine's folder. Cutting after the last slash
      // keeps the slash, so /d/vms/m/m.ruk gives /d/vms/m/ and the disk's name follows directly.
      const std::string diskPath = cfg.substr(0, cfg.rfind('/') + 1) + disk;
      ASSERT_EQ(DiskLib_Open(diskPath.c_str(), DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY,
                             nullptr, &handle),
                DISKLIBERR_SUCCESS)
         << diskPath;
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(handle, &info), DISKLIBERR_SUCCESS);
      // The capacity is counted in 512-byte sectors, 2048 to a MiB: a 100 MiB disk has 204800.
      EXPECT_EQ(info->capacity, vm.diskMiB * 2048) << vm.name;
      EXPECT_EQ(info->createType, (uint32_t)DISK_CREATETYPE_MONOLITHIC_SPARSE) << vm.name;
      // A snapshot puts a child disk on top of the base, so the chain has two links; without one
      // the base stands alone.
      EXPECT_EQ(info->numLinks, vm.snapshot != nullptr ? 2u : 1u) << vm.name;
      // Sparse: a small part of the capacity is on disk.
      EXPECT_LT(info->fileBytes, vm.diskMiB * 1024 * 1024 / 100) << vm.name;
      DiskLib_FreeInfo(info);
      DiskLib_Close(handle);

      SnapshotTree *tree = nullptr;
      ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_GetTree(cfg.c_str(), &tree))) << cfg;
      if (vm.snapshot != nullptr) {
         // Fatal on a mismatch, because the next line reads entries[0].
         ASSERT_EQ(tree->count, 1) << vm.name;
         EXPECT_STREQ(tree->entries[0].displayName, vm.snapshot);
         EXPECT_EQ(tree->current, 0);
      } else {
         EXPECT_EQ(tree->count, 0) << vm.name;
      }
      Snapshot_FreeTree(tree);
   }
   DiskLib_Exit();
   // No scratch directory stays behind.
   DIR *vms = opendir((data + "/vms").c_str());
   // A name with a leading dot, other than the two standard entries, counts as a leftover, for
   // example .alpha.new.
   for (struct dirent *e; vms != nullptr && (e = readdir(vms)) != nullptr;) {
      EXPECT_TRUE(e->d_name[0] != '.' || strcmp(e->d_name, ".") == 0 ||
                  strcmp(e->d_name, "..") == 0)
         << e->d_name;
   }
   closedir(vms);

   // Taken after the disks and snapshot trees were read, so a difference can come from the second
   // run alone. Comparing the trees also catches a change that the run does not report in its
   // list.
   const auto before = Snapshot(data);
   EXPECT_TRUE(RunSetup().empty());
   EXPECT_EQ(Snapshot(data), before);
}

/*
 * What a run makes of a directory that an interrupted run or a hand left
 * behind: each case changes one thing after a whole first run.
 */
TEST_F(DemoData, LaterRunsMendWhatIsMissingAndKeepWhatIsWhole)
{
   // The interrupted-machine case captures this path by reference, and the loop checks the same
   // folder after each case, whatever was damaged.
   const std::string alpha = data + "/vms/alpha";
   struct Case {
      const char *what;
      std::function<void(const std::string &data)> damage;
      std::vector<std::string> made;   // the first words of what the run says it made
      bool samePassword;               // the password file is kept
   } cases[] = {
      {"user file lost", [](const std::string &d) { unlink(demostandin::UsersFile(d).c_str()); },
       {"user"}, true},
      {"user file with another password for alice",
       [](const std::string &d) {
          std::string error;
          standinusers::AddUser(demostandin::UsersFile(d), "alice", "other", &error);
       },
       {"user"}, true},
      {"password file lost",
       [](const std::string &d) { unlink(demostandin::PasswordFile(d).c_str()); },
       {"password", "user"}, false},
      // Readable by others, so perhaps read by others: a new one replaces it.
      {"password file readable by others",
       [](const std::string &d) { chmod(demostandin::PasswordFile(d).c_str(), 0644); },
       {"password", "user"}, false},
      {"certificate key lost",
       [](const std::string &d) { unlink((demostandin::CertDir(d) + "/standin.key").c_str()); },
       {"certificate"}, true},
      {"machine interrupted before its rename",
       [&](const std::string &d) {
          // Rebuilds the state between making a machine and renaming it into place: no alpha
          // folder, and a scratch folder holding a partial disk. The run has to make the machine
          // and also clear the scratch folder.
          File_DeleteDirectoryTree(alpha.c_str());
          mkdir((d + "/vms/.alpha.new").c_str(), 0755);
          WriteAll(d + "/vms/.alpha.new/alpha.rkdk", "half a disk", 0600);
       },
       {"machine"}, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Starting again from nothing keeps one case's damage, and its replaced password, out of the
      // next.
      File_DeleteDirectoryTree(data.c_str());
      RunSetup();
      const std::string oldPassword = Password();
      const std::string oldKey = ReadFileText(demostandin::CertDir(data) + "/standin.key");
      c.damage(data);

      std::vector<std::string> made = RunSetup();
      // Fatal, since the loop below indexes c.made by the positions in `made`.
      ASSERT_EQ(made.size(), c.made.size());
      for (size_t i = 0; i < made.size(); i++) {
         // Compares the text before the first space, so "user alice" would count as "user".
         // Without a space, find gives npos and substr returns the whole text.
         EXPECT_EQ(made[i].substr(0, made[i].find(' ')), c.made[i]);
      }
      const std::string password = Password();
      // Checks both directions: a kept password must be equal, and a replaced one must really
      // differ.
      EXPECT_EQ(password == oldPassword, c.samePassword);
      EXPECT_TRUE(standinusers::CheckPassword(demostandin::UsersFile(data), "alice", password));
      struct stat st;
      ASSERT_EQ(stat(demostandin::PasswordFile(data).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(File_Exists((alpha + "/alpha.ruk").c_str()));
      EXPECT_FALSE(File_Exists((data + "/vms/.alpha.new").c_str()));
      const std::string key = ReadFileText(demostandin::CertDir(data) + "/standin.key");
      EXPECT_FALSE(key.empty());
      // Mending a password, user or machine must not replace the host's key. When the key itself
      // was lost, the old one cannot be expected back, so that case requires just a key that is
      // not empty.
      if (c.made[0] != "certificate") {
         EXPECT_EQ(key, oldKey);
      }
      // One run must mend everything: the run after it finds nothing left to make.
      EXPECT_TRUE(RunSetup().empty());
   }
}

TEST_F(DemoData, RefusesWhatItCannotMendWithoutLosingAnything)
{
   std::vector<std::string> made;
   std::string error;
   // The setup takes absolute paths; the setup program puts the working directory in front of a
   // relative argument before it calls this.
   EXPECT_FALSE(demostandin::SetupData("relative/data", &made, &error));
   EXPECT_FALSE(error.empty());

   // A machine directory that is not a whole machine may be the user's: kept.
   mkdir(data.c_str(), 0700);
   mkdir((data + "/vms").c_str(), 0755);
   mkdir((data + "/vms/alpha").c_str(), 0755);
   WriteAll(data + "/vms/alpha/notes", "mine", 0644);
   // Clears the message of the relative-path refusal, so the search below sees only what the
   // second call reports.
   error.clear();
   EXPECT_FALSE(demostandin::SetupData(data, &made, &error));
   EXPECT_NE(error.find("alpha.ruk"), std::string::npos) << error;
   EXPECT_EQ(ReadFileText(data + "/vms/alpha/notes"), "mine");
}

// The table varies the content and the mode separately. Owner-only modes 0600 and 0400 both pass,
// while a read bit for group or others is enough for a refusal even though the text is good.
TEST_F(DemoData, PasswordFileIsReadOnlyWhenItHoldsOnePasswordForItsOwnerAlone)
{
   mkdir(data.c_str(), 0700);
   const std::string file = demostandin::PasswordFile(data);
   struct Case {
      const char *what;
      std::string text;
      mode_t mode;
      const char *password;   // nullptr: refused
   } cases[] = {
      {"one line", "s3cret\n", 0600, "s3cret"},
      {"no line end", "s3cret", 0400, "s3cret"},
      {"only the first line counts", "s3cret\nmore\n", 0600, "s3cret"},
      {"empty", "", 0600, nullptr},
      {"empty first line", "\ns3cret\n", 0600, nullptr},
      {"longer than a password", std::string(300, 'x'), 0600, nullptr},
      {"group may read it", "s3cret\n", 0640, nullptr},
      {"others may read it", "s3cret\n", 0604, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A case before this one may have left the file with mode 0400, which its owner normally
      // cannot open for writing. Removing it first lets WriteAll create a new file instead of
      // silently leaving the old text.
      unlink(file.c_str());
      WriteAll(file, c.text, c.mode);
      std::string password, error;
      bool ok = demostandin::ReadPassword(data, &password, &error);
      EXPECT_EQ(ok, c.password != nullptr) << error;
      // A refusal must also leave the caller's string empty, so no part of a rejected file gets
      // out.
      EXPECT_EQ(password, c.password != nullptr ? c.password : "");
   }
   // A link is not followed, whatever it points at.
   unlink(file.c_str());
   // The target would be accepted under the password file's own name: one line, mode 0600. The
   // refusal can therefore be due only to the link.
   WriteAll(top + "/elsewhere", "s3cret\n", 0600);
   ASSERT_EQ(symlink((top + "/elsewhere").c_str(), file.c_str()), 0);
   std::string password, error;
   EXPECT_FALSE(demostandin::ReadPassword(data, &password, &error));
   // Removes the link, not its target, so the last check covers a password file that does not
   // exist.
   unlink(file.c_str());
   EXPECT_FALSE(demostandin::ReadPassword(data, &password, &error));
}

} // namespace
