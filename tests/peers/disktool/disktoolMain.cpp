/*
 * disktoolMain.cpp --
 *
 *    tamric-disktool: drives disk images through the disk library's public
 *    calls only, so that tests and benchmarks can make, fill, read, check
 *    and grow images from outside the library.  Never linked into a product.
 *
 *      tamric-disktool [options] info IMAGE
 *      tamric-disktool [options] open IMAGE [--writable]
 *      tamric-disktool [options] read IMAGE OUT.raw [--no-parents]
 *      tamric-disktool [options] write IMAGE RAW
 *      tamric-disktool [options] check IMAGE
 *      tamric-disktool [options] repair IMAGE
 *      tamric-disktool [options] create TYPE PATH CAPACITY GRAIN ADAPTER
 *                                [--device DEV] [--partitions N,N,...]
 *      tamric-disktool [options] grow IMAGE CAPACITY
 *      tamric-disktool [options] shrink IMAGE MODE
 *      tamric-disktool [options] defragment IMAGE
 *      tamric-disktool [options] migrate IMAGE 0|1     (1: one file)
 *      tamric-disktool [options] child PARENT CHILD TYPE
 *      tamric-disktool [options] combine IMAGE OFFSET COUNT
 *      tamric-disktool [options] clone SRC DST TYPE
 *      tamric-disktool [options] reencrypt IMAGE [--old-key FILE] [--new-key FILE]
 *                                [--abort]
 *
 *    reencrypt copies IMAGE under the key in the --new-key file (plain
 *    without one), opening it with the --old-key file's key (plain without
 *    one), and commits the copy, or with --abort throws it away.  A key
 *    file holds one key's text (no password).
 *
 *    Options: --log FILE (the library's log), --option KEY=VALUE (a
 *    library option, repeatable), --device-seam (regular files other than
 *    "*.rkdk" answer as SCSI disks).
 *
 *    Every answer is one or more lines on stdout; a failure prints
 *    "error NAME" with the library's error name and exits 1.  Sizes are in
 *    512-byte sectors; TYPE and ADAPTER are the library's words (or
 *    numbers); MODE is the shrink's mode (0 or 2 by copying, 1 in place).
 */

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cryptoFile.h"
#include "diskLib.h"
#include "diskLibCheck.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibLegacy.h"
#include "diskLibMaintain.h"
#include "diskLibOptions.h"
#include "diskLibReencrypt.h"
#include "keySafe.h"
#include "runtimeHooks.h"

