/*
 * vazeVmdbDev.cpp --
 *
 *    A device node's fields and the path arithmetic of device paths.
 */

#include <stdlib.h>
#include <string.h>

#include "vazeVmdbInt.h"

/* The class word of a device into a 254-byte buffer. */
static VmdbResult
VAZEVmdbDevClass(const char *fn, VmdbCtx *ctx, const char *dev, char *cls)
{
   // The format puts nothing between `dev` and "class/", so `dev` must end in "/": "/a/dev/#1/"
   // gives "/a/dev/#1/class/". `cls` needs room for VMDB_PATH_SIZE bytes, the size passed here
   // whatever the caller declared.
   VmdbResult res = VAZEVmdb_GetF(ctx, cls, VMDB_PATH_SIZE, "%sclass/", dev);
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_DevGetClass(VmdbCtx *ctx, const char *dev, char *buf, size_t size)
{
   VmdbResult res = VAZEVmdb_GetF(ctx, buf, size, "%sclass/", dev);
   VAZEVMDB_RETURN("VAZEVmdb_DevGetClass", res);
}

// The class word is also a component of the paths the accessors below build, so after a change
// they address the branch of the new class and not the values stored under the old one.
VmdbResult
VAZEVmdb_DevSetClass(VmdbCtx *ctx, const char *dev, const char *cls)
{
   VmdbResult res = VAZEVmdb_SetF(ctx, cls, "%sclass/", dev);
   VAZEVMDB_RETURN("VAZEVmdb_DevSetClass", res);
}

/*
 * The class-dependent fields: the node "<dev>class/<class>/<rest>".  Each
 * accessor reads the class first and names itself in the warnings.
 */
typedef enum { FIELD_STR, FIELD_ALLOC, FIELD_INT, FIELD_INT64, FIELD_BOOL } FieldKind;

// With `dev` "/a/dev/#1/", class "scsiDev" and `rest` "ix/", the node is
// "/a/dev/#1/class/scsiDev/ix/". `value` is untyped, so `kind` must match it: an int32_t, int64_t
// or bool to read or fill, the text itself for FIELD_STR, or a char pointer to fill for
// FIELD_ALLOC.
static VmdbResult
VAZEVmdbClassField(const char *fn, VmdbCtx *ctx, const char *dev, const char *rest,
                   bool set, FieldKind kind, void *value)
{
   char cls[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbDevClass(fn, ctx, dev, cls);
   // VAZEVmdbDevClass has already passed the failure through VAZEVMDB_RETURN under `fn`, so it
   // goes back as it is.
   if (res < 0) {
      return res;
   }
   char path[VMDB_PATH_SIZE];
   res = VAZEVmdbFormat(fn, path, "%sclass/%s/%s", dev, cls, rest);
   if (res >= 0) {
      switch (kind) {
      // Strings are only written this way. A read would need a buffer size, which is not among the
      // parameters, so it is refused; the string getters use FIELD_ALLOC instead.
      case FIELD_STR:
         res = set ? Vmdb_Set(ctx, path, (const char *)value) : VMDB_E_INVALID_ARG;
         break;
      // This kind does not look at `set`; it reads in either case, and its callers pass false.
      case FIELD_ALLOC:
         res = Vmdb_AllocGet(ctx, NULL, path, (char **)value);
         break;
      case FIELD_INT:
         res = set ? Vmdb_SetInt(ctx, path, *(int32_t *)value)
                   : Vmdb_GetInt(ctx, path, (int32_t *)value);
         break;
      case FIELD_INT64:
         res = set ? Vmdb_SetInt64(ctx, path, *(int64_t *)value)
                   : Vmdb_GetInt64(ctx, path, (int64_t *)value);
         break;
      case FIELD_BOOL:
         res = set ? Vmdb_SetBool(ctx, path, *(bool *)value)
                   : Vmdb_GetBool(ctx, path, (bool *)value);
         break;
      }
   }
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_DevGetSubclass(VmdbCtx *ctx, const char *dev, char **subclass)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetSubclass", ctx, dev, "subclass/", false,
                             FIELD_ALLOC, subclass);
}

VmdbResult
VAZEVmdb_DevSetSubclass(VmdbCtx *ctx, const char *dev, const char *subclass)
{
   // The cast drops const just to fit the void pointer; FIELD_STR turns it back into a const char
   // pointer and does not write through it.
   return VAZEVmdbClassField("VAZEVmdb_DevSetSubclass", ctx, dev, "subclass/", true, FIELD_STR,
                             (void *)subclass);
}

VmdbResult
VAZEVmdb_DevGetIx(VmdbCtx *ctx, const char *dev, int32_t *ix)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetIx", ctx, dev, "ix/", false, FIELD_INT, ix);
}

