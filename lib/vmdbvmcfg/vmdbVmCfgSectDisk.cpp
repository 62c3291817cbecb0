/*
 * vmdbVmCfgSectDisk.cpp --
 *
 *    The units of the IDE and SCSI buses: disks (virtual disk files or raw
 *    host disks), CD-ROMs (image files or host drives) and, on SCSI,
 *    generic pass-through devices.  A unit's entries are its key
 *    ("ide%d:%d", "scsi%d:%d"), a dot and an item.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

// The kind decides which counter numbers a unit, which range its ix falls in and which subclass it
// gets. Disks are fixed; the other two kinds are removable.
typedef enum { UNIT_DISK, UNIT_CDROM, UNIT_GENERIC } UnitKind;

// The result of Classify. The flags matter only for the kind named beside them and stay false
// otherwise. The deviceType member points at string constants, so it is never freed and does not
// depend on the text that was classified.
typedef struct UnitClass {
   UnitKind kind;
   bool rawDevice;          // disk: a host disk rather than a file
   bool flat;               // disk file: preallocated
   bool image;              // CD-ROM: an image file
   bool rawCdrom;           // CD-ROM: "cdrom-raw"
   const char *deviceType;  // disk on a raw host disk: the text the tree keeps
} UnitClass;

// The closing row carries a value, unlike the one in the mouse table, so an unknown mode falls
// back to "persistent" and the node is not left as it was.
static const VmdbVmCfgEnumPair kDiskModes[] = {
   {"persistent", "persistent"},
   {"nonpersistent", "nonpersistent"},
   {"undoable", "undoable"},
   {"append", "append"},
   {"independent-persistent", "independent-persistent"},
   {"independent-nonpersistent", "independent-nonpersistent"},
   {NULL, "persistent"},
};

/* What a device type means on a bus; unknown types are host CD-ROM drives. */
static UnitClass
Classify(const char *type, bool scsi)
{
   // The starting value is the answer for a text that no branch matches, so "atapi-cdrom" and
   // "scsi-cdrom" need no branch of their own. Some names count on one bus only: "ata-hardDisk" is
   // a disk on IDE but comes out as a host CD-ROM drive on SCSI. Case is ignored throughout.
   UnitClass u = {UNIT_CDROM, false, false, false, false, NULL};
   if (strcasecmp(type, "disk") == 0 || (!scsi && strcasecmp(type, "ata-hardDisk") == 0) ||
       (scsi && strcasecmp(type, "scsi-hardDisk") == 0)) {
      u.kind = UNIT_DISK;
   } else if (strcasecmp(type, "plainDisk") == 0) {
      u.kind = UNIT_DISK;
      // Marks the disk as preallocated. A plain "disk" leaves the flag false.
      u.flat = true;
   } else if (strcasecmp(type, "rawDisk") == 0) {
      u.kind = UNIT_DISK;
      u.rawDevice = true;
      u.deviceType = "rawDisk";
   } else if (scsi && (strcasecmp(type, "scsi-passthru-rdm") == 0 ||
                       strcasecmp(type, "scsi-nonpassthru-rdm") == 0)) {
      u.kind = UNIT_DISK;
      // The entry may be in any mix of case, but WriteDisk later compares the stored text exactly,
      // so "SCSI-Passthru-RDM" has to be kept as "scsi-passthru-rdm". On IDE neither name gets
      // here, and both end as CD-ROM drives.
      u.rawDevice = true;
      /* The tree's enumeration knows one spelling of each. */
      u.deviceType = strcasecmp(type, "scsi-passthru-rdm") == 0 ? "scsi-passthru-rdm"
                                                               : "scsi-nonpassthru-rdm";
   } else if (scsi && strcasecmp(type, "scsi-passthru") == 0) {
      u.kind = UNIT_GENERIC;
   } else if (strcasecmp(type, "cdrom-image") == 0) {
      u.image = true;
   } else if (strcasecmp(type, "cdrom-raw") == 0) {
      u.rawCdrom = true;
   }
   return u;
}

/* The entries of one unit that a reader needs, freed by UnitEntriesFree. */
typedef struct UnitEntries {
   // Read with the default "disk", so a unit without this entry is classified as a disk.
   char *deviceType;
   // Read with a NULL default, like key, so both may be NULL and are tested before their nodes are
   // set.
   char *fileName;
   char *key;
} UnitEntries;