namespace {

/* Sectors moved per request by read and write. */
const uint64_t kChunk = 2048;

// Carries a library error from anywhere inside a command up to the one catch in main, which prints
// its name and sets exit status 1. Check and Fail throw it, so a command reads as a straight run
// of calls. Anything without a destructor (file descriptors, check results, key rings, partition
// lists) must be released before the throw, which is why several commands hold the error in a
// local and call Check last.
struct Failure {
   DiskLibError error;
};

[[noreturn]] void
Fail(DiskLibError error)
{
   throw Failure{error};
}

// Throws for a failed result and returns otherwise. Call it directly only where nothing is waiting
// to be freed by hand.
void
Check(DiskLibError error)
{
   if (DISKLIB_FAILED(error)) {
      Fail(error);
   }
}

DiskLibError
Inval()
{
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

// Set once in main before the log hooks are installed and closed only after they are reset, so
// LogToFile can use it without a NULL test.
FILE *gLogFile;

// Adds no line end of its own; a message ends where its format says.
void
LogToFile(const char *fmt, va_list args)
{
   vfprintf(gLogFile, fmt, args);
}

/* The options given on the command line, as the library's option reader asks for them. */
struct OptionDict {
   std::map<std::string, std::string> values;
   // Each key the library has looked up, whether or not a value was given for it. main compares
   // this with values to find options the library does not know.
   std::set<std::string> asked;
};

// Records the key as asked before looking for it; the three getters below go through here so that
// main's unknown-option test sees each lookup. The pointer returned belongs to the map and is NULL
// when the key was not given.
const std::string *
Lookup(void *dict, const char *key)
{
   OptionDict *d = static_cast<OptionDict *>(dict);
   d->asked.insert(key);
   auto it = d->values.find(key);
   return it != d->values.end() ? &it->second : NULL;
}

int32_t
GetLong(void *dict, int32_t defaultValue, const char *key)
{
   const std::string *v = Lookup(dict, key);
   // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" reads as 8.
   return v != NULL ? (int32_t)strtol(v->c_str(), NULL, 0) : defaultValue;
}

bool
GetBool(void *dict, bool defaultValue, const char *key)
{
   const std::string *v = Lookup(dict, key);
   if (v == NULL) {
      return defaultValue;
   }
   // Only "1", "true" and "yes" count as true, the words in either case; a key given with
   // different text is false, not the default.
   return *v == "1" || strcasecmp(v->c_str(), "true") == 0 || strcasecmp(v->c_str(), "yes") == 0;
}

// Both the given value and the default come back as strdup copies, so the result never points into
// the option map or at the caller's default, and it is to be released with free. NULL means there
// was neither a value nor a default.
char *
GetString(void *dict, const char *defaultValue, const char *key)
{
   const std::string *v = Lookup(dict, key);
   if (v != NULL) {
      return strdup(v->c_str());
   }
   return defaultValue != NULL ? strdup(defaultValue) : NULL;
}

bool
NotADiskFile(const char *path)
{
   size_t n = strlen(path);
   // The length test comes first because path + n - 5 would point before the string for a name
   // shorter than five characters.
   bool diskFile = n >= 5 && strcmp(path + n - 5, ".rkdk") == 0;
   return !diskFile && Device_FileOps.isBlockDevice(path);
}

// Replaces only the block device test; ioctl requests still go to Device_FileOps. It has static
// lifetime because main hands its address to the library.
const DeviceOps kSeam = {"disktool seam", NotADiskFile, Device_FileOps.ioctl};

// Parses a whole argument as an unsigned number in base 0, or fails with INVAL. "4096" and
// "0x1000" give the same value, while "12x" fails because parsing stops at the x.
uint64_t
Number(const std::string &text)
{
   char *end = NULL;
   // strtoull reports overflow only through errno and does not clear it on success, so an old
   // value would make a good number look bad.
   errno = 0;
   unsigned long long v = strtoull(text.c_str(), &end, 0);
   // The minus test is needed because strtoull accepts a sign and wraps: "-1" would come back as
   // 2^64 - 1. An empty text must be refused by itself, since parsing it stops at the terminating
   // zero just as a good number does.
   if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
      Fail(Inval());
   }
   return v;
}

/* An open disk, closed when it goes out of scope. */
class Disk {
public:
   // If the open fails this throws before the object is complete, so the destructor does not run
   // and there is no handle to close.
   Disk(const std::string &path, uint32_t flags)
   {
      Check(DiskLib_Open(path.c_str(), flags, NULL, &handle_));
   }
   // Covers the paths where a command throws or returns without calling Close; a close error is
   // dropped here, since a destructor must not throw.
   ~Disk()
   {
      if (handle_ != NULL) {
         DiskLib_Close(handle_);
      }
   }
   // Closes while errors can still be reported. Commands that change a disk call it before
   // printing "ok", so that a failure during the close turns into an error line.
   void Close()
   {
      DiskLibHandle h = handle_;
      // Cleared before the close is checked: if Check throws, the destructor sees NULL and does
      // not close the same handle twice.
      handle_ = NULL;
      Check(DiskLib_Close(h));
   }
   DiskLibHandle handle() const { return handle_; }
   // Copies the number out so that the info block can be freed before returning. The result is in
   // sectors.
   uint64_t Capacity() const
   {
      DiskLibInfo *info = NULL;
      Check(DiskLib_GetInfo(handle_, &info));
      uint64_t capacity = info->capacity;
      DiskLib_FreeInfo(info);
      return capacity;
   }

private:
   DiskLibHandle handle_ = NULL;
};

// Prints one "name value" line per field. The tests match these lines by exact text and order,
// starting with "capacity".
void
CmdInfo(const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      Fail(Inval());
   }
   Disk disk(args[0], DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   DiskLibInfo *info = NULL;
   Check(DiskLib_GetInfo(disk.handle(), &info));
   char *type = DiskLib_CreateTypeToString(info->createType);
   printf("capacity %" PRIu64 "\ncid %08x\nparentCID %08x\nlinks %u\ncreateType %s\n",
          info->capacity, info->CID, info->parentCID, info->numLinks, type);
   free(type);
   DiskLib_FreeInfo(info);
}

void
CmdOpen(const std::vector<std::string> &args)
{
   bool writable = args.size() == 2 && args[1] == "--writable";
   if (args.empty() || args.size() > 2 || (args.size() == 2 && !writable)) {
      Fail(Inval());
   }
   // Leaving out DISKLIB_OPEN_READ_ONLY is what asks for a writable open; there is no separate
   // flag for it.
   Disk disk(args[0], DISKLIB_OPEN_CHAIN | (writable ? 0 : DISKLIB_OPEN_READ_ONLY));
   disk.Close();
   printf("ok\n");
}

void
CmdRead(const std::vector<std::string> &args)
{
   bool noParents = args.size() == 3 && args[2] == "--no-parents";
   if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && !noParents)) {
      Fail(Inval());
   }
   // Without DISKLIB_OPEN_CHAIN only the named link is opened, so the output is that link's own
   // view and not the merged contents of the chain.
   Disk disk(args[0], DISKLIB_OPEN_READ_ONLY | (noParents ? 0 : DISKLIB_OPEN_CHAIN));
   uint64_t capacity = disk.Capacity();
   // Created only after the image has opened and told its capacity, so a bad image leaves an
   // existing output file as it was.
   int fd = open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   if (fd < 0) {
      Fail(DiskLib_ErrnoToError(errno));
   }
   std::vector<uint8_t> buffer(kChunk * DISKLIB_SECTOR_SIZE);
   // From here errors are kept in err instead of thrown, so that fd is closed on each path before
   // Check reports them.
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t s = 0; s < capacity && DISKLIB_SUCCEEDED(err); s += kChunk) {
      // The last request is cut to what is left: a capacity of 5000 sectors is read as 2048, 2048
      // and 904.
      uint64_t n = capacity - s < kChunk ? capacity - s : kChunk;
      err = DiskLib_Read(disk.handle(), s, n, buffer.data(), NULL, NULL);
      size_t bytes = (size_t)(n * DISKLIB_SECTOR_SIZE);
      if (DISKLIB_SUCCEEDED(err) &&
          pwrite(fd, buffer.data(), bytes, (off_t)(s * DISKLIB_SECTOR_SIZE)) != (ssize_t)bytes) {
         err = DiskLib_ErrnoToError(errno != 0 ? errno : EIO);
      }
   }
   // Some file systems report a failed write only at close, so this result counts too, but it
   // never replaces an earlier error.
   if (close(fd) != 0 && DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_ErrnoToError(errno);
   }
   Check(err);
   printf("ok\n");
}