VmdbResult
VAZEVmdb_DevSetIx(VmdbCtx *ctx, const char *dev, int32_t ix)
{
   // The address of the by-value parameter is good enough, because VAZEVmdbClassField reads
   // through it before returning. The bool and int64_t setters below rely on the same thing.
   return VAZEVmdbClassField("VAZEVmdb_DevSetIx", ctx, dev, "ix/", true, FIELD_INT, &ix);
}

VmdbResult
VAZEVmdb_DevGetDiskFile(VmdbCtx *ctx, const char *dev, char **file)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetDiskFile", ctx, dev, "subclass/disk/file/", false,
                             FIELD_ALLOC, file);
}

VmdbResult
VAZEVmdb_DevSetDiskFile(VmdbCtx *ctx, const char *dev, const char *file)
{
   return VAZEVmdbClassField("VAZEVmdb_DevSetDiskFile", ctx, dev, "subclass/disk/file/", true,
                             FIELD_STR, (void *)file);
}

VmdbResult
VAZEVmdb_DevGetDiskMode(VmdbCtx *ctx, const char *dev, char **mode)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetDiskMode", ctx, dev, "subclass/disk/mode/", false,
                             FIELD_ALLOC, mode);
}

VmdbResult
VAZEVmdb_DevSetDiskMode(VmdbCtx *ctx, const char *dev, const char *mode)
{
   return VAZEVmdbClassField("VAZEVmdb_DevSetDiskMode", ctx, dev, "subclass/disk/mode/", true,
                             FIELD_STR, (void *)mode);
}

VmdbResult
VAZEVmdb_DevGetDiskWritethru(VmdbCtx *ctx, const char *dev, bool *writethru)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetDiskWritethru", ctx, dev,
                             "subclass/disk/writethru/", false, FIELD_BOOL, writethru);
}

VmdbResult
VAZEVmdb_DevSetDiskFlat(VmdbCtx *ctx, const char *dev, bool flat)
{
   // The path names the "file" branch of hostif outright; the value of hostif itself is neither
   // checked nor set here.
   return VAZEVmdbClassField("VAZEVmdb_DevSetDiskFlat", ctx, dev,
                             "subclass/disk/hostif/file/flat/", true, FIELD_BOOL, &flat);
}

VmdbResult
VAZEVmdb_DevSetDiskMono(VmdbCtx *ctx, const char *dev, bool mono)
{
   return VAZEVmdbClassField("VAZEVmdb_DevSetDiskMono", ctx, dev,
                             "subclass/disk/hostif/file/mono/", true, FIELD_BOOL, &mono);
}

VmdbResult
VAZEVmdb_DevSetDiskSize(VmdbCtx *ctx, const char *dev, int64_t bytes)
{
   // The size is in bytes and needs the 64-bit kind: a disk of 8 GiB is 8589934592 bytes, which
   // does not fit an int32_t.
   return VAZEVmdbClassField("VAZEVmdb_DevSetDiskSize", ctx, dev,
                             "subclass/disk/hostif/file/size/", true, FIELD_INT64, &bytes);
}

