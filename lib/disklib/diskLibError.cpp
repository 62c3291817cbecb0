/*
 * diskLibError.cpp --
 *
 *    The library's error codes: the one constructor, the translations of
 *    the I/O manager's, the file layer's and the system's codes, and the
 *    texts, where kinds that carry another library's code take that
 *    library's text.
 */

#include <errno.h>
#include <stdio.h>

#include "crypto.h"
#include "diskLib.h"
#include "diskLibNetwork.h"
#include "err.h"
#include "keySafe.h"
#include "nbdClient.h"
#include "runtimeHooks.h"

namespace {

// Packs failures from several layers into one number and turns that number back into a text or a
// name. The low byte holds the kind, and the bits above it carry another layer's code where there
// is one. The translators fold codes that have a kind of their own, such as a missing file, into
// that kind and pack the rest; DiskLib_MakeError routes to them. The text functions undo the
// packing, so the shift used to pack a kind must match the one used to read it.
struct ErrorEntry {
   const char *name;
   const char *msg;
};

// Joins the message id and the text into one literal, so both arguments must be string literals.
// DiskLib_Err2String strips the id again, while DiskLib_Err2MsgString leaves it in.
#define E(name, text) {name, MSG_MAGIC "msg.disklib." name ")" text}

// Indexed directly by kind, so the entries must stand in the numeric order of the codes. Kinds
// whose text says that another error should follow have an entry for their name; their message
// comes from the switch in DiskLib_Err2MsgString.
const ErrorEntry kErrors[DISKLIBERR_LAST + 1] = {
   E("SUCCESS", "The operation completed successfully"),
   E("INVAL", "One of the parameters supplied is invalid"),
   E("NOINIT", "The disk library has not been initialized"),
   E("ASYNC", "Operation completes asynchronously"),
   E("NOIO", "The called function requires the virtual disk to be opened for I/O"),
   E("PARTIALCHAIN", "The called function cannot be performed on partial chains. "
                     "Please open the parent virtual disk"),
   E("RDONLY", "The function was called on a virtual disk opened read-only, but it "
               "requires write access to the virtual disk"),
   E("IOMGR", "XXX I/O Manager error should follow"),
   E("FILEIO", "XXX File Library error should follow"),
   E("SYSTEM", "XXX System error should follow"),
   E("CRYPTO", "XXX Crypto error should follow"),
   E("KEYSAFE", "XXX Key safe error should follow"),
   E("TOOBIGFORFS", "The destination file system does not support large files"),
   E("NOSPACE", "There is not enough space on the file system for the selected operation"),
   E("NEEDSREPAIR", "The specified virtual disk needs repair"),
   E("INVALIDDISK", "The file specified is not a virtual disk"),
   E("PERMISSIONS", "You have requested access to an area of the virtual disk that is "
                    "prohibited"),
   E("OUTOFRANGE", "You have requested access to an area of the virtual disk that is out "
                   "of bounds"),
   E("CID_MISMATCH", "The parent virtual disk has been modified since the child was "
                     "created"),
   E("CANTSHRINK", "The specified virtual disk cannot be shrunk because it is not the "
                   "parent disk"),
   E("INVALIDDEVICE", "The specified device is not a valid physical disk device"),
   E("PARTMISMATCH", "The partition table on the physical disk has changed since the disk "
                     "was created. Remove the physical disk from the virtual machine, then "
                     "add it again"),
   E("UNSUPPORTEDDISKVERSION", "The version of the virtual disk is newer than the version "
                               "supported by this program"),
   E("OPENPARENT", "The parent of this virtual disk could not be opened"),
   E("NOTSUPPORTED", "The specified feature isn't supported by this version"),
   E("FILENOTFOUND", "The system cannot find the file specified"),
   E("NEEDKEY", "One or more required keys were not provided"),
   E("NOKEYOVERRIDE", "Won't create unencrypted child of encrypted disk without explicit "
                      "request"),
   E("NOTENCRYPTED", "Not an encrypted disk"),
   E("NOKEY", "No keys supplied for encrypting disk"),
   E("INVALIDPARTITIONTABLE", "The partition table is invalid"),
   E("NOTNORMAL", "Only sparse extents with embedded descriptors may be encrypted"),
   E("NOTENCDESC", "Not an encrypted descriptor file"),
   E("CANCELLED", "Operation was cancelled"),
   E("NBD", "XXX Network block device error should follow"),
   E("NOTSANFS", "File system isn't SANFS"),
   E("BLKLST", "Block list server error should follow"),
   E("RAWTOOBIG", "The physical disk is too big. The maximum size allowed is 2TB"),
   E("FILENOPERMISSION", "Insufficient permission to access file"),
   E("FILEEXISTS", "The file already exists"),
   E("TOOMANYOPENFILES", "Reached the host's limit for open files"),
   E("TOOMANYREDO", "Too many levels of redo logs"),
   E("RAWTOOSMALL", "The physical disk is too small"),
   E("INVALIDCHAIN", "Invalid disk chain: cannot mix Dunmore & hosted style disks in the "
                     "same chain"),
   E("R2K", "R2K error description should follow"),
};

#undef E

/* The outside disk-image conversion library's codes; they have no identifier. */
const char *const kR2KTexts[] = {
   "The operation completed successfully",
   "This functionality is not implemented",
   "The library is not initialized",
   "A required DLL could not be loaded",
   "Could not allocate memory",
   "A required API was not found",
   "Invalid input",
   "The source computer has more than one disk",
   "Unable to create disk partition layout",
   "A character set specific error occurred",
   "Cannot write to a r2k image",
   "A system call failed:",
   "A R2K library function call failed:",
};

}  // namespace