bool
IsZero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

// Copies a raw file onto the disk but sends only its non-zero sectors. A zero sector in the file
// therefore does not clear what the disk holds there: on a child disk the parent's data stays
// visible, and on a used disk the old data remains. A file shorter than the disk leaves the rest
// untouched.
void
CmdWrite(const std::vector<std::string> &args)
{
   if (args.size() != 2) {
      Fail(Inval());
   }
   Disk disk(args[0], DISKLIB_OPEN_CHAIN);
   uint64_t capacity = disk.Capacity();
   int fd = open(args[1].c_str(), O_RDONLY);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0) {
      Fail(DiskLib_ErrnoToError(errno));
   }
   // A partial last sector counts as a whole one: a file of 1000 bytes gives (1000 + 511) / 512 =
   // 2 sectors.
   uint64_t sectors = ((uint64_t)st.st_size + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Tested before the first request, so a file that is too large changes nothing on the disk.
   if (sectors > capacity) {
      err = DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0);
   }
   std::vector<uint8_t> buffer(kChunk * DISKLIB_SECTOR_SIZE);
   for (uint64_t s = 0; s < sectors && DISKLIB_SUCCEEDED(err); s += kChunk) {
      uint64_t n = sectors - s < kChunk ? sectors - s : kChunk;
      // Cleared for each chunk so that the bytes after the end of the file, in a partial last
      // sector, are zeros and not left over from the chunk before.
      std::fill(buffer.begin(), buffer.end(), 0);
      if (pread(fd, buffer.data(), (size_t)(n * DISKLIB_SECTOR_SIZE),
                (off_t)(s * DISKLIB_SECTOR_SIZE)) < 0) {
         err = DiskLib_ErrnoToError(errno);
         break;
      }
      /* Runs of non-zero sectors, each in one request. */
      uint64_t i = 0;
      while (i < n && DISKLIB_SUCCEEDED(err)) {
         const uint8_t *p = buffer.data() + i * DISKLIB_SECTOR_SIZE;
         if (IsZero(p, DISKLIB_SECTOR_SIZE)) {
            i++;
            continue;
         }
         // Sector i is known to hold data; j moves to the first zero sector after it or to the end
         // of the chunk. With data in sectors 0-9 and 100-101 the requests are (0, 10) and (100,
         // 2). A run that crosses a chunk boundary is sent as two requests.
         uint64_t j = i + 1;
         while (j < n && !IsZero(buffer.data() + j * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE)) {
            j++;
         }
         err = DiskLib_Write(disk.handle(), s + i, j - i, p, NULL, NULL);
         i = j;
      }
   }
   // The input was only read, so its close result does not matter; the disk's does, and is checked
   // through disk.Close below.
   close(fd);
   Check(err);
   disk.Close();
   printf("ok\n");
}

