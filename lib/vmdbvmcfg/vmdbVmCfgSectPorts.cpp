/*
 * vmdbVmCfgSectPorts.cpp --
 *
 *    Network adapters ("ethernet%d"), serial ports ("serial%d"), parallel
 *    ports ("parallel%d") and the sound device ("sound"): all removable
 *    devices.  Values outside the tables leave the node or the entry as it
 *    was; they are not failures.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

/* Reads every present unit of a class; `unit` fills one entered element. */
template <typename Fn>
static VmdbResult
ReadUnits(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, const char *fn, int32_t units,
          const char *keyFmt, const char *cls, int32_t ixBase, const char *nameFmt, Fn unit)
{
   // The caller's path is kept here because entering an element moves the current path, while the
   // "dev/#_..." names used in the loop are relative to the starting point.
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   // `k` counts the present units, while `n` is the slot in the file. With ethernet0 and ethernet2
   // present, the device indices are 50001 and 50002, yet the elements stay "dev/#_nic0/" and
   // "dev/#_nic2/" and the names become "Ethernet 1" and "Ethernet 3".
   int32_t k = 0;
   for (int32_t n = 0; n < units && res >= 0; n++) {
      char key[32], elem[64], name[64], entry[VMDBVMCFG_NAME_SIZE], node[64];
      Str_Snprintf(key, sizeof key, keyFmt, n);
      // An absent slot is passed over before `devs` is handed on, so nothing is recorded for it,
      // and the sweep at the end of VmdbVmCfg_CfgRead can drop an element left from an earlier
      // read. A gap does not end the scan.
      if (!ops->getBool(ops->dict, false, VmdbVmCfgEntry(entry, key, "present"))) {
         continue;
      }
      k++;
      Str_Snprintf(elem, sizeof elem, "dev/#_%s%d/", cls, n);
      Str_Snprintf(name, sizeof name, nameFmt, n + 1);
      res = VmdbVmCfgDevBegin(ctx, ops, devs, elem, ixBase + k, name, key, cls, true);
      if (res >= 0) {
         Str_Snprintf(node, sizeof node, "class/%s", cls);
         // From here on node names are relative to the class node, which is why the `unit`
         // callbacks can use short names such as "hostif" or "address".
         res = Vmdb_SetCurrentPath(ctx, node);
      }
      if (res >= 0) {
         // The slot number goes into the tree next to the dense device index, so a unit keeps its
         // place in the file even when lower slots are empty.
         res = VmdbVmCfgUtil_SetInt(ctx, "ix", n);
      }
      if (res >= 0) {
         res = unit(key);
      }
      // The path is restored after a failure too. The earlier error wins: the result of going back
      // counts when all steps before it succeeded.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return VmdbVmCfgReadFailed(fn, res);
}

/* Writes every unit of a class; `unit` writes one present unit, entered at
 * its class node. */
template <typename Fn>
static VmdbResult
WriteUnits(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t units,
           const char *keyFmt, const char *cls, Fn unit)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   // Absent slots are visited as well, since VmdbVmCfgDevUnitWrite has to see each slot number to
   // settle whether that unit is present.
   for (int32_t n = 0; n < units && res >= 0; n++) {
      char key[32], node[64];
      bool present;
      Str_Snprintf(key, sizeof key, keyFmt, n);
      res = VmdbVmCfgDevUnitWrite(ctx, ops, cls, -1, n, key, false, true, &present, changed);
      // `present` has no initial value, so it may be looked at only after the call has succeeded;
      // the order of the two tests matters.
      if (res >= 0 && present) {
         Str_Snprintf(node, sizeof node, "class/%s", cls);
         res = Vmdb_SetCurrentPath(ctx, node);
         if (res >= 0) {
            res = unit(key);
         }
      }
      // Going back comes before the next slot, whose lookup starts from the saved path again. As
      // in ReadUnits, an earlier failure is not overwritten by this result.
      VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
      res = res < 0 ? res : back;
   }
   return res;
}

// Compares with regard to case. A text shorter than the prefix does not match, because strncmp
// stops at its terminating null; "lanx1" matches "lanx", "lan" does not.
static bool
StartsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* ---------------------------------------------------------------------
 * Network adapters.
 */

