/*
 * blockListError.cpp --
 *
 *    The texts of the block-list client's result codes: the long texts
 *    shown to users (and by the disk library for its block-list errors)
 *    and the short ones of a failed map request's log line.
 */

#include "blockList.h"

namespace {

// A code is the index of its row: code 6 gives "Operation timed out" and "RPC request timed out".
// A new row must therefore stand at the position of its code. A null short text means that the log
// line shows the number instead, as for code 8.
const struct {
   const char *text;
   const char *shortText;
} kTexts[] = {
   {"Success.", "success"},
   {"Unspecified error", "generic error"},
   {"Connect to RPC server failed", "could not connect to server"},
   {"RPC Protocol version mismatch", "protocol version mismatch"},
   {"No file/virt. disk/datastore with the specified name exists", "no such file or virtual disk"},
   {"Specified file/virt disk is locked exclusively by another process or virtual machine",
    "file or virtual disk is locked"},
   {"Operation timed out", "RPC request timed out"},
   {"Invalid block list handle", "invalid block list handle"},
   {"The specified request is invalid", nullptr},
   {"Block list lease expired already", "block lease has expired"},
   {"Invalid RPC reply received", "invalid reply from server"},
   {"Block map does not describe all blocks", "server returned an incomplete block map"},
   {"Out of memory", "out of memory"},
   {"Invalid map type (file or virt. disk expected)", "invalid map type (file/raw/virtdisk)"},
   {"RPC communication failure", "generic RPC failure"},
   {"Lease renewal failed", "could not renew block list"},
   {"Need to call EndIO before attempting this operation", "block list I/O not ended (call endio)"},
   {"StartIO has been called successfully on this handle already", "block list I/O was already started"},
   {"One LUN could not be opened", "one or more LUNs could not be opened"},
   {"One LUN could not be closed", "one or more LUNs could not be closed"},
   {"Specified offset is beyond the end of the file/virt. disk", "mapping attempt beyond the end of the map"},
   {"Attempt to map a file that is not handled by the zorkernel (no Fs_FileHandleID for it)", nullptr},
   {"Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
    "not a valid COW hierarchy"},
   {"Backend is not initialized", nullptr},
   {"Invalid argument in initialization", nullptr},
   {"Attempt to initialize more than once", nullptr},
   {"Invalid SCSI disk ID specified", nullptr},
};

// Catches a code added without a row, or the reverse, when compiling. It compares counts only, so
// two swapped rows would pass.
static_assert(sizeof kTexts / sizeof kTexts[0] == BLOCKLIST_ERROR_MAX + 1, "one text per code");

} // namespace

// Gives a text for codes outside the table too, so the result can be printed without a check. The
// strings are constants and must not be freed.
const char *
BlockList_ErrorText(int code)
{
   if (code < 0 || code > BLOCKLIST_ERROR_MAX) {
      return "Unknown block list error";
   }
   return kTexts[code].text;
}

// Returns null both for a code outside the table and for one without a short text. Callers must
// test for it, as BlockList_GetMap does before it logs.
const char *
BlockList_ShortErrorText(int code)
{
   if (code < 0 || code > BLOCKLIST_ERROR_MAX) {
      return nullptr;
   }
   return kTexts[code].shortText;
}