// Returns a result the caller must release with DiskLib_FreeCheckResult. When the check itself
// fails, the result is released here before the throw.
DiskLibCheckResult *
RunCheck(const std::string &image)
{
   DiskLibCheckResult *result = NULL;
   DiskLibError err = DiskLib_Check(image.c_str(), NULL, &result);
   if (DISKLIB_FAILED(err)) {
      DiskLib_FreeCheckResult(result);
      Fail(err);
   }
   return result;
}

// Finding damage is an answer and not a failure: a disk that needs repair still gives exit status
// 0, so callers must read the fields. checkData tells only whether the result carries a check
// list.
void
CmdCheck(const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      Fail(Inval());
   }
   DiskLibCheckResult *r = RunCheck(args[0]);
   printf("needsRepair=%u unrepairable=%u damage=%u headerUnusable=%u lostSectors=%" PRIu64
          " checkData=%d\n",
          r->needsRepair, r->unrepairable, r->damage, r->headerUnusable, r->lostSectors,
          r->checkList != NULL ? 1 : 0);
   DiskLib_FreeCheckResult(r);
}

void
CmdRepair(const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      Fail(Inval());
   }
   // The repair works from a check result, so a new check is made first and its result passed on.
   DiskLibCheckResult *r = RunCheck(args[0]);
   // The error is held until the check result is freed, since Check may throw.
   DiskLibError err = DiskLib_Repair(args[0].c_str(), NULL, r);
   DiskLib_FreeCheckResult(r);
   Check(err);
   printf("ok\n");
}

// Lets a type or adapter be given by number as well as by word, so that values without a word can
// be tried. A first digit decides for the number, so "6x" is an error and is not looked up as a
// word.
uint32_t
Word(const std::string &text, uint32_t (*fromWord)(const char *))
{
   if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      return (uint32_t)Number(text);
   }
   return fromWord(text.c_str());
}

// Gives the library's lookup the signature that Word takes; AdapterOf does the same for adapters.
uint32_t
CreateTypeOf(const char *w)
{
   return DiskLib_CreateTypeFromString(w);
}

uint32_t
AdapterOf(const char *w)
{
   return DiskLib_AdapterTypeFromString(w);
}

