/*
 * diskLibErrorTest.cpp --
 *
 *    The library's error codes: construction, translation from the I/O
 *    manager, the file layer and errno, and the texts.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/uio.h>
#include <string>

#include "aiomgrFault.h"
#include "crypto.h"
#include "diskLib.h"
#include "err.h"
#include "keySafe.h"
#include "logCapture.h"

namespace {

// Checks how a library error is built, named and turned into text. The first test packs a kind and
// a value into one number, and the next two read such numbers back as names and messages, from the
// library's own table or from the library whose code is carried. The fixture at the end runs the
// same translation on live I/O: a fault set in the test back end comes back through a completion
// callback or an open's return value, and DiskLib_MakeError turns it into the library's code.
TEST(DiskLibError, MakeErrorFollowsTheKindRules)
{
   // The low byte of an error is its kind and the value sits above it: 3 << 8 | 13 is 0x30D. An
   // errno is shifted by 16 instead, so EIO (5) gives 5 << 16 | 9 = 0x50009. Common conditions
   // collapse to one error whichever layer reports them: ENOENT, FILEIO_FILE_NOT_FOUND and the I/O
   // manager's 0x202 and 0x63 all become DISKLIBERR_FILENOTFOUND.
   struct Case {
      uint32_t kind, value;
      DiskLibError want;
   } cases[] = {
      {DISKLIBERR_SYSTEM, ENOENT, DISKLIBERR_FILENOTFOUND},
      {DISKLIBERR_SYSTEM, EIO, 0x50009},
      {DISKLIBERR_SYSTEM, EACCES, DISKLIBERR_FILENOPERMISSION},
      {DISKLIBERR_SYSTEM, EEXIST, DISKLIBERR_FILEEXISTS},
      {DISKLIBERR_SYSTEM, EMFILE, DISKLIBERR_TOOMANYOPENFILES},
      {DISKLIBERR_SYSTEM, 0, DISKLIBERR_SUCCESS},
      {DISKLIBERR_FILEIO, FILEIO_LOCK_FAILED, 0x4008},
      {DISKLIBERR_FILEIO, FILEIO_FILE_NOT_FOUND, DISKLIBERR_FILENOTFOUND},
      {DISKLIBERR_FILEIO, FILEIO_NO_PERMISSION, DISKLIBERR_FILENOPERMISSION},
      {DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST, DISKLIBERR_FILEEXISTS},
      {DISKLIBERR_NOSPACE, 3, 0x30D},
      {DISKLIBERR_IOMGR, 0x202, DISKLIBERR_FILENOTFOUND},   // an errno form: ENOENT
      {DISKLIBERR_IOMGR, 0x63, DISKLIBERR_FILENOTFOUND},    // a file-layer form
      {DISKLIBERR_IOMGR, 0x43, 0x4008},
      {DISKLIBERR_IOMGR, AIOMGR_ENDOFFILE, 0x707},
      {DISKLIBERR_IOMGR, 4, 0x407},
      {DISKLIBERR_IOMGR, 6, 0x622},                         // network block device
      {DISKLIBERR_IOMGR, 0x30, DISKLIBERR_SUCCESS},
      {DISKLIBERR_NBD, 5, 0x522},
      {DISKLIBERR_CRYPTO, CRYPTO_ERROR_BAD_PASSWORD, 0x80A},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.want, DiskLib_MakeError(c.kind, c.value)) << c.kind << "/" << c.value;
   }
   // FILEIO_ERROR has no cause of its own, so the translation reads the global errno; it must be
   // set right before the call.
   errno = ENOSPC;
   EXPECT_EQ((DiskLibError)(ENOSPC << 16 | 9), DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_ERROR));
   errno = 0;
   // With errno at 0 there is no cause to report, but a failed operation must still not turn into
   // success.
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_ERROR));
}

TEST(DiskLibError, TableTextsAndNames)
{
   // The name and text depend on the kind in the low byte alone for these entries: 0x30D carries
   // the value 3 and still reads as NOSPACE. 45 and 0xFF lie past the last kind and share one
   // fallback text.
   struct Case {
      DiskLibError error;
      const char *name;
      const char *msg;
   } cases[] = {
      {0, "SUCCESS", "@&!*@*@(msg.disklib.SUCCESS)The operation completed successfully"},
      {1, "INVAL", "@&!*@*@(msg.disklib.INVAL)One of the parameters supplied is invalid"},
      {3, "ASYNC", "@&!*@*@(msg.disklib.ASYNC)Operation completes asynchronously"},
      {0x30D, "NOSPACE", "@&!*@*@(msg.disklib.NOSPACE)There is not enough space on the file "
                         "system for the selected operation"},
      {18, "CID_MISMATCH", "@&!*@*@(msg.disklib.CID_MISMATCH)The parent virtual disk has "
                           "been modified since the child was created"},
      {21, "PARTMISMATCH", "@&!*@*@(msg.disklib.PARTMISMATCH)The partition table on the "
                           "physical disk has changed since the disk was created. Remove the "
                           "physical disk from the virtual machine, then add it again"},
      {33, "CANCELLED", "@&!*@*@(msg.disklib.CANCELLED)Operation was cancelled"},
      {37, "RAWTOOBIG", "@&!*@*@(msg.disklib.RAWTOOBIG)The physical disk is too big. The "
                        "maximum size allowed is 2TB"},
      {43, "INVALIDCHAIN", "@&!*@*@(msg.disklib.INVALIDCHAIN)Invalid disk chain: cannot mix "
                           "Dunmore & hosted style disks in the same chain"},
      {45, "UNKNOWN", "@&!*@*@(msg.disklib.invalid)Invalid Disklib error"},
      {0xFF, "UNKNOWN", "@&!*@*@(msg.disklib.invalid)Invalid Disklib error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.name, DiskLib_ErrorName(c.error)) << c.error;
      EXPECT_STREQ(c.msg, DiskLib_Err2MsgString(c.error)) << c.error;
      // The plain text is the message without its identifier, so the expected string starts after
      // the first closing parenthesis.
      EXPECT_STREQ(strchr(c.msg, ')') + 1, DiskLib_Err2String(c.error)) << c.error;
   }
   // Every kind has a name and an identifier of its own.
   for (uint32_t kind = 0; kind <= DISKLIBERR_LAST; kind++) {
      std::string name = DiskLib_ErrorName(kind);
      EXPECT_NE("UNKNOWN", name) << kind;
      std::string msg = DiskLib_Err2MsgString(kind);
      // Kinds from IOMGR to KEYSAFE, and the three tested below, are held only to having a name,
      // since their text need not start with an identifier of this library.
      if (kind < DISKLIBERR_IOMGR || kind > DISKLIBERR_KEYSAFE) {
         if (kind != DISKLIBERR_R2K && kind != DISKLIBERR_NBD && kind != DISKLIBERR_BLKLST) {
            EXPECT_EQ(0u, msg.find("@&!*@*@(msg.disklib." + name + ")")) << kind << " " << msg;
         }
      }
   }
}

TEST(DiskLibError, KindsThatCarryAnotherLibrarysCodeTakeItsText)
{
   // The value above the low byte selects the text here. 0x2C with 5 << 8 is 0x52C, whose text
   // belongs to value 5; plain 0x2C has value 0 and reads as success although the error itself is
   // not 0.
   struct Case {
      DiskLibError error;
      std::string msg;
   } cases[] = {
      {0x707, AIOMgr_Err2MsgString(AIOMGR_ENDOFFILE)},
      {0x4008, FileIO_ErrorText(FILEIO_LOCK_FAILED)},
      {0x50009, Err_Errno2String(EIO)},
      {(DiskLibError)(CRYPTO_ERROR_BAD_PASSWORD << 8 | 10),
       CryptoError_ToMsgString(CRYPTO_ERROR_BAD_PASSWORD)},
      {(DiskLibError)(KEYSAFE_ERROR_LOCKED << 8 | 11),
       KeySafeError_ToMsgString(KEYSAFE_ERROR_LOCKED)},
      {0x2C | (5 << 8), "A required API was not found"},
      {0x2C | (11 << 8), "A system call failed:"},
      {0x2C, "The operation completed successfully"},
      {0x2C | (13 << 8), "invalid R2KErr"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.msg, DiskLib_Err2MsgString(c.error)) << std::hex << c.error;
   }
   // Err2String goes to the other library's plain text, where Err2MsgString above goes to its
   // message form.
   EXPECT_STREQ(CryptoError_ToString(CRYPTO_ERROR_BAD_PASSWORD),
                DiskLib_Err2String(CRYPTO_ERROR_BAD_PASSWORD << 8 | 10));
   EXPECT_STREQ(KeySafeError_ToString(KEYSAFE_ERROR_LOCKED),
                DiskLib_Err2String(KEYSAFE_ERROR_LOCKED << 8 | 11));
   EXPECT_STREQ("Read beyond the end of file", DiskLib_Err2String(0x707));
   EXPECT_STREQ("The operation completed successfully", DiskLib_Err2String(0));
   // A file-layer code past the file layer's table has a text, not a stop.
   EXPECT_NE(nullptr, DiskLib_Err2String(0xB008));
}

/* An I/O failure injected below the manager reaches a disk caller as the library's code. */
class FaultReachesCaller : public ::testing::Test {
protected:
   // The library is started before the fault back end is registered. The file is left empty but
   // must exist, as the test opens it without creating it.
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(AIOFault_Register());
      char tmpl[] = "/tmp/disklibfault.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      path = dir + "/base-flat.rkdk";
      FILE *f = fopen(path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fclose(f);
   }
   void TearDown() override
   {
      // The file goes before the directory, because rmdir removes only an empty one.
      DiskLib_Exit();
      unlink(path.c_str());
      rmdir(dir.c_str());
   }
   std::string dir, path;
   LogCapture capture;
};

