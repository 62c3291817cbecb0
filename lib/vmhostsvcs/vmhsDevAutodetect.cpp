/*
 * vmhsDevAutodetect.cpp --
 *
 *    Before a managed machine is powered on, each of its devices backed by
 *    "auto detect" gets a concrete host device: the user's default-device
 *    preference for that kind and index when there is one, else a host
 *    device of the kind that no other device of the machine uses.  The
 *    choice goes to the machine's "ruk/autodetect/#_<key>/hostdev".
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmhsDev.h"

namespace {

// Works in three passes over one shared Resolution: the host's "dev/#" array fills a candidate
// list for each kind, the machine's devices then strike out the host devices they name and queue
// the auto-detect ones without a preference, and the queue is served from what is left. The order
// matters, since a device late in the machine's list may claim a host device that an earlier
// auto-detect device would otherwise get. A failing read or write stops the work and is returned;
// nothing here withdraws choices already published. KIND_COUNT sizes the arrays, so KIND_NONE,
// which lies beyond it, must never index them.
enum Kind { KIND_CDROM, KIND_FLOPPY, KIND_SERIAL, KIND_PARALLEL, KIND_AUDIO, KIND_COUNT, KIND_NONE };

struct Candidate {
   std::string path;
   // Set once a machine device names this path or is given it; a used candidate is not handed out
   // again.
   bool used = false;
};

struct Pending {
   Kind kind;
   // The value of the device's "key" node, which completes the "#_<key>" element the choice is
   // written to.
   std::string key;
};

struct Resolution {
   std::vector<Candidate> candidates[KIND_COUNT];   // front first
   // Auto-detect devices met so far of each kind, used as the number in the preference name: the
   // second serial port asks for "defaultDevice.serial1".
   int autodetectSeen[KIND_COUNT] = {};
   std::vector<Pending> pending;                     // machine's device order
};

Kind
KindOf(const std::string &cls, const std::string &subclass)
{
   // The bus classes cover disks and generic devices too, and those take no part, so only the
   // "cdrom" subclass yields a kind.
   if (cls == "ideDev" || cls == "scsiDev") {
      return subclass == "cdrom" ? KIND_CDROM : KIND_NONE;
   }
   if (cls == "floppy") {
      return KIND_FLOPPY;
   }
   if (cls == "serial") {
      return KIND_SERIAL;
   }
   if (cls == "parallel") {
      return KIND_PARALLEL;
   }
   if (cls == "audio") {
      return KIND_AUDIO;
   }
   return KIND_NONE;
}

VmdbResult
Read(VmdbCtx *ctx, const std::string &path, std::string *out)
{
   // On failure `out` becomes "", so a caller has to test the result to tell an unreadable node
   // from an empty one.
   char *value = NULL;
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, path.c_str(), &value);
   *out = res >= 0 && value != NULL ? value : "";
   free(value);
   return res;
}

VmdbResult
FillInAllHostDevices(VmdbCtx *ctx, const char *hostRoot, Resolution *r)
{
   std::string array = std::string(hostRoot) + "dev/#";
   char elem[VMDB_PATH_SIZE];
   VmdbResult walk = Vmdb_GetNextSibling(ctx, array.c_str(), elem);
   // `elem` is both the cursor and the result. Any status but VMDB_S_OK ends the walk, and only a
   // negative one is a failure.
   for (; walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      std::string cls, name, path, subclass;
      VmdbResult res = Read(ctx, VmhsDevJoin(elem, "class/"), &cls);
      if (res >= 0) {
         res = Read(ctx, VmhsDevJoin(elem, "name/"), &name);
      }
      if (res >= 0) {
         res = Read(ctx, VmhsDevJoin(elem, "path/"), &path);
      }
      if (res >= 0 && (cls == "scsiDev" || cls == "ideDev")) {
         res = Read(ctx, VmhsDevJoin(elem, "class/" + cls + "/subclass"), &subclass);
      }
      if (res < 0) {
         Warning("VMHSVMFillInAllHostDevices: %s.\n", Vmdb_GetErrorText(res));
         return res;
      }
      Kind kind = KindOf(cls, subclass);
      if (kind != KIND_NONE) {
         // Inserting at the front reverses the array: host elements A, B, C are tried as C, B, A.
         r->candidates[kind].insert(r->candidates[kind].begin(), Candidate{path});
      }
   }
   return walk < 0 ? walk : VMDB_S_OK;
}

void
MarkUsed(Resolution *r, Kind kind, const std::string &value)
{
   for (Candidate &c : r->candidates[kind]) {
      // Strikes out one unused match only, so a path listed twice can serve two devices. A path
      // that no candidate has changes nothing.
      if (!c.used && strcasecmp(c.path.c_str(), value.c_str()) == 0) {
         c.used = true;
         return;
      }
   }
}

VmdbResult
SetAutodetectBacking(VmdbCtx *ctx, const char *vmRoot, const std::string &key,
                     const std::string &hostdev)
{
   char node[VMDB_PATH_SIZE];
   // `vmRoot` must end in a slash, as none is added here.
   snprintf(node, sizeof node, "%sruk/autodetect/#_%s/hostdev", vmRoot, key.c_str());
   VmdbResult res = Vmdb_Set(ctx, node, hostdev.c_str());
   if (res < 0) {
      Warning("VMHSVMSetAutodetectBacking: %s.\n", Vmdb_GetErrorText(res));
   }
   return res;
}

/* The device's backing path, or "" when it takes no part. */
VmdbResult
GetDeviceBackingPath(VmdbCtx *ctx, const std::string &elem, Kind *kind, std::string *key,
                     std::string *backing)
{
   // Cleared first, so that each early exit leaves "" and the caller skips the device.
   backing->clear();
   bool present = false;
   VmdbResult res = Vmdb_GetBool(ctx, VmhsDevJoin(elem, "present/").c_str(), &present);
   std::string cls, subclass, type;
   if (res >= 0 && present) {
      res = Read(ctx, VmhsDevJoin(elem, "class/"), &cls);
   }
   // The subclass is not read yet; passing "cdrom" lets IDE and SCSI devices through on their
   // class alone, and the real subclass is checked below.
   if (res < 0 || !present || KindOf(cls, "cdrom") == KIND_NONE) {
      goto out;
   }
   res = Read(ctx, VmhsDevJoin(elem, "key/"), key);
   if (res >= 0 && (cls == "ideDev" || cls == "scsiDev")) {
      res = Read(ctx, VmhsDevJoin(elem, "class/" + cls + "/subclass/"), &subclass);
      if (res >= 0 && subclass != "cdrom") {
         goto out;
      }
   }
   if (res < 0) {
      goto out;
   }
   *kind = KindOf(cls, "cdrom");
   // Audio has no "hostif" level: its backing node is named by the value of "emulation".
   if (*kind == KIND_AUDIO) {
      std::string emulation;
      res = Read(ctx, VmhsDevJoin(elem, "class/audio/emulation/"), &emulation);
      if (res >= 0) {
         *backing = VmhsDevJoin(elem, "class/audio/emulation/" + emulation + "/");
      }
   } else {
      std::string node = *kind == KIND_CDROM ? VmhsDevJoin(elem, "class/" + cls + "/subclass/cdrom/hostif")
                                             : VmhsDevJoin(elem, "class/" + cls + "/hostif");
      res = Read(ctx, node, &type);
      // Any other host interface, such as a file, leaves the backing empty.
      if (res >= 0 && strcasecmp(type.c_str(), "device") == 0) {
         *backing = node + "/device/";
      }
   }
out:
   if (res < 0) {
      Warning("VMHSVMGetDeviceBackingPath: %s.\n", Vmdb_GetErrorText(res));
   }
   return res;
}