// Frees the strings but not the struct, which lives on the caller's stack. The two that may be
// NULL need no test, since free accepts NULL.
static void
UnitEntriesFree(UnitEntries *e)
{
   free(e->deviceType);
   free(e->fileName);
   free(e->key);
}

// Fills the nodes of a disk, with the current path at the unit's class node, where ReadUnit has
// put it. The subclass is set first, then the nodes below it. A missing file name or key leaves
// its node unset instead of storing an empty text.
static VmdbResult
ReadDisk(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *unitKey, const UnitClass *u,
         const UnitEntries *e, bool scsi)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   VmdbResult res = VmdbVmCfgUtil_SetString(ctx, "subclass", "disk");
   if (res >= 0 && e->fileName != NULL) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/disk/file", e->fileName);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "subclass/disk/writethru", ops,
                                   VmdbVmCfgEntry(entry, unitKey, "writeThrough"), false);
   }
   // Sharing is a matter of the SCSI bus; IDE disks get no such node, and WriteDisk skips it for
   // them as well.
   if (res >= 0 && scsi) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "subclass/disk/shared", ops,
                                   VmdbVmCfgEntry(entry, unitKey, "shared"), false);
   }
   if (res >= 0 && e->key != NULL) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/disk/key", e->key);
   }
   // A raw disk on IDE can only be "rawDisk", so no type is stored there and WriteDisk supplies
   // the word itself. On SCSI the type separates "rawDisk" from the two rdm kinds and must be
   // kept.
   if (res >= 0 && u->rawDevice) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/disk/hostif", "device");
      if (res >= 0 && scsi) {
         res = VmdbVmCfgUtil_SetString(ctx, "subclass/disk/hostif/device/type", u->deviceType);
      }
   } else if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/disk/hostif", "file");
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetBool(ctx, "subclass/disk/hostif/file/flat", u->flat);
      }
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadEnum(ctx, "subclass/disk/mode", ops,
                                   VmdbVmCfgEntry(entry, unitKey, "mode"), "persistent",
                                   kDiskModes);
   }
   return res;
}

// Fills the nodes of a CD-ROM, with the current path at the unit's class node. An image needs just
// its path and returns early; the rest concerns host drives.
static VmdbResult
ReadCdrom(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *unitKey, const UnitClass *u,
          const UnitEntries *e, int32_t hwVersion)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   VmdbResult res = VmdbVmCfgUtil_SetString(ctx, "subclass", "cdrom");
   if (res >= 0 && u->image) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/cdrom/hostif", "image");
      if (res >= 0 && e->fileName != NULL) {
         res = VmdbVmCfgUtil_SetString(ctx, "subclass/cdrom/hostif/image/filePath", e->fileName);
      }
      return res;
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/cdrom/hostif", "device");
   }
   // Above hardware version 3 a missing file name, or the name "auto detect", turns detection on
   // whatever the entry says. With version 4 and no fileName the tree gets the device "auto
   // detect" and the flag true; with version 3 and neither entry, the flag is false and no device
   // is set.
   bool autodetect = ops->getBool(ops->dict, false, VmdbVmCfgEntry(entry, unitKey, "autodetect"));
   if (hwVersion > 3 &&
       (e->fileName == NULL || strcasecmp(e->fileName, "auto detect") == 0)) {
      autodetect = true;
   }
   const char *hostdev = autodetect ? "auto detect" : e->fileName;
   if (res >= 0 && hostdev != NULL) {
      res = VmdbVmCfgUtil_SetString(ctx, "subclass/cdrom/hostif/device/hostdev", hostdev);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetBool(ctx, "subclass/cdrom/hostif/device/autodetect", autodetect);
   }
   if (res >= 0) {
      // Stored even when false, because WriteCdrom takes a missing node as true and would turn an
      // ordinary drive into "cdrom-raw".
      res = VmdbVmCfgUtil_SetBool(ctx, "subclass/cdrom/hostif/device/raw", u->rawCdrom);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "subclass/cdrom/hostif/device/exclusive", ops,
                                   VmdbVmCfgEntry(entry, unitKey, "exclusive"), false);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "subclass/cdrom/hostif/device/clientDevice", ops,
                                   VmdbVmCfgEntry(entry, unitKey, "clientDevice"), false);
   }
   return res;
}

