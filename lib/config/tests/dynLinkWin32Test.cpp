/*
 * dynLinkWin32Test.cpp --
 *
 *    The run-time link table, with a library that cannot be loaded.
 */

#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "dynLink.h"

namespace {

int gLoads;

void *
CountingLoader(const char *name)
{
   gLoads++;
   return (void *)LoadLibraryA(name);
}

TEST(DynLinkWin32Test, AMissingLibraryResolvesToNullAndIsLoadedOnce)
{
   // The test's environment disables the library (WINEDLLOVERRIDES), so
   // its load really fails.
   DynLink_SetLoaderForTest(CountingLoader);
   SetLastError(0);
   EXPECT_EQ(nullptr, DynLink_GetProc(DYNLINK_UPDATE_DRIVER_FOR_PNP_DEVICES));
   EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
   SetLastError(0);
   EXPECT_EQ(nullptr, DynLink_GetProc(DYNLINK_UPDATE_DRIVER_FOR_PNP_DEVICES));
   EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
   EXPECT_EQ(1, gLoads);   // not tried again

   // Rows of a library that loads resolve, and load it once for all.
   void *path = DynLink_GetProc(DYNLINK_GET_VOLUME_PATH_NAME);
   EXPECT_EQ((void *)GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetVolumePathNameA"), path);
   EXPECT_NE(nullptr, DynLink_GetProc(DYNLINK_GET_VOLUME_PATH_NAME + 1));
   EXPECT_EQ(2, gLoads);
   DynLink_SetLoaderForTest(NULL);
}

} // namespace