// Takes five fixed words, then options. For the two device types CAPACITY and GRAIN must be
// present but are not read, because the disk is described by the device or its partition list.
void
CmdCreate(const std::vector<std::string> &args)
{
   if (args.size() < 5) {
      Fail(Inval());
   }
   std::string device;
   std::vector<int> chosen;
   for (size_t i = 5; i < args.size(); i++) {
      // An option standing last without its value does not match here and falls through to INVAL.
      if (args[i] == "--device" && i + 1 < args.size()) {
         device = args[++i];
      } else if (args[i] == "--partitions" && i + 1 < args.size()) {
         std::string list = args[++i];
         // The test is <= so that an empty piece after the last comma is still seen. "1,2" gives
         // pieces at 0 and 2 and then stops at 4; "1," gives a second, empty piece at 2, which
         // Number refuses.
         for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) {
               comma = list.size();
            }
            chosen.push_back((int)Number(list.substr(at, comma - at)));
            at = comma + 1;
         }
      } else {
         Fail(Inval());
      }
   }
   // Zeroed first, so fields that the chosen type does not use are 0 or NULL. The string pointers
   // stored below point into args and device, which outlive the create call.
   DiskLibCreateParam params = {};
   params.createType = Word(args[0], CreateTypeOf);
   params.fileName = args[1].c_str();
   params.adapterType = Word(args[4], AdapterOf);
   DevicePartitionList *partitions = NULL;
   if (params.createType == DISK_CREATETYPE_FULL_DEVICE) {
      if (device.empty()) {
         Fail(Inval());
      }
      params.fullDevicePath = device.c_str();
   } else if (params.createType == DISK_CREATETYPE_PARTITIONED_DEVICE) {
      if (device.empty()) {
         Fail(Inval());
      }
      Check(DeviceGetPartitionList(device.c_str(), &partitions));
      for (int32_t i = 0; i < partitions->numPartitions; i++) {
         // With no --partitions option, each partition is made accessible.
         bool all = chosen.empty();
         bool picked = false;
         for (int n : chosen) {
            // Partition numbers on the command line start at 1 and the array at 0: "--partitions
            // 2" picks partitions[1].
            picked = picked || n == i + 1;
         }
         partitions->partitions[i].accessible = all || picked;
      }
      params.partitions = partitions;
   } else {
      params.capacity = Number(args[2]);
      // Must come before the flat case below, which overwrites the same storage in the union.
      params.grainSize = Number(args[3]);
      if (params.createType == DISK_CREATETYPE_MONOLITHIC_FLAT ||
          params.createType == DISK_CREATETYPE_SPLIT_FLAT) {
         /* The grain word carries nothing for flat disks; the union holds `allocate`. */
         params.allocate = 0;
      }
   }
   // The partition list is referred to by params and so is freed only after the create; the error
   // waits in err until then.
   DiskLibError err = DiskLib_Create(&params, NULL, NULL);
   DevicePartitionList_Free(partitions);
   Check(err);
   printf("ok\n");
}

// CAPACITY is the new total size, not the amount to add. The library may round it up: a sparse
// disk with grains of 128 sectors grown to 8000 ends at 63 * 128 = 8064.
void
CmdGrow(const std::vector<std::string> &args)
{
   if (args.size() != 2) {
      Fail(Inval());
   }
   Check(DiskLib_Grow(args[0].c_str(), NULL, Number(args[1]), NULL, NULL));
   printf("ok\n");
}

void
CmdShrink(const std::vector<std::string> &args)
{
   if (args.size() != 2) {
      Fail(Inval());
   }
   uint64_t mode = Number(args[1]);
   // Refused before the cast below, which would turn 4294967296 into the valid mode 0. Other
   // unknown modes are left for the library to judge.
   if (mode > UINT32_MAX) {
      Fail(Inval());
   }
   Disk disk(args[0], DISKLIB_OPEN_CHAIN);
   Check(DiskLib_Shrink(disk.handle(), NULL, NULL, NULL, NULL, (uint32_t)mode));
   disk.Close();
   printf("ok\n");
}

