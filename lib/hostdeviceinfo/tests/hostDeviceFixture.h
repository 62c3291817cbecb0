/*
 * hostDeviceFixture.h --
 *
 *    A host's device nodes as a directory tree.  Each node is a regular
 *    file holding "<b|c> <major> <minor> <answer>": the kind and numbers
 *    fstat reports, and what a request answers ("-" fails it; a number is
 *    written where the request's caller reads its result).  Anything else
 *    in the file reads as a plain file.
 *
 *    The disk library names devices as the host does ("/dev/sda"): its
 *    block-device check and its opens look under the root instead, so a
 *    disk made on a fixture device reads the fixture's file (a SCSI disk of
 *    that file's size, see Root::PutDisk) and never the machine's own.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "diskLibDevice.h"
#include "hostDeviceInfo.h"
#include "hostinfo.h"

namespace hostdevfixture {

struct Node {
   char kind = 0;
   unsigned major = 0, minor = 0;
   bool fails = false;
   long answer = 0;
};

inline bool
ParseNode(int fd, Node *node)
{
   char text[64] = {0};
   ssize_t n = pread(fd, text, sizeof text - 1, 0);
   if (n <= 0) {
      return false;
   }
   char answer[16] = {0};
   if (sscanf(text, "%c %u %u %15s", &node->kind, &node->major, &node->minor, answer) != 4 ||
       (node->kind != 'b' && node->kind != 'c')) {
      return false;
   }
   node->fails = strcmp(answer, "-") == 0;
   node->answer = node->fails ? 0 : strtol(answer, NULL, 10);
   return true;
}

inline void
Describe(const Node &node, struct stat *st)
{
   st->st_mode = (node.kind == 'b' ? S_IFBLK : S_IFCHR) | 0600;
   st->st_rdev = makedev(node.major, node.minor);
}

inline int
FixtureFstat(int fd, struct stat *st)
{
   if (fstat(fd, st) != 0) {
      return -1;
   }
   Node node;
   if (ParseNode(fd, &node)) {
      Describe(node, st);
   }
   return 0;
}

inline int
FixtureStat(const char *path, struct stat *st)
{
   int fd = open(path, O_RDONLY);
   if (fd < 0) {
      return -1;
   }
   int rc = FixtureFstat(fd, st);
   close(fd);
   return rc;
}

inline int
FixtureIoctl(int fd, unsigned long request, void *argument)
{
   Node node;
   if (!ParseNode(fd, &node)) {
      errno = ENOTTY;
      return -1;
   }
   if (node.fails) {
      errno = EIO;
      return -1;
   }
   int value = (int)node.answer;
   switch (request) {
   case 0x80580211:   // floppy drive parameters: CMOS type first
      *(unsigned char *)argument = (unsigned char)value;
      break;
   case 0x541E:   // serial: port type first
      memcpy(argument, &value, sizeof value);
      break;
   case 0x2276:   // generic SCSI id: the third int
      memcpy((char *)argument + 2 * sizeof(int), &value, sizeof value);
      break;
   case 0x1260: {   // size in sectors
      unsigned long size = (unsigned long)node.answer;
      memcpy(argument, &size, sizeof size);
      break;
   }
   default:
      break;
   }
   return 0;
}

inline int
FixtureOpen(const char *path, int flags)
{
   return open(path, flags);
}

/* The fixture file of a device the host names `path`, when it is a node. */
inline bool
FixtureDeviceFile(const char *path, char *out, size_t size, Node *node)
{
   if (path == NULL || path[0] != '/') {
      return false;
   }
   char *rooted = Hostinfo_RootedPath(path);
   int fd = open(rooted, O_RDONLY);
   bool found = fd >= 0 && ParseNode(fd, node) && strlen(rooted) < size;
   if (found) {
      strcpy(out, rooted);
   }
   if (fd >= 0) {
      close(fd);
   }
   free(rooted);
   return found;
}

inline bool
FixtureIsBlockDevice(const char *path)
{
   char file[PATH_MAX];
   Node node;
   return FixtureDeviceFile(path, file, sizeof file, &node) && node.kind == 'b';
}

inline bool
FixtureOpenPath(const char *path, char *out, size_t size)
{
   Node node;
   return FixtureDeviceFile(path, out, size, &node);
}

/* The fixture's devices for the disk library and its node calls for the
 * host's scans. */
inline const DeviceOps kOps = {"fixture",   FixtureIsBlockDevice, Device_FileOps.ioctl,
                               FixtureOpen, FixtureFstat,         FixtureStat,
                               FixtureIoctl, FixtureOpenPath};

/* A temporary host root with the fixture table installed while it lives. */
class Root {
public:
   Root()
   {
      char tmpl[] = "/tmp/hostdevXXXXXX";
      path = mkdtemp(tmpl);
      Hostinfo_SetRootPrefix(path.c_str());
      old = Device_SetOps(&kOps);
   }
   ~Root()
   {
      Device_SetOps(old);
      Hostinfo_SetRootPrefix(NULL);
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) {
         // Left behind under /tmp; harmless.
      }
   }
   /* `rel` (absolute on the host) holding `text`; parents are made. */
   void Put(const std::string &rel, const std::string &text)
   {
      MakeParents(rel);
      FILE *f = fopen((path + rel).c_str(), "w");
      fputs(text.c_str(), f);
      fclose(f);
   }
   /* A block device node `rel` that the disk library reads as a SCSI disk
    * of `bytes` (the file's size; its node text stays at its start). */
   void PutDisk(const std::string &rel, const std::string &text, off_t bytes)
   {
      Put(rel, text);
      if (truncate((path + rel).c_str(), bytes) != 0) {
         abort();
      }
   }
   void Link(const std::string &rel, const std::string &target)
   {
      MakeParents(rel);
      if (symlink(target.c_str(), (path + rel).c_str()) != 0) {
         abort();
      }
   }
   void Dir(const std::string &rel) { MakeParents(rel + "/x"); }

   std::string path;

private:
   void MakeParents(const std::string &rel)
   {
      for (size_t at = rel.find('/', 1); at != std::string::npos; at = rel.find('/', at + 1)) {
         mkdir((path + rel.substr(0, at)).c_str(), 0755);
      }
   }
   const DeviceOps *old;
};

} // namespace hostdevfixture
