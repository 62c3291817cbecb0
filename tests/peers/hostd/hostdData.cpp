/*
 * hostdData.cpp --
 *
 *    The daemon stand-in's data directory and the passed-socket record.
 */

#include "hostdStandin.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "authdStandin.h"
#include "file.h"

namespace hostdstandin {

// Derives the layout of a host daemon's data directory, fills in what is missing there, and keeps
// a second daemon out of it. The lock, the preparation and the daemon's start all take their paths
// from here, so a renamed entry changes in one place. LockDataDir comes first, before the daemon
// object runs; PrepareDataDir is then the first step of the start. Both return false with a text
// in `error` that the daemon prints.
Paths
DataPaths(const std::string &dataDir)
{
   Paths p;
   p.data = dataDir;
   p.hostDefaults = dataDir + "/host-defaults";
   p.policy = dataDir + "/policy";
   p.users = dataDir + "/users";
   p.certs = dataDir + "/certs";
   p.run = dataDir + "/run";
   p.registrations = dataDir + "/registered.vmls";
   p.home = dataDir + "/home";
   p.log = dataDir + "/hostd.log";
   p.lock = dataDir + "/hostd.lock";
   p.machines = dataDir + "/vms";
   return p;
}

namespace {

// An entry that already exists counts as success and keeps its mode, so a restart passes. Parents
// are not made: callers create the data directory before anything below it.
bool
MakeDir(const std::string &path, mode_t mode, std::string *error)
{
   if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
      return true;
   }
   *error = "cannot create " + path + ": " + strerror(errno);
   return false;
}

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Replaces whatever is there, so callers test Exists first to keep an earlier file.
bool
WriteNew(const std::string &path, const std::string &text, std::string *error)
{
   if (File_ReplaceContents(path.c_str(), text.data(), text.size(), 0600) != 0) {
      *error = "cannot write " + path;
      return false;
   }
   return true;
}

/* A preference-file line; the values written here hold no quote. */
std::string
Setting(const std::string &name, const std::string &value)
{
   return name + " = \"" + value + "\"\n";
}

std::string
RandomHostId()
{
   unsigned char bytes[16];
   if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return "";
   }
   std::string id;
   char hex[4];
   for (size_t i = 0; i < sizeof bytes; i++) {
      snprintf(hex, sizeof hex, "%02x", bytes[i]);
      // Sixteen hex pairs with a dash before the ninth: bytes 0 to 15 give "00 01 02 03 04 05 06
      // 07-08 09 0a 0b 0c 0d 0e 0f".
      id += (i == 8 ? "-" : (i == 0 ? "" : " "));
      id += hex;
   }
   return id;
}

} // namespace

bool
PrepareDataDir(const std::string &dataDir, const std::string &rukPath, std::string *error)
{
   Paths p = DataPaths(dataDir);
   // The run directory and the certificates are for the daemon's own uid.
   if (!MakeDir(p.data, 0755, error) || !MakeDir(p.run, 0700, error) ||
       !MakeDir(p.certs, 0700, error) || !MakeDir(p.home, 0700, error) ||
       !MakeDir(p.machines, 0755, error)) {
      return false;
   }
   // Written only once, so the host identifier survives restarts; a different `rukPath` on a later
   // start does not change an existing file.
   if (!Exists(p.hostDefaults)) {
      std::string hostId = RandomHostId();
      if (hostId.empty()) {
         *error = "no random bytes for the host identifier";
         return false;
      }
      std::string text = Setting("hostId", hostId) + Setting("ruk.fullpath", rukPath) +
                         Setting("ruk.debug.fullpath", rukPath) +
                         Setting("secpolicy.fileName", p.policy) +
                         Setting("authd.runDirectory", p.run) +
                         Setting("authd.socketOwnerUid", std::to_string(getuid()));
      if (!WriteNew(p.hostDefaults, text, error)) {
         return false;
      }
   }
   if (!Exists(p.policy) && !WriteNew(p.policy, "", error)) {
      return false;
   }
   authdstandin::TestCertificate cert;
   if (!authdstandin::ReuseOrMakeTestCertificate(p.certs, &cert)) {
      *error = "cannot make the certificate in " + p.certs;
      return false;
   }
   return true;
}

bool
LockDataDir(const std::string &dataDir, int *fd, std::string *error)
{
   Paths p = DataPaths(dataDir);
   // The lock is taken before PrepareDataDir has run, so the folder for the lock file must be made
   // here too.
   if (!MakeDir(p.data, 0755, error)) {
      return false;
   }
   *fd = open(p.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
   if (*fd < 0) {
      *error = "cannot open " + p.lock + ": " + strerror(errno);
      return false;
   }
   /* flock: the kernel lets go when the holder dies, however it dies. */
   if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved at once, because pread and close below may overwrite errno before the message is
      // chosen.
      int err = errno;
      char holder[32] = "";
      ssize_t n = pread(*fd, holder, sizeof holder - 1, 0);
      // An empty file (0) or a failed read (-1) gives an empty text, and the message then leaves
      // out the process; "4711\n" becomes "4711".
      holder[n > 0 ? n : 0] = '\0';
      holder[strcspn(holder, "\n")] = '\0';
      close(*fd);
      *fd = -1;
      *error = err == EWOULDBLOCK
               ? "the data directory " + p.data + " is in use by another host daemon" +
                    (holder[0] != '\0' ? std::string(" (process ") + holder + ")" : "") +
                    "; stop it first"
               : "cannot lock " + p.lock + ": " + strerror(err);
      return false;
   }
   std::string pid = std::to_string(getpid()) + "\n";
   // Emptied only once the lock is held, so a refused daemon still reads the holder's number.
   // Without the truncation, "678\n" written over "12345\n" would leave "678\n5\n".
   if (ftruncate(*fd, 0) != 0 || pwrite(*fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
      *error = "cannot write " + p.lock;
      close(*fd);
      *fd = -1;
      return false;
   }
   // The descriptor stays open for the caller, since closing it gives up the lock.
   return true;
}

} // namespace hostdstandin