static const struct {
   // The word written to the "connectionType" entry when the tree holds the word in `tree`. The
   // two may differ in case: "hostonly" in the file is "hostOnly" in the tree.
   const char *cfg;    // compared without regard to case when read
   // Compared exactly when writing, so a new row needs the tree's own spelling here.
   const char *tree;
   const char *param;  // entry of the choice's parameter
   // Where the value of `param` lives, relative to the adapter's class node. It is used just when
   // `param` is set, so the two are filled in or left NULL together.
   const char *node;
} kConnections[] = {
   {"bridged", "bridged", NULL, NULL},
   {"hostonly", "hostOnly", NULL, NULL},
   {"nat", "nat", NULL, NULL},
   {"custom", "custom", "vnet", "hostif/custom/lanx"},
   {"monitor_dev", "monitor_dev", NULL, NULL},
   {"pvn", "pvn", "pvnID", "hostif/pvn/pvnID"},
};

// Compared with regard to case in both directions. A word missing from this list leaves the node
// alone on reading and the entry alone on writing.
static const char *const kEmulations[] = {"vlance", "ruknet", "e1000"};

// Fills up to four adapters, ethernet0 to ethernet3, with device indices from 50001. The emulation
// and connection words go through the tables above, while the address type is reduced to one of
// "static", "generated", "zpr" or "none", and that choice decides which entry supplies the
// address.
VmdbResult
VmdbVmCfgReadNic(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   return ReadUnits(ctx, ops, devs, "VmdbVmCfgReadNic", 4, "ethernet%d", "nic", 50000,
                    "Ethernet %d", [&](const char *key) {
      char entry[VMDBVMCFG_NAME_SIZE];
      VmdbResult res = VMDB_S_OK;
      // A missing entry reads as "vlance", which is in the table, so the node is still set in that
      // case.
      char *emulation = ops->getString(ops->dict, "vlance", VmdbVmCfgEntry(entry, key, "virtualDev"));
      for (const char *e : kEmulations) {
         if (strcmp(emulation, e) == 0) {   // the tree knows no other adapter
            res = VmdbVmCfgUtil_SetString(ctx, "emulation", e);
         }
      }
      free(emulation);
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, "devName", ops, VmdbVmCfgEntry(entry, key, "devName"),
                                        NULL);
      }
      // VmdbVmCfgEntry fills `entry` inside this condition and the next line uses the buffer
      // again, so no other entry name may be built in between. An entry at its default leaves the
      // node untouched.
      if (res >= 0 && !ops->isDefault(ops->dict, VmdbVmCfgEntry(entry, key, "networkName"))) {
         res = VmdbVmCfgUtil_ReadString(ctx, "networkName", ops, entry, NULL);
      }
      int32_t features = ops->getLong(ops->dict, 0, VmdbVmCfgEntry(entry, key, "features"));
      // Zero, which is also the value of a missing entry, is not put into the tree.
      if (res >= 0 && features != 0) {
         res = VmdbVmCfgUtil_SetInt(ctx, "features", features);
      }
      char *connection =
         ops->getString(ops->dict, "bridged", VmdbVmCfgEntry(entry, key, "connectionType"));
      // The words in the table differ from each other, so at most one row matches and the loop
      // needs no break. For "custom" on ethernet0, "hostif" becomes "custom" first, and then
      // ethernet0.vnet is read into "hostif/custom/lanx".
      for (const auto &c : kConnections) {
         if (res >= 0 && strcasecmp(connection, c.cfg) == 0) {
            res = VmdbVmCfgUtil_SetString(ctx, "hostif", c.tree);
            if (res >= 0 && c.param != NULL) {
               res = VmdbVmCfgUtil_ReadString(ctx, c.node, ops,
                                              VmdbVmCfgEntry(entry, key, c.param), NULL);
            }
         }
      }
      free(connection);
      char *addressType = ops->getString(ops->dict, NULL, VmdbVmCfgEntry(entry, key, "addressType"));
      // Stands for a missing or unknown address type. `from` then stays NULL, no address entry is
      // looked up, and the address node receives an empty text.
      const char *type = "none";
      const char *from = NULL;
      if (addressType != NULL && strcasecmp(addressType, "static") == 0) {
         type = "static";
         from = "address";
      } else if (addressType != NULL && (strcasecmp(addressType, "generated") == 0 ||
                                         strcasecmp(addressType, "zpr") == 0)) {
         type = strcasecmp(addressType, "zpr") == 0 ? "zpr" : "generated";
         // Both "generated" and "zpr" take their address from "generatedAddress"; "address"
         // belongs to the static type.
         from = "generatedAddress";
      }
      free(addressType);
      char *address = from != NULL ? ops->getString(ops->dict, NULL, VmdbVmCfgEntry(entry, key, from))
                                    : NULL;
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetString(ctx, "addressType", type);
      }
      if (res >= 0) {
         // The node is set even without an address, so that an address from an earlier read does
         // not stay behind.
         res = VmdbVmCfgUtil_SetString(ctx, "address", address != NULL ? address : "");
      }
      free(address);
      return res;
   });
}