// Completion callback: `data` points at the caller's result slot, which must outlive the request.
void
ChargeError(void *data, uint32_t, uint64_t, AIOMgrError result)
{
   *static_cast<DiskLibError *>(data) = DiskLib_MakeError(DISKLIBERR_IOMGR, result);
}

TEST_F(FaultReachesCaller, NthWriteFailure)
{
   // A disk test sends its extents to the test back end through the options.
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   AIOMgrHandle *h = NULL;
   ASSERT_EQ(0u, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                             FILEIO_OPEN, DiskLib_Options()->unbufferedAioMgr));
   // The count starts here and the fault fires once: of the three writes below the second fails,
   // and the third succeeds again.
   AIOFault_FailNth(AIOFAULT_WRITE, 2, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
   char sector[512] = {};
   struct iovec e = {sector, sizeof sector};
   DiskLibError results[3];
   for (int i = 0; i < 3; i++) {
      // This value is neither success nor the injected error, so a callback that did not run shows
      // up in the checks.
      results[i] = 0xFFFFFFFF;
      // The results are read right after the loop without a wait, so the callbacks must have run
      // by then.
      EXPECT_EQ(AIOMGR_ASYNC, AIOMgr_Queue(h, &e, 1, 1, 512 * i, 512, 0, ChargeError, &results[i]));
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, results[0]);
   EXPECT_EQ((DiskLibError)(ENOSPC << 16 | DISKLIBERR_SYSTEM), results[1]);
   EXPECT_EQ(DISKLIBERR_SUCCESS, results[2]);
   EXPECT_STREQ(Err_Errno2String(ENOSPC), DiskLib_Err2String(results[1]));
   AIOMgr_Close(h);

   // The file is still there, so a not-found answer can come only from the injected fault. An open
   // reports through its return value, not a callback.
   AIOFault_FailNth(AIOFAULT_OPEN, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOENT));
   AIOMgrError openErr =
      AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, AIOFAULT_NAME);
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND, DiskLib_MakeError(DISKLIBERR_IOMGR, openErr));
}

}  // namespace