// Reads one unit of a bus, or does nothing if the file does not mark it present. It classifies the
// device type, takes the next number of that kind, begins the element and then moves down to its
// class node for the details. The current path is left wherever the work ended; ReadBus puts it
// back.
static VmdbResult
ReadUnit(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, VmdbVmCfgDiskCounters *counters,
         int32_t hwVersion, bool scsi, int32_t c, int32_t d)
{
   char unitKey[32], entry[VMDBVMCFG_NAME_SIZE];
   Str_Snprintf(unitKey, sizeof unitKey, scsi ? "scsi%d:%d" : "ide%d:%d", c, d);
   if (!ops->getBool(ops->dict, false, VmdbVmCfgEntry(entry, unitKey, "present"))) {
      return VMDB_S_OK;
   }
   UnitEntries e;
   // From here on the function owns three strings, so later failures travel in res down to the
   // single exit that frees them.
   e.deviceType = ops->getString(ops->dict, "disk", VmdbVmCfgEntry(entry, unitKey, "deviceType"));
   e.fileName = ops->getString(ops->dict, NULL, VmdbVmCfgEntry(entry, unitKey, "fileName"));
   e.key = ops->getString(ops->dict, NULL, VmdbVmCfgEntry(entry, unitKey, "key"));
   UnitClass u = Classify(e.deviceType, scsi);

   int32_t ix;
   char name[64];
   if (u.kind == UNIT_DISK) {
      // The counter belongs to the caller and goes up before use, so numbers start at 1. A disk at
      // ide0:0, a CD-ROM at ide1:0 and a disk at ide1:1 get 20001, 30001 and 20002, the last one
      // named "Hard Disk 2". Units that are not present use up no number.
      ix = 20000 + ++counters->disks;
      Str_Snprintf(name, sizeof name, "Hard Disk %d", counters->disks);
   } else if (u.kind == UNIT_CDROM) {
      ix = 30000 + ++counters->cdroms;
      Str_Snprintf(name, sizeof name, "CD-ROM %d", counters->cdroms);
   } else {
      ix = 100000 + ++counters->generic;
      Str_Snprintf(name, sizeof name, "Generic SCSI");
   }
   const char *cls = scsi ? "scsiDev" : "ideDev";
   char elem[64], clsNode[32];
   // SCSI unit 3 on controller 0 becomes "dev/#_scsiDev0:3/". The name comes from the bus position
   // and not from the running number, so it stays the same when other units come or go.
   Str_Snprintf(elem, sizeof elem, "dev/#_%s%d:%d/", cls, c, d);
   Str_Snprintf(clsNode, sizeof clsNode, "class/%s", cls);
   VmdbResult res = VmdbVmCfgDevBegin(ctx, ops, devs, elem, ix, name, unitKey, cls,
                                      u.kind != UNIT_DISK);
   if (res >= 0) {
      // Relative to the element that VmdbVmCfgDevBegin has just entered. The two numbers set next
      // are the pair VmdbVmCfgFindDevNode matches when the unit is written.
      res = Vmdb_SetCurrentPath(ctx, clsNode);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetInt(ctx, "ctlrIx", c);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetInt(ctx, "ix", d);
   }
   if (res >= 0) {
      switch (u.kind) {
      case UNIT_DISK:
         res = ReadDisk(ctx, ops, unitKey, &u, &e, scsi);
         break;
      case UNIT_CDROM:
         res = ReadCdrom(ctx, ops, unitKey, &u, &e, hwVersion);
         break;
      case UNIT_GENERIC:
         // A pass-through device keeps only its host device, so it is handled here without a
         // function of its own.
         res = VmdbVmCfgUtil_SetString(ctx, "subclass", "passthru");
         if (res >= 0 && e.fileName != NULL) {
            res = VmdbVmCfgUtil_SetString(ctx, "subclass/passthru/hostdev", e.fileName);
         }
         break;
      }
   }
   UnitEntriesFree(&e);
   return res;
}

// Visits the possible units in a fixed order, controller by controller: 2 by 2 for IDE, 4 by 16
// for SCSI. That order sets the running numbers. The path is restored after each unit because
// element paths are relative to the starting point, and the first error ends both loops.
static VmdbResult
ReadBus(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, VmdbVmCfgDiskCounters *counters,
        int32_t hwVersion, bool scsi)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   int32_t ctlrs = scsi ? 4 : 2;
   int32_t units = scsi ? 16 : 2;
   for (int32_t c = 0; c < ctlrs && res >= 0; c++) {
      for (int32_t d = 0; d < units && res >= 0; d++) {
         res = ReadUnit(ctx, ops, devs, counters, hwVersion, scsi, c, d);
         VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
         res = res < 0 ? res : back;
      }
   }
   return res;
}