// The reverse of VmdbVmCfgReadNic over the same four slots. Connection, emulation and address type
// are written when the tree's word is a known one; otherwise their entries stay as they are.
VmdbResult
VmdbVmCfgWriteNic(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return WriteUnits(ctx, ops, changed, 4, "ethernet%d", "nic", [&](const char *key) {
      char entry[VMDBVMCFG_NAME_SIZE];
      char text[VMDB_PATH_SIZE];
      VmdbResult res = VMDB_S_OK;
      if (VmdbVmCfgNodeText(ctx, "hostif", text, sizeof text)) {
         for (const auto &c : kConnections) {
            if (strcmp(text, c.tree) != 0) {
               continue;
            }
            // The file's spelling is written, not the tree's: "hostOnly" goes out as "hostonly".
            // "bridged" is the default here as it is on reading.
            VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "connectionType"),
                                        "bridged", c.cfg, changed);
            if (c.param != NULL) {
               res = VmdbVmCfgUtil_WriteString(ctx, c.node, ops,
                                               VmdbVmCfgEntry(entry, key, c.param), NULL,
                                               changed);
            }
         }
      }
      if (VmdbVmCfgNodeText(ctx, "emulation", text, sizeof text)) {
         for (const char *e : kEmulations) {
            if (strcmp(text, e) == 0) {
               VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "virtualDev"),
                                           "vlance", e, changed);
            }
         }
      }
      // Device names with other beginnings are not carried into the file, and the existing entry
      // is then left alone.
      if (VmdbVmCfgNodeText(ctx, "devName", text, sizeof text) &&
          (StartsWith(text, "zornic") || StartsWith(text, "lanx") || StartsWith(text, "bond"))) {
         VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "devName"), NULL, text,
                                     changed);
      }
      VmdbVmCfgNodeText(ctx, "networkName", text, sizeof text);
      VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "networkName"), NULL, text,
                                  changed);
      // The reader's "none" matches neither branch, so it writes no address type and no address.
      if (res >= 0 && VmdbVmCfgNodeText(ctx, "addressType", text, sizeof text)) {
         if (strcasecmp(text, "static") == 0) {
            VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "addressType"), NULL,
                                        "static", changed);
            res = VmdbVmCfgUtil_WriteString(ctx, "address", ops,
                                            VmdbVmCfgEntry(entry, key, "address"), NULL, changed);
         } else if (strcasecmp(text, "generated") == 0 || strcasecmp(text, "zpr") == 0) {
            VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "addressType"), NULL,
                                        text, changed);
            // Mirrors the reader: the one "address" node goes to "generatedAddress" for these two
            // types and to "address" for "static".
            res = VmdbVmCfgUtil_WriteString(ctx, "address", ops,
                                            VmdbVmCfgEntry(entry, key, "generatedAddress"), NULL,
                                            changed);
         }
      }
      return res;
   });
}

/* ---------------------------------------------------------------------
 * Serial and parallel ports.
 */

static const VmdbVmCfgEnumPair kEndPoints[] = {
   {"client", "client"}, {"server", "server"}, {NULL, "server"},
};

