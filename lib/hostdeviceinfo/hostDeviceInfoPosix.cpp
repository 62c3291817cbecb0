/*
 * hostDeviceInfoPosix.cpp --
 *
 *    The scans of device nodes and "/proc" that list the host's devices,
 *    the raw CD-ROM check, and the start.  Everything the host answers is
 *    outside input: a node that cannot be opened is absent, and a node of
 *    the wrong kind, a failing request or an unreadable "/proc" file skips
 *    that one device.
 */

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diskLibDevice.h"
#include "file.h"
#include "hostDeviceInfoInt.h"
#include "hostinfo.h"
#include "id.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Finds the host's CD-ROMs, floppies, ports, sound cards, SCSI nodes and disks, and checks whether
// a CD-ROM drive answers a raw request. Where HAL is running and keeps the kind, its list is
// returned. Otherwise candidate nodes go through ProbeInto, which checks type and major and judges
// the answer, while IDE drives are recognised by their /proc/ide media file. Finds are put in
// front of a list that is reversed at the end, which gives discovery order. HostDeviceInfo_Init
// comes first when HAL is wanted, as the scans never start it.
constexpr size_t PATH_BUF = 4096;
constexpr unsigned long REQ_CDROM_DRIVE_STATUS = 0x5326;
constexpr unsigned long REQ_FDGETDRVPRM = 0x80580211;
constexpr unsigned long REQ_TIOCGSERIAL = 0x541E;
constexpr unsigned long REQ_DSP_GETBLKSIZE = 0xC0045004;
constexpr unsigned long REQ_SG_GET_SCSI_ID = 0x2276;
constexpr unsigned long REQ_BLKGETSIZE = 0x1260;
constexpr unsigned long REQ_SCSI_GET_IDLUN = 0x5382;
constexpr size_t MEDIA_MAX = 255;
/* Bounds the work a hostile "/proc" or "/dev" listing can cause. */
constexpr int MAX_LISTED = 4096;

// Takes bits 8 to 15 as the major: device 0x0803 gives 8, and its low byte, which the scans use as
// the minor, is 3.
unsigned
MajorOf(dev_t dev)
{
   return (unsigned)((dev >> 8) & 0xFF);
}

bool
IsSCSIDiskMajor(unsigned major)
{
   return major == 8 || (major >= 65 && major <= 71);
}

// Expected major 8 stands for the whole set of SCSI disk majors, 8 and 65 to 71, so that disks
// past the first sixteen pass as well.
bool
MajorMatches(unsigned expected, unsigned major)
{
   return expected == 8 ? IsSCSIDiskMajor(major) : major == expected;
}

bool
Listed(const HostDeviceInfo *list, uint32_t minor)
{
   for (; list != NULL; list = list->next) {
      if (list->deviceNumber == minor) {
         return true;
      }
   }
   return false;
}

/*
 * Opens `node` (under the root prefix), checks its kind and major and asks
 * `request` when there is one.  An absent node fails quietly; a present
 * one that does not answer is logged.
 */
bool
Probe(const char *node, bool block, unsigned major, unsigned long request, void *argument,
      uint32_t *minor)
{
   char *path = Hostinfo_RootedPath(node);
   // O_NONBLOCK keeps the open from waiting for a carrier on a serial port and lets a CD-ROM drive
   // open while it is empty.
   int fd = Device_NodeOpen(path, O_RDONLY | O_NONBLOCK);
   free(path);
   if (fd < 0) {
      return false;
   }
   struct stat st;
   // The check is made on the open descriptor, so it describes the very node that gets the
   // request.
   bool ok = Device_NodeFstat(fd, &st) == 0 && (block ? S_ISBLK(st.st_mode) : S_ISCHR(st.st_mode)) &&
             MajorMatches(major, MajorOf(st.st_rdev));
   // A NULL argument means no request at all: opening with the right type and major is then
   // enough.
   if (ok && argument != NULL && Device_NodeIoctl(fd, request, argument) < 0) {
      Log("HostDeviceInfo: %s does not answer request %#lx: %s\n", node, request,
          strerror(errno));
      ok = false;
   }
   if (ok) {
      *minor = (uint32_t)(st.st_rdev & 0xFF);
   }
   close(fd);
   return ok;
}

HostDeviceInfo *
Prepend(HostDeviceInfo *list, const char *name, uint32_t minor, bool isSCSI)
{
   HostDeviceInfo *entry = HostDeviceInfo_NewEntry(name, list);
   entry->deviceNumber = minor;
   entry->isSCSI = isSCSI;
   return entry;
}

