/*
 * quillanlibExportsTest.cpp --
 *
 *    quillanlib's exports by name, as scripts and Skerrow reach them.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <algorithm>

#include "winDll.h"

namespace {

// The complete list of exported names, compared with the library in both directions. An export
// that is added or removed must be changed here too. Each name may stand only once: a repeated one
// would raise the count compared below without matching another export.
const char *const kNames[] = {
   "Poll_Init", "Poll_Reset", "Poll_Callback", "Poll_CallbackRemove", "Poll_CB_RTime",
   "Poll_CB_RTimeRemove", "Poll_CB_Device", "Poll_CB_DeviceRemove", "Poll_Loop",
   "Poll_LoopTimeout", "W32Util_DebugService", "W32Util_SetSecurityDescriptorW",
   "W32Util_GetDefaultVMPath", "Util_GetCanonicalPath", "Hostinfo_GetMemoryInfoInPages",
   "W32Util_RegisterEventLog", "W32Util_UnregisterEventLog", "File_IsNtfsVolume",
   "File_DeleteEmptyDirectory", "File_CreateDirectory", "FileIO_Open", "FileIO_Close",
   "FileIO_GetSize", "FileIO_Read", "FileIO_Write",
   "Quillan_Init", "Quillan_SetMemoryRoutines", "Quillan_Free", "Quillan_Version",
   "Quillan_GetErrorMessage", "Quillan_ServerGetLastError", "Quillan_VMGetLastError",
   "Quillan_VMSetError", "Quillan_ServerInit", "Quillan_ServerTest",
   "Quillan_ConnectParamsNew", "Quillan_ConnectParamsDestroy", "Quillan_GetDefaultTCPPort",
   "Quillan_ServerNewEx", "Quillan_ServerNew", "Quillan_ServerDisconnect",
   "Quillan_ServerDestroy", "Quillan_ServerConnect", "Quillan_ServerConnectEx",
   "Quillan_ServerIsConnected",
   "Quillan_ServerGetTimeout",
   "Quillan_ServerSetTimeout",
   "Quillan_ServerExec",
   "Quillan_ServerVMQuery",
   "Quillan_ServerRegister",
   "Quillan_ServerShutdown",
   "Quillan_ServerEnumerate",
   "Quillan_ServerUnregister",
   "Quillan_ServerGetAsString",
   "Quillan_ServerGetResource",
   "Quillan_ServerSetAsString",
   "Quillan_ServerSetResource",
   "Quillan_ServerIsRegistered",
   "Quillan_ServerSingleVMQuery",
   "Quillan_ServerMultipleVMQuery",
   "Quillan_VMInit",
   "Quillan_VMNewEx",
   "Quillan_VMNew",
   "Quillan_VMDestroy",
   "Quillan_VMSetInteractive",
   "Quillan_VMConnect",
   "Quillan_VMConnectNoStart",
   "Quillan_VMConnectEx",
   "Quillan_VMIsConnected",
   "Quillan_VMDisconnect",
   "Quillan_VMGetTimeout",
   "Quillan_VMSetTimeout",
   "Quillan_VMAccessTimeout",
   "Quillan_VMGetProductInfo",
   "Quillan_VMIPCInitThread",
   "Quillan_VMRegisterCallback",
   "Quillan_VMUnregisterCallback",
   "Quillan_VMExit",
   "Quillan_VMStop",
   "Quillan_VMReset",
   "Quillan_VMStart",
   "Quillan_VMRequestStop",
   "Quillan_VMStopOrReset",
   "Quillan_VMRequestReset",
   "Quillan_VMSuspendToDisk",
   "Quillan_VMWho",
   "Quillan_VMInfo",
   "Quillan_VMGetId",
   "Quillan_VMGetPid",
   "Quillan_VMGetConfig",
   "Quillan_VMGetUptime",
   "Quillan_VMSetConfig",
   "Quillan_VMGetAsString",
   "Quillan_VMGetResource",
   "Quillan_VMSetAsString",
   "Quillan_VMSetResource",
   "Quillan_VMGetGuestInfo",
   "Quillan_VMGetHeartbeat",
   "Quillan_VMSetGuestInfo",
   "Quillan_VMGetCapabilities",
   "Quillan_VMGetExecutionState",
   "Quillan_GuestToolsLastActive",
   "Quillan_VMGetRemoteConnections",
   "Quillan_VMGetAsStringServerd",
   "Quillan_VMAnswerQuestion",
   "Quillan_VMGetExternalQuestion",
   "Quillan_VMDestroyExternalQuestion",
   "Quillan_VMCommit",
   "Quillan_VMAddRedo",
   "Quillan_VMDeviceConnect",
   "Quillan_VMDeviceDisconnect",
   "Quillan_VMDeviceIsConnected",
   "Quillan_GuestToolsInstallEnd",
   "Quillan_GuestToolsInstallBegin",
   "Quillan_VMSaveConfig",
   "Quillan_VMReloadConfig",
   "Quillan_VMSetConfigChanges",
   "Quillan_VMGetConfigFileName",
   "Quillan_VMCreateSnapshot",
   "Quillan_VMRevertSnapshot",
   "Quillan_VMDeleteSnapshot",
   "Quillan_VMHasSnapshot",
   "Quillan_VMGetRunAsUser",
   "Quillan_VMSetRunAsUser",
   "Gui_EventPost",
   "Gui_EventAppend",
   "DAZavo_NOP", "DAZavoPrintIPCStats", "Gui_SetToolsVersionState",
   "GuiHost_ToolInstallCallback",
};

// GetProcAddress returns a generic pointer, so the compiler cannot check these casts. Each type
// has to match the exported function's real parameters, or the call is undefined; change them
// together with the library.
typedef void (*InitFn)(bool);
typedef int (*DeviceFn)(void (*)(void *), void *, void *, bool);
typedef void (*LoopTimeoutFn)(bool, bool *, int, int);

TEST(QuillanlibTest, NamedExportsResolveAndWork)
{
   HMODULE module = LoadLibraryA(WinDll_PathFromBuild(TAMRIC_DLL_PATH).c_str());
   // An ASSERT rather than an EXPECT, since everything below needs the module. The loader's error
   // code goes into the failure text.
   ASSERT_NE(nullptr, module) << GetLastError();
   std::vector<std::string> names = WinDll_ExportedNames(module);
   for (const char *name : kNames) {
      // Each name is looked up twice, through the loader and in the list read from the module, so
      // the two views of the exports have to agree.
      EXPECT_NE(nullptr, GetProcAddress(module, name)) << name;
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;
   }
   // The loop proves that the listed names are exported; equal counts then prove that nothing else
   // is. One unlisted export makes the sizes differ by one.
   EXPECT_EQ(std::size(kNames), names.size());

   // The library's own poll loop: a device helper on a set event.
   ((InitFn)GetProcAddress(module, "Poll_Init"))(false);
   // Manual reset and already set, so the device is ready on the first pass of the loop and no
   // other thread has to signal it.
   HANDLE event = CreateEventA(NULL, TRUE, TRUE, NULL);
   // Static so that the lambda can reach it without a capture; only a captureless lambda converts
   // to the plain function pointer the export takes. It is zeroed separately because a static
   // keeps its count if the test is repeated in one process.
   static int fired;
   fired = 0;
   DeviceFn device = (DeviceFn)GetProcAddress(module, "Poll_CB_Device");
   ASSERT_EQ(0, device([](void *) { fired++; }, NULL, event, false));
   ((LoopTimeoutFn)GetProcAddress(module, "Poll_LoopTimeout"))(false, NULL, 0, 0);
   // Zero would mean that the loop missed the set event, and more than one that the callback ran
   // again while the event stayed set.
   EXPECT_EQ(1, fired);
   CloseHandle(event);

   // The four names of the one empty routine, and the start-up through
   // the exports: the caller's malloc is the C runtime's, shared with the
   // library, so the library's text comes back as it is.
   FARPROC nop = GetProcAddress(module, "DAZavo_NOP");
   for (const char *name :
        {"DAZavoPrintIPCStats", "Gui_SetToolsVersionState", "GuiHost_ToolInstallCallback"}) {
      // Compares addresses, not behaviour: giving any of these names a body of its own fails here.
      EXPECT_EQ(nop, GetProcAddress(module, name)) << name;
   }
   // Loading the library sets up only the common state, so the runtime is started here before the
   // calls that follow.
   EXPECT_TRUE(((bool (*)(void))GetProcAddress(module, "Quillan_Init"))());
   EXPECT_STREQ("1.01", ((const char *(*)(void))GetProcAddress(module, "Quillan_Version"))());
   // A code with no text of its own must still give a readable string, not null.
   EXPECT_STREQ("Unknown error",
                ((const char *(*)(int))GetProcAddress(module, "Quillan_GetErrorMessage"))(-999));
   // Comes last because the function pointers and the strings returned above belong to the library
   // and may not be used once it is unloaded.
   FreeLibrary(module);
}

} // namespace