VmdbResult
VAZEVmdb_DevGetDiskHostif(VmdbCtx *ctx, const char *dev, char **hostif)
{
   return VAZEVmdbClassField("VAZEVmdb_DevGetDiskHostif", ctx, dev, "subclass/disk/hostif/",
                             false, FIELD_ALLOC, hostif);
}

VmdbResult
VAZEVmdb_DevSetHostif(VmdbCtx *ctx, const char *dev, const char *hostif)
{
   // This hostif sits directly below the class node, unlike the one VAZEVmdb_DevGetDiskHostif
   // reads under "subclass/disk/".
   return VAZEVmdbClassField("VAZEVmdb_DevSetHostif", ctx, dev, "hostif/", true, FIELD_STR,
                             (void *)hostif);
}

VmdbResult
VAZEVmdb_DevGetKey(VmdbCtx *ctx, const char *dev, char *buf, size_t size)
{
   VmdbResult res = VAZEVmdb_GetF(ctx, buf, size, "%skey/", dev);
   VAZEVMDB_RETURN("VAZEVmdb_DevGetKey", res);
}

// A failed read is warned about and then answered with false, so a caller cannot tell it from a
// device whose media is something else.
bool
VAZEVmdb_DevIsRemovable(VmdbCtx *ctx, const char *dev)
{
   char media[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, media, sizeof media, "%smedia/", dev);
   if (res < 0) {
      VAZEVmdbWarn("VAZEVmdb_DevIsRemovable", res);
      return false;
   }
   return strcmp(media, "removable") == 0;
}

// A device whose media is not "removable" is a success with `*connected` false, because the
// startConnected node is read only below the removable branch.
VmdbResult
VAZEVmdb_DevGetStartConnected(VmdbCtx *ctx, const char *dev, bool *connected)
{
   char media[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, media, sizeof media, "%smedia/", dev);
   *connected = false;
   if (res >= 0 && strcmp(media, "removable") == 0) {
      res = VAZEVmdb_GetBoolF(ctx, connected, "%smedia/removable/startConnected/", dev);
   }
   VAZEVMDB_RETURN("VAZEVmdb_DevGetStartConnected", res);
}

VmdbResult
VAZEVmdb_DevSetStartConnected(VmdbCtx *ctx, const char *dev, bool connected)
{
   // The media word is set first, as the flag lives beneath its "removable" value. This makes the
   // device removable whatever its media was before.
   VmdbResult res = VAZEVmdb_SetF(ctx, "removable", "%smedia/", dev);
   if (res >= 0) {
      res = VAZEVmdb_SetBoolF(ctx, connected, "%smedia/removable/startConnected/", dev);
   }
   VAZEVMDB_RETURN("VAZEVmdb_DevSetStartConnected", res);
}