/* The names in a directory under the root prefix; -1 when it cannot be listed. */
int
ListRooted(const char *dir, char ***names)
{
   char *path = Hostinfo_RootedPath(dir);
   int n = File_ListDirectory(path, names);
   free(path);
   // The true count is returned even above the limit: callers stop their loops at MAX_LISTED but
   // need n to free every name.
   if (n > MAX_LISTED) {
      Log("HostDeviceInfo: %s lists %d entries; the first %d serve.\n", dir, n, MAX_LISTED);
   }
   return n;
}

void
FreeNames(char **names, int n)
{
   for (int i = 0; i < n; i++) {
      free(names[i]);
   }
   free(names);
}

int
NameOrder(const void *a, const void *b)
{
   return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The /dev/cdrom link, appended by the scan of its bus. */
HostDeviceInfo *
CheckDevCDROM(HostDeviceInfo *list, bool scsi, bool unique)
{
   char *path = Hostinfo_RootedPath("/dev/cdrom");
   struct stat st;
   int rc = Device_NodeStat(path, &st);
   free(path);
   if (rc != 0) {
      Log("HostDeviceInfoCheckDevCDROM: can't stat /dev/cdrom: %s\n", strerror(errno));
      return list;
   }
   unsigned major = MajorOf(st.st_rdev);
   bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
   // The majors of the Linux IDE channels. A node of another major must be a SCSI disk or a SCSI
   // CD-ROM (11) to be considered.
   static const unsigned ideMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
   bool ide = false;
   for (unsigned m : ideMajors) {
      ide = ide || major == m;
   }
   bool isSCSIMajor = IsSCSIDiskMajor(major) || major == 11;
   if (!device || (!ide && !isSCSIMajor)) {
      Log("HostDeviceInfoCheckDevCDROM: unable to determine type of device /dev/cdrom\n");
      return list;
   }
   // Each bus scan takes the link only when it leads to its own bus. With major 22 ide is true, so
   // the SCSI scan (scsi true) returns its list unchanged, while the IDE scan goes on to add the
   // entry.
   if (ide == scsi || (unique && Listed(list, (uint32_t)(st.st_rdev & 0xFF)))) {
      return list;
   }
   // It goes in front and so ends up last once the caller reverses the list.
   HostDeviceInfo *entry = HostDeviceInfo_NewEntry("/dev/cdrom", list);
   entry->isSCSI = scsi;
   return entry;
}

/* Whether "/proc/ide/<drive>/media" names `media`; read once, at most 255 bytes. */
bool
IDEMediaIs(const char *drive, const char *media)
{
   char node[PATH_BUF];
   snprintf(node, sizeof node, "/proc/ide/%s/media", drive);
   char *path = Hostinfo_RootedPath(node);
   int fd = open(path, O_RDONLY | O_NONBLOCK);
   free(path);
   if (fd < 0) {
      Log("HostDeviceInfo: cannot read %s: %s\n", node, strerror(errno));
      return false;
   }
   char text[MEDIA_MAX + 1];
   // Reading at most 255 bytes into the 256 leaves room for the terminator at text[n].
   ssize_t n = read(fd, text, MEDIA_MAX);
   close(fd);
   if (n < 0) {
      Log("HostDeviceInfo: cannot read %s: %s\n", node, strerror(errno));
      return false;
   }
   text[n] = '\0';
   return strstr(text, media) != NULL;
}

/* The IDE drives of `media`; false when /proc/ide cannot be listed. */
bool
ScanIDE(const char *media, bool cdrom, bool unique, HostDeviceInfo **out)
{
   *out = NULL;
   char **names = NULL;
   int n = ListRooted("/proc/ide", &names);
   if (n < 0) {
      if (cdrom) {
         Log("HostDeviceInfoFindHostIDECDROMs: /proc/ide could not be explored. Unable to "
             "enumerate host IDE cdroms.\n");
      }
      return false;
   }
   // Sorted so that the drives come out in name order whatever order the directory gives.
   qsort(names, (size_t)n, sizeof *names, NameOrder);
   HostDeviceInfo *list = NULL;
   for (int i = 0; i < n && i < MAX_LISTED; i++) {
      if (strncmp(names[i], "hd", 2) != 0 || !IDEMediaIs(names[i], media)) {
         continue;
      }
      char node[PATH_BUF];
      snprintf(node, sizeof node, "/dev/%s", names[i]);
      // A CD-ROM is only looked up for its minor, not opened, so an idle drive need not answer; a
      // disk gets its node as path as well.
      if (cdrom) {
         char *path = Hostinfo_RootedPath(node);
         struct stat st;
         int rc = Device_NodeStat(path, &st);
         free(path);
         if (rc != 0) {
            Log("HostDeviceInfo: %s is gone: %s\n", node, strerror(errno));
            continue;
         }
         list = Prepend(list, node, (uint32_t)(st.st_rdev & 0xFF), false);
      } else {
         list = HostDeviceInfo_NewEntry(node, list);
         list->path = UTIL_STRDUP(node);
      }
   }
   FreeNames(names, n);
   if (cdrom) {
      list = CheckDevCDROM(list, false, unique);
   }
   HostDeviceInfo_ReverseList(list, out);
   return true;
}

/* One probed node of a numbered scan, prepended when it answers. */
typedef bool (*Accept)(const void *answer);

// How one kind of node is recognised. An answerSize of 0 means no request is sent. The answer
// buffer is preset to the byte in fill, so accept sees that value wherever the driver wrote
// nothing. A NULL accept takes any node that passed Probe.
struct NodeKind {
   bool block;
   unsigned major;
   unsigned long request;
   size_t answerSize;
   int fill;
   Accept accept;
   bool isSCSI;
};

HostDeviceInfo *
ProbeInto(HostDeviceInfo *list, const char *node, const NodeKind &kind, bool unique)
{
   // Must hold the answer of every NodeKind; the largest answerSize below is 88, and a new kind
   // has to fit too.
   unsigned char answer[128];
   memset(answer, kind.fill, sizeof answer);
   uint32_t minor;
   if (!Probe(node, kind.block, kind.major, kind.request,
              kind.answerSize > 0 ? answer : NULL, &minor)) {
      return list;
   }
   if (kind.accept != NULL && !kind.accept(answer)) {
      return list;
   }
   if (unique && Listed(list, minor)) {
      return list;
   }
   return Prepend(list, node, minor, kind.isSCSI);
}

int
FirstInt(const void *answer, int index)
{
   int value;
   memcpy(&value, (const char *)answer + index * sizeof(int), sizeof value);
   return value;
}

bool AcceptAny(const void *) { return true; }
// The first byte is the drive type, and 0 means no drive is configured.
bool AcceptFloppy(const void *answer) { return *(const unsigned char *)answer != 0; }
// The first int is the port type. 0 is an unknown port, which is how Linux reports a ttyS node
// with no hardware behind it.
bool AcceptSerial(const void *answer) { return FirstInt(answer, 0) != 0; }
// The third int is the SCSI id. kGenericSCSI presets the buffer to 0xFF bytes, so an unwritten
// field reads as -1 and is refused.
bool AcceptSCSIId(const void *answer) { return FirstInt(answer, 2) >= 0; }
bool AcceptSize(const void *answer)
{
   unsigned long size;
   memcpy(&size, answer, sizeof size);
   return size > 0;
}

const NodeKind kSCSICDROM = {true, 11, REQ_CDROM_DRIVE_STATUS, sizeof(int), 0xFF, AcceptAny, true};
// The 88 bytes match the size field of the request code, 0x58.
const NodeKind kFloppy = {true, 2, REQ_FDGETDRVPRM, 88, 0, AcceptFloppy, false};
const NodeKind kSerial = {false, 4, REQ_TIOCGSERIAL, 60, 0, AcceptSerial, false};
const NodeKind kParallel = {false, 99, 0, 0, 0, NULL, false};
const NodeKind kSound = {false, 14, REQ_DSP_GETBLKSIZE, sizeof(int), 0, AcceptAny, false};
const NodeKind kGenericSCSI = {false, 21, REQ_SG_GET_SCSI_ID, 32, 0xFF, AcceptSCSIId, true};
const NodeKind kSCSIDisk = {true, 8, REQ_BLKGETSIZE, sizeof(unsigned long), 0, AcceptSize, true};

HostDeviceInfo *
Finish(HostDeviceInfo *list)
{
   HostDeviceInfo *head;
   HostDeviceInfo_ReverseList(list, &head);
   return head;
}

/* The nodes `format` 0 to `last`, in discovery order. */
HostDeviceInfo *
ScanNumbered(const char *format, int last, const NodeKind &kind, bool unique)
{
   HostDeviceInfo *found = NULL;
   char node[PATH_BUF];
   for (int i = 0; i <= last; i++) {
      snprintf(node, sizeof node, format, i);
      found = ProbeInto(found, node, kind, unique);
   }
   return Finish(found);
}

HostDeviceInfo *
ScanSCSICDROMs(bool unique)
{
   HostDeviceInfo *list = NULL;
   char node[PATH_BUF];
   // scd and sr are two names for the same drives. With unique, /dev/sr0 is dropped once /dev/scd0
   // with the same minor is listed.
   for (int i = 0; i < 16; i++) {
      snprintf(node, sizeof node, "/dev/scd%d", i);
      list = ProbeInto(list, node, kSCSICDROM, unique);
      snprintf(node, sizeof node, "/dev/sr%d", i);
      list = ProbeInto(list, node, kSCSICDROM, unique);
   }
   return Finish(CheckDevCDROM(list, true, unique));
}

// False sends the caller to its scan. A list supplied by HAL is returned whatever the caller's
// unique says.
bool
FromHAL(int kind, HostDeviceInfo **list)
{
   return HALIsInitialized() && HALGetList(kind, list);
}

} // namespace

