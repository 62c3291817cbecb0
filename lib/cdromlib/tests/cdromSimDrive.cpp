/*
 * cdromSimDrive.cpp --
 *
 *    The simulated drive: its state, the node calls it answers through the
 *    device layer, and its I/O back end.
 */

#include "cdromSimDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <string>

#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>

#include "aiomgr.h"
#include "diskLibDevice.h"
#include "fileIO.h"

namespace {

constexpr unsigned long kScsiGetIdLun = 0x5382;
constexpr uint32_t kBlock = 2048;

// One instance holds the whole drive, reached through gSim by the node calls, the I/O back end and
// the SimCD functions. A change made through one route, such as an eject packet, is therefore
// visible through the others.
struct SimState {
   std::string node;
   std::string iso;   // empty: no disc
   bool trayOpen = false;
   // Kept apart from unitAttention so that a CDROM_MEDIA_CHANGED request and a TEST UNIT READY
   // packet each get to see the same change once.
   bool changed = false;         // CDROM_MEDIA_CHANGED, reported once
   bool unitAttention = false;   // the same news for packets
   uint32_t options = CDO_AUTO_CLOSE | CDO_LOCK;
   bool lockDoor = false;        // CDROM_LOCKDOOR(1)
   bool packetPrevent = false;   // PREVENT ALLOW MEDIUM REMOVAL
   int dataOpens = 0;
   int descriptors = 0;
   // One-shot errno values: the request that returns one sets it back to 0, and 0 means no fault
   // is waiting.
   int failRead = 0;
   int failIoctl = 0;
   bool uniform = true;
   bool lockable = true;
   bool raw = true;
   uint8_t audio = CDROM_AUDIO_NO_STATUS;
   uint32_t position = 0;
   uint8_t sense[18] = {};   // of the last packet
   std::map<unsigned long, uint64_t> counts;
   int nodeFile = -1;   // a memory file whose dups stand for the node
   struct stat nodeStat = {};
   const DeviceOps *previous = nullptr;
   DeviceOps ops = {};
};

// Null while the drive is not installed. IsNodeFd, SimOpen and SimCD_Uninstall test for that; the
// other functions that use it need an installed drive.
SimState *gSim;

bool
DiscReady()
{
   return !gSim->iso.empty() && !gSim->trayOpen;
}

// Asks the file system on each call, so a resized image shows at once. An open tray, no disc or a
// failed stat all give 0.
uint64_t
DiscBytes()
{
   struct stat st;
   return DiscReady() && stat(gSim->iso.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Rounds a partial last block up: 5000 bytes give (5000 + 2047) / 2048 = 3 blocks.
uint32_t
DiscBlocks()
{
   return (uint32_t)((DiscBytes() + kBlock - 1) / kBlock);
}

// Three independent holds. Clearing one, such as CDROM_LOCKDOOR(0), does not free the door while a
// packet lock or a data descriptor with CDO_LOCK still holds it.
bool
DoorHeld()
{
   return gSim->lockDoor || gSim->packetPrevent ||
          ((gSim->options & CDO_LOCK) && gSim->dataOpens > 0);
}

int
DriveStatus()
{
   // The tray is tested first because an ejected disc keeps its path in iso; an open tray reports
   // CDS_TRAY_OPEN with or without a disc.
   if (gSim->trayOpen) {
      return CDS_TRAY_OPEN;
   }
   return gSim->iso.empty() ? CDS_NO_DISC : CDS_DISC_OK;
}

// Packs major and minor into one number to compare them in order: 2.6 gives 8198, above the 8197
// of 2.5, while 2.4 gives 8196 and 3.0 gives 12288.
bool
KernelReportsResidual()
{
   return Device_OSVersion(0) * 4096 + Device_OSVersion(1) > 2 * 4096 + 5;
}

void
ToMSF(uint32_t lba, uint8_t *m, uint8_t *s, uint8_t *f)
{
   // Disc time runs at 75 frames a second and block 0 lies two seconds (150 frames) in. Block
   // 10000 becomes frame 10150, which is 2 minutes, 15 seconds, 25 frames.
   uint32_t x = lba + 150;
   *m = (uint8_t)(x / 4500);
   *s = (uint8_t)(x % 4500 / 75);
   *f = (uint8_t)(x % 75);
}

void
PutAddr(union cdrom_addr *addr, uint8_t format, uint32_t lba)
{
   if (format == CDROM_MSF) {
      ToMSF(lba, &addr->msf.minute, &addr->msf.second, &addr->msf.frame);
   } else {
      addr->lba = (int)lba;
   }
}

bool
ReadDisc(uint64_t offset, uint8_t *to, size_t length)
{
   int fd = open(gSim->iso.c_str(), O_RDONLY);
   if (fd < 0) {
      return false;
   }
   ssize_t n = pread(fd, to, length, (off_t)offset);
   close(fd);
   // A short read counts as failure, so callers must keep the range inside the image.
   return n == (ssize_t)length;
}

// SCSI fields are big-endian, so the bytes are placed one by one whatever the host's order.
void
Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

/* ---------------------------------------------------------------------- */
/* Packets. */

struct Packet {
   // Both pointers are borrowed from the request. Execute keeps moved at or below length, which
   // lets the callers subtract the two for a residual.
   const uint8_t *cdb;
   uint8_t *data;
   uint32_t length;   // the most that may move
   uint32_t moved;
};

// Builds fixed-format sense in the shared state, where SGIO, SendPacket or a later REQUEST SENSE
// picks it up. Byte 7 counts the bytes after the first eight: 18 - 8 = 10. The result is always
// false so that a case can return it directly.
bool
Fail(uint8_t key, uint8_t asc)
{
   memset(gSim->sense, 0, sizeof gSim->sense);
   gSim->sense[0] = 0x70;
   gSim->sense[2] = key;
   gSim->sense[7] = 10;
   gSim->sense[12] = asc;
   return false;
}

// Moves the smallest of the answer's size, the CDB's allocation length and the caller's buffer. An
// 18-byte answer with allocation 8 and a 64-byte buffer moves 8.
void
Give(Packet *p, const uint8_t *answer, uint32_t size, uint32_t allocation)
{
   uint32_t n = size < allocation ? size : allocation;
   n = n < p->length ? n : p->length;
   if (n != 0) {
      memcpy(p->data, answer, n);
   }
   p->moved = n;
}

/* Runs one packet; false with the sense set on a check condition. */
bool
Execute(Packet *p)
{
   const uint8_t *cdb = p->cdb;
   p->moved = 0;
   // Handled ahead of the memset below, which would otherwise wipe the very sense this command has
   // to report.
   if (cdb[0] == 0x03) {   // REQUEST SENSE reports, and forgets, the last sense
      uint8_t answer[18];
      memcpy(answer, gSim->sense, sizeof answer);
      // Set again because the stored sense may be all zeros after a good packet; the answer must
      // still be well-formed, with key 0 for no error.
      answer[0] = 0x70;
      answer[7] = 10;
      memset(gSim->sense, 0, sizeof gSim->sense);
      Give(p, answer, sizeof answer, cdb[4]);
      return true;
   }
   memset(gSim->sense, 0, sizeof gSim->sense);
   switch (cdb[0]) {
   case 0x00:
      if (!DiscReady()) {
         return Fail(0x02, 0x3A);
      }
      // Reported once: the first TEST UNIT READY after an insert fails with 06/28 and the next
      // succeeds. The readiness test comes first, so the news stays pending while the tray is
      // open.
      if (gSim->unitAttention) {
         gSim->unitAttention = false;
         return Fail(0x06, 0x28);
      }
      return true;
   case 0x12: {
      // The 31 is the additional length, 36 bytes less the first 5. The text fills bytes 8 to 35
      // exactly: 8 for vendor, 16 for product, 4 for revision.
      uint8_t answer[36] = {0x05, 0x80, 0x00, 0x21, 31};
      memcpy(answer + 8, "TAMRIC  SimDrive CD-ROM 0001", 28);
      Give(p, answer, sizeof answer, cdb[4]);
      return true;
   }
   case 0x1B:
      // Bit 1 asks for a tray movement and bit 0 picks the direction: 2 opens, 3 closes. Plain
      // start and stop (1 and 0) succeed without effect.
      if ((cdb[4] & 3) == 2) {
         if (DoorHeld()) {
            return Fail(0x05, 0x53);
         }
         gSim->trayOpen = true;
      } else if ((cdb[4] & 3) == 3) {
         gSim->trayOpen = false;
      }
      return true;
   case 0x1E:
      gSim->packetPrevent = (cdb[4] & 1) != 0;
      return true;
   case 0x25: {
      if (!DiscReady()) {
         return Fail(0x02, 0x3A);
      }
      uint8_t answer[8];
      // READ CAPACITY returns the address of the last block, not the count, hence the minus one.
      Put32(answer, DiscBlocks() - 1);
      Put32(answer + 4, kBlock);
      Give(p, answer, sizeof answer, sizeof answer);
      return true;
   }
   case 0x28: {
      if (!DiscReady()) {
         return Fail(0x02, 0x3A);
      }
      uint32_t lba = (uint32_t)cdb[2] << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
      uint32_t count = (uint32_t)cdb[7] << 8 | cdb[8];
      // The sum is taken in 64 bits, since a high lba plus count could wrap in 32 bits and pass as
      // a low address.
      if ((uint64_t)lba + count > DiscBytes() / kBlock) {
         return Fail(0x05, 0x21);
      }
      uint64_t want = (uint64_t)count * kBlock;
      // A buffer smaller than the CDB's count shortens the transfer and the command still
      // succeeds; the caller learns of it through the residual or moved length.
      uint32_t n = want < p->length ? (uint32_t)want : p->length;
      if (n != 0 && !ReadDisc((uint64_t)lba * kBlock, p->data, n)) {
         return Fail(0x03, 0x11);
      }
      p->moved = n;
      gSim->position = lba;
      return true;
   }
   case 0x4A: {
      uint8_t answer[8] = {0x00, 0x06, 0x04, 0x10};
      // Only looks at unitAttention. Polling for events leaves it set for the TEST UNIT READY that
      // consumes it.
      answer[4] = gSim->unitAttention ? 0x02 : 0x00;   // new medium
      answer[5] = (uint8_t)((DiscReady() ? 0x02 : 0x00) | (gSim->trayOpen ? 0x01 : 0x00));
      Give(p, answer, sizeof answer, (uint32_t)cdb[7] << 8 | cdb[8]);
      return true;
   }
   default:
      return Fail(0x05, 0x20);
   }
}

// A check condition still returns 0: the ioctl itself worked, and the failure is told through the
// status fields and sense buffer. Only a header without the 'S' marker gives an error return.
int
SGIO(sg_io_hdr_t *hdr)
{
   if (hdr->interface_id != 'S') {
      return -ENOSYS;
   }
   // A null data pointer turns the length into 0, so no command touches memory that was not
   // supplied.
   Packet p = {hdr->cmdp, (uint8_t *)hdr->dxferp, hdr->dxferp != nullptr ? hdr->dxfer_len : 0, 0};
   bool good = Execute(&p);
   hdr->status = good ? 0 : 0x02;
   hdr->masked_status = good ? 0 : 0x01;
   hdr->host_status = 0;
   hdr->driver_status = good ? 0 : 0x08;   // DRIVER_SENSE
   hdr->sb_len_wr = 0;
   if (!good && hdr->sbp != nullptr) {
      // Sense is cut to the room the caller announced, and sb_len_wr tells how much was written.
      uint8_t n = hdr->mx_sb_len < sizeof gSim->sense ? hdr->mx_sb_len : sizeof gSim->sense;
      memcpy(hdr->sbp, gSim->sense, n);
      hdr->sb_len_wr = n;
   }
   hdr->resid = (int)(p.length - p.moved);
   return 0;
}

// Unlike SGIO, a check condition becomes -EIO here, with the sense copied out when the caller gave
// a place for it.
int
SendPacket(struct cdrom_generic_command *cgc)
{
   Packet p = {cgc->cmd, cgc->buffer, cgc->buffer != nullptr ? cgc->buflen : 0, 0};
   bool good = Execute(&p);
   if (!good) {
      cgc->stat = 0x02;
      if (cgc->sense != nullptr) {
         memcpy(cgc->sense, gSim->sense, sizeof gSim->sense);
      }
      return -EIO;
   }
   cgc->stat = 0;
   // With 8 of 36 bytes moved, buflen becomes 28 on a 2.6 kernel and 8 on a 2.4 one.
   cgc->buflen = (int)(KernelReportsResidual() ? p.length - p.moved : p.moved);
   return 0;
}

/* ---------------------------------------------------------------------- */
/* The driver's control requests: the return value, or -errno. */

int
Control(unsigned long request, void *argument)
{
   uintptr_t value = (uintptr_t)argument;
   switch (request) {
   case CDROM_DRIVE_STATUS:
      return DriveStatus();
   case CDROM_MEDIA_CHANGED: {
      bool changed = gSim->changed;
      gSim->changed = false;
      return changed;
   }
   case CDROM_SET_OPTIONS:
      if (!gSim->uniform) {
         return -EINVAL;
      }
      gSim->options |= (uint32_t)value;
      return (int)gSim->options;
   case CDROM_CLEAR_OPTIONS:
      if (!gSim->uniform) {
         return -EINVAL;
      }
      gSim->options &= ~(uint32_t)value;
      return (int)gSim->options;
   case CDROM_LOCKDOOR:
      if (!gSim->lockable) {
         return -EDRIVE_CANT_DO_THIS;
      }
      gSim->lockDoor = value != 0;
      return 0;
   case CDROMEJECT:
      if (DoorHeld()) {
         return -EBUSY;
      }
      gSim->trayOpen = true;
      return 0;
   case CDROMCLOSETRAY:
      // Only pulling in a tray that was open and holds a disc counts as a medium change; closing a
      // closed or empty tray raises nothing.
      if (gSim->trayOpen && !gSim->iso.empty()) {
         gSim->changed = true;
         gSim->unitAttention = true;
      }
      gSim->trayOpen = false;
      return 0;
   case CDROMVOLREAD:
      memset(argument, 0xFF, sizeof(struct cdrom_volctrl));
      return 0;
   case CDROM_DISC_STATUS:
      return DiscReady() ? CDS_DATA_1 : CDS_NO_DISC;
   case BLKGETSIZE:
      if (!DiscReady()) {
         return -ENOMEDIUM;
      }
      *(unsigned long *)argument = (unsigned long)(DiscBytes() / 512);
      return 0;
   case CDROMREADTOCHDR: {
      if (!DiscReady()) {
         return -ENOMEDIUM;
      }
      struct cdrom_tochdr *h = (struct cdrom_tochdr *)argument;
      h->cdth_trk0 = 1;
      h->cdth_trk1 = 1;
      return 0;
   }
   case CDROMREADTOCENTRY: {
      if (!DiscReady()) {
         return -ENOMEDIUM;
      }
      struct cdrom_tocentry *e = (struct cdrom_tocentry *)argument;
      if (e->cdte_track != 1 && e->cdte_track != CDROM_LEADOUT) {
         return -EINVAL;
      }
      e->cdte_adr = 1;
      e->cdte_ctrl = CDROM_DATA_TRACK;
      e->cdte_datamode = 1;
      // The single data track starts at block 0 and the lead-out lies just past the last block, so
      // their difference is the disc's size.
      PutAddr(&e->cdte_addr, e->cdte_format, e->cdte_track == 1 ? 0 : DiscBlocks());
      return 0;
   }
   case CDROMSUBCHNL: {
      if (!DiscReady()) {
         return -ENOMEDIUM;
      }
      struct cdrom_subchnl *s = (struct cdrom_subchnl *)argument;
      s->cdsc_audiostatus = gSim->audio;
      s->cdsc_adr = 1;
      s->cdsc_ctrl = CDROM_DATA_TRACK;
      s->cdsc_trk = 1;
      s->cdsc_ind = 1;
      PutAddr(&s->cdsc_absaddr, s->cdsc_format, gSim->position);
      PutAddr(&s->cdsc_reladdr, s->cdsc_format, gSim->position);
      return 0;
   }
   case CDROMMULTISESSION: {
      struct cdrom_multisession *m = (struct cdrom_multisession *)argument;
      m->xa_flag = 0;
      m->addr.lba = 0;
      return DiscReady() ? 0 : -ENOMEDIUM;
   }
   case CDROMPLAYMSF:
      if (!DiscReady()) {
         return -ENOMEDIUM;
      }
      gSim->audio = CDROM_AUDIO_PLAY;
      return 0;
   case CDROMPAUSE:
      gSim->audio = CDROM_AUDIO_PAUSED;
      return 0;
   case CDROMRESUME:
      // Resume is valid from pause alone; from stopped or playing it fails and leaves the status
      // as it was.
      if (gSim->audio != CDROM_AUDIO_PAUSED) {
         return -EINVAL;
      }
      gSim->audio = CDROM_AUDIO_PLAY;
      return 0;
   case CDROMSTOP:
      gSim->audio = CDROM_AUDIO_NO_STATUS;
      return 0;
   case CDROMREADAUDIO:
      return -EINVAL;   // a data disc has no audio frames
   case SG_IO:
      return SGIO((sg_io_hdr_t *)argument);
   case CDROM_SEND_PACKET:
      return SendPacket((struct cdrom_generic_command *)argument);
   default:
      return -ENOTTY;
   }
}

/* ---------------------------------------------------------------------- */
/* The node calls. */

bool
IsNodeFd(int fd)
{
   struct stat st;
   return gSim != nullptr && fstat(fd, &st) == 0 && st.st_dev == gSim->nodeStat.st_dev &&
          st.st_ino == gSim->nodeStat.st_ino;
}

// Makes the memory file pass for a block device, with major 11, Linux's number for SCSI CD-ROMs.
void
NodeStat(struct stat *st)
{
   memset(st, 0, sizeof *st);
   st->st_mode = S_IFBLK | 0660;
   st->st_rdev = makedev(11, 0);
}

int
NodeOpen(const char *path, int flags)
{
   if (gSim->node != path) {
      return open(path, flags);
   }
   // The caller owns this dup and closes it like any descriptor. It does not count in dataOpens or
   // descriptors, so it never holds the door.
   return dup(gSim->nodeFile);
}

int
NodeFstat(int fd, struct stat *st)
{
   if (!IsNodeFd(fd)) {
      return fstat(fd, st);
   }
   NodeStat(st);
   return 0;
}

int
NodeStatPath(const char *path, struct stat *st)
{
   if (gSim->node != path) {
      return stat(path, st);
   }
   NodeStat(st);
   return 0;
}

int
NodeIoctl(int fd, unsigned long request, void *argument)
{
   if (!IsNodeFd(fd)) {
      return ioctl(fd, request, argument);
   }
   gSim->counts[request]++;
   int ret;
   if (request == kScsiGetIdLun) {
      ret = gSim->raw ? 0 : -EINVAL;
      if (gSim->raw) {
         memset(argument, 0, 8);
      }
   } else if (request == CDROMVOLREAD || request == CDROM_DRIVE_STATUS) {
      ret = Control(request, argument);
   } else {
      ret = -ENOTTY;
   }
   if (ret < 0) {
      errno = -ret;
      return -1;
   }
   return ret;
}

/* ---------------------------------------------------------------------- */
/* The I/O back end. */

struct SimHandle {
   // Remembered from SimOpen so that SimClose takes off dataOpens exactly what was added.
   bool data;   // opened without O_NONBLOCK
};

SimHandle *
Sim(AIOMgrHandle *handle)
{
   return (SimHandle *)handle->priv;
}

void
SimGetSizes(size_t *privateSize, size_t *handleSize)
{
   *privateSize = 0;
   *handleSize = sizeof(SimHandle);
}

bool
SimInit(AIOMgrRegistration *)
{
   return true;
}

void
SimExit(AIOMgrRegistration *)
{
}

AIOMgrError
Errno(int err)
{
   return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)err);
}

AIOMgrError
SimOpen(AIOMgrRegistration *, AIOMgrHandle *handle, const char *path, int access, int)
{
   if (gSim == nullptr || gSim->node != path) {
      return Errno(ENOENT);
   }
   bool data = (access & FILEIO_OPEN_NONBLOCK) == 0;
   // A control descriptor, opened with FILEIO_OPEN_NONBLOCK, skips this test and can reach an
   // empty or open drive.
   if (data && !DiscReady()) {
      return Errno(ENOMEDIUM);
   }
   Sim(handle)->data = data;
   gSim->dataOpens += data;
   gSim->descriptors++;
   return AIOMGR_SUCCESS;
}

int
SimClose(AIOMgrHandle *handle)
{
   gSim->dataOpens -= Sim(handle)->data;
   gSim->descriptors--;
   return 0;
}

// With no callback the result is returned directly. Otherwise the callback runs before this
// returns, and AIOMGR_ASYNC tells the caller that the result went there.
AIOMgrError
Complete(AIOMgrError result, uint64_t bytes, uint32_t tag, AIOMgrCallback callback,
         void *clientData)
{
   if (callback == nullptr) {
      return result;
   }
   callback(clientData, tag, bytes, result);
   return AIOMGR_ASYNC;
}

AIOMgrError
SimQueue(AIOMgrHandle *, const struct iovec *iov, uint32_t numEntries, int isWrite,
         uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
         void *clientData)
{
   // Counted before any check, so failed reads are included.
   gSim->counts[SIMCD_READ]++;
   AIOMgrError result = AIOMGR_SUCCESS;
   uint64_t moved = 0;
   if (gSim->failRead != 0) {
      result = Errno(gSim->failRead);
      gSim->failRead = 0;
   } else if (isWrite) {
      result = Errno(EROFS);
   } else if (!DiscReady()) {
      result = Errno(ENOMEDIUM);
   } else if (offset + length > DiscBytes()) {
      result = Errno(EIO);   // past the end of the disc
   } else {
      for (uint32_t i = 0; i < numEntries; i++) {
         if (!ReadDisc(offset + moved, (uint8_t *)iov[i].iov_base, iov[i].iov_len)) {
            result = Errno(EIO);
            break;
         }
         // Grows only after an entry is read in full, so after a failure the reported count covers
         // just the complete entries before it.
         moved += iov[i].iov_len;
      }
   }
   return Complete(result, moved, tag, callback, clientData);
}

AIOMgrError
SimIoctl(AIOMgrHandle *, unsigned long request, void *argument, uint32_t tag,
         AIOMgrCallback callback, void *clientData)
{
   gSim->counts[request]++;
   AIOMgrError result;
   uint64_t bytes = 0;
   if (gSim->failIoctl != 0) {
      result = Errno(gSim->failIoctl);
      gSim->failIoctl = 0;
   } else {
      int ret = Control(request, argument);
      // A driver's return value travels above the low four bits: CDS_DISC_OK, 4, becomes 0x40.
      result = ret < 0 ? Errno(-ret) : (AIOMgrError)((uint32_t)ret << 4);
   }
   return Complete(result, bytes, tag, callback, clientData);
}

// Requests finish inside the call that issues them, so there is nothing to wait for.
bool
SimDrain(AIOMgrHandle *, int, int)
{
   return false;
}

AIOMgrError
SimGetSize(AIOMgrHandle *, uint64_t *size)
{
   if (!DiscReady()) {
      return Errno(ENOMEDIUM);
   }
   *size = DiscBytes();
   return AIOMGR_SUCCESS;
}

const AIOMgrBackEnd kSimBackEnd = {
   SIMCD_BACKEND, SimGetSizes, SimInit,  SimExit, SimOpen,   SimClose, SimQueue,
   nullptr,       SimIoctl,    SimDrain, SimGetSize,
};

} // namespace