VmdbResult
VmdbVmCfgReadScsi(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                  VmdbVmCfgDiskCounters *counters, int32_t hwVersion)
{
   return VmdbVmCfgReadFailed("VmdbVmCfgReadScsi",
                              ReadBus(ctx, ops, devs, counters, hwVersion, true));
}

VmdbResult
VmdbVmCfgReadIde(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                 VmdbVmCfgDiskCounters *counters, int32_t hwVersion)
{
   return VmdbVmCfgReadFailed("VmdbVmCfgReadIde",
                              ReadBus(ctx, ops, devs, counters, hwVersion, false));
}

/* ---------------------------------------------------------------------
 * Writing, with the current path at the unit's class node.
 */

static VmdbResult
WriteDisk(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *unitKey, bool scsi,
          int32_t cfgVersion, bool *changed)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   char hostif[32];
   char type[64];
   // The file name is handled the same way for raw disks and disk files, so it comes before the
   // host interface is examined. NULL as default says that no name is implied by a missing entry.
   VmdbResult res = VmdbVmCfgUtil_WriteString(ctx, "subclass/disk/file", ops,
                                              VmdbVmCfgEntry(entry, unitKey, "fileName"), NULL,
                                              changed);
   if (res >= 0) {
      res = VmdbVmCfgUtil_WriteBool(ctx, "subclass/disk/writethru", ops,
                                    VmdbVmCfgEntry(entry, unitKey, "writeThrough"), false,
                                    changed);
   }
   if (res >= 0 && scsi) {
      res = VmdbVmCfgUtil_WriteBool(ctx, "subclass/disk/shared", ops,
                                    VmdbVmCfgEntry(entry, unitKey, "shared"), false, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_WriteString(ctx, "subclass/disk/key", ops,
                                      VmdbVmCfgEntry(entry, unitKey, "key"), NULL, changed);
   }
   if (res < 0) {
      return res;
   }
   // The result can be ignored: a host interface that is neither set nor inherited leaves the
   // buffer empty, which matches neither word and ends in the last branch.
   VmdbVmCfgNodeText(ctx, "subclass/disk/hostif", hostif, sizeof hostif);
   if (strcmp(hostif, "device") == 0) {
      // IDE knows one raw type, so the node is not consulted. On SCSI a request may leave the type
      // out, and then "rawDisk" stands in for it.
      if (!scsi) {
         Str_Strcpy(type, "rawDisk", sizeof type);
      } else if (Vmdb_Get(ctx, "subclass/disk/hostif/device/type", type, sizeof type) < 0 ||
                 type[0] == '\0') {
         Str_Strcpy(type, "rawDisk", sizeof type);
      }
   } else if (strcmp(hostif, "file") == 0) {
      // From configuration version 8 on, the type is "disk" whether or not the file is
      // preallocated. In version 7 a preallocated disk is "plainDisk", and others are named after
      // the bus, "scsi-hardDisk" or "ata-hardDisk". Classify turns each of these back into a disk
      // on the same bus.
      bool flat = VmdbVmCfgNodeBool(ctx, "subclass/disk/hostif/file/flat", false);
      Str_Strcpy(type,
                 cfgVersion >= 8 ? "disk"
                 : flat          ? "plainDisk"
                 : scsi          ? "scsi-hardDisk"
                                 : "ata-hardDisk",
                 sizeof type);
   } else {
      /* A request can name a disk without saying what backs it. */
      Log("VmdbVmCfgWrite: disk %s has no backing\n", unitKey);
      // The error ends the write of the whole bus, since WriteUnit hands it on and the loops in
      // WriteBus stop on it.
      return VMDB_E_INVALID_ARG;
   }
   // This kind of disk is written as persistent whatever mode the tree holds; the others go
   // through the mode table.
   if (scsi && strcmp(type, "scsi-passthru-rdm") == 0) {
      VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, unitKey, "mode"), "persistent",
                                  "persistent", changed);
   } else {
      res = VmdbVmCfgUtil_WriteEnum(ctx, "subclass/disk/mode", ops,
                                    VmdbVmCfgEntry(entry, unitKey, "mode"), "persistent",
                                    kDiskModes, changed);
   }
   VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, unitKey, "deviceType"), "disk", type,
                               changed);
   return res;
}