// Mode 0 uses the scans only and insists that HAL is not running; 1 starts HAL without notices and
// 2 with them. Once HAL is up, 1 and 2 just return true, since HALInit must not run again after a
// success. False means HAL could not be started, and the Find functions then scan.
bool
HostDeviceInfo_Init(int mode)
{
   switch (mode) {
   case 0:
      VERIFY(!HALIsInitialized());
      return true;
   case 1:
   case 2:
      return HALIsInitialized() || HALInit(mode == 2);
   default:
      Panic("HostDeviceInfo_Init: bad mode %d\n", mode);
   }
}

bool
HostDeviceInfo_FindHostCDROMs(bool unique, HostDeviceInfo **list)
{
   if (FromHAL(HOSTDEVICEINFO_CDROM, list)) {
      return true;
   }
   // The result of ScanIDE can be ignored: on failure ide is NULL, and the append gives the SCSI
   // drives alone.
   HostDeviceInfo *ide = NULL;
   ScanIDE("cdrom", true, unique, &ide);
   *list = HostDeviceInfo_AppendList(ide, ScanSCSICDROMs(unique));
   return true;
}

bool
HostDeviceInfo_FindHostFloppies(bool unique, HostDeviceInfo **list)
{
   if (FromHAL(HOSTDEVICEINFO_FLOPPY, list)) {
      return true;
   }
   *list = ScanNumbered("/dev/fd%d", 6, kFloppy, unique);
   return true;
}

