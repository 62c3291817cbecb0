/*
 * demoData.cpp --
 *
 *    The first-run data directory of the embedded default host: the demo
 *    user with a password drawn at random, the host's certificate, and the
 *    sample machines, whose configurations go through the tree mapping as a
 *    new machine's do, with disks made by the disk library and a snapshot
 *    taken by the snapshot library.
 */

#include "demoData.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <fstream>
#include <iterator>

#include "authdStandin.h"
#include "diskLibCreate.h"
#include "file.h"
#include "random.h"
#include "snapshot.h"
#include "standinUsers.h"
#include "vmdb.h"
#include "vmdbSchemaInstall.h"
#include "vmdbVmCfg.h"

namespace demostandin {

const char kDemoUser[] = "alice";

namespace {

/* Configuration and hardware versions of a new machine. */
const int32_t kCfgVersion = 8;
const int32_t kHwVersion = 4;
/* New sparse disks use grains of this many sectors, as the host's own do. */
const uint64_t kGrainSectors = 128;
const uint64_t kSectorsPerMiB = 2048;
/* A password of this many characters, each drawn from kPasswordChars. */
const size_t kPasswordLength = 20;
const char kPasswordChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
/* No password is longer than this; a longer first line is no password file. */
const size_t kMaxPasswordLength = 256;

bool
Fail(std::string *error, const std::string &text)
{
   *error = text;
   return false;
}

std::string
ErrnoText(const std::string &what, const std::string &path)
{
   return what + " " + path + ": " + strerror(errno);
}

/* The directory `path` with `mode`, made when missing. */
bool
EnsureDirectory(const std::string &path, mode_t mode, std::string *error)
{
   if (mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && File_IsDirectory(path.c_str()))) {
      return true;
   }
   return Fail(error, ErrnoText("cannot make the directory", path));
}

/*
 * A password drawn from the system's random source.  Each character is
 * taken from one byte, bytes that would favour the first characters of
 * the alphabet being drawn again.
 */
bool
NewPassword(std::string *password, std::string *error)
{
   const size_t alphabet = sizeof kPasswordChars - 1;
   const unsigned limit = 256 - 256 % alphabet;
   password->clear();
   while (password->size() < kPasswordLength) {
      unsigned char bytes[32];
      if (!Random_Crypto(sizeof bytes, bytes)) {
         return Fail(error, "no random bytes for the demo password");
      }
      for (unsigned char b : bytes) {
         if (b < limit && password->size() < kPasswordLength) {
            password->push_back(kPasswordChars[b % alphabet]);
         }
      }
      OPENSSL_cleanse(bytes, sizeof bytes);
   }
   return true;
}

/* The demo user and its password file. */
bool
SetupUser(const std::string &data, std::vector<std::string> *made, std::string *error)
{
   std::string password;
   std::string ignored;
   bool havePassword = ReadPassword(data, &password, &ignored);
   if (havePassword && standinusers::CheckPassword(UsersFile(data), kDemoUser, password)) {
      OPENSSL_cleanse(&password[0], password.size());
      return true;
   }
   if (!havePassword) {
      if (!NewPassword(&password, error)) {
         return false;
      }
      std::string line = password + "\n";
      FileReplaceStep step = File_ReplaceContents(PasswordFile(data).c_str(), line.data(),
                                                  line.size(), 0600);
      OPENSSL_cleanse(&line[0], line.size());
      if (step != FILE_REPLACE_OK) {
         OPENSSL_cleanse(&password[0], password.size());
         return Fail(error, ErrnoText("cannot write", PasswordFile(data)));
      }
      made->push_back("password " + PasswordFile(data));
   }
   bool added = standinusers::AddUser(UsersFile(data), kDemoUser, password, error);
   OPENSSL_cleanse(&password[0], password.size());
   if (!added) {
      return false;
   }
   made->push_back(std::string("user ") + kDemoUser);
   return true;
}

/* The whole content of `path` ("" when it cannot be read). */
std::string
FileText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The host's CA file, certificate and key: kept while they are whole and
 * valid, by the same rule as the daemon's. */
bool
SetupCertificate(const std::string &data, std::vector<std::string> *made, std::string *error)
{
   const std::string dir = CertDir(data);
   if (!EnsureDirectory(dir, 0700, error)) {
      return false;
   }
   const std::string before = FileText(dir + "/standin.crt");
   authdstandin::TestCertificate cert;
   if (!authdstandin::ReuseOrMakeTestCertificate(dir, &cert)) {
      return Fail(error, "cannot make the host's certificate in " + dir);
   }
   if (FileText(cert.certFile) == before) {
      return true;
   }
   made->push_back("certificate " + cert.certFile);
   return true;
}

/* A tree database with the whole host schema, for writing configurations. */
class CfgTree {
public:
   CfgTree() {
      if (Vmdb_AllocDb(&mDb) >= 0 && VmdbSchemaDecl_InstallAll(mDb, NULL) >= 0) {
         Vmdb_AllocCtx(mDb, &mCtx);
      }
   }
   ~CfgTree() {
      if (mCtx != NULL) {
         Vmdb_FreeCtx(mCtx);
      }
      if (mDb != NULL) {
         VmdbDb_Release(mDb);
      }
   }
   VmdbCtx *Ctx() const { return mCtx; }

private:
   VmdbDb *mDb = NULL;
   VmdbCtx *mCtx = NULL;
};

/*
 * Writes the configuration of `vm` to `cfgPath` as the host services write
 * a new machine: the values go into a create request's "cfgVal" and the
 * mapping turns them into the file.
 */
bool
WriteConfiguration(const SampleMachine &vm, const std::string &cfgPath, std::string *error)
{
   CfgTree tree;
   VmdbCtx *ctx = tree.Ctx();
   if (ctx == NULL) {
      return Fail(error, "cannot start the configuration tree");
   }
   const std::string op = "/host2/#demo/util/vm/cmd/##1/op";
   const std::string val = op + "/createVMCfg/in/cfgVal/";
   const std::string disk = std::string(vm.name) + ".rkdk";
   const std::string nvram = std::string(vm.name) + ".nvram";
   const std::string memsize = std::to_string(vm.memsizeMb);
   const std::string vcpus = std::to_string(vm.vcpus);
   const struct {
      std::string node, value;
   } nodes[] = {
      {"name", vm.displayName},
      {"guestOS", vm.guestOS},
      {"nvramFileName", nvram},
      {"dev/#_memory/class", "memory"},
      {"dev/#_memory/class/memory/sizeMb", memsize},
      {"dev/#_memory/present", "1"},
      {"dev/#_vcpu/class", "vcpu"},
      {"dev/#_vcpu/class/vcpu/num", vcpus},
      {"dev/#_vcpu/present", "1"},
      {"dev/#_scsiCtlr0/class", "scsiCtlr"},
      {"dev/#_scsiCtlr0/class/scsiCtlr/ix", "0"},
      {"dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "lsilogic"},
      {"dev/#_scsiCtlr0/present", "1"},
      {"dev/#_scsiDev0:0/class", "scsiDev"},
      {"dev/#_scsiDev0:0/class/scsiDev/ctlrIx", "0"},
      {"dev/#_scsiDev0:0/class/scsiDev/ix", "0"},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass", "disk"},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file", disk},
      {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif", "file"},
      {"dev/#_scsiDev0:0/present", "1"},
   };
   VmdbResult res = Vmdb_Set(ctx, op.c_str(), "createVMCfg");
   for (const auto &n : nodes) {
      if (res >= 0) {
         res = Vmdb_Set(ctx, (val + n.node).c_str(), n.value.c_str());
      }
      if (res < 0) {
         return Fail(error, "cannot set " + n.node + ": " + Vmdb_GetErrorText(res));
      }
   }
   char *text = NULL;
   res = VmdbVmCfg_UpdateVMConfig(ctx, cfgPath.c_str(), false, NULL, NULL, val.c_str(), NULL,
                                  kCfgVersion, kHwVersion, &text);
   std::string why = text != NULL ? text : Vmdb_GetErrorText(res);
   free(text);
   return res >= 0 || Fail(error, "cannot write " + cfgPath + ": " + why);
}

bool
CreateDisk(const SampleMachine &vm, const std::string &path, std::string *error)
{
   DiskLibCreateParam params = {};
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = path.c_str();
   params.capacity = vm.diskMiB * kSectorsPerMiB;
   params.grainSize = kGrainSectors;
   DiskLibError err = DiskLib_Create(&params, NULL, NULL);
   if (DISKLIB_FAILED(err)) {
      return Fail(error, "cannot make the disk " + path + ": " + DiskLib_Err2String(err));
   }
   return true;
}

/* Removes a scratch directory that an earlier, interrupted run left. */
bool
ClearScratch(const std::string &dir, std::string *error)
{
   if (!File_Exists(dir.c_str()) || File_DeleteDirectoryTree(dir.c_str())) {
      return true;
   }
   return Fail(error, ErrnoText("cannot remove the scratch directory", dir));
}

/*
 * One sample machine, made in a scratch directory and renamed into place
 * once whole.  The machine's files name each other relative to their
 * directory, so the rename keeps them together.
 */
bool
SetupMachine(const std::string &data, const SampleMachine &vm, std::vector<std::string> *made,
             std::string *error)
{
   const std::string vms = data + "/vms";
   const std::string dir = vms + "/" + vm.name;
   if (File_Exists(MachineFile(data, vm).c_str())) {
      return true;
   }
   if (File_Exists(dir.c_str())) {
      return Fail(error, dir + " exists but holds no " + vm.name + ".ruk; "
                  "move it away to have the machine made again");
   }
   const std::string scratch = vms + "/." + vm.name + ".new";
   if (!ClearScratch(scratch, error) || !EnsureDirectory(scratch, 0755, error)) {
      return false;
   }
   const std::string cfg = scratch + "/" + vm.name + ".ruk";
   bool ok = CreateDisk(vm, scratch + "/" + vm.name + ".rkdk", error) &&
             WriteConfiguration(vm, cfg, error);
   if (ok && vm.snapshot != NULL) {
      SnapshotError err = Snapshot_Take(cfg.c_str(), vm.snapshot, "", NULL);
      if (!Snapshot_IsSuccess(err)) {
         ok = Fail(error, "cannot take the snapshot of " + cfg + ": " +
                   Snapshot_Err2String(err.type, err.code));
      }
   }
   if (ok && rename(scratch.c_str(), dir.c_str()) != 0) {
      ok = Fail(error, ErrnoText("cannot move the machine to", dir));
   }
   if (!ok) {
      std::string ignored;
      ClearScratch(scratch, &ignored);
      return false;
   }
   File_SyncParentDirectory(dir.c_str());
   made->push_back("machine " + MachineFile(data, vm));
   return true;
}

bool
SetupMachines(const std::string &data, std::vector<std::string> *made, std::string *error)
{
   bool missing = false;
   for (const SampleMachine &vm : SampleMachines()) {
      missing = missing || !File_Exists(MachineFile(data, vm).c_str());
   }
   if (!missing) {
      return true;
   }
   if (!EnsureDirectory(data + "/vms", 0755, error)) {
      return false;
   }
   if (!DiskLib_Init()) {
      return Fail(error, "cannot start the disk library");
   }
   bool ok = true;
   for (const SampleMachine &vm : SampleMachines()) {
      ok = ok && SetupMachine(data, vm, made, error);
   }
   DiskLib_Exit();
   return ok;
}

} // namespace

const std::vector<SampleMachine> &
SampleMachines()
{
   static const std::vector<SampleMachine> machines = {
      {"alpha", "Alpha", "other", 256, 1, 8192, NULL},
      {"beta", "Beta", "linux", 512, 2, 16384, "Fresh install"},
      {"gamma", "Gamma", "other", 128, 1, 4096, NULL},
   };
   return machines;
}

std::string UsersFile(const std::string &data) { return data + "/users"; }
std::string PasswordFile(const std::string &data) { return data + "/demo-password"; }
std::string CertDir(const std::string &data) { return data + "/certs"; }
std::string CAFile(const std::string &data) { return CertDir(data) + "/standin-ca.crt"; }

std::string
MachineFile(const std::string &data, const SampleMachine &vm)
{
   return data + "/vms/" + vm.name + "/" + vm.name + ".ruk";
}

bool
ReadPassword(const std::string &data, std::string *password, std::string *error)
{
   const std::string path = PasswordFile(data);
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      return Fail(error, ErrnoText("cannot read", path));
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
      close(fd);
      return Fail(error, path + " must be a file that only its owner can read");
   }
   char buf[kMaxPasswordLength + 2];
   ssize_t n = read(fd, buf, sizeof buf);
   close(fd);
   std::string text(buf, n > 0 ? (size_t)n : 0);
   OPENSSL_cleanse(buf, sizeof buf);
   size_t end = text.find('\n');
   if (end == std::string::npos && text.size() > kMaxPasswordLength) {
      end = text.size();   // longer than any password: refused below
   }
   password->assign(text, 0, end == std::string::npos ? text.size() : end);
   OPENSSL_cleanse(&text[0], text.size());
   if (password->empty() || password->size() > kMaxPasswordLength) {
      password->clear();
      return Fail(error, path + " holds no password");
   }
   return true;
}

bool
SetupData(const std::string &data, std::vector<std::string> *made, std::string *error)
{
   made->clear();
   if (data.empty() || data[0] != '/') {
      return Fail(error, "the data directory must be an absolute path");
   }
   bool existed = File_IsDirectory(data.c_str());
   if (!EnsureDirectory(data, 0700, error)) {
      return false;
   }
   if (!existed) {
      made->push_back("directory " + data);
   }
   return SetupUser(data, made, error) && SetupCertificate(data, made, error) &&
          SetupMachines(data, made, error);
}

} // namespace demostandin