std::string
PreferenceName(Kind kind, int index)
{
   // Indexed by Kind, so the order must follow the enum; audio has no entry and returns before the
   // lookup.
   static const char *const names[] = {"cdrom", "floppy", "serial", "parallel"};
   if (kind == KIND_AUDIO) {
      return "defaultDevice.sound";
   }
   return std::string("defaultDevice.") + names[kind] + std::to_string(index);
}

VmdbResult
RemoveUsedHostDevicesAndFindADDevices(VmdbCtx *ctx, const char *vmRoot, Resolution *r)
{
   std::string array = std::string(vmRoot) + "ruk/cfgState/val/dev/#";
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VMDB_S_OK;
   VmdbResult walk = Vmdb_GetNextSibling(ctx, array.c_str(), elem);
   for (; walk == VMDB_S_OK && res >= 0; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      Kind kind = KIND_NONE;
      std::string key, backing;
      res = GetDeviceBackingPath(ctx, elem, &kind, &key, &backing);
      if (res < 0 || backing.empty()) {
         continue;
      }
      bool autodetect = false;
      res = Vmdb_GetBool(ctx, (backing + "autodetect/").c_str(), &autodetect);
      if (res < 0) {
         break;
      }
      std::string used;
      if (autodetect) {
         // The count moves on whether or not a preference is found, so the numbers follow the
         // device order.
         int index = kind == KIND_AUDIO ? 0 : r->autodetectSeen[kind]++;
         char *pref = Preference_GetString(NULL, PreferenceName(kind, index).c_str());
         // The preference is published as it stands, even when the host lists no such device;
         // marking it used below keeps it from the queued devices.
         if (pref != NULL) {
            used = pref;
            free(pref);
            res = SetAutodetectBacking(ctx, vmRoot, key, used);
         } else {
            // Put off until all devices are read, because a later one may name the host device
            // that would be chosen now.
            r->pending.push_back(Pending{kind, key});
         }
      } else {
         res = Read(ctx, backing + "hostdev", &used);
         if (res < 0) {
            Warning("VMHSVMGetDeviceBacking: %s.\n", Vmdb_GetErrorText(res));
         }
      }
      if (!used.empty()) {
         MarkUsed(r, kind, used);
      }
   }
   res = res < 0 ? res : walk < 0 ? walk : VMDB_S_OK;
   if (res < 0) {
      Warning("VMHSVMRemoveUsedHostDevicesAndFindADDevices: %s.\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
FillInAutodetectDevicesWithHostDevices(VmdbCtx *ctx, const char *vmRoot, Resolution *r)
{
   for (const Pending &p : r->pending) {
      for (Candidate &c : r->candidates[p.kind]) {
         // When every candidate is used, the loop ends without a write and the device gets no
         // choice. With two queued serial ports and one free candidate, the first gets it and the
         // second nothing, and the result is still success.
         if (c.used) {
            continue;
         }
         VmdbResult res = SetAutodetectBacking(ctx, vmRoot, p.key, c.path);
         if (res < 0) {
            Warning("VMHSVMFillInAutodetectDevicesWithHostDevices: %s.\n",
                    Vmdb_GetErrorText(res));
            return res;
         }
         c.used = true;
         break;
      }
   }
   return VMDB_S_OK;
}

} // namespace

std::string
VmhsDevJoin(const std::string &dir, const std::string &leaf)
{
   return !dir.empty() && dir.back() == '/' ? dir + leaf : dir + "/" + leaf;
}

VmdbResult
VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *hostRoot, const char *vmRoot)
{
   Resolution r;
   VmdbResult res = FillInAllHostDevices(ctx, hostRoot, &r);
   if (res >= 0) {
      res = RemoveUsedHostDevicesAndFindADDevices(ctx, vmRoot, &r);
   }
   // Nothing is handed out after a failure, as a half-read machine could still be using a
   // candidate that looks free.
   if (res < 0) {
      Warning("VMHSVMFindAutodetectAndHostDevices: %s.\n", Vmdb_GetErrorText(res));
   } else {
      res = FillInAutodetectDevicesWithHostDevices(ctx, vmRoot, &r);
   }
   if (res < 0) {
      Warning("VMHSVMResolveAutodetectDeviceBackings: %s.\n", Vmdb_GetErrorText(res));
   }
   return res;
}
