/*
 * morwickErrors.cpp --
 *
 *    The error-text table and the translations into library codes.
 */
#include "morwick/morwickErrors.h"

#include <string.h>

#include "msg.h"

// Translates the results of the database, host, connection, snapshot and disk layers into library
// error codes, and library codes into message text. The translators are independent of each other
// and keep no state: each maps its input through a switch, a constant table or a search for known
// message text. Input that no rule covers gets a general error, but which one depends on the
// translator. A code obtained this way can then go to Morwick_GetErrorText, which finds its row in
// the text table and passes the text on to the message library.
#define MORWICK_ERROR_TEXT(id, text) "@&!*@*@(msg.morwickErrMsgId." id ")" text

/* Row order matters: lookups compare in order and stop at code 1. */
const MorwickErrorRow morwickErrorTable[MORWICK_ERROR_TEXT_ROWS] = {
   {0, MORWICK_ERROR_TEXT("OMNEL_OK", "The operation was successful")},
   {2, MORWICK_ERROR_TEXT("OMNEL_E_OUT_OF_MEMORY", "Memory allocation failed: out of memory")},
   {3, MORWICK_ERROR_TEXT("OMNEL_E_INVALID_ARG", "One of the parameters was invalid")},
   {16, MORWICK_ERROR_TEXT("RUKI_VMDB_ERROR", "The system returned an error. Communication with the virtual machine may have been interrupted")},
   {17, MORWICK_ERROR_TEXT("RUKI_RPC_ERROR", "The procedure returned an error. A guest may have unexpectedly stopped")},
   {4, MORWICK_ERROR_TEXT("OMNEL_E_FILE_NOT_FOUND", "A file was not found")},
   {5, MORWICK_ERROR_TEXT("OMNEL_E_OBJECT_IS_BUSY", "This function cannot be performed because the handle is executing another function")},
   {6, MORWICK_ERROR_TEXT("OMNEL_E_NOT_SUPPORTED", "The operation is not supported for the specified parameters")},
   {7, MORWICK_ERROR_TEXT("OMNEL_E_FILE_ERROR", "A file access error occurred on the host or guest operating system")},
   {8, MORWICK_ERROR_TEXT("OMNEL_E_DISK_FULL", "An error occurred while writing a file; the disk is full. Data has not been saved. Free some space and try again")},
   {9, MORWICK_ERROR_TEXT("OMNEL_E_INCORRECT_FILE_TYPE", "An error occurred while accessing a file: wrong file type")},
   {10, MORWICK_ERROR_TEXT("OMNEL_E_CANCELLED", "The operation was cancelled")},
   {11, MORWICK_ERROR_TEXT("OMNEL_E_FILE_READ_ONLY", "The file is write-protected")},
   {12, MORWICK_ERROR_TEXT("OMNEL_E_FILE_ALREADY_EXISTS", "The file already exists")},
   {13, MORWICK_ERROR_TEXT("OMNEL_E_FILE_ACCESS_ERROR", "You do not have access rights to this file")},
   {15, MORWICK_ERROR_TEXT("OMNEL_E_FILE_ALREADY_LOCKED", "The file is already in use")},
   {1000, MORWICK_ERROR_TEXT("OMNEL_E_INVALID_HANDLE", "The handle is not a valid Morwick object")},
   {1001, MORWICK_ERROR_TEXT("OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE", "The operation is not supported on this type of handle")},
   {1002, MORWICK_ERROR_TEXT("OMNEL_E_TOO_MANY_HANDLES", "Too many handles are open")},
   {2000, MORWICK_ERROR_TEXT("OMNEL_E_NOT_FOUND", "Invalid file - a required section of the file is missing")},
   {2001, MORWICK_ERROR_TEXT("OMNEL_E_TYPE_MISMATCH", "Invalid file - an object has the wrong type")},
   {2002, MORWICK_ERROR_TEXT("OMNEL_E_INVALID_XML", "Invalid file - contents may be corrupt")},
   {3000, MORWICK_ERROR_TEXT("OMNEL_E_TIMEOUT_WAITING_FOR_TOOLS", "Timeout error while waiting for the guest tools to start")},
   {3001, MORWICK_ERROR_TEXT("OMNEL_E_UNRECOGNIZED_COMMAND", "An action contains an unrecognized command")},
   {3003, MORWICK_ERROR_TEXT("OMNEL_E_OP_NOT_SUPPORTED_ON_GUEST", "The requested operation is not supported on this guest operating system")},
   {3004, MORWICK_ERROR_TEXT("OMNEL_E_PROGRAM_NOT_STARTED", "A program could not run on the guest operating system")},
   {3005, MORWICK_ERROR_TEXT("OMNEL_E_CANNOT_START_READ_ONLY_VM", "Cannot power on a read-only virtual machine")},
   {3006, MORWICK_ERROR_TEXT("OMNEL_E_VM_NOT_RUNNING", "The virtual machine needs to be powered on")},
   {3007, MORWICK_ERROR_TEXT("OMNEL_E_VM_IS_RUNNING", "The virtual machine should not be powered on. It appears to be running already")},
   {3008, MORWICK_ERROR_TEXT("OMNEL_E_CANNOT_CONNECT_TO_VM", "Cannot connect to the virtual machine")},
   {3009, MORWICK_ERROR_TEXT("OMNEL_E_POWEROP_SCRIPTS_NOT_AVAILABLE", "Cannot execute scripts")},
   {3010, MORWICK_ERROR_TEXT("OMNEL_E_NO_GUEST_OS_INSTALLED", "No operating system installed in the VM")},
   {3011, MORWICK_ERROR_TEXT("OMNEL_E_VM_INSUFFICIENT_HOST_MEMORY", "Not enough physical memory is available to power on this virtual machine")},
   {3013, MORWICK_ERROR_TEXT("OMNEL_E_VM_NOT_ENOUGH_CPUS", "This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU.                                                     The virtual machine cannot be powered on.")},
   {3015, MORWICK_ERROR_TEXT("OMNEL_E_GUEST_USER_PERMISSIONS", "Insufficient permissions in guest operating system")},
   {3014, MORWICK_ERROR_TEXT("OMNEL_E_HOST_USER_PERMISSIONS", "Insufficient permissions in host operating system")},
   {3016, MORWICK_ERROR_TEXT("OMNEL_E_TOOLS_NOT_RUNNING", "Guest tools is not running")},
   {4000, MORWICK_ERROR_TEXT("OMNEL_E_VM_NOT_FOUND", "The virtual machine cannot be found")},
   {4001, MORWICK_ERROR_TEXT("OMNEL_E_NOT_SUPPORTED_FOR_VM_VERSION", "The operation is not supported for this virtual machine version")},
   {4002, MORWICK_ERROR_TEXT("OMNEL_E_CANNOT_READ_VM_CONFIG", "Cannot read the virtual machine configuration file")},
   {4003, MORWICK_ERROR_TEXT("OMNEL_E_TEMPLATE_VM", "Cannot perform this operation on a template virtual machine")},
   {4004, MORWICK_ERROR_TEXT("OMNEL_E_VM_ALREADY_LOADED", "The virtual machine has already been loaded")},
   {5000, MORWICK_ERROR_TEXT("OMNEL_E_VM_IS_IN_VMTEAM", "The virtual machine belongs to a Team")},
   {5001, MORWICK_ERROR_TEXT("OMNEL_E_VM_IS_NOT_IN_VMTEAM", "The virtual machine does not belong to a Team")},
   {5002, MORWICK_ERROR_TEXT("OMNEL_E_VMTEAM_IS_RUNNING", "The team is powered on")},
   {5003, MORWICK_ERROR_TEXT("OMNEL_E_DIFFERENT_VM", "The virtual machine does not match the missing virtual machine")},
   {5004, MORWICK_ERROR_TEXT("OMNEL_E_REMOVE_NETWORK_IN_USE", "The LAN Segment cannot be removed until all virtual machines connected to it have been powered off")},
   {5005, MORWICK_ERROR_TEXT("OMNEL_E_VMTEAM_IS_IN_POWER_OP", "The team is in the middle of a power operation")},
   {5006, MORWICK_ERROR_TEXT("OMNEL_E_TOO_MANY_VMS", "Unable to power on all the virtual machines in the team.  Either this computer does not have adequate resources to run that number of virtual machines or the number of powered on virtual machines has reached the maximum number allowed by the software")},
   {6000, MORWICK_ERROR_TEXT("OMNEL_E_UNRECOGNIZED_PROPERTY", "Unrecognized handle property identifier")},
   {6001, MORWICK_ERROR_TEXT("OMNEL_E_INVALID_PROPERTY_VALUE", "Invalid property value")},
   {6002, MORWICK_ERROR_TEXT("OMNEL_E_READ_ONLY_PROPERTY", "Cannot change a read-only property")},
   {6003, MORWICK_ERROR_TEXT("OMNEL_E_MISSING_REQUIRED_PROPERTY", "This handle is missing a required property")},
   {7003, MORWICK_ERROR_TEXT("RUKI_HANDLE_WORKING_COPY_EXISTS", "Another client is already editing this handle")},
   {8000, MORWICK_ERROR_TEXT("OMNEL_E_BAD_VM_INDEX", "The index parameter does not correspond to a result set")},
   {9000, MORWICK_ERROR_TEXT("RUKI_UNSUPPORTED_FILE_SYSTEM", "This file system type is not supported")},
   {10000, MORWICK_ERROR_TEXT("RUKI_INVALID_MESSAGE_HEADER", "A message header was corrupted or has the incorrect version")},
   {10001, MORWICK_ERROR_TEXT("RUKI_INVALID_MESSAGE_BODY", "A message body was corrupted or is missing")},
   {11000, MORWICK_ERROR_TEXT("RUKI_NOTHING_TO_REPAIR", "There is nothing to repair on this handle")},
   {11001, MORWICK_ERROR_TEXT("RUKI_NEED_DIFFERENT_REPAIR", "This handle requires a different repair")},
   {13000, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_INVAL", "The operation completed successfully")},
   {13001, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_DUMPER", "Unable to open snapshot file")},
   {13002, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_DISKLIB", "Disk problem")},
   {13003, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_NOTFOUND", "A file by that name does not exist")},
   {13004, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_EXISTS", "A file by that name already exists")},
   {13005, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_VERSION", "Snapshots are not allowed on this virtual machine")},
   {13006, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_NOPERM", "Insufficient permissions")},
   {13007, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_CONFIG", "Something is wrong with the configuration file")},
   {13008, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_NOCHANGE", "The state of the virtual machine has not changed since the last snapshot operation")},
   {13009, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_CHECKPOINT", "Unable to save snapshot file")},
   {13010, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_LOCKED", "A snapshot operation is already in progress")},
   {13011, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_INCONSISTENT", "The snapshot files are in an inconsistent state")},
   {13012, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_NAMETOOLONG", "The filename is too long")},
   {13013, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_MORWICKFILE", "Cannot snapshot all metadata files")},
   {13014, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_DISKLOCKED", "One or more of the disks are busy")},
   {13015, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_DUPLICATEDDISK", "The virtual disk is used multiple times")},
   {13016, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_INDEPENDENTDISK", "Powered on snapshot are not allowed on virtual machines with indpendent disks")},
   {13017, MORWICK_ERROR_TEXT("RUKI_SNAPSHOT_NONUNIQUE_NAME", "The name does not uniquely identify one snapshot")},
   {18000, MORWICK_ERROR_TEXT("RUKI_ERROR_CANNOT_CONNECT_TO_HOST", "Cannot connect to host")},
   {18001, MORWICK_ERROR_TEXT("RUKI_ERROR_NOT_FOR_REMOTE_HOST", "This feature can only be supported on local host")},
   {19000, MORWICK_ERROR_TEXT("RUKI_SCREEN_CAPTURE_ERROR", "Could not capture screen")},
   {19002, MORWICK_ERROR_TEXT("RUKI_SCREEN_CAPTURE_COMPRESSION_FAIL", "Could not compress screen capture")},
   {19003, MORWICK_ERROR_TEXT("RUKI_SCREEN_CAPTURE_LARGE_DATA", "The screen capture data is larger than the given maximum size")},
   {19001, MORWICK_ERROR_TEXT("RUKI_SCREEN_CAPTURE_BAD_FORMAT", "Requested unsupported format")},
   {1, MORWICK_ERROR_TEXT("OMNEL_E_FAIL", "Internal error")},
};

// Walks the table from the top until the code matches or the row for code 1 is reached. That row
// is the end marker as well as the answer for code 1, so it must exist and stay last: the loop has
// no other bound, and rows placed after it would not be found. Code 4 stops at the sixth row; code
// 14 has no row and gets "Internal error". The result is never null and points into the constant
// table.
const char *
MorwickError_LookupText(OmnelError code)
{
   const MorwickErrorRow *row = morwickErrorTable;
   while (row->code != code && row->code != OMNEL_E_FAIL) {
      row++;
   }
   return row->message;
}

// The table text still carries its message id in front of the English words, so it goes through
// Msg_GetString before a caller gets it. An unknown code yields the text of code 1.
char *
Morwick_GetErrorText(OmnelError code)
{
   return Msg_GetString(MorwickError_LookupText(code));
}

// Database results from 0 to 3 all count as success, so the caller cannot tell them apart
// afterwards. Failures are the negative values named in the switch. A value outside both groups,
// such as 4 or -2, becomes RUKI_VMDB_ERROR.
OmnelError
MorwickTranslateVmdbError(int vmdbResult)
{
   if (vmdbResult >= 0 && vmdbResult <= 3) {
      return OMNEL_OK;
   }
   switch (vmdbResult) {
   case -58: /* RUK file is corrupt */
      return OMNEL_E_CANNOT_READ_VM_CONFIG;
   // These three tell only that something failed. For the two message results the cause is in the
   // text, which MorwickTranslateVMMessage can turn into a more exact code.
   case -57: /* message has already been displayed */
   case -44: /* message */
   case -1:  /* failure */
      return OMNEL_E_FAIL;
   case -55: /* file not found */
      return OMNEL_E_FILE_NOT_FOUND;
   // Seven different results end here: a missing or unreachable peer, a timeout and the pipe
   // failures. All are reported as a machine that is not running, so a caller that must tell a
   // timeout from a broken pipe has to look at the database result itself.
   case -51: /* no peer process */
   case -45: /* cannot connect to the peer */
   case -41: /* timed out */
   case -33: /* pipe read error */
   case -32: /* pipe read failed */
   case -31: /* pipe write failed */
   case -14: /* pipe broken */
      return OMNEL_E_VM_NOT_RUNNING;
   case -48: /* cancelled */
      return OMNEL_E_CANCELLED;
   case -39: /* invalid object SID */
   case -38: /* invalid subject SID */
   case -37: /* no permission */
      return OMNEL_E_FILE_ACCESS_ERROR;
   case -7: /* not enough memory */
      return OMNEL_E_OUT_OF_MEMORY;
   // Reached by negative results without a case and by values above 3. It differs from
   // OMNEL_E_FAIL, so an unlisted result remains distinguishable from a plain failure (-1).
   default:
      return RUKI_VMDB_ERROR;
   }
}

// Recognises one failure, a rejected login, by searching for its English text anywhere in the
// message. The search is case-sensitive, so a reworded or translated message is not recognised.
// That case and a null message both give RUKI_VMDB_ERROR; success is never returned, so call this
// only once an error is known.
OmnelError
MorwickTranslateHostError(const char *message)
{
   if (message != nullptr && strstr(message, "Login (username/password) incorrect") != nullptr) {
      return OMNEL_E_HOST_USER_PERMISSIONS;
   }
   return RUKI_VMDB_ERROR;
}

// Looks for a known English sentence inside the message and stores the matching code. Text before
// or after the sentence does no harm. When nothing matches, or either pointer is null, it returns
// false and leaves *code untouched, so the caller can set a default beforehand and keep it.
bool
MorwickTranslateVMMessage(const char *message, OmnelError *code)
{
   // Rows are tried from top to bottom and the first match wins, so a text that contains another
   // one would have to stand before it. The CPU text has no final full stop and therefore matches
   // whatever follows "1 CPU".
   static const struct {
      const char *text;
      OmnelError code;
   } known[] = {
      {"The configuration file does not specify a guest operating system.",
       OMNEL_E_NO_GUEST_OS_INSTALLED},
      {"Not enough physical memory is available to power on this virtual machine.",
       OMNEL_E_VM_INSUFFICIENT_HOST_MEMORY},
      {"This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU",
       OMNEL_E_VM_NOT_ENOUGH_CPUS},
      {"Cannot power on virtual machine: Too many virtual machines.", OMNEL_E_TOO_MANY_VMS},
   };
   if (message == nullptr || code == nullptr) {
      return false;
   }
   for (const auto &k : known) {
      if (strstr(message, k.text) != nullptr) {
         *code = k.code;
         return true;
      }
   }
   return false;
}

// Only 0 and 4 have a meaning of their own here. Every other value, negative ones included, is
// reported as a failure to connect; 5 and -1 give the same code.
OmnelError
MorwickTranslateCnxError(int cnxResult)
{
   if (cnxResult == 0) {
      return OMNEL_OK;
   }
   return cnxResult == 4 ? OMNEL_E_HOST_USER_PERMISSIONS : OMNEL_E_CANNOT_CONNECT_TO_VM;
}

// The position in the table is the snapshot result, so entries must not be reordered and a new one
// belongs at the end. Result 7 gives RUKI_SNAPSHOT_NOTFOUND, while 17 gives the general
// OMNEL_E_FILE_NOT_FOUND.
OmnelError
MorwickTranslateSnapshotError(int snapshotResult)
{
   /* Indexed by the snapshot library's result, 0 (success) to 21. */
   static const OmnelError map[] = {
      OMNEL_OK,                      RUKI_SNAPSHOT_INVAL,
      OMNEL_E_OUT_OF_MEMORY,         OMNEL_E_FILE_ERROR,
      RUKI_SNAPSHOT_DUMPER,          RUKI_SNAPSHOT_DISKLIB,
      OMNEL_E_CANNOT_READ_VM_CONFIG, RUKI_SNAPSHOT_NOTFOUND,
      RUKI_SNAPSHOT_EXISTS,          RUKI_SNAPSHOT_VERSION,
      RUKI_SNAPSHOT_NOPERM,          RUKI_SNAPSHOT_CONFIG,
      RUKI_SNAPSHOT_NOCHANGE,        RUKI_SNAPSHOT_CHECKPOINT,
      RUKI_SNAPSHOT_LOCKED,          RUKI_SNAPSHOT_INCONSISTENT,
      RUKI_SNAPSHOT_NAMETOOLONG,     OMNEL_E_FILE_NOT_FOUND,
      RUKI_SNAPSHOT_MORWICKFILE,     OMNEL_E_TEMPLATE_VM,
      RUKI_SNAPSHOT_DISKLOCKED,      RUKI_SNAPSHOT_DUPLICATEDDISK,
   };
   // The sign is tested before the cast to an unsigned type. The upper limit comes from the
   // table's size, so it follows when entries are added. With 22 entries, both -1 and 22 give
   // OMNEL_E_FAIL.
   if (snapshotResult < 0 || (size_t)snapshotResult >= sizeof map / sizeof map[0]) {
      return OMNEL_E_FAIL;
   }
   return map[snapshotResult];
}

/* A detail value mapped through a table; values past its end answer 1. */
static OmnelError
MorwickErrorMapDetail(const OmnelError *map, size_t count, uint32_t detail)
{
   return detail < count ? map[detail] : OMNEL_E_FAIL;
}

// The table must be named as a real array. With a pointer, sizeof would give the pointer's size
// and the bound would be wrong.
#define MORWICK_MAP(table, detail) MorwickErrorMapDetail(table, sizeof table / sizeof table[0], detail)

// The low byte of the result is an error class and the bits above it hold a detail. A class
// without a detail is looked up in direct; the others use a table of their own, indexed by the
// detail. For 25, direct gives 4 (file not found). For 0x0507, the class is 7 and the detail 5, so
// class7 gives 14004.
OmnelError
MorwickTranslateDiskLibError(uint32_t diskLibResult)
{
   /* Classes without a detail, indexed by class 0-43; 1 marks the classes
    * that carry a detail (or have no mapping) and go on below. */
   static const OmnelError direct[] = {
      0,     16000, 16001, 0,     16002, 16003, 11,    1,     1,     1,     /* 0-9 */
      1,     1,     8,     8,     16006, 14003, 13,    16007, 16008, 16009, /* 10-19 */
      14003, 16010, 16011, 16012, 16013, 4,     16014, 16015, 16016, 16017, /* 20-29 */
      16018, 16019, 16020, 10,    1,     16022, 1,     16024, 13,    12,    /* 30-39 */
      16027, 16028, 16029, 16030,                                           /* 40-43 */
   };
   // In this and the following tables the index is the detail and the value is a library code
   // written as a number. A 1 is the general failure and also keeps the later entries at their
   // index, so it must not be dropped.
   static const OmnelError class7[] = {0, 0, 1, 1, 1, 14004, 1, 14005, 1};
   static const OmnelError class8[] = {0, 10, 1, 12, 15, 14005, 4, 16025, 8, 8, 8, 1};
   static const OmnelError class10[] = {0, 1, 17000, 17001, 17002, 17003, 2, 17004, 17005, 7,
                                        1, 17006, 17007};
   static const OmnelError class11[] = {0, 2, 17008, 17004, 17009, 17008, 17010, 17011, 7,
                                        17012, 3};
   static const OmnelError class34[] = {0,     1,     3,     2,     1, 3, 14006, 14007,
                                        14008, 14009, 14010, 14010, 14011, 14012, 7, 14013,
                                        7,     7,     1,     1,     1};
   // Class 36 is 0x24 in the low byte, so 0x0424 has detail 4 and gives 4. Details from 28 up lie
   // past the end and give 1.
   static const OmnelError class36[] = {
      0,     1,     14009, 17,    4,     15,    16032, 1000,  3,     16033, /* 0-9 */
      17,    16034, 2,     16034, 17,    16035, 16036, 16037, 16038, 16039, /* 10-19 */
      14005, 9,     16041, 16041, 3,     16042, 16043, 1,                   /* 20-27 */
   };
   uint32_t diskClass = diskLibResult & 0xff;
   // Classes listed here skip the direct table even when their detail is 0. Class 9 has no table
   // of its own and ends in the default case, with OMNEL_E_FAIL.
   bool hasDetail = diskClass == 7 || diskClass == 8 || diskClass == 9 || diskClass == 10 ||
                    diskClass == 11 || diskClass == 34 || diskClass == 36;
   // The first test holds only when no bit above the low byte is set. Thus 6 gives direct[6],
   // which is 11, but 0x0106 falls through to the default case. The limit of 43 keeps the index
   // inside the table. Without the last test, a plain 7 would give 1 from direct instead of 0 from
   // class7.
   if (diskLibResult == diskClass && diskClass <= 43 && !hasDetail) {
      return direct[diskClass];
   }
   uint32_t detail = diskLibResult >> 8;
   switch (diskClass) {
   case 7:
      return MORWICK_MAP(class7, detail);
   case 8:
      // Class 8 keeps the part used here in bits 12 to 15; bits 8 to 11 and those above 15 are
      // ignored. 0x3008 gives index 3 and so 12 (file already exists), and 0x3F08 gives the same.
      // Indexes 12 to 15 are past the table's end and give 1.
      return MORWICK_MAP(class8, (diskLibResult >> 12) & 0xf);
   case 10:
      return MORWICK_MAP(class10, detail);
   case 11:
      return MORWICK_MAP(class11, detail);
   case 34:
      return MORWICK_MAP(class34, detail);
   case 36:
      return MORWICK_MAP(class36, detail);
   // Takes classes above 43, class 9, and classes without a table that arrive with extra bits set.
   default:
      return OMNEL_E_FAIL;
   }
}

// Takes a plain index from 0 to 10, not a result with a class in its low byte, so it cannot stand
// in for MorwickTranslateDiskLibError. 4 gives 2 (out of memory), 10 gives 13 (no access rights),
// and 11 gives OMNEL_E_FAIL. The codes do not rise steadily: 2 gives 16046 and 3 gives 16045.
OmnelError
MorwickTranslateDiskLibDetail(int32_t value)
{
   static const OmnelError map[] = {0, 16044, 16046, 16045, 2, 16048, 3, 16049, 16050, 16051, 13};
   // Negative values are turned away before the cast, and the macro checks the upper end.
   return value < 0 ? OMNEL_E_FAIL : MORWICK_MAP(map, (uint32_t)value);
}
