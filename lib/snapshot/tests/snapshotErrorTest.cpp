/*
 * The snapshot library's result pairs: construction, texts and the
 * cancellation encoding.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "diskLib.h"
#include "fileIO.h"
#include "snapshot.h"

namespace {

// Checks how the snapshot library builds a type and code pair, and how it turns such a pair into
// text and a cancelled flag. Both tests walk a table and label each failure with the type and code
// of its row, so one bad row does not hide the others. The first test goes through
// Snapshot_MakeError; the second hands raw pairs straight to the text and cancellation functions.
TEST(SnapshotErrorTest, MakeErrorKeepsCodesOnlyForFileAndDiskErrors)
{
   // The type can change as well as the code: disk code 0x200 comes back as plain success with
   // code 0, while 0x121 passes through whole.
   struct Case {
      uint32_t type, code, wantType, wantCode;
   } cases[] = {
      {SNAPSHOT_ERR_NOTFOUND, 99, SNAPSHOT_ERR_NOTFOUND, 0},
      {SNAPSHOT_ERR_FILEIO, FILEIO_LOCK_FAILED, SNAPSHOT_ERR_FILEIO, FILEIO_LOCK_FAILED},
      {SNAPSHOT_ERR_DISKLIB, 0x121, SNAPSHOT_ERR_DISKLIB, 0x121},
      // The disk library's success kind with extra bits is still success.
      {SNAPSHOT_ERR_DISKLIB, 0x200, SNAPSHOT_ERR_SUCCESS, 0},
      {SNAPSHOT_ERR_SUCCESS, 7, SNAPSHOT_ERR_SUCCESS, 0},
   };
   for (const Case &c : cases) {
      SnapshotError err = Snapshot_MakeError(c.type, c.code);
      EXPECT_EQ(c.wantType, err.type) << c.type << "/" << c.code;
      EXPECT_EQ(c.wantCode, err.code) << c.type << "/" << c.code;
   }
}

TEST(SnapshotErrorTest, TextsAndCancellation)
{
   // Type 21 still has its own text, while 22 and 0xffffffff both get the invalid text, so the
   // upper bound must hold for the whole unsigned range.
   struct Case {
      uint32_t type, code;
      const char *msg;       // whole message string; NULL: from another layer
      const char *english;
      bool cancelled;
   } cases[] = {
      {0, 0, "@&!*@*@(msg.snapshot.\"SUCCESS\")The operation completed successfully",
       "The operation completed successfully", false},
      {9, 0, "@&!*@*@(msg.snapshot.\"VERSION\")Snapshots are not allowed on this virtual machine",
       "Snapshots are not allowed on this virtual machine", false},
      {21, 0,
       "@&!*@*@(msg.snapshot.\"DUPLICATEDISK\")One of the disks in this virtual machine is "
       "already in use by a virtual machine or by a snapshot",
       "One of the disks in this virtual machine is already in use by a virtual machine or by "
       "a snapshot", false},
      {22, 0, "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error",
       "Invalid snapshot error", false},
      {0xffffffffu, 0, "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error",
       "Invalid snapshot error", false},
      {SNAPSHOT_ERR_FILEIO, FILEIO_CANCELLED, NULL,
       "The operation was cancelled by the user", true},
      {SNAPSHOT_ERR_FILEIO, FILEIO_LOCK_FAILED, NULL, "Failed to lock the file", false},
      {SNAPSHOT_ERR_DISKLIB, DISKLIBERR_CANCELLED, NULL, NULL, true},
      // Cancellation with further bits is some other disk failure.
      {SNAPSHOT_ERR_DISKLIB, 0x121, NULL, NULL, false},
   };
   for (const Case &c : cases) {
      std::string name = std::to_string(c.type) + "/" + std::to_string(c.code);
      const char *msg = Snapshot_Err2MsgString(c.type, c.code);
      if (c.msg != NULL) {
         EXPECT_STREQ(c.msg, msg) << name;
      }
      // Disk texts are compared with the disk library's own answer, so a change of wording there
      // does not break this test.
      if (c.type == SNAPSHOT_ERR_DISKLIB) {
         EXPECT_STREQ(DiskLib_Err2MsgString(c.code), msg) << name;
      }
      if (c.english != NULL) {
         EXPECT_STREQ(c.english, Snapshot_Err2String(c.type, c.code)) << name;
      }
      // The flag depends on type and code together: each layer has its own cancelled code.
      EXPECT_EQ(c.cancelled, Snapshot_IsCancelled(c.type, c.code)) << name;
   }
   // The English text of a message without the marker is the message.
   EXPECT_STREQ(DiskLib_Err2String(0x121), Snapshot_Err2String(SNAPSHOT_ERR_DISKLIB, 0x121));
}

}  // namespace