/* A floppy backed by `hostif` ("device" or "image"), `leaf` its value. */
static VmdbResult
VAZEVmdbFloppySet(const char *fn, VmdbCtx *ctx, const char *dev, const char *hostif,
                  const char *leaf, const char *value)
{
   // Runs from parent to child: the class, then the hostif kind, then the leaf under both. For
   // "image" and "filePath" the last node is "<dev>class/floppy/hostif/image/filePath/". The first
   // failure skips the remaining writes.
   VmdbResult res = VAZEVmdb_SetF(ctx, "floppy", "%sclass/", dev);
   if (res >= 0) {
      res = VAZEVmdb_SetF(ctx, hostif, "%sclass/floppy/hostif/", dev);
   }
   if (res >= 0) {
      res = VAZEVmdb_SetF(ctx, value, "%sclass/floppy/hostif/%s/%s/", dev, hostif, leaf);
   }
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_FloppySetHostDevice(VmdbCtx *ctx, const char *dev, const char *hostDev)
{
   return VAZEVmdbFloppySet("VAZEVmdb_FloppySetHostDevice", ctx, dev, "device", "hostdev",
                            hostDev);
}

VmdbResult
VAZEVmdb_FloppySetImage(VmdbCtx *ctx, const char *dev, const char *image)
{
   return VAZEVmdbFloppySet("VAZEVmdb_FloppySetImage", ctx, dev, "image", "filePath", image);
}

VmdbResult
VAZEVmdb_DevGetNode(VmdbCtx *ctx, const char *dev, VAZEVmdbNode *node)
{
   static const char fn[] = "VAZEVmdb_DevGetNode";
   char cls[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbDevClass(fn, ctx, dev, cls);
   if (res < 0) {
      return res;
   }
   int bus;
   // Only these two bus classes can be expressed as a node. A floppy, whose class word is
   // "floppy", ends in the warning below.
   if (strcmp(cls, "ideDev") == 0) {
      bus = VAZEVMDB_BUS_IDE;
   } else if (strcmp(cls, "scsiDev") == 0) {
      bus = VAZEVMDB_BUS_SCSI;
   } else {
      return VAZEVmdbWarnMsg(fn, "unknown class '%s'", cls);
   }
   int32_t ctlr, unit;
   char sub[VMDB_PATH_SIZE];
   // These fields are read by full path instead of through VAZEVmdbClassField, since the class is
   // already in `cls` and need not be fetched again for each one.
   res = VAZEVmdb_GetIntF(ctx, &ctlr, "%sclass/%s/ctlrIx/", dev, cls);
   if (res >= 0) {
      res = VAZEVmdb_GetIntF(ctx, &unit, "%sclass/%s/ix/", dev, cls);
   }
   if (res >= 0) {
      res = VAZEVmdb_GetF(ctx, sub, sizeof sub, "%sclass/%s/subclass/", dev, cls);
   }
   if (res < 0) {
      return VAZEVmdbWarn(fn, res);
   }
   int subclass = VAZEVmdbSubclassFromWord(sub);
   if (subclass < 0) {
      return VAZEVmdbWarnMsg(fn, "unknown subclass '%s'", sub);
   }
   // `node` is filled only after every read and word lookup has succeeded, so a failure leaves the
   // caller's structure as it was. Class "scsiDev" with ctlrIx 0 and ix 3 gives the SCSI bus,
   // controller 0, unit 3.
   node->bus = bus;
   node->ctlr = ctlr;
   node->unit = unit;
   node->subclass = subclass;
   return VMDB_S_OK;
}

VmdbResult
VAZEVmdb_DevSetNode(VmdbCtx *ctx, const char *dev, const VAZEVmdbNode *node)
{
   static const char fn[] = "VAZEVmdb_DevSetNode";
   // Both words are resolved before the first write, so a node with an unknown bus or subclass
   // changes nothing in the database.
   const char *cls = VAZEVmdbBusClass(node->bus);
   if (cls == NULL) {
      return VAZEVmdbWarnMsg(fn, "unknown bus %d", node->bus);
   }
   const char *sub = VAZEVmdbSubclassWord(node->subclass);
   if (sub == NULL) {
      return VAZEVmdbWarnMsg(fn, "unknown subclass %d", node->subclass);
   }
   /* Only what differs is written: an unchanged class or subclass keeps
    * the values beneath it. */
   char cur[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/", dev);
   if (res >= 0 && strcmp(cur, cls) != 0) {
      res = VAZEVmdb_SetF(ctx, cls, "%sclass/", dev);
   }
   // This has to follow the class write, because the path contains the new class word. After a
   // class change, the comparison is with the subclass stored under the new class.
   if (res >= 0) {
      res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/%s/subclass/", dev, cls);
      if (res >= 0 && strcmp(cur, sub) != 0) {
         res = VAZEVmdb_SetF(ctx, sub, "%sclass/%s/subclass/", dev, cls);
      }
   }
   // The controller and unit indexes are plain values, so they are written without comparing them
   // first.
   if (res >= 0) {
      res = VAZEVmdb_SetIntF(ctx, node->ctlr, "%sclass/%s/ctlrIx/", dev, cls);
   }
   if (res >= 0) {
      res = VAZEVmdb_SetIntF(ctx, node->unit, "%sclass/%s/ix/", dev, cls);
   }
   VAZEVMDB_RETURN(fn, res);
}

/* ---------------------------------------------------------------------
 * Device path arithmetic.
 */

/* Copies the first `len` bytes of `text` into `out`; false when they do
 * not fit. */
static bool
VAZEVmdbCopyPrefix(const char *text, size_t len, char *out, size_t size)
{
   // The extra byte is for the terminator. Seven characters need a size of at least 8, and a size
   // of 0 is refused even for an empty prefix.
   if (len + 1 > size) {
      return false;
   }
   memcpy(out, text, len);
   out[len] = '\0';
   return true;
}

/* The length of the configuration root in a device path, 0 when the path
 * holds no "/dev/#". */
static size_t
VAZEVmdbCfgRootLen(const char *dev)
{
   // Keeps the last match, so for nested "/dev/#" components the innermost device decides. The
   // added 1 takes in the leading slash of the match: in "/a/cfg/val/dev/#2/" it starts at offset
   // 10, so the length is 11 and the root is "/a/cfg/val/".
   const char *last = NULL;
   for (const char *p = strstr(dev, "/dev/#"); p != NULL; p = strstr(p + 1, "/dev/#")) {
      last = p;
   }
   return last == NULL ? 0 : (size_t)(last - dev) + 1;
}

// Works on the text alone and needs no database context. False means either that the path has no
// "/dev/#" or that `out` is too small, and `out` is not written in either case.
bool
VAZEVmdb_DevGetCfgRoot(const char *dev, char *out, size_t size)
{
   size_t len = VAZEVmdbCfgRootLen(dev);
   return len > 0 && VAZEVmdbCopyPrefix(dev, len, out, size);
}

bool
VAZEVmdb_DevGetCfgParent(const char *dev, char *out, size_t size)
{
   size_t len = VAZEVmdbCfgRootLen(dev);
   /* Back over the root's last component ("val/"). */
   if (len < 2) {
      return false;
   }
   // Starts before the root's trailing slash and backs up to the one before it.
   // "/a/cfg/val/dev/#2/" has a root of 11 bytes; `cut` goes from 10 to 7, which leaves "/a/cfg/".
   // If no earlier slash exists, `cut` reaches 0 and the call fails.
   size_t cut = len - 1;
   while (cut > 0 && dev[cut - 1] != '/') {
      cut--;
   }
   return cut > 0 && VAZEVmdbCopyPrefix(dev, cut, out, size);
}

VmdbResult
VAZEVmdb_DevGetVMPath(VmdbCtx *ctx, const char *dev, char *out)
{
   static const char fn[] = "VAZEVmdb_DevGetVMPath";
   static const char kVmRoot[] = "/vm/#";
   char abs[VMDB_PATH_SIZE];
   // The path is made absolute first, so that a `dev` relative to the context's current path can
   // be tested against the machine root.
   VmdbResult res = Vmdb_GetAbsPath(ctx, dev, abs);
   if (res < 0) {
      return VAZEVmdbWarn(fn, res);
   }
   // Looks for the slash that ends the machine's own component. "/vm/#1/cfg/" matches the
   // five-byte prefix, the next slash is at offset 6, and the result is "/vm/#1/". A path that
   // stops at "/vm/#1" has no such slash and is refused.
   const char *slash = strncmp(abs, kVmRoot, strlen(kVmRoot)) == 0
                          ? strchr(abs + strlen(kVmRoot), '/')
                          : NULL;
   if (slash == NULL) {
      VAZEVmdbWarnMsg(fn, "'%s' is not inside a machine", abs);
      return VMDB_E_FAIL;
   }
   // The result needs no check: the prefix comes from `abs`, which is itself VMDB_PATH_SIZE bytes
   // with its terminator. `out` must be that large too.
   VAZEVmdbCopyPrefix(abs, (size_t)(slash - abs) + 1, out, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}