bool
HostDeviceInfo_FindHostSerialPorts(bool unique, HostDeviceInfo **list)
{
   if (FromHAL(HOSTDEVICEINFO_SERIAL, list)) {
      return true;
   }
   *list = ScanNumbered("/dev/ttyS%d", 7, kSerial, unique);
   return true;
}

bool
HostDeviceInfo_FindHostParallelPorts(bool unique, HostDeviceInfo **list)
{
   (void)unique;
   *list = NULL;
   char **names = NULL;
   int n = ListRooted("/proc/sys/dev/parport", &names);
   // An empty listing counts as a failure here too, but its array still has to be freed.
   if (n <= 0) {
      if (n == 0) {
         free(names);
      }
      Log("HostDeviceInfo_FindHostParallelPorts: /proc/sys/dev/parport could not be explored. "
          "Unable to enumerate host parallel ports.\n");
      return false;
   }
   qsort(names, (size_t)n, sizeof *names, NameOrder);
   HostDeviceInfo *found = NULL;
   char node[PATH_BUF];
   for (int i = 0; i < n && i < MAX_LISTED; i++) {
      if (strncmp(names[i], "parport", 7) == 0) {
         snprintf(node, sizeof node, "/dev/%s", names[i]);
         found = ProbeInto(found, node, kParallel, false);
      }
   }
   FreeNames(names, n);
   *list = Finish(found);
   return true;
}

bool
HostDeviceInfo_FindHostSoundCards(bool unique, HostDeviceInfo **list)
{
   // /dev/dsp is probed before the numbered nodes, so with unique it is the name kept when
   // /dev/dsp0 has the same minor. Sound cards, like parallel ports, are not asked of HAL.
   HostDeviceInfo *found = ProbeInto(NULL, "/dev/dsp", kSound, unique);
   char node[PATH_BUF];
   for (int i = 0; i <= 3; i++) {
      snprintf(node, sizeof node, "%s%d", "/dev/dsp", i);
      found = ProbeInto(found, node, kSound, unique);
   }
   *list = Finish(found);
   return true;
}

