/*
 * diskDBTest.cpp --
 *
 *    The disk database: order, change log lines, numbers and keys.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "diskDB.h"
#include "logCapture.h"

namespace {

std::vector<std::string>
Keys(const DiskDB *db)
{
   std::vector<std::string> out;
   char **keys = DDB_GetKeys(db);
   for (char **k = keys; *k != NULL; k++) {
      out.push_back(*k);
      free(*k);
   }
   free(keys);
   return out;
}

TEST(DiskDB, NewestKeyFirstAndAChangeKeepsItsPlace)
{
   LogCapture capture;
   DiskDB *db = DDB_Create();
   EXPECT_TRUE(Keys(db).empty());

   DDB_Set(db, "a", "1");
   DDB_Set(db, "b", "2");
   DDB_Set(db, "c", "3");
   EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Keys(db));

   DDB_Set(db, "a", "1");
   EXPECT_EQ("", LogCapture::Log());   // the same value: nothing to say
   DDB_Set(db, "a", "one");
   EXPECT_EQ("DISKLIB-DDB   : \"a\" = \"one\" (was \"1\")\n", LogCapture::Log());
   EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Keys(db));

   char *v = DDB_Get(db, "a");
   EXPECT_STREQ("one", v);
   free(v);
   EXPECT_EQ(nullptr, DDB_Get(db, "A"));   // keys are case-sensitive

   capture.Clear();
   DDB_Dump(db);
   EXPECT_EQ("DISKLIB-DDB   :                    c = '3'\n"
             "DISKLIB-DDB   :                    b = '2'\n"
             "DISKLIB-DDB   :                    a = 'one'\n",
             LogCapture::Log());
   DDB_Free(db);
}

TEST(DiskDB, Numbers)
{
   LogCapture capture;
   DiskDB *db = DDB_Create();
   DDB_SetFormatted(db, "geometry.cylinders", "%u", 16383u);
   DDB_Set(db, "geometry.heads", "16abc");
   DDB_Set(db, "geometry.sectors", "");
   DDB_Set(db, "geometry.biosHeads", "-255");
   DDB_Set(db, "huge", "99999999999");
   int n = 7;
   EXPECT_TRUE(DDB_GetInt(db, "geometry.cylinders", &n));
   EXPECT_EQ(16383, n);
   EXPECT_TRUE(DDB_GetInt(db, "geometry.biosHeads", &n));
   EXPECT_EQ(-255, n);
   n = 7;
   EXPECT_FALSE(DDB_GetInt(db, "geometry.heads", &n));
   EXPECT_FALSE(DDB_GetInt(db, "geometry.sectors", &n));
   EXPECT_FALSE(DDB_GetInt(db, "huge", &n));
   EXPECT_FALSE(DDB_GetInt(db, "missing", &n));
   EXPECT_EQ(7, n);
   DDB_Free(db);
   EXPECT_DEATH(DDB_Free(NULL), "ASSERT");
}

}  // namespace