void
CmdChild(const std::vector<std::string> &args)
{
   if (args.size() != 3) {
      Fail(Inval());
   }
   // The parent is opened read-only, with its own parents, and stays open until the child has been
   // made from its handle.
   Disk parent(args[0], DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   // Only the type and the file name are filled in; no capacity is given, as the parent's handle
   // goes along with the call.
   DiskLibCreateParam params = {};
   params.createType = Word(args[2], CreateTypeOf);
   params.fileName = args[1].c_str();
   Check(DiskLib_CreateChild(parent.handle(), &params));
   parent.Close();
   printf("ok\n");
}

/*
 * Links OFFSET .. OFFSET + COUNT - 1 of IMAGE's chain (0 the top) merge
 * into the last; every link is opened for writing and the chain joined.
 */
void
CmdCombine(const std::vector<std::string> &args)
{
   if (args.size() != 3) {
      Fail(Inval());
   }
   uint64_t offset = Number(args[1]);
   uint64_t count = Number(args[2]);
   std::vector<std::string> names;
   {
      // This first open only counts the links. The block ends before any link is opened for
      // writing, so the read-only handle is gone by then.
      Disk chain(args[0], DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
      DiskLibHandle h = chain.handle();
      DiskLibInfo *info = NULL;
      Check(DiskLib_GetInfo(h, &info));
      uint32_t links = info->numLinks;
      DiskLib_FreeInfo(info);
      // Written as links - offset so that nothing can overflow; offset >= links is tested first to
      // keep that subtraction from wrapping. With 3 links, offset 1 and count 2 pass (2 > 2 is
      // false) and offset 2 and count 2 fail (2 > 1).
      if (count < 2 || offset >= links || count > links - offset) {
         Fail(Inval());
      }
   }
   /* The names of the links, top first, by following each link's parent. */
   std::string current = args[0];
   // Stops at the last link of the merge; anything deeper is reached through that link's own chain
   // open.
   for (uint64_t i = 0; i < offset + count; i++) {
      names.push_back(current);
      // Opened without DISKLIB_OPEN_CHAIN, so the info is this link's alone.
      Disk link(current, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY);
      DiskLibInfo *info = NULL;
      Check(DiskLib_GetInfo(link.handle(), &info));
      std::string parent = info->parentFileName != NULL ? info->parentFileName : "";
      DiskLib_FreeInfo(info);
      // A relative parent name is taken from the directory of the link that names it, not from the
      // working directory: "/a/top.rkdk" with parent "mid.rkdk" gives "/a/mid.rkdk". If the link's
      // own name has no slash, the parent name is used unchanged.
      if (!parent.empty() && parent[0] != '/') {
         size_t slash = current.rfind('/');
         parent = (slash == std::string::npos ? "" : current.substr(0, slash + 1)) + parent;
      }
      current = parent;
   }
   /* Opened bottom up, each one joined under the next. */
   DiskLibHandle joined = NULL;
   // Counts down with an unsigned index: the test compares before the decrement, so the body sees
   // size - 1 down to 0 and the loop ends without using the wrapped value.
   for (size_t i = names.size(); i-- > 0;) {
      bool lowest = i + 1 == names.size();
      DiskLibHandle h = NULL;
      // The lowest link brings in its own parents through DISKLIB_OPEN_CHAIN. The others are
      // opened alone, because their parent is joined to them by the Attach below. None is
      // read-only, as the merge writes.
      DiskLibError err = DiskLib_Open(names[i].c_str(), lowest ? DISKLIB_OPEN_CHAIN : 0, NULL, &h);
      if (DISKLIB_SUCCEEDED(err) && joined != NULL) {
         // The chain built so far becomes the parent of h. If this fails, h is still separate and
         // is closed here, and the chain below it is closed by the next block.
         err = DiskLib_Attach(joined, h);
         if (DISKLIB_FAILED(err)) {
            DiskLib_Close(h);
         }
      }
      if (DISKLIB_FAILED(err)) {
         if (joined != NULL) {
            DiskLib_Close(joined);
         }
         Fail(err);
      }
      // After a join only the top handle is kept, and closing it stands for the whole chain.
      joined = h;
   }
   DiskLibError err =
      DiskLib_Combine(joined, (uint32_t)offset, (uint32_t)count, NULL, NULL, NULL, NULL);
   DiskLibError closeErr = DiskLib_Close(joined);
   // The merge error goes first; the close result is reported only when the merge itself
   // succeeded.
   Check(DISKLIB_SUCCEEDED(err) ? closeErr : err);
   printf("ok\n");
}

void
CmdDefragment(const std::vector<std::string> &args)
{
   if (args.size() != 1) {
      Fail(Inval());
   }
   Disk disk(args[0], DISKLIB_OPEN_CHAIN);
   Check(DiskLib_Defragment(disk.handle(), NULL, NULL));
   disk.Close();
   printf("ok\n");
}

void
CmdClone(const std::vector<std::string> &args)
{
   if (args.size() != 3) {
      Fail(Inval());
   }
   Disk source(args[0], DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   DiskLibCreateParam params = {};
   // Fills params from the source first; the requested type then replaces the suggested one, so
   // fields that depend on the type are put right below.
   Check(DiskLib_DefaultCloneParams(source.handle(), args[1].c_str(), &params));
   params.createType = Word(args[2], CreateTypeOf);
   // A source without a grain size, such as a flat disk, leaves 0 here, which a sparse copy cannot
   // use; 128 sectors is 64 KiB.
   if (params.grainSize == 0 && (params.createType == DISK_CREATETYPE_MONOLITHIC_SPARSE ||
                                 params.createType == DISK_CREATETYPE_SPLIT_SPARSE)) {
      params.grainSize = 128;
   }
   // allocate shares its storage with grainSize, so a grain size carried over from a sparse source
   // would otherwise be read as a request to allocate.
   if (params.createType == DISK_CREATETYPE_MONOLITHIC_FLAT ||
       params.createType == DISK_CREATETYPE_SPLIT_FLAT) {
      params.allocate = 0;
   }
   Check(DiskLib_Clone(source.handle(), &params, NULL, NULL));
   source.Close();
   printf("ok\n");
}

/* A ring holding the key of a key file; NULL for no file. */
KeySafeUserRing *
RingFromKeyFile(const std::string &path)
{
   if (path.empty()) {
      return NULL;
   }
   CryptoKey *key = NULL;
   // NULL stands for no password, so the file must hold the key in plain text.
   CryptoError ce = CryptoFile_ImportKey(path.c_str(), NULL, &key);
   if (ce != CRYPTO_ERROR_SUCCESS) {
      Fail(DiskLib_MakeError(DISKLIBERR_CRYPTO, ce));
   }
   KeySafeUserRing *ring = NULL;
   KeySafeError ke = KeySafeUserRing_Create(&ring);
   if (ke == KEYSAFE_ERROR_SUCCESS) {
      ke = KeySafeUserRing_AddLocator(ring, key);
   }
   // The local key is released whether or not it was added; the ring is what the caller gets and
   // must destroy.
   CryptoKey_Free(key);
   if (ke != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(ring);
      Fail(DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke));
   }
   return ring;
}

void
CmdReencrypt(const std::vector<std::string> &args)
{
   if (args.empty()) {
      Fail(Inval());
   }
   std::string oldKey, newKey;
   bool abort = false;
   for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--old-key" && i + 1 < args.size()) {
         oldKey = args[++i];
      } else if (args[i] == "--new-key" && i + 1 < args.size()) {
         newKey = args[++i];
      } else if (args[i] == "--abort") {
         abort = true;
      } else {
         Fail(Inval());
      }
   }
   // The options are all parsed by now, so a bad one fails before any key is loaded.
   KeySafeUserRing *oldRing = RingFromKeyFile(oldKey);
   KeySafeUserRing *newRing = NULL;
   try {
      newRing = RingFromKeyFile(newKey);
   } catch (const Failure &) {
      // The old ring is a plain pointer with no destructor to release it, so a failure to load the
      // new key has to be caught here and thrown on.
      KeySafeUserRing_Destroy(oldRing);
      throw;
   }
   // Staying NULL when there is no --new-key is what asks for a plain copy.
   DiskLibEncryptionInfo *info = NULL;
   if (newRing != NULL) {
      info = DiskLibEncryptionInfo_Create(true);
      if (info == NULL) {
         KeySafeUserRing_Destroy(oldRing);
         KeySafeUserRing_Destroy(newRing);
         Fail(DiskLib_MakeError(DISKLIBERR_CRYPTO, 0));
      }
      // From here newRing is treated as belonging to info: only info is destroyed afterwards,
      // while the failure path above destroys both rings itself.
      DiskLibEncryptionInfo_SetUserRing(info, newRing);
   }
   DiskLibReencryptState *state = NULL;
   // Builds the re-encrypted copy and hands back its state. The image is not replaced until the
   // commit, so one of commit and abort must follow each success.
   DiskLibError err = DiskLib_Reencrypt(args[0].c_str(), oldRing, info, NULL, NULL, &state);
   DiskLibEncryptionInfo_Destroy(info);
   KeySafeUserRing_Destroy(oldRing);
   Check(err);
   if (abort) {
      DiskLib_ReencryptAbort(state);
   } else {
      Check(DiskLib_ReencryptCommit(state));
   }
   printf("ok\n");
}