// Four errno values have a kind of their own and leave no number in the result. Other nonzero
// values are kept from bit 16 up: ENOSPC, 28 on Linux, becomes 28 << 16 | DISKLIBERR_SYSTEM, and a
// shift right by 16 gives 28 back for its text.
DiskLibError
DiskLib_ErrnoToError(int error)
{
   switch (error) {
   case 0:
      return DISKLIBERR_SUCCESS;
   case ENOENT:
      return DISKLIBERR_FILENOTFOUND;
   case EACCES:
      return DISKLIBERR_FILENOPERMISSION;
   case EEXIST:
      return DISKLIBERR_FILEEXISTS;
   case EMFILE:
      return DISKLIBERR_TOOMANYOPENFILES;
   default:
      return (DiskLibError)((uint32_t)error << 16 | DISKLIBERR_SYSTEM);
   }
}

// For FILEIO_ERROR the cause is read from errno, so this has to be called straight after the
// failing operation, before a log or a close can change it.
DiskLibError
DiskLib_FileIOErrorToError(FileIOResult result)
{
   switch (result) {
   case FILEIO_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case FILEIO_ERROR:
      /* A general failure whose cause got lost still fails. */
      return DiskLib_ErrnoToError(errno != 0 ? errno : EIO);
   case FILEIO_OPEN_ERROR_EXIST:
      return DISKLIBERR_FILEEXISTS;
   case FILEIO_FILE_NOT_FOUND:
      return DISKLIBERR_FILENOTFOUND;
   case FILEIO_NO_PERMISSION:
      return DISKLIBERR_FILENOPERMISSION;
   // The result goes to bit 12, not bit 8, and DiskLib_Err2MsgString reads four bits from there. A
   // result of 7 gives 0x7000 | DISKLIBERR_FILEIO, and (error >> 12) & 0xF is 7 again.
   default:
      return (DiskLibError)((uint32_t)result << 12 | DISKLIBERR_FILEIO);
   }
}