/* The backing of a port by its "fileType"; `pipe` only for serial ports. */
static VmdbResult
ReadPortBacking(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *key, bool serial)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   // A port without a "fileType" counts as a device. The comparisons below ignore case, so "File"
   // and "file" choose the same backing.
   char *fileType = ops->getString(ops->dict, "device", VmdbVmCfgEntry(entry, key, "fileType"));
   char *fileName = ops->getString(ops->dict, NULL, VmdbVmCfgEntry(entry, key, "fileName"));
   VmdbResult res = VMDB_S_OK;
   // Stays NULL for a type that is not known, and for "pipe" on a parallel port. In that case
   // neither "hostif" nor a path is set, and the result is still success.
   const char *pathNode = NULL;
   if (strcasecmp(fileType, "device") == 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "hostif", "device");
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadBool(ctx, "hostif/device/autodetect", ops,
                                      VmdbVmCfgEntry(entry, key, "autodetect"), false);
      }
      // Applies to parallel ports alone, and defaults to true where the other flags default to
      // false.
      if (res >= 0 && !serial) {
         res = VmdbVmCfgUtil_ReadBool(ctx, "hostif/device/bidirectional", ops,
                                      VmdbVmCfgEntry(entry, key, "bidirectional"), true);
      }
      pathNode = "hostif/device/hostdev";
   } else if (strcasecmp(fileType, "file") == 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "hostif", "file");
      pathNode = "hostif/file/filePath";
   } else if (serial && strcasecmp(fileType, "pipe") == 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "hostif", "pipe");
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadEnum(ctx, "hostif/pipe/endPoint", ops,
                                      VmdbVmCfgEntry(entry, key, "pipe.endPoint"), "server",
                                      kEndPoints);
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadBool(ctx, "hostif/pipe/tryNoRxLoss", ops,
                                      VmdbVmCfgEntry(entry, key, "tryNoRxLoss"), false);
      }
      pathNode = "hostif/pipe/filePath";
   }
   // The path is set last because its node lies below the backing chosen above. A port without a
   // "fileName" leaves that node as it was.
   if (res >= 0 && pathNode != NULL && fileName != NULL) {
      res = VmdbVmCfgUtil_SetString(ctx, pathNode, fileName);
   }
   // There is no early return above, so both strings are released on failure as well.
   free(fileType);
   free(fileName);
   return res;
}

// Picks the entries to write by the tree's "hostif" word, with the same defaults as
// ReadPortBacking. A missing or unknown word, including "pipe" on a parallel port, writes nothing
// and returns success.
static VmdbResult
WritePortBacking(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *key, bool serial,
                 bool *changed)
{
   char entry[VMDBVMCFG_NAME_SIZE];
   char hostif[32];
   if (!VmdbVmCfgNodeText(ctx, "hostif", hostif, sizeof hostif)) {
      return VMDB_S_OK;
   }
   VmdbResult res = VMDB_S_OK;
   // Has no initial value: the three known backings each assign it, and the last branch returns
   // before it is used.
   const char *pathNode;
   if (strcmp(hostif, "file") == 0) {
      pathNode = "hostif/file/filePath";
   } else if (serial && strcmp(hostif, "pipe") == 0) {
      pathNode = "hostif/pipe/filePath";
      res = VmdbVmCfgUtil_WriteEnum(ctx, "hostif/pipe/endPoint", ops,
                                    VmdbVmCfgEntry(entry, key, "pipe.endPoint"), "server",
                                    kEndPoints, changed);
      if (res >= 0) {
         res = VmdbVmCfgUtil_WriteBool(ctx, "hostif/pipe/tryNoRxLoss", ops,
                                       VmdbVmCfgEntry(entry, key, "tryNoRxLoss"), false,
                                       changed);
      }
   } else if (strcmp(hostif, "device") == 0) {
      pathNode = "hostif/device/hostdev";
      res = VmdbVmCfgUtil_WriteBool(ctx, "hostif/device/autodetect", ops,
                                    VmdbVmCfgEntry(entry, key, "autodetect"), false, changed);
      if (res >= 0 && !serial) {
         res = VmdbVmCfgUtil_WriteBool(ctx, "hostif/device/bidirectional", ops,
                                       VmdbVmCfgEntry(entry, key, "bidirectional"), true,
                                       changed);
      }
   } else {
      return VMDB_S_OK;
   }
   // At this point `hostif` is "file", "pipe" or "device", and the file uses the same words for
   // "fileType", so no translation is needed.
   VmdbVmCfgUtil_DictSetString(ops, VmdbVmCfgEntry(entry, key, "fileType"), "device", hostif,
                               changed);
   if (res >= 0) {
      res = VmdbVmCfgUtil_WriteString(ctx, pathNode, ops, VmdbVmCfgEntry(entry, key, "fileName"),
                                      NULL, changed);
   }
   return res;
}