/* A legacy disk becomes a disk with a text descriptor under the same name. */
void
CmdMigrate(const std::vector<std::string> &args)
{
   // Compared as text, so "01" and "0x1" are refused as well as "2".
   if (args.size() != 2 || (args[1] != "0" && args[1] != "1")) {
      Fail(Inval());
   }
   Check(DiskLib_Migrate(args[0].c_str(), args[1] == "1", NULL, NULL));
   printf("ok\n");
}

// Writes the help to stderr and the error line to stdout, so a caller that reads only stdout gets
// an answer in the same form as any other failure.
int
Usage()
{
   fprintf(stderr,
           "usage: tamric-disktool [--log FILE] [--option KEY=VALUE]... [--device-seam]\n"
           "       info|open|read|write|check|repair|create|grow|shrink|defragment|child|"
           "combine|clone|reencrypt|migrate ...\n");
   printf("error %s\n", DiskLib_ErrorName(DiskLib_MakeError(DISKLIBERR_INVAL, 0)));
   return 1;
}

}  // namespace

int
main(int argc, char **argv)
{
   std::vector<std::string> args(argv + 1, argv + argc);
   OptionDict options;
   std::string logFile;
   bool seam = false;
   size_t i = 0;
   // Options are read only up to the first word that does not begin with "--"; later ones, such as
   // --writable, belong to the command. An option that lacks its value ends in Usage.
   for (; i < args.size() && args[i].rfind("--", 0) == 0; i++) {
      if (args[i] == "--log" && i + 1 < args.size()) {
         logFile = args[++i];
      } else if (args[i] == "--option" && i + 1 < args.size()) {
         std::string kv = args[++i];
         // Split at the first '=', so a value may itself contain one: "a=b=c" sets a to "b=c". A
         // repeated key keeps its last value.
         size_t eq = kv.find('=');
         if (eq == std::string::npos || eq == 0) {
            return Usage();
         }
         options.values[kv.substr(0, eq)] = kv.substr(eq + 1);
      } else if (args[i] == "--device-seam") {
         seam = true;
      } else {
         return Usage();
      }
   }
   if (i >= args.size()) {
      return Usage();
   }
   std::string command = args[i];
   std::vector<std::string> rest(args.begin() + (long)i + 1, args.end());

   if (!logFile.empty()) {
      gLogFile = fopen(logFile.c_str(), "a");
      if (gLogFile == NULL) {
         printf("error %s\n", DiskLib_ErrorName(DiskLib_ErrnoToError(errno)));
         return 1;
      }
      // Line buffering gets each finished line into the file even if the process later dies.
      setvbuf(gLogFile, NULL, _IOLBF, 0);
      RuntimeHooks hooks = {};
      hooks.logV = LogToFile;
      hooks.warningV = LogToFile;
      // Installed before DiskLib_Init so that messages from the start of the library are logged
      // too.
      RuntimeHooks_Install(&hooks);
   }
   if (seam) {
      Device_SetOps(&kSeam);
   }
   if (!DiskLib_Init()) {
      printf("error %s\n", DiskLib_ErrorName(DiskLib_MakeError(DISKLIBERR_NOINIT, 0)));
      return 1;
   }
   int status = 0;
   try {
      if (!options.values.empty()) {
         DiskLibOptionsReader reader = {GetLong, GetBool, GetString, &options};
         DiskLibOptions_Read(&reader);
         // The library has just asked for the options it knows, which filled options.asked; a key
         // given but never asked for is a mistake in the command line. This runs before the
         // command, so a mistyped option never reaches an image.
         for (const auto &kv : options.values) {
            if (options.asked.count(kv.first) == 0) {
               fprintf(stderr, "tamric-disktool: no library option \"%s\"\n", kv.first.c_str());
               Fail(Inval());
            }
         }
      }
      if (command == "info") {
         CmdInfo(rest);
      } else if (command == "open") {
         CmdOpen(rest);
      } else if (command == "read") {
         CmdRead(rest);
      } else if (command == "write") {
         CmdWrite(rest);
      } else if (command == "check") {
         CmdCheck(rest);
      } else if (command == "repair") {
         CmdRepair(rest);
      } else if (command == "create") {
         CmdCreate(rest);
      } else if (command == "grow") {
         CmdGrow(rest);
      } else if (command == "shrink") {
         CmdShrink(rest);
      } else if (command == "defragment") {
         CmdDefragment(rest);
      } else if (command == "migrate") {
         CmdMigrate(rest);
      } else if (command == "child") {
         CmdChild(rest);
      } else if (command == "combine") {
         CmdCombine(rest);
      } else if (command == "clone") {
         CmdClone(rest);
      } else if (command == "reencrypt") {
         CmdReencrypt(rest);
      } else {
         Fail(Inval());
      }
   } catch (const Failure &f) {
      printf("error %s\n", DiskLib_ErrorName(f.error));
      status = 1;
   }
   // By now the commands have returned or unwound and their Disk objects are closed, so the
   // library is shut down after those handles are gone.
   DiskLib_Exit();
   fflush(stdout);
   if (gLogFile != NULL) {
      // The hooks are removed before the file is closed, or a late message would be written to a
      // closed stream.
      RuntimeHooks_Reset();
      fclose(gLogFile);
   }
   return status;
}