bool
SimCD_Install(const char *node)
{
   // Takes down an earlier drive first; otherwise its state would leak and its table would be
   // saved as the previous one.
   SimCD_Uninstall();
   if (!AIOMgr_RegisterBackEnd(&kSimBackEnd)) {
      return false;
   }
   gSim = new SimState;
   gSim->node = node;
   gSim->nodeFile = memfd_create("simcd", MFD_CLOEXEC);
   if (gSim->nodeFile < 0 || fstat(gSim->nodeFile, &gSim->nodeStat) != 0) {
      SimCD_Uninstall();
      return false;
   }
   gSim->previous = Device_SetOps(nullptr);
   // Starting from a copy keeps the previous behaviour for the operations that are not replaced
   // below.
   gSim->ops = *gSim->previous;
   gSim->ops.name = "simulated CD-ROM";
   gSim->ops.open = NodeOpen;
   gSim->ops.fstat = NodeFstat;
   gSim->ops.stat = NodeStatPath;
   gSim->ops.nodeIoctl = NodeIoctl;
   Device_SetOps(&gSim->ops);
   Device_SetOSVersion(2, 6, 18);
   return true;
}

void
SimCD_Uninstall(void)
{
   if (gSim == nullptr) {
      return;
   }
   // Null when SimCD_Install failed before it reached the device table, in which case there is
   // nothing to put back.
   if (gSim->previous != nullptr) {
      Device_SetOps(gSim->previous);
   }
   Device_SetOSVersion(-1, 0, 0);
   if (gSim->nodeFile >= 0) {
      close(gSim->nodeFile);
   }
   // Must follow the restore above, because the device layer was given a pointer to ops inside
   // this object.
   delete gSim;
   gSim = nullptr;
}