// Four slots, serial0 to serial3, with device indices from 90001. The poll setting is read first
// and the backing afterwards, with pipes allowed.
VmdbResult
VmdbVmCfgReadSerial(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   return ReadUnits(ctx, ops, devs, "VmdbVmCfgReadSerial", 4, "serial%d", "serial", 90000,
                    "Serial %d", [&](const char *key) {
      char entry[VMDBVMCFG_NAME_SIZE];
      VmdbResult res = VmdbVmCfgUtil_ReadBool(ctx, "yieldCpuOnPoll", ops,
                                              VmdbVmCfgEntry(entry, key, "yieldOnMsrRead"), false);
      return res < 0 ? res : ReadPortBacking(ctx, ops, key, true);
   });
}

// Uses the same entries and the same false default for the poll setting as VmdbVmCfgReadSerial;
// change both together.
VmdbResult
VmdbVmCfgWriteSerial(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return WriteUnits(ctx, ops, changed, 4, "serial%d", "serial", [&](const char *key) {
      char entry[VMDBVMCFG_NAME_SIZE];
      VmdbResult res = VmdbVmCfgUtil_WriteBool(ctx, "yieldCpuOnPoll", ops,
                                               VmdbVmCfgEntry(entry, key, "yieldOnMsrRead"),
                                               false, changed);
      return res < 0 ? res : WritePortBacking(ctx, ops, key, true, changed);
   });
}

// Three slots, parallel0 to parallel2, with device indices from 80001. The `false` rules out pipes
// and turns on the "bidirectional" flag.
VmdbResult
VmdbVmCfgReadParallel(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs)
{
   return ReadUnits(ctx, ops, devs, "VmdbVmCfgReadParallel", 3, "parallel%d", "parallel", 80000,
                    "Parallel %d",
                    [&](const char *key) { return ReadPortBacking(ctx, ops, key, false); });
}

// The slot count and the `false` for "not serial" have to agree with VmdbVmCfgReadParallel.
VmdbResult
VmdbVmCfgWriteParallel(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed)
{
   return WriteUnits(ctx, ops, changed, 3, "parallel%d", "parallel", [&](const char *key) {
      return WritePortBacking(ctx, ops, key, false, changed);
   });
}

/* ---------------------------------------------------------------------
 * Sound.
 */