static VmdbResult
WriteCdrom(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *unitKey, bool scsi,
           int32_t hwVersion, bool *changed)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   char hostif[32];
   const char *type;
   VmdbResult res = VMDB_S_OK;
   // As in WriteDisk, an unset host interface leaves an empty text here, and the function then
   // returns without touching an entry.
   VmdbVmCfgNodeText(ctx, "subclass/cdrom/hostif", hostif, sizeof hostif);
   if (strcmp(hostif, "image") == 0) {
      res = VmdbVmCfgUtil_WriteString(ctx, "subclass/cdrom/hostif/image/filePath", ops,
                                      VmdbVmCfgEntry(entry, unitKey, "fileName"), NULL, changed);
      // An image is never a client's device, so an entry left from when the unit was a host drive
      // is turned off.
      VmdbVmCfgUtil_DictSetBool(ops, VmdbVmCfgEntry(entry, unitKey, "clientDevice"), false,
                                false, changed);
      type = "cdrom-image";
   } else if (strcmp(hostif, "device") == 0) {
      // A missing raw node counts as true. Raw wins over the bus, so "cdrom-raw" is used on both;
      // otherwise the name follows the bus, and Classify reads either name as a host drive.
      bool raw = VmdbVmCfgNodeBool(ctx, "subclass/cdrom/hostif/device/raw", true);
      type = raw ? "cdrom-raw" : scsi ? "scsi-cdrom" : "atapi-cdrom";
      res = VmdbVmCfgUtil_WriteBool(ctx, "subclass/cdrom/hostif/device/exclusive", ops,
                                    VmdbVmCfgEntry(entry, unitKey, "exclusive"), false, changed);
      if (res >= 0) {
         res = VmdbVmCfgUtil_WriteBool(ctx, "subclass/cdrom/hostif/device/clientDevice", ops,
                                       VmdbVmCfgEntry(entry, unitKey, "clientDevice"), false,
                                       changed);
      }
      bool autodetect = VmdbVmCfgNodeBool(ctx, "subclass/cdrom/hostif/device/autodetect", false);
      // The node is changed in the tree first so that the next step writes "auto detect" as the
      // fileName entry, replacing a device name left from before. This is also the name ReadCdrom
      // looks for.
      if (res >= 0 && autodetect) {
         res = VmdbVmCfgUtil_SetString(ctx, "subclass/cdrom/hostif/device/hostdev",
                                       "auto detect");
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_WriteString(ctx, "subclass/cdrom/hostif/device/hostdev", ops,
                                         VmdbVmCfgEntry(entry, unitKey, "fileName"), NULL,
                                         changed);
      }
      // Files below hardware version 4 get no separate autodetect entry; there the fileName text
      // alone records the choice.
      if (res >= 0 && hwVersion >= 4) {
         res = VmdbVmCfgUtil_WriteBool(ctx, "subclass/cdrom/hostif/device/autodetect", ops,
                                       VmdbVmCfgEntry(entry, unitKey, "autodetect"), false,
                                       changed);
      }
   } else {
      return VMDB_S_OK;   // no backing chosen: nothing to say about it
   }
   // The reader takes a missing deviceType as "disk", so a CD-ROM has to name its type for it to
   // be read back as one.
   VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, unitKey, "deviceType"), "disk", type,
                               changed);
   return res;
}

