/*
 * The enumeration calls a block-list open makes answer "not available"
 * and return, in the order that open makes them.
 */

#include <gtest/gtest.h>
#include <string>

#include "logCapture.h"
#include "scsiEnum.h"

TEST(ScsiEnum, EveryCallAnswersWithoutStopping)
{
   LogCapture capture;
   EXPECT_EQ(SCSIENUM_NOT_IMPLEMENTED, ScsiEnum_Init());
   EXPECT_EQ(SCSIENUM_NOT_IMPLEMENTED, ScsiEnum_PrepareLun("lun0@host1", 0));
   EXPECT_EQ(nullptr, ScsiEnum_GetLunPath("lun0@host1"));
   ScsiEnum_ReleaseLun("lun0@host1");
   ScsiEnum_ReleaseLun(nullptr);
   ScsiEnum_Exit();

   EXPECT_NE(std::string::npos, capture.Log().find("SCSIENUM: SCSI enumeration is not available"));
   EXPECT_NE(std::string::npos, capture.Log().find("'lun0@host1'"));
   EXPECT_STREQ("SCSI enumeration is not available on this platform",
                ScsiEnum_ErrorText(SCSIENUM_NOT_IMPLEMENTED));
   EXPECT_STREQ("Success", ScsiEnum_ErrorText(SCSIENUM_SUCCESS));
}