VmdbResult
VmdbVmCfgReadAudio(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs, int32_t hwVersion)
{
   // Returning before VmdbVmCfgDevBegin leaves the sound element out of `devs`, which lets the
   // final sweep of the read remove it.
   if (!ops->getBool(ops->dict, false, "sound.present")) {
      return VMDB_S_OK;
   }
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   char *virtualDev = ops->getString(ops->dict, NULL, "sound.virtualDev");
   // A named device decides by itself, and any name other than "es1371" means "sb16". Without a
   // name the hardware version decides: 3 gives "es1371", 2 gives "sb16".
   bool es1371 = virtualDev != NULL ? strcasecmp(virtualDev, "es1371") == 0 : hwVersion > 2;
   free(virtualDev);
   if (res >= 0) {
      // There is a single sound device, so its element name has no number and its index is fixed.
      // The class node is not entered, which is why the paths below begin with "class/audio".
      res = VmdbVmCfgDevBegin(ctx, ops, devs, "dev/#_audio/", 70001, "Audio", "sound", "audio",
                              true);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_SetString(ctx, "class/audio/emulation", es1371 ? "es1371" : "sb16");
   }
   if (res >= 0 && es1371) {
      char *fileName = ops->getString(ops->dict, "/dev/dsp", "sound.fileName");
      bool autodetect = ops->getBool(ops->dict, false, "sound.autodetect");
      // From hardware version 4 on, a file name of "-1" asks for autodetection even when
      // "sound.autodetect" is false or missing.
      if (hwVersion > 3 && strcmp(fileName, "-1") == 0) {
         autodetect = true;
      }
      // With autodetection on, the node holds "-1" and not the file's device name.
      res = VmdbVmCfgUtil_SetString(ctx, "class/audio/emulation/es1371/hostdev",
                                    autodetect ? "-1" : fileName);
      if (res >= 0) {
         res = VmdbVmCfgUtil_SetBool(ctx, "class/audio/emulation/es1371/autodetect", autodetect);
      }
      free(fileName);
   } else if (res >= 0) {
      res = VmdbVmCfgUtil_ReadBool(ctx, "class/audio/emulation/sb16/autodetect", ops,
                                   "sound.autodetect", false);
      if (res >= 0) {
         res = VmdbVmCfgUtil_ReadString(ctx, "class/audio/emulation/sb16/hostdev", ops,
                                        "sound.device", "/dev/dsp");
      }
   }
   // Reached after failures too, so the caller gets its path back; `res` keeps the error that
   // matters.
   Vmdb_SetCurrentPath(ctx, saved);
   return VmdbVmCfgReadFailed("VmdbVmCfgReadAudio", res);
}

VmdbResult
VmdbVmCfgWriteAudio(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed, int32_t hwVersion)
{
   char saved[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   bool present;
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = VmdbVmCfgDevUnitFind(ctx, "audio", -1, -1, &present, elem);
   }
   if (res < 0) {
      return res;
   }
   // Written in both cases, so removing the element turns the entry to false. The other "sound"
   // entries are left alone when the device is gone.
   VmdbVmCfgUtil_DictSetBool(ops, "sound.present", false, present, changed);
   if (!present) {
      return VMDB_S_OK;
   }
   res = Vmdb_SetCurrentPath(ctx, elem);
   if (res >= 0) {
      res = VmdbVmCfgDevMediaWrite(ctx, ops, "sound", true, changed);
   }
   char emulation[32];
   // The word has to be one of these two, because it is both stored as "sound.virtualDev" and
   // built into the node paths below.
   if (res >= 0 && VmdbVmCfgNodeText(ctx, "class/audio/emulation", emulation, sizeof emulation) &&
       (strcmp(emulation, "es1371") == 0 || strcmp(emulation, "sb16") == 0)) {
      bool es1371 = strcmp(emulation, "es1371") == 0;
      char node[VMDB_PATH_SIZE];
      VmdbVmCfgUtil_DictSetString(ops, "sound.virtualDev", NULL, emulation, changed);
      Str_Snprintf(node, sizeof node, "class/audio/emulation/%s/autodetect", emulation);
      bool autodetect = VmdbVmCfgNodeBool(ctx, node, false);
      Str_Snprintf(node, sizeof node, "class/audio/emulation/%s/hostdev", emulation);
      if (autodetect) {
         // The tree's own node is changed before it is written, so the file receives "-1", the
         // value VmdbVmCfgReadAudio takes as autodetection from version 4 on.
         res = VmdbVmCfgUtil_SetString(ctx, node, "-1");
      }
      if (res >= 0) {
         res = VmdbVmCfgUtil_WriteString(ctx, node, ops,
                                         es1371 ? "sound.fileName" : "sound.device", "/dev/dsp",
                                         changed);
      }
      // The same limit as the reader's `hwVersion > 3`. The path is built again because `node`
      // holds the "hostdev" path by now.
      if (res >= 0 && hwVersion >= 4) {
         Str_Snprintf(node, sizeof node, "class/audio/emulation/%s/autodetect", emulation);
         res = VmdbVmCfgUtil_WriteBool(ctx, node, ops, "sound.autodetect", false, changed);
      }
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}
