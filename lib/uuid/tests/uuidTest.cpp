/*
 * uuidTest.cpp --
 *
 *    Text forms, created identifiers and the host identifier's fallback.
 */

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "file.h"
#include "panic.h"
#include "preference.h"
#include "uuid.h"

namespace {

TEST(UUID, ParsesAndFormatsBothForms)
{
   const char *space = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   uint8_t u[UUID_SIZE];
   ASSERT_TRUE(UUID_ParseString(u, space));
   char *back = UUID_FormatString(u);
   EXPECT_STREQ(back, space);
   free(back);
   char dashed[UUID_DASHED_STRING_SIZE];
   EXPECT_STREQ(UUID_ToDashedString(space, dashed, sizeof dashed),
                "00112233-4455-6677-8899-aabbccddeeff");
   // Nine bytes hold eight characters and the terminator, so this expects a cut result and not a
   // failure.
   char small[9];
   EXPECT_STREQ(UUID_ToDashedString(space, small, sizeof small), "00112233");

   const char *bad[] = {
      "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff",    // no dash
      "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100",   // above 0xFF
      "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee",       // fifteen
      "",
   };
   for (const char *text : bad) {
      EXPECT_FALSE(UUID_ParseString(u, text)) << text;
      // The dashed form must refuse exactly the texts the parser refuses, even with enough room in
      // the buffer.
      EXPECT_EQ(UUID_ToDashedString(text, dashed, sizeof dashed), nullptr) << text;
   }
}

TEST(UUID, CreatedIdentifiersCarryTheirType)
{
   char *a = UUID_CreateRandom();
   char *b = UUID_CreateRandom();
   ASSERT_NE(a, nullptr);
   // The first byte shows the kind of identifier: 52 for a random one here, 50 for a tagged one
   // below.
   EXPECT_EQ(std::string(a).substr(0, 2), "52");
   EXPECT_STRNE(a, b);
   uint8_t u[UUID_SIZE];
   ASSERT_TRUE(UUID_ParseString(u, a));
   EXPECT_TRUE(UUID_IsType(u, UUID_TYPE_RANDOM));
   EXPECT_FALSE(UUID_IsTagged(u, 7));
   free(a);
   free(b);

   char *t = UUID_CreateTagged(7);
   ASSERT_TRUE(UUID_ParseString(u, t));
   // The tag itself is the second byte, so tag 7 shows up as "07".
   EXPECT_EQ(std::string(t).substr(0, 5), "50 07");
   EXPECT_TRUE(UUID_IsTagged(u, 7));
   EXPECT_FALSE(UUID_IsTagged(u, 8));
   free(t);
}

TEST(UUID, LocationIsStableAndFollowsLinks)
{
   char tmpl[] = "/tmp/uuidTestXXXXXX";
   std::string dir = mkdtemp(tmpl);
   // The temporary stream is closed at the end of this statement, so the file is complete before
   // it is linked and used.
   std::ofstream(dir + "/a.ruk") << "config.version = \"8\"\n";
   ASSERT_EQ(symlink((dir + "/a.ruk").c_str(), (dir + "/b.ruk").c_str()), 0);
   char *one = UUID_CreateLocation((dir + "/a.ruk").c_str(), true);
   char *two = UUID_CreateLocation((dir + "/a.ruk").c_str(), true);
   char *link = UUID_CreateLocation((dir + "/b.ruk").c_str(), true);
   // With false the link is not followed, so its own path counts and the identifier differs from
   // that of a.ruk.
   char *raw = UUID_CreateLocation((dir + "/b.ruk").c_str(), false);
   EXPECT_STREQ(one, two);
   EXPECT_STREQ(one, link);
   EXPECT_STRNE(one, raw);
   EXPECT_EQ(std::string(one).substr(0, 5), "56 4d");
   free(one);
   free(two);
   free(link);
   free(raw);
   File_DeleteDirectoryTree(dir.c_str());
}

TEST(UUID, HostIdWhenTheFirmwareIsNotAsked)
{
   char tmpl[] = "/tmp/uuidTestXXXXXX";
   std::string dir = mkdtemp(tmpl);
   std::ofstream(dir + "/site.cfg") << "uuid.getHostUuid = \"FALSE\"\n";
   /* The host identifier is kept for the process: a child of its own. */
   ChildResult r = RunInChild([&] {
      setenv("HOME", dir.c_str(), 1);
      if (CommonState_Get() == nullptr) {
         CommonState_Init();
      }
      // The defaults path has to be set before Preference_Init, so that the setting in site.cfg
      // applies when the identifier is requested.
      PreferenceSetHostDefaultsPath((dir + "/site.cfg").c_str());
      Preference_IDontWantPoll();
      Preference_Init();
      char *host = UUID_GetHostUUID();
      printf("%s", host);
      // _exit does not flush stdio buffers; without this the printed identifier would be lost.
      fflush(stdout);
      _exit(0);
   });
   char expected[16];
   // gethostid returns a long, which may be sign-extended where long has 64 bits. The cast keeps
   // the low 32 bits, so ffffffff80000001 prints as the eight digits 80000001.
   snprintf(expected, sizeof expected, "%08lx", (unsigned long)(uint32_t)gethostid());
   EXPECT_EQ(r.out, expected) << r.err;
   File_DeleteDirectoryTree(dir.c_str());
}

}  // namespace