void
SimCD_Reset(void)
{
   // Traits, faults, counts and the disc take their defaults from a new SimState. What ties the
   // drive to the device layer is carried over, and so are the open counts, since handles still
   // open will subtract from them on close. The object is overwritten in place so that the
   // installed pointer to ops stays valid.
   SimState fresh;
   std::swap(fresh.node, gSim->node);
   fresh.nodeFile = gSim->nodeFile;
   fresh.nodeStat = gSim->nodeStat;
   fresh.previous = gSim->previous;
   fresh.ops = gSim->ops;
   fresh.dataOpens = gSim->dataOpens;
   fresh.descriptors = gSim->descriptors;
   *gSim = fresh;
   Device_SetOSVersion(2, 6, 18);
}

void
SimCD_Insert(const char *isoPath)
{
   gSim->iso = isoPath;
   gSim->trayOpen = false;
   gSim->changed = true;
   gSim->unitAttention = true;
}

// Raises no medium change, and leaves one that is already pending as it is.
void
SimCD_Empty(void)
{
   gSim->iso.clear();
   gSim->trayOpen = false;
}

bool
SimCD_TrayOpen(void)
{
   return gSim->trayOpen;
}

bool
SimCD_DoorLocked(void)
{
   return DoorHeld();
}

int
SimCD_OpenDescriptors(void)
{
   return gSim->descriptors;
}

// Arms two separate faults: a read uses up its own and leaves the one for control requests
// waiting. Node calls are not affected.
void
SimCD_FailNext(int err)
{
   gSim->failRead = err;
   gSim->failIoctl = err;
}

uint64_t
SimCD_Count(unsigned long request)
{
   // Uses find because indexing the map would add an entry for each code asked about.
   auto it = gSim->counts.find(request);
   return it != gSim->counts.end() ? it->second : 0;
}

void
SimCD_SetUniform(bool uniform)
{
   gSim->uniform = uniform;
}

void
SimCD_SetDoorLockable(bool lockable)
{
   gSim->lockable = lockable;
}

void
SimCD_SetRawCapable(bool raw)
{
   gSim->raw = raw;
}

// Lasts until a play, pause, resume or stop request replaces it.
void
SimCD_SetAudioStatus(uint8_t status)
{
   gSim->audio = status;
}

// A successful READ(10) packet overwrites this with its own lba; reads through SimQueue leave it
// alone.
void
SimCD_SetPosition(uint32_t lba)
{
   gSim->position = lba;
}