/* One unit: *present tells whether it is present after the write. */
static VmdbResult
WriteUnit(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion,
          int32_t hwVersion, bool scsi, int32_t c, int32_t d, bool *present)
{
   const char *cls = scsi ? "scsiDev" : "ideDev";
   char unitKey[32], entry[VMDBVMCFG_NAME_SIZE], elem[VMDB_PATH_SIZE], sub[32];
   Str_Snprintf(unitKey, sizeof unitKey, scsi ? "scsi%d:%d" : "ide%d:%d", c, d);
   // On success without an element, elem is unset and *present is false, so the path may be used
   // only after the test below. For an absent unit the "present" entry is the only one handled.
   VmdbResult res = VmdbVmCfgDevUnitFind(ctx, cls, c, d, present, elem);
   if (res < 0) {
      return res;
   }
   VmdbVmCfgUtil_DictSetBool(ops, VmdbVmCfgEntry(entry, unitKey, "present"), false, *present,
                             changed);
   if (!*present) {
      return VMDB_S_OK;
   }
   char clsNode[VMDB_PATH_SIZE];
   // The element path ends in a slash, so this gives for example "dev/#_ideDev1:0/class/ideDev".
   // The functions that write the details use names relative to this node.
   Str_Snprintf(clsNode, sizeof clsNode, "%sclass/%s", elem, cls);
   res = Vmdb_SetCurrentPath(ctx, clsNode);
   if (res < 0) {
      return res;
   }
   // An unset or unknown subclass leaves sub matching no branch: no device type is written, but
   // the unit still gets its media part, as a removable one.
   VmdbVmCfgNodeText(ctx, "subclass", sub, sizeof sub);
   bool disk = strcmp(sub, "disk") == 0;
   if (disk) {
      res = WriteDisk(ctx, ops, unitKey, scsi, cfgVersion, changed);
   } else if (strcmp(sub, "cdrom") == 0) {
      res = WriteCdrom(ctx, ops, unitKey, scsi, hwVersion, changed);
   } else if (scsi && strcmp(sub, "passthru") == 0) {
      VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, unitKey, "deviceType"), "disk",
                                  "scsi-passthru", changed);
      res = VmdbVmCfgUtil_WriteString(ctx, "subclass/passthru/hostdev", ops,
                                      VmdbVmCfgEntry(entry, unitKey, "fileName"), NULL, changed);
   }
   if (res >= 0) {
      // Two levels up leads from "class/ideDev" back to the element, where VmdbVmCfgDevMediaWrite
      // expects the current path. The functions called above must therefore leave the path where
      // they found it.
      res = Vmdb_SetCurrentPath(ctx, "../..");
   }
   if (res >= 0) {
      res = VmdbVmCfgDevMediaWrite(ctx, ops, unitKey, !disk, changed);
   }
   return res;
}

// Writes the units of a bus and, for SCSI, settles the "present" entry of each controller
// afterwards. That has to wait for the units, because a controller counts as present if it has an
// element of its own or if at least one of its units is present.
static VmdbResult
WriteBus(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion,
         int32_t hwVersion, bool scsi)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   int32_t ctlrs = scsi ? 4 : 2;
   int32_t units = scsi ? 16 : 2;
   for (int32_t c = 0; c < ctlrs && res >= 0; c++) {
      bool ctlrPresent = false;
      if (scsi) {
         char elem[VMDB_PATH_SIZE];
         res = VmdbVmCfgDevUnitFind(ctx, "scsiCtlr", -1, c, &ctlrPresent, elem);
      }
      for (int32_t d = 0; d < units && res >= 0; d++) {
         bool present = false;
         res = WriteUnit(ctx, ops, changed, cfgVersion, hwVersion, scsi, c, d, &present);
         ctlrPresent = ctlrPresent || present;
         VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
         res = res < 0 ? res : back;
      }
      if (res >= 0 && scsi) {
         /* A controller present only through its disks takes controller 0's type. */
         char name[VMDBVMCFG_NAME_SIZE];
         // A flag of its own, not *changed, which an earlier step may already have set: the code
         // below must know whether this one entry changed.
         bool forced = false;
         Str_Snprintf(name, sizeof name, "scsi%d.present", c);
         VmdbVmCfgUtil_DictSetBool(ops, name, false, ctlrPresent, &forced);
         if (forced) {
            *changed = true;
         }
         // Suppose scsi1 has no controller element but scsi1:0 is present. The entry goes from
         // false to true, and scsi1 takes the type in "scsi0.virtualDev", or "buslogic" if there
         // is none. A controller the file already had as present does not get here and keeps its
         // own type.
         if (forced && ctlrPresent) {
            char *type = ops->getString(ops->dict, "buslogic", "scsi0.virtualDev");
            Str_Snprintf(name, sizeof name, "scsi%d.virtualDev", c);
            VmdbVmCfgUtil_DictSetString(ops, name, "buslogic", type, changed);
            free(type);
         }
      }
   }
   return res;
}

VmdbResult
VmdbVmCfgWriteScsi(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion,
                   int32_t hwVersion)
{
   return WriteBus(ctx, ops, changed, cfgVersion, hwVersion, true);
}

// IDE controllers have no entries of their own, so with the last argument false WriteBus handles
// just the units and leaves out the controller step.
VmdbResult
VmdbVmCfgWriteIde(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t cfgVersion,
                  int32_t hwVersion)
{
   return WriteBus(ctx, ops, changed, cfgVersion, hwVersion, false);
}