bool
HostDeviceInfo_FindHostGenericSCSI(bool unique, HostDeviceInfo **list)
{
   if (FromHAL(HOSTDEVICEINFO_GENERIC_SCSI, list)) {
      return true;
   }
   *list = NULL;
   char **names = NULL;
   int n = ListRooted("/dev", &names);
   // A /dev that cannot be listed counts as no devices, not as an error.
   if (n < 0) {
      return true;
   }
   qsort(names, (size_t)n, sizeof *names, NameOrder);
   HostDeviceInfo *found = NULL;
   char node[PATH_BUF];
   for (int i = 0; i < n && i < MAX_LISTED; i++) {
      if (strncmp(names[i], "sg", 2) == 0) {
         snprintf(node, sizeof node, "/dev/%s", names[i]);
         found = ProbeInto(found, node, kGenericSCSI, unique);
      }
   }
   FreeNames(names, n);
   *list = Finish(found);
   return true;
}

bool
HostDeviceInfo_FindHostDisks(bool unique, HostDeviceInfo **list)
{
   if (FromHAL(HOSTDEVICEINFO_DISK, list)) {
      return true;
   }
   HostDeviceInfo *scsi = NULL;
   char node[PATH_BUF];
   for (char c = 'a'; c <= 'y'; c++) {
      snprintf(node, sizeof node, "/dev/sd%c", c);
      scsi = ProbeInto(scsi, node, kSCSIDisk, unique);
   }
   // Disks carry their node in path as well as in name, like those ScanIDE adds.
   for (HostDeviceInfo *e = scsi; e != NULL; e = e->next) {
      e->path = UTIL_STRDUP(e->name);
   }
   HostDeviceInfo *ide = NULL;
   ScanIDE("disk", false, unique, &ide);
   *list = HostDeviceInfo_AppendList(ide, Finish(scsi));
   return true;
}

/*
 * The open below may run as root, so it acts only on what the caller could
 * name: links (such as "/dev/cdrom") are resolved first with the caller's
 * own rights, the resolved node is opened without following a link, and
 * only a block device, as a CD-ROM drive is, receives the request.
 */
bool
CDROM_RawVerify(const char *device)
{
   if (device == NULL) {
      return false;
   }
   const char *node = strcasecmp(device, "auto detect") == 0 ? "/dev/cdrom" : device;
   char *path = Hostinfo_RootedPath(node);
   char *resolved = realpath(path, NULL);
   // Kept at once, since the calls below may change errno before the warning uses it.
   int resolveErr = errno;
   struct stat st;
   if (resolved == NULL && resolveErr == ENOENT && Device_NodeStat(path, &st) == 0) {
      /* A node only the device layer knows (a simulated drive): nothing on
       * the file system to resolve; the open below still refuses a link. */
      resolved = path;
      // resolved now owns the string; clearing path keeps the free below from releasing it.
      path = NULL;
   }
   free(path);
   if (resolved == NULL) {
      Warning("CDROM_RawVerify: could not open device '%s': %s.\n", node, strerror(resolveErr));
      return false;
   }
   bool wasRoot = geteuid() == 0;
   // -1 leaves an id as it is, so only the effective user changes, and the real id still says whom
   // to return to.
   Id_SetRESUid((uid_t)-1, 0, (uid_t)-1);
   int fd = Device_NodeOpen(resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
   int openErr = errno;
   // Done before fd is examined, so the failure path gives the rights back too. A caller that was
   // already root stays root.
   if (!wasRoot) {
      Id_SetRESUid((uid_t)-1, getuid(), (uid_t)-1);
   }
   free(resolved);
   if (fd < 0) {
      Warning("CDROM_RawVerify: could not open device '%s': %s.\n", node, strerror(openErr));
      return false;
   }
   bool ok = Device_NodeFstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
   if (!ok) {
      Warning("CDROM_RawVerify: '%s' is not a block device.\n", node);
   } else {
      unsigned char idlun[8];
      // Only whether the drive answers matters; the id it writes is not used.
      ok = Device_NodeIoctl(fd, REQ_SCSI_GET_IDLUN, idlun) == 0;
   }
   close(fd);
   return ok;
}
