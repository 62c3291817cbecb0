/*
 * The host services' stand-in: starting them fails with a text for the user,
 * and no other operation answers as if an empty host were there.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "vmhs.h"

// The first test pins down how a failed start reports itself: a message code, a cleared state
// handle and a text that the caller frees. The second calls the operations on a null state and
// wants each one refused.
TEST(HostServicesUnavailable, StartFailsWithATextForTheUser)
{
   // Points at itself only to be non-null, so the check below shows that VMHS_InitEx cleared it.
   VMHSState *state = reinterpret_cast<VMHSState *>(&state);
   char *text = nullptr;
   EXPECT_EQ(VMDB_E_MESSAGE, VMHS_InitEx(nullptr, nullptr, 0, "/", VMHS_OPT_BASE, &state, &text));
   EXPECT_EQ(nullptr, state);
   ASSERT_NE(nullptr, text);
   EXPECT_STREQ(VMHS_GetLastError(nullptr), text);
   free(text);
   // Must accept the null state that a failed start leaves behind.
   VMHS_Exit(nullptr);
}

TEST(HostServicesUnavailable, EveryOperationRefuses)
{
   char path[VMDB_PATH_SIZE];
   // Preset to a non-null pointer, as locked is to true, so that an operation leaving its output
   // untouched fails the checks at the end.
   char *key = reinterpret_cast<char *>(path);
   bool locked = true;
   const char *args[] = {"-q", nullptr};
   struct Case {
      const char *name;
      std::function<VmdbResult()> call;
   } cases[] = {
      {"GetRootPath", [&] { return VMHS_GetRootPath(nullptr, path); }},
      {"GetVMKey", [&] { return VMHS_GetVMKey(nullptr, "/vms/a/a.ruk", &key); }},
      {"ManageVM", [&] { return VMHS_ManageVM(nullptr, "/vms/a/a.ruk", 0, 0, path); }},
      {"IsVMCfgLocked", [&] { return VMHS_IsVMCfgLocked(nullptr, "/vm/#a/", &locked); }},
      {"UnmanageVM", [&] { return VMHS_UnmanageVM(nullptr, "/vm/#a/", false); }},
      {"ManageProj", [&] { return VMHS_ManageProj(nullptr, "/projects/p/project.cfg", 0, path); }},
      {"UnmanageProj", [&] { return VMHS_UnmanageProj(nullptr, "/proj/#p/"); }},
      {"SetRukArgs", [&] { return VMHS_SetRukArgs(nullptr, args); }},
      {"SetLocale", [&] { return VMHS_SetLocale(nullptr, "fr"); }},
   };
   for (const Case &c : cases) {
      // Failures are negative, so zero or a positive code would count as an answer.
      EXPECT_LT(c.call(), 0) << c.name;
   }
   EXPECT_EQ(nullptr, key);
   EXPECT_FALSE(locked);
}