// The low four bits tell which layer failed, and the place of the inner code depends on them:
// sixteen bits from bit 8 for an errno, four bits from bit 4 for a file-layer result. Both are
// unwrapped, so a missing file gives DISKLIBERR_FILENOTFOUND whichever of the two layers reported
// it.
DiskLibError
DiskLib_AIOErrorToError(AIOMgrError error)
{
   switch (error & 0xF) {
   case AIOMGR_KIND_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case AIOMGR_KIND_ERRNO:
      return DiskLib_ErrnoToError((int)((error >> 8) & 0xFFFF));
   case AIOMGR_KIND_FILEIO:
      return DiskLib_FileIOErrorToError((FileIOResult)((error >> 4) & 0xF));
   case 6:
      return (DiskLibError)(error << 8 | DISKLIBERR_NBD);
   // The I/O manager's error is kept with its own kind bits, so that AIOMgr_Err2MsgString later
   // gets the value in the form the I/O manager made it.
   default:
      return (DiskLibError)(error << 8 | DISKLIBERR_IOMGR);
   }
}

// The routed kinds go through their translators, so the kind that comes back can differ from the
// one asked for: DISKLIBERR_SYSTEM with ENOENT gives DISKLIBERR_FILENOTFOUND, and with 0 it gives
// success. For other kinds the value lands above the low byte unchanged, and 0 means no detail.
DiskLibError
DiskLib_MakeError(uint32_t kind, uint32_t value)
{
   switch (kind) {
   case DISKLIBERR_IOMGR:
      return DiskLib_AIOErrorToError(value);
   case DISKLIBERR_FILEIO:
      return DiskLib_FileIOErrorToError((FileIOResult)value);
   case DISKLIBERR_SYSTEM:
      return DiskLib_ErrnoToError((int)value);
   default:
      return (DiskLibError)(value << 8 | kind);
   }
}

// Kinds without a case of their own take their text from the table, and the bits above the kind
// are then ignored.
const char *
DiskLib_Err2MsgString(DiskLibError error)
{
   uint32_t kind = DISKLIB_ERROR_KIND(error);
   uint32_t rest = error >> 8;
   switch (kind) {
   case DISKLIBERR_IOMGR:
      return AIOMgr_Err2MsgString(rest);
   case DISKLIBERR_FILEIO: {
      uint32_t result = (error >> 12) & 0xF;
      /* The file layer has no text for its end marker; past it, its unknown text. */
      return FileIO_ErrorText(result == FILEIO_ERROR_LAST ? (FileIOResult)0xF
                                                          : (FileIOResult)result);
   }
   case DISKLIBERR_SYSTEM:
      return Err_Errno2String((int)(error >> 16));
   case DISKLIBERR_CRYPTO:
      return CryptoError_ToMsgString((CryptoError)rest);
   case DISKLIBERR_KEYSAFE:
      return KeySafeError_ToMsgString((KeySafeError)rest);
   case DISKLIBERR_NBD:
      return NbdClient_ErrorText((int)rest);
   case DISKLIBERR_BLKLST:
      return DiskLib_BlklstErrorText(rest);
   case DISKLIBERR_R2K:
      // The table holds 13 texts, so 0 to 12 index it and anything larger gets the fixed answer.
      return rest < sizeof kR2KTexts / sizeof kR2KTexts[0] ? kR2KTexts[rest] : "invalid R2KErr";
   default:
      // Guards the table index. The fixed text has a message id like the table's texts, so
      // DiskLib_Err2String can treat it the same way.
      if (kind > DISKLIBERR_LAST) {
         return MSG_MAGIC "msg.disklib.invalid)Invalid Disklib error";
      }
      return kErrors[kind].msg;
   }
}

const char *
DiskLib_Err2String(DiskLibError error)
{
   return Msg_StripMSGID(DiskLib_Err2MsgString(error));
}

// Names the kind alone; a packed errno or other inner code does not show in it.
const char *
DiskLib_ErrorName(DiskLibError error)
{
   uint32_t kind = DISKLIB_ERROR_KIND(error);
   return kind > DISKLIBERR_LAST ? "UNKNOWN" : kErrors[kind].name;
}
