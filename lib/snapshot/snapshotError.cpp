/*
 * snapshotError.cpp --
 *
 *    The snapshot library's result pair and its texts.  File and disk
 *    errors speak through their own layers' messages.
 */

#include "diskLib.h"
#include "fileIO.h"
#include "msg.h"
#include "snapshot.h"

namespace {

// Holds the snapshot library's errors as a type with a code and turns them into text. The code
// matters only for file and disk errors, whose wording comes from their own layers; the other
// types are looked up in the table here. A result is tested by its type alone, and its text can be
// had with the message id or with that id stripped.
const MsgCodeRow kErrors[] = {
   {SNAPSHOT_ERR_SUCCESS,
    MSG_MAGIC "msg.snapshot.\"SUCCESS\")The operation completed successfully"},
   {SNAPSHOT_ERR_INVAL,
    MSG_MAGIC "msg.snapshot.\"INVAL\")One of the parameters supplied is invalid"},
   {SNAPSHOT_ERR_MEM, MSG_MAGIC "msg.snapshot.\"MEM\")Out of memory"},
   {SNAPSHOT_ERR_FILEIO, MSG_MAGIC "msg.snapshot.\"FILEIO\")File IO problem"},
   {SNAPSHOT_ERR_DUMPER, MSG_MAGIC "msg.snapshot.\"DUMPER\")Unable to open snapshot file"},
   {SNAPSHOT_ERR_DISKLIB, MSG_MAGIC "msg.snapshot.\"DISKLIB\")Disk problem"},
   {SNAPSHOT_ERR_DICTIONARY, MSG_MAGIC "msg.snapshot.\"DICTIONARY\")Dictionary problem"},
   {SNAPSHOT_ERR_NOTFOUND, MSG_MAGIC "msg.snapshot.\"NOTFOUND\")A needed file was not found"},
   {SNAPSHOT_ERR_EXISTS,
    MSG_MAGIC "msg.snapshot.\"EXISTS\")A file by that name already exists"},
   {SNAPSHOT_ERR_VERSION,
    MSG_MAGIC "msg.snapshot.\"VERSION\")Snapshots are not allowed on this virtual machine"},
   {SNAPSHOT_ERR_NOPERM, MSG_MAGIC "msg.snapshot.\"NOPERM\")Insufficient permissions"},
   {SNAPSHOT_ERR_CONFIG,
    MSG_MAGIC "msg.snapshot.\"CONFIG\")Something is wrong with the configuration file"},
   {SNAPSHOT_ERR_NOCHANGE,
    MSG_MAGIC "msg.snapshot.\"NOCHANGE\")The state of the virtual machine has not changed "
              "since the last snapshot operation"},
   {SNAPSHOT_ERR_CHECKPOINT,
    MSG_MAGIC "msg.snapshot.\"CHECKPOINT\")Unable to save snapshot file"},
   {SNAPSHOT_ERR_LOCKED,
    MSG_MAGIC "msg.snapshot.\"LOCKED\")A snapshot operation is already in progress"},
   {SNAPSHOT_ERR_INCONSISTENT,
    MSG_MAGIC "msg.snapshot.\"INCONSISTENT\")The snapshot files are in an inconsistent state"},
   {SNAPSHOT_ERR_NAMETOOLONG,
    MSG_MAGIC "msg.snapshot.\"NAMETOOLONG\")The filename is too long"},
   {SNAPSHOT_ERR_NOTPATH,
    MSG_MAGIC "msg.snapshot.\"NOTPATH\")The filename provided is incorrect"},
   {SNAPSHOT_ERR_MORWICKFILE,
    MSG_MAGIC "msg.snapshot.\"MORWICKFILE\")Cannot snapshot all metadata files"},
   {SNAPSHOT_ERR_TEMPLATE,
    MSG_MAGIC "msg.snapshot.\"TEMPLATE\")The virtual machine is a template"},
   {SNAPSHOT_ERR_DISKLOCKED,
    MSG_MAGIC "msg.snapshot.\"DISKLOCKED\")One or more of the disks are busy"},
   {SNAPSHOT_ERR_DUPLICATEDISK,
    MSG_MAGIC "msg.snapshot.\"DUPLICATEDISK\")One of the disks in this virtual machine is "
              "already in use by a virtual machine or by a snapshot"},
};
// Fails the build when the number of types and rows differ. Only the counts are compared, so a new
// row has to carry the right type itself.
static_assert(sizeof kErrors / sizeof kErrors[0] == SNAPSHOT_ERR_NUM_TYPES,
              "one text per error type");

// Handed to the table lookup as the text for a type that no row carries.
const char kInvalid[] = MSG_MAGIC "msg.snapshot.error.invalid)Invalid snapshot error";

}  // namespace

// Keeps the code for disk and file errors and sets it to 0 for other types. A disk error whose low
// byte says success becomes a success, so a disk result can be passed in untested. A file result
// gets no such conversion and must be tested first: FILEIO_SUCCESS would still make a failure.
SnapshotError
Snapshot_MakeError(uint32_t type, uint32_t code)
{
   SnapshotError err = {type, 0};
   if (type == SNAPSHOT_ERR_DISKLIB) {
      if ((code & 0xff) == DISKLIBERR_SUCCESS) {
         err.type = SNAPSHOT_ERR_SUCCESS;
      } else {
         err.code = code;
      }
   } else if (type == SNAPSHOT_ERR_FILEIO) {
      err.code = code;
   }
   return err;
}

bool
Snapshot_IsSuccess(SnapshotError err)
{
   return err.type == SNAPSHOT_ERR_SUCCESS;
}

// The type decides which layer reads the code, since disk and file codes are separate numberings.
const char *
Snapshot_Err2MsgString(uint32_t type, uint32_t code)
{
   if (type == SNAPSHOT_ERR_DISKLIB) {
      return DiskLib_Err2MsgString(code);
   }
   if (type == SNAPSHOT_ERR_FILEIO) {
      return FileIO_ErrorText((FileIOResult)code);
   }
   return Msg_CodeText(kErrors, sizeof kErrors / sizeof kErrors[0], type, kInvalid);
}

const char *
Snapshot_Err2String(uint32_t type, uint32_t code)
{
   return Msg_StripMSGID(Snapshot_Err2MsgString(type, code));
}

// A cancellation has no type of its own; it shows in the code of a file or disk error, so both
// fields are needed to recognize it.
bool
Snapshot_IsCancelled(uint32_t type, uint32_t code)
{
   return (type == SNAPSHOT_ERR_FILEIO && code == FILEIO_CANCELLED) ||
          (type == SNAPSHOT_ERR_DISKLIB && code == DISKLIBERR_CANCELLED);
}
