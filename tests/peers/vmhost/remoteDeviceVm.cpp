/*
 * remoteDeviceVm.cpp --
 *
 *    The virtual machine's side of a remote device, as the stand-in host
 *    publisher plays it on a "remoteDevice" service socket: it takes the
 *    open message, sends one request by the device's name ("floppy..." a
 *    floppy read of cylinder 0, head 0, sector 2; "hold..." nothing at all,
 *    so a test can end the session from this side; anything else a READ(10)
 *    of block 1 of a CD-ROM), records the reply in $TAMRIC_STANDIN_RECORD
 *    and closes the session.  Record lines:
 *        remoteDevice open NAME
 *        remoteDevice reply type=T length=N data=HEX   (the bytes after the record)
 *        remoteDevice message type=T code=C
 */

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vmdbPoll.h"
#include "vmhostStandin.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kMagic = 0xFEEDF00D;
const size_t kMaxInbox = 1 << 20;

struct RemoteVm {
   int fd;
   VmdbPoll *poll;
   Bytes inbox;
   std::string name;
   bool replied = false;
};

void
Record(const std::string &line)
{
   const char *file = getenv("TAMRIC_STANDIN_RECORD");
   if (file != nullptr) {
      std::ofstream(file, std::ios::app) << line << "\n";
   }
}

void
Put32(Bytes &b, size_t at, uint32_t v)
{
   memcpy(&b[at], &v, 4);
}

uint32_t
Get32(const Bytes &b, size_t at)
{
   uint32_t v;
   memcpy(&v, &b[at], 4);
   return v;
}

void
SendMessage(RemoteVm *vm, uint32_t type, const Bytes &payload)
{
   Bytes m(20, 0);
   Put32(m, 0, kMagic);
   m[4] = 1;
   Put32(m, 8, type);
   Put32(m, 16, (uint32_t)payload.size());
   m.insert(m.end(), payload.begin(), payload.end());
   size_t off = 0;
   while (off < m.size()) {
      ssize_t n = send(vm->fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      off += (size_t)n;
   }
}

Bytes
FloppyRead()
{
   Bytes r(112, 0);
   Put32(r, 0, 1);
   Put32(r, 8, 0);   // read
   r[12] = 1;
   Put32(r, 28, 1);                 // status: pending
   Put32(r, 28 + 5 * 4, 1);         // transfer mode: into the buffer
   Put32(r, 28 + 8 * 4, 512);       // transfer length
   const uint8_t cmd[9] = {0x46, 0x00, 0, 0, 2, 2, 18, 0x1B, 0xFF};
   memcpy(&r[64], cmd, sizeof cmd);
   Put32(r, 96, 19);   // READ DATA
   return r;
}

Bytes
CdRead()
{
   Bytes r(304 + 2048, 0);
   Put32(r, 0, 1);
   const uint8_t cdb[12] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0};
   memcpy(&r[8], cdb, sizeof cdb);
   Put32(r, 28, 1);   // from the device
   Put32(r, 300, 2048);
   return r;
}

std::string
Hex(const uint8_t *p, size_t n)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; i++) {
      s.push_back(digits[p[i] >> 4]);
      s.push_back(digits[p[i] & 15]);
   }
   return s;
}

void
Handle(RemoteVm *vm, uint32_t type, uint32_t code, const Bytes &payload)
{
   if (type == 0 && vm->name.empty()) {
      vm->name.assign((const char *)payload.data(), strnlen((const char *)payload.data(), payload.size()));
      Record("remoteDevice open " + vm->name);
      if (vm->name.compare(0, 4, "hold") == 0) {
         return;
      }
      SendMessage(vm, 3, vm->name.compare(0, 6, "floppy") == 0 ? FloppyRead() : CdRead());
      return;
   }
   if (type == 3 && !vm->replied) {
      vm->replied = true;
      size_t record = vm->name.compare(0, 6, "floppy") == 0 ? 112 : 304;
      size_t skip = payload.size() < record ? payload.size() : record;
      Record("remoteDevice reply type=3 length=" + std::to_string(payload.size()) +
             " data=" + Hex(payload.data() + skip, payload.size() - skip));
      SendMessage(vm, 1, {});
      return;
   }
   Record("remoteDevice message type=" + std::to_string(type) + " code=" + std::to_string(code));
}

void
OnReadable(void *data)
{
   RemoteVm *vm = static_cast<RemoteVm *>(data);
   uint8_t buf[8192];
   bool gone = false;
   for (;;) {
      ssize_t n = recv(vm->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         break;
      }
      if (n <= 0) {
         gone = true;
         break;
      }
      vm->inbox.insert(vm->inbox.end(), buf, buf + n);
      if (vm->inbox.size() > kMaxInbox) {
         gone = true;
         break;
      }
   }
   while (!gone && vm->inbox.size() >= 20) {
      uint32_t length = Get32(vm->inbox, 16);
      if (Get32(vm->inbox, 0) != kMagic || length > kMaxInbox) {
         gone = true;
         break;
      }
      if (vm->inbox.size() < 20 + (size_t)length) {
         break;
      }
      Bytes payload(vm->inbox.begin() + 20, vm->inbox.begin() + 20 + length);
      uint32_t type = Get32(vm->inbox, 8);
      uint32_t code = Get32(vm->inbox, 12);
      vm->inbox.erase(vm->inbox.begin(), vm->inbox.begin() + 20 + length);
      Handle(vm, type, code, payload);
   }
   if (gone) {
      Record("remoteDevice closed " + vm->name);
      VmdbPoll_RemoveWatch(vm->poll, VMDB_POLL_READ, OnReadable, vm);
      close(vm->fd);
      delete vm;
   }
}

} // namespace

void
VmHost_ServeRemoteDevice(int fd, VmdbPoll *poll)
{
   RemoteVm *vm = new RemoteVm{fd, poll, {}, {}, false};
   VmdbPoll_AddWatch(poll, VMDB_POLL_READ, OnReadable, vm, fd);
}
