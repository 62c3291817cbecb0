/*
 * dazavoTable.cpp --
 *
 *    The message table: its declaration rule and the fixed set of calls
 *    every process that speaks the protocol declares.  A declaration splits
 *    the signature into the part the caller sends and the part that comes
 *    back, and counts the output pointers a handler receives.
 */

#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "panic.h"
#include "util.h"

namespace {

// One row holds the arguments of one DAZavo_DeclareMessage call. The signature does most of the
// work: ">s>d<d" declares a text and an int sent by the caller and one int sent back. The name and
// signature pointers go into the table entry without being copied, so the texts must stay valid as
// long as the entry is used; string literals do.
struct Row {
   // Index into the state's table, and so unique across rows. The rows need not be sorted or
   // dense: 1, 3 and 2 come after 202, and 342 has no row.
   int number;
   const char *name;
   // One of the three DAZAVO_KIND values accepted at declaration. The declaration does not compare
   // it with the signature, so a new row must get it right by itself: IPC_Farewell is
   // DAZAVO_KIND_SAFE with nothing to send back, while the DAZAVO_KIND_MESSAGE rows here have no
   // output part.
   int kind;
   // Stored as given, like threadClass and destRequired. The declaration checks none of the three,
   // so a wrong value in a row raises no error there.
   uint32_t roleSet;
   // Pairs of prefix and letter, inputs first. '>' is an input, '*' an input array, '<' an output,
   // '&' an output array, and an array is followed by a d for its count. The letters are d for a
   // 32-bit int, a for a byte, f for a double, l for a 64-bit integer, s for a text, b for a block
   // with its length, and v for no value.
   const char *signature;
   uint32_t threadClass;
   bool destRequired;
};

/* In the order of declaration. */
const Row kRows[] = {
   {130, "Disk_CreatePlainDisk", DAZAVO_KIND_MESSAGE, 0x460000, ">s>d>d>d>d>b", 1, false},
   {131, "Disk_CreatePlainDisk2", DAZAVO_KIND_MESSAGE, 0x460000, ">s>d>d>d>d>b>d", 1, false},
   {132, "Disk_GetPlainParams", DAZAVO_KIND_SAFE, 0x460000, ">s<d<d<d<d<b<s", 1, false},
   {133, "Disk_GetPlainFileParams", DAZAVO_KIND_SAFE, 0x460000, ">s>s>d<d<d<d<d<b<s", 1, false},
   {134, "Disk_GetPlainDeviceParams", DAZAVO_KIND_SAFE, 0x460000, ">s>s<d<d<d<d<b<s", 1, false},
   {135, "Disk_SafeRawDiskGetInfo", DAZAVO_KIND_SAFE, 0x460000, ">s<b<s", 1, false},
   {136, "Disk_SafeRawDiskAllowDynamicDisks", DAZAVO_KIND_SAFE, 0x460000, "<a", 1, false},
   {137, "Disk_PlainCopyDeviceHoles", DAZAVO_KIND_SAFE, 0x460000, ">s>s>b<s", 1, false},
   {138, "Disk_BigCOWDiskCheck", DAZAVO_KIND_MESSAGE, 0x460000, ">s>d", 1, false},
   {139, "Disk_BigCOWDiskShrink", DAZAVO_KIND_MESSAGE, 0x460000, ">s", 1, false},
   {140, "Disk_PlainDiskGetDeviceParams", DAZAVO_KIND_SAFE, 0x460000, ">s>s<d<d<d<d<b<s", 1, false},
   {141, "Disk_SafeRawDiskSave", DAZAVO_KIND_MESSAGE, 0x460000, ">s>b", 1, false},
   {142, "Disk_SafeRawDiskLoad", DAZAVO_KIND_SAFE, 0x460000, ">s<b<b<s", 1, false},
   {143, "Disk_CDRawVerify", DAZAVO_KIND_SAFE, 0x460000, ">s<a", 1, false},
   {150, "AIOTestIPCStart", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 16, true},
   {151, "AIOTestIPCStop", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 16, true},
   {152, "AIOTestPingPongEnd", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 16, true},
   {153, "AIOTestPingPongSafeCall", DAZAVO_KIND_SAFE, 0x2b0000, ">d<d", 16, true},
   {154, "AIOTestPingPongMiddle", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 1, false},
   {155, "AIOTestPingPongCall", DAZAVO_KIND_UNSAFE, 0x2b0000, ">d<d", 1, false},
   {160, "Usb_EnumerateDevices", DAZAVO_KIND_SAFE, 0x460000, "&l<d&s<d&d<d<v", 1, false},
   {161, "Usb_ConnectDevice", DAZAVO_KIND_SAFE, 0x460000, ">d>l>d<d", 1, false},
   {170, "IPCTest_AtomicIn", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d>d>f>l>s>b", 6, true},
   {171, "IPCTest_AtomicOut", DAZAVO_KIND_UNSAFE, 0x2b0000, "<a<d<f<l<s<b<v", 6, true},
   {172, "IPCTest_AtomicMixed1", DAZAVO_KIND_UNSAFE, 0x2b0000, ">d>s>l<f<a<b<d", 6, true},
   {173, "IPCTest_AtomicMixed2", DAZAVO_KIND_UNSAFE, 0x2b0000, ">f>d>b<d<l<s<f", 6, true},
   {174, "IPCTest_ArrayMixed1", DAZAVO_KIND_UNSAFE, 0x2b0000, "*f>d*a>d>b<d<l<s<f", 6, true},
   {175, "IPCTest_ArrayMixed2", DAZAVO_KIND_UNSAFE, 0x2b0000, ">f*s>d>d>b&d<d&l<d&s<d<f", 6, true},
   {176, "IPCTest_ArrayMixed3", DAZAVO_KIND_UNSAFE, 0x2b0000, ">b>d*l>d&f<d&a<d<s<d", 6, true},
   {177, "IPCTest_ReturnInt", DAZAVO_KIND_UNSAFE, 0x2b0000, ">d<d", 6, true},
   {178, "IPCTest_ReturnDouble", DAZAVO_KIND_UNSAFE, 0x2b0000, ">f<f", 6, true},
   {179, "IPCTest_ReturnString", DAZAVO_KIND_UNSAFE, 0x2b0000, ">s<s", 6, true},
   {180, "DAZavoPrintIPCStats", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 0, true},
   {190, "MemHostGetFileNameIPC", DAZAVO_KIND_SAFE, 0x2b0000, "<s<d<v", 1, false},
   {191, "MemReserveOffsetIPC", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d<d", 1, false},
   {200, "DAZavo_NOP", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 0, true},
   {201, "IPC_CallerID", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 0, true},
   {202, "IPC_GetCurrentThreadID", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 0, true},
   {1, "IPC_InitialMessage", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d<d", 0, true},
   {3, "IPC_Farewell", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 0, true},
   {2, "IPC_QueryInterface", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d<d<d<d<a", 0, true},
   {203, "IPC_GetThreadIDUsername", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<s", 0, true},
   {212, "DUZMain_SetExpectUIToDie", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {213, "DUZMain_DoExit", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 136, false},
   {214, "DUZMain_ChangeDirectory", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 136, false},
   {215, "DUZ_Finalize", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 136, false},
   {216, "DUZ_Farewell", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 136, false},
   {217, "DUZ_SetLEDs", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {218, "DUZ_SetTypematicInfo", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d>d", 136, false},
   {219, "DUZ_SetMouseParams", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 136, false},
   {220, "DUZ_Beep", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d>d", 136, false},
   {221, "DUZ_EnableSVGA", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {222, "DUZ_FullScreenSynchronizeAck", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 136, false},
   {223, "DUZ_MonitorStoppedForMsg", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<a", 136, false},
   {224, "DUZ_RequestFullScreen", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 136, false},
   {225, "DUZ_IsGrabbed", DAZAVO_KIND_SAFE, 0x460000, "<a", 136, false},
   {226, "MKSKB_ReleaseAllKeys", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 136, false},
   {227, "DUZ_GetLegacySyncTimeValue", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 136, false},
   {228, "DUZ_GetCopyPasteValue", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 136, false},
   {229, "DUZ_SetCopyPasteValue", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {230, "DUZ_GetAutoHideValue", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 136, false},
   {231, "DUZ_SetAutoHideValue", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {232, "DUZ_Release", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d<v", 136, false},
   {233, "DUZ_UseAbsoluteMouse", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 136, false},
   {234, "DUZ_SaveScreenShotImage", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d", 136, false},
   {235, "DUZ_RUKTestPost", DAZAVO_KIND_MESSAGE, 0x460000, "", 136, false},
   {236, "DUZ_TestPost", DAZAVO_KIND_MESSAGE, 0x460000, "", 136, false},
   {210, "DUZMain_PowerOn", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 8, false},
   {211, "DUZMain_PowerOff", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 8, false},
   {240, "DUZServer_RequestInitial", DAZAVO_KIND_MESSAGE, 0x100000, "", 136, false},
   {241, "DUZServer_RequestUpdate", DAZAVO_KIND_MESSAGE, 0x100000, ">d>d", 136, false},
   {242, "DUZServer_RequestKeyboard", DAZAVO_KIND_MESSAGE, 0x100000, ">d>d", 136, false},
   {243, "DUZServer_RequestMouse", DAZAVO_KIND_MESSAGE, 0x100000, ">d>d>d>d>d>d>d", 136, false},
   {244, "DUZServer_RequestMouse2", DAZAVO_KIND_MESSAGE, 0x100000, ">d>d>d>d>d>d>d>d>d", 136, false},
   {245, "DUZServer_UpdateSelection", DAZAVO_KIND_MESSAGE, 0x100000, ">d*d>d", 136, false},
   {246, "DUZServer_ClearSelection", DAZAVO_KIND_MESSAGE, 0x100000, "", 136, false},
   {247, "DUZServer_GrabXY", DAZAVO_KIND_MESSAGE, 0x100000, ">d>d>d>d", 136, false},
   {248, "DUZServer_Focus", DAZAVO_KIND_MESSAGE, 0x100000, ">d", 136, false},
   {249, "DUZServer_RUKTestPost", DAZAVO_KIND_MESSAGE, 0x100000, "", 136, false},
   {250, "DUZClient_ReceiveFBLayout", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d>d>d>d>d>d>d>d>d", 8, false},
   {251, "DUZClient_ReceiveFBUpdate", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d*d>d", 8, false},
   {252, "DUZClient_ReceiveRectRLE", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d*d>d", 8, false},
   {253, "DUZClient_ReceiveRectHextile", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d*d>d", 8, false},
   {254, "DUZClient_ReceiveFBCMapUpdate", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d*d>d", 8, false},
   {255, "DUZClient_ReceiveRectFill", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d>d", 8, false},
   {256, "DUZClient_ReceiveRectCopy", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d>d>d", 8, false},
   {257, "DUZClient_ReceiveDefineCursor", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d>d>d*d>d", 8, false},
   {258, "DUZClient_ReceiveDisplayCursor", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d", 8, false},
   {259, "DUZClient_ReceiveDisplayCursorBypass", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d>d", 8, false},
   {260, "DUZClient_ReceiveUpdateStart", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d", 8, false},
   {261, "DUZClient_ReceiveUpdateEnd", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d", 8, false},
   {262, "DUZClient_GetSelection", DAZAVO_KIND_MESSAGE, 0x180000, "", 8, false},
   {263, "DUZClient_SetSelection", DAZAVO_KIND_MESSAGE, 0x180000, ">d*d>d", 8, false},
   {264, "DUZClient_ReceiveDefineAlphaCursor", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d>d>d*d>d", 8, false},
   {265, "DUZ_ClientBackdoorSetPtr", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d", 8, false},
   {266, "DUZ_ClientSetLEDs", DAZAVO_KIND_MESSAGE, 0x180000, ">d", 8, false},
   {267, "DUZ_ClientSetTypematicInfo", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d>d", 8, false},
   {268, "DUZ_ClientSetMouseParams", DAZAVO_KIND_MESSAGE, 0x180000, ">d>d", 8, false},
   {269, "DUZ_ClientUseAbsoluteMouse", DAZAVO_KIND_MESSAGE, 0x180000, ">d", 8, false},
   {270, "Gui_AppStateChangeStateCallback", DAZAVO_KIND_MESSAGE, 0x10000, ">d>d", 2, true},
   {271, "Gui_GuestStateChangeStateCallback", DAZAVO_KIND_MESSAGE, 0x10000, ">d", 2, true},
   {272, "Gui_DialogRemote", DAZAVO_KIND_MESSAGE, 0x10000, ">d>d>s*s>d>d", 2, true},
   {273, "Gui_DialogRevoke", DAZAVO_KIND_MESSAGE, 0x10000, ">d>d>d", 2, true},
   {274, "Gui_WarnCollision", DAZAVO_KIND_MESSAGE, 0x10000, "", 2, true},
   {275, "GuiHost_RegisterConfigurableDevice", DAZAVO_KIND_MESSAGE, 0x10000, ">s", 2, true},
   {276, "GuiHost_ResetConfigurableDevices", DAZAVO_KIND_MESSAGE, 0x10000, "", 2, true},
   {277, "GuiHost_Connect", DAZAVO_KIND_MESSAGE, 0x10000, ">s>s", 2, true},
   {278, "Gui_SetResumedSession", DAZAVO_KIND_SAFE, 0x10000, ">d", 2, true},
   {279, "Gui_SetToolsRunningState", DAZAVO_KIND_MESSAGE, 0x10000, ">d", 2, true},
   {280, "Gui_SetToolsStateChangesSupported", DAZAVO_KIND_MESSAGE, 0x10000, ">d", 2, true},
   {281, "Gui_SetToolsVersionState", DAZAVO_KIND_MESSAGE, 0x10000, ">d", 2, true},
   {282, "GuiHost_ToolInstallCallback", DAZAVO_KIND_MESSAGE, 0x10000, ">d", 2, true},
   {283, "GuiHost_MarkModified", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {284, "GuiHost_UpdateSessionState", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {285, "Gui_AddStatusMessageWithId", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d>d", 6, true},
   {286, "Gui_RemoveStatusMessage2", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {287, "Gui_ReplaceStatusMessage2", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s>d", 6, true},
   {288, "GuiHost_SetMRU", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d*s>d", 6, true},
   {289, "GuiHost_SetBusyCursor", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {290, "GuiHost_SetUserName", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {291, "GuiHost_GoToURL", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {292, "GuiHost_HelpFor", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {293, "GuiHost_AddLED", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s>d", 6, true},
   {294, "GuiHost_UpdateLED", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {295, "GuiHost_RemoveLED", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {296, "Gui_UpdatePaths", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>s>s>s", 6, true},
   {297, "GuiHost_UpdateMHz", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {298, "GuiHost_UpdateMHz2", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "*d>d", 6, true},
   {299, "Gui_Farewell", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 6, true},
   {300, "GuiHost_Configure", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {301, "GuiHost_FullScreenCallback", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {302, "GuiHost_ScrollTo", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {303, "GuiHost_SetVTNumber", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {304, "Gui_SetHotkeyPrefix", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {305, "GuiHost_NotifyResize", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {306, "GuiHost_SetShellColormap", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {307, "GuiHost_Raise", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {308, "GuiHost_ResizeVmWindow", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {312, "GuiHost_InitialDialogForget", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {313, "GuiHost_InitialDialog", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "*s>d", 6, true},
   {314, "GuiHost_FileWizard", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {315, "GuiHost_FileOpen", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {316, "GuiHost_FileNew", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {317, "Gui_ChangeDirectory", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {318, "GUISetScrollSizes", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {319, "GUIFullScreen", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {320, "GUIGrabInput", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {321, "GUIExitApplication", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {322, "GUIRequestFullScreenCallback", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {323, "GuiHost_FileBrowseDirDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d*s>d", 6, true},
   {324, "GuiHost_FileBrowseFileDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d*s>d", 6, true},
   {325, "Gui_FileBrowseDeviceDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d*s>d>d", 6, true},
   {326, "Gui_GetMemoryInfoDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d>d", 6, true},
   {327, "Gui_CreateDirDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d", 6, true},
   {328, "Gui_GetRukMiscInfoDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d>s>d", 6, true},
   {329, "Gui_SetFileExistence", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d", 6, true},
   {330, "Gui_SetFreeSpace", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d>d", 6, true},
   {331, "Gui_FloppyImageCreateDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d", 6, true},
   {332, "Gui_GetDiskInfoDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d>d>d>s>d", 6, true},
   {333, "Gui_GetDiskInfoDone2", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d>d>d>s>d>s>d>d>s>s>d", 6, true},
   {334, "Gui_GetDiskVersionDone", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s>d", 6, true},
   {335, "Gui_DiskCOWCreateDone", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {336, "Gui_DiskPlainCreateDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {337, "GuiHost_ConfigRevert", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 6, true},
   {338, "GuiHost_ChangeGeneration", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {339, "GuiHost_SetRUKType", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {340, "GuiHost_SetRUKPlatform", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {341, "GuiHost_PopupDevicePanel", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 6, true},
   {343, "GuiHost_DiskCOWCreateDone", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {344, "GuiHost_DiskPlainCreateDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {345, "GuiHost_FloppyImageCreateDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {346, "GuiHost_GetDiskInfoDone", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d>d>d>d>s", 6, true},
   {347, "GuiHost_SetMemoryInfo", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {348, "GuiHost_SetUpgradeDiskState", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 6, true},
   {349, "GuiHost_DiskDefragDone", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 6, true},
   {350, "GuiMain_ServerDUZGone", DAZAVO_KIND_MESSAGE, 0x100000, "", 6, true},
   {351, "GuiMain_GetConnectionInfo", DAZAVO_KIND_UNSAFE, 0x180000, "<s<s<s<s<d<v", 6, true},
   {352, "GuiMain_SetExpectDUZToDie", DAZAVO_KIND_SAFE, 0x2b0000, ">d", 6, true},
   {353, "GuiMain_DoExit", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 6, true},
   {360, "Msg_PostRemote", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">d>s<v", 6, true},
   {361, "Msg_ChooseFile", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>s<s", 6, true},
   {362, "Msg_QuestionRemote", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "*s>d>s<d", 6, true},
   {363, "Msg_ProgressRemote", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>d>d<d", 6, true},
   {364, "Msg_HintRemote", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>d<a<d", 6, true},
   {373, "AIOSlaveExitCleanly", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 16, true},
   {374, "AIOSlaveStartPseudoCall", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 16, true},
   {375, "AIOSlaveProcessAIO", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d>d>l", 16, true},
   {370, "AIOPanicMaster", DAZAVO_KIND_SAFE, 0x2b0000, ">d>d>s", 1, false},
   {371, "AIOEndPseudoCall", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 1, false},
   {372, "AIOMaster", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d>l", 1, false},
   {380, "ACL_GetCapabilities", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {381, "ACL_GetCapabilitiesUsername", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s<d", 1, false},
   {382, "ACL_AccessCheckCaller", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<a", 1, false},
   {383, "ACL_AccessCheckRUK", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<a", 1, false},
   {390, "APM_GUIRequestSuspend", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {400, "AppState_ChangeState", DAZAVO_KIND_MESSAGE, 0x460000, ">d>d", 1, false},
   {401, "AppState_QueryState", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<d", 1, false},
   {410, "BarrierFirst", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d", 1, false},
   {411, "BarrierLast", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d", 1, false},
   {412, "BarrierBarrier", DAZAVO_KIND_SAFE, 0x2b0000, ">s>s>d", 1, false},
   {413, "BarrierFail", DAZAVO_KIND_SAFE, 0x2b0000, ">s", 1, false},
   {414, "BarrierDone", DAZAVO_KIND_SAFE, 0x2b0000, ">d", 0, true},
   {420, "Checkpoint_CheckDisksType", DAZAVO_KIND_SAFE, 0x2b0000, "<a", 1, false},
   {421, "Checkpoint_GetDefaultConfigName", DAZAVO_KIND_SAFE, 0x2b0000, "<s", 1, false},
   {422, "Checkpoint_FilesExist", DAZAVO_KIND_SAFE, 0x2b0000, ">s>s<a", 1, false},
   {423, "Checkpoint_InitConfigValueName", DAZAVO_KIND_MESSAGE, 0x2b0000, ">s>s>s", 1, false},
   {424, "Checkpoint_SaveFromSuspend", DAZAVO_KIND_UNSAFE, 0x2b0000, ">s>s<a", 1, false},
   {425, "Checkpoint_SaveAsCheckpoint", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 1, false},
   {430, "ConfigGetString", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>s<s<v", 1, false},
   {431, "ConfigGetAny", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>s<s<v", 1, false},
   {432, "ConfigGetAsString", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s<s<v", 1, false},
   {433, "ConfigGetPathName", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>s<s<v", 1, false},
   {434, "ConfigGetLong", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<d<v", 1, false},
   {435, "ConfigGetTriState", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<d<v", 1, false},
   {436, "ConfigGetBool", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<a<v", 1, false},
   {437, "ConfigGetDouble", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>f<f<v", 1, false},
   {438, "ConfigNotSet", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s<a<v", 1, false},
   {439, "ConfigSetString", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>s<v", 1, false},
   {440, "ConfigSetAny", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>s<v", 1, false},
   {441, "ConfigSetLong", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<v", 1, false},
   {442, "ConfigSetTriState", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<v", 1, false},
   {443, "ConfigSetBool", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>d<v", 1, false},
   {444, "ConfigSetDouble", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s>f<v", 1, false},
   {445, "ConfigMarkModified", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {446, "Config_FileWasModified", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {447, "ConfigFileIsPresent", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {448, "ConfigFileIsWritable", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {449, "ConfigDB_EnumerateDevices", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<s<v", 1, false},
   {450, "ConfigDB_FileGetFullPath", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<s", 1, false},
   {451, "ConfigDB_SetFromString", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {460, "VUI_RequestDeviceConnect", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {461, "Device_DisconnectAndEdit", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {462, "Device_Connect", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {470, "GuestOS_GetOSName", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<s", 1, false},
   {471, "MonitorControl_DisableAccel", DAZAVO_KIND_MESSAGE, 0x460000, ">d", 1, false},
   {490, "Main_HasFocus", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 1, false},
   {491, "Main_SetPriority", DAZAVO_KIND_MESSAGE, 0x2b0000, ">d", 1, false},
   {492, "Main_OpenConfig", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {493, "Main_SaveConfig", DAZAVO_KIND_MESSAGE, 0x460000, ">s>d", 1, false},
   {494, "Main_FileOpen", DAZAVO_KIND_MESSAGE, 0x460000, "", 1, false},
   {495, "Main_CheckpointSave", DAZAVO_KIND_MESSAGE, 0x460000, "", 1, false},
   {496, "Main_UIThreadID", DAZAVO_KIND_SAFE, 0x2b0000, "<d", 1, false},
   {497, "Main_DUZThreadID", DAZAVO_KIND_SAFE, 0x2b0000, "<d", 1, false},
   {500, "SharedAreaAllocIPC", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d<d", 1, false},
   {510, "ToolInstall_Begin", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {511, "ToolInstall_End", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {520, "Tools_LastActive", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {521, "Tools_GuestOsStateChange", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d<a", 1, false},
   {522, "Tools_GuestOsHaltReboot", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">d<a", 1, false},
   {523, "Tools_GetGuestOsPhase", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {524, "Tools_GetState", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {525, "Tools_OnMouseGrab", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {526, "Tools_AreRunning", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {530, "RUK_Exit", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 1, false},
   {531, "RUK_PowerOff", DAZAVO_KIND_MESSAGE, 0x2b0000, "", 1, false},
   {532, "RUK_Panic", DAZAVO_KIND_MESSAGE, 0x2b0000, ">s", 1, false},
   {533, "RUK_RequestPowerOn", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {534, "RUK_RequestPowerOff", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {535, "RUK_RequestReset", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {536, "RUK_RequestExit", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {126, "RUK_RequestCommit", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d>d", 1, false},
   {127, "RUK_AddRedo", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {537, "RUK_GetVMID", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {538, "RUK_GetRUKPID", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {539, "RUK_TestQuestion", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {540, "RUK_TestPost", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {541, "RUK_TestHint", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {542, "RUK_TestProgress", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {543, "RUK_Farewell", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 1, false},
   {4, "RUK_Version", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<s<s<v", 1, false},
   {5, "RUK_VersionExtended", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<s<s<s<d<v", 1, false},
   {544, "RUK_SetConfigChanges", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>b", 1, false},
   {545, "RUK_GetConfigGeneration", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {546, "RUK_RequestSoftPowerOn", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {547, "RUK_RequestSoftHalt", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {548, "RUK_RequestSoftReboot", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {549, "RUK_RequestSoftResume", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {550, "RUK_RequestSoftSuspend", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {551, "RUK_IsMonitorRunning", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {560, "VUIPostX", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">d>s<v", 1, false},
   {561, "VUIPostX2", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">d>s>s<v", 1, false},
   {562, "VUIChoose", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>s<s", 1, false},
   {563, "VUIQuestionX", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "*s>d>s<d", 1, false},
   {564, "VUIQuestionX2", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "*s>d>s>s<d", 1, false},
   {565, "VUIProgress", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>d>d<d", 1, false},
   {566, "VUIHintX", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>d<a<d", 1, false},
   {569, "VUI_InitialDialogRecv", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {570, "VUI_DialogReply", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d>d", 1, false},
   {571, "VUI_Register", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {572, "VUI_UpdateUI", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, "", 1, false},
   {573, "VUI_IsBlocked", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<a", 1, false},
   {574, "VUI_NumberOfClients", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d", 1, false},
   {575, "VUI_Who", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<d&s<d<v", 1, false},
   {576, "VUI_GetMemoryInfo", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 1, false},
   {577, "VUI_GetMemoryInfo2", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {578, "VUI_GetUsername", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "<s", 1, false},
   {579, "VUI_GetRukMiscInfo", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d", 1, false},
   {580, "VUI_GetFileExistence", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {581, "VUI_CreateDir", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {582, "VUI_GetFreeSpace", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {583, "VUI_FloppyImageCreate", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {584, "VUI_FloppyImageCreate2", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {585, "VUI_GetDiskInfo", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {586, "VUI_GetDiskInfo2", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {587, "VUI_GetDiskInfo3", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {588, "VUI_GetDiskVersion", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>d", 1, false},
   {589, "VUI_SetDiskVersion", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>d<d", 1, false},
   {590, "VUI_DiskCOWCreate", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>s>d>d", 1, false},
   {591, "VUI_DiskCOWCreate2", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>s>d>d>d", 1, false},
   {592, "VUI_GetRUKType", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 1, false},
   {593, "VUI_GetRUKPlatform", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 1, false},
   {594, "VUI_GetAndDisplayURL", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>d", 1, false},
   {596, "VUI_GuestRpcSend", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>b", 1, false},
   {597, "VUI_UpgradeDisk", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {598, "VUI_DiskVersionVerify", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d", 1, false},
   {599, "VUI_GetResumedSession", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, "", 1, false},
   {600, "FileBrowse_Dir", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s", 1, false},
   {601, "FileBrowse_File", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>s", 1, false},
   {602, "DeviceBrowse_Device", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>d", 1, false},
   {610, "MStat_Query", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s<s<a", 1, false},
   {620, "Preference_SetBool", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s", 1, false},
   {621, "Preference_SetTriState", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s", 1, false},
   {622, "Preference_SetLong", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">d>s", 1, false},
   {623, "Preference_SetString", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">s>s", 1, false},
   {624, "Preference_GetBool", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s<a", 1, false},
   {625, "Preference_GetTriState", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s<d", 1, false},
   {626, "Preference_GetLong", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">d>s<d", 1, false},
   {627, "Preference_GetString", DAZAVO_KIND_SAFE, DAZAVO_ROLE_ANY, ">s>s<s", 1, false},
   {628, "Preference_ResetHints", DAZAVO_KIND_MESSAGE, 0x460000, "", 1, false},
   {630, "LogSlaveSwitchFileStart", DAZAVO_KIND_SAFE, 0x2b0000, "", 0, true},
   {631, "LogSlaveSwitchFile", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d>d", 0, true},
   {632, "LogUpdateState", DAZAVO_KIND_SAFE, 0x2b0000, ">d>d", 0, true},
   {633, "Log_SetAlwaysKeep", DAZAVO_KIND_SAFE, 0x2b0000, ">d", 0, true},
   {634, "Log_RemoveFile", DAZAVO_KIND_SAFE, 0x2b0000, ">d<a", 0, true},
   {640, "MonitorAction_AddIPC", DAZAVO_KIND_MESSAGE, DAZAVO_ROLE_ANY, ">b>d", 1, false},
   {650, "Serverd_Get", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>s<s", 34, false},
   {651, "Serverd_Set", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s>s>s<s<d", 34, false},
   {652, "Serverd_Enumerate", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "&s<d<v", 34, false},
   {653, "Serverd_Exec", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s<s", 34, false},
   {654, "Serverd_Register", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s<d", 34, false},
   {655, "Serverd_Unregister", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s<d", 34, false},
   {656, "Serverd_Shutdown", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "<a", 34, false},
   {657, "Serverd_VMQuery", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "*s>d*s>d&s<d<a", 34, false},
   {658, "Serverd_IsRegistered", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, ">s<a<a", 34, false},
   {659, "Serverd_GetProductInfo", DAZAVO_KIND_UNSAFE, DAZAVO_ROLE_ANY, "<s<s<s<d<v", 34, false},
   {660, "Serverd_ReserveMAC", DAZAVO_KIND_UNSAFE, 0x10000, ">s<a", 34, false},
   {670, "Channel_AllocateIPC", DAZAVO_KIND_SAFE, 0x2b0000, ">s>d<d", 1, false},
   {671, "Channel_AllocSigIPC", DAZAVO_KIND_SAFE, 0x2b0000, ">d>d<d", 1, false},
};

// Decides where the input part of a signature ends. The first element with one of these prefixes
// starts the output part, and the rest of the string goes with it, so an input cannot follow an
// output. '|' and '$' end the input part as well, but the output loop in DAZavo_DeclareMessage
// asserts '<' or '&' and so turns them away.
bool
IsOutputPrefix(char c)
{
   return c == '<' || c == '&' || c == '|' || c == '$';
}

// Counts the argument words an input part takes, with the same weights as DAZavoUnmarshalInputs,
// so that a signature accepted at declaration stays within the word limit when a call is decoded.
// The two must be changed together. For ">s>d>d>d>d>b" the result is 5 * 1 + 2 = 7; for an empty
// input part it is 0.
int
InputWords(const char *sig)
{
   int words = 0;
   // sig must not be NULL and must already end before the outputs: nothing here stops at '<', so a
   // whole signature would have its outputs counted too.
   for (const char *p = sig; p[0] != '\0'; p += 2) {
      if (p[0] == '*') {
         // Pointer and count, whatever the element letter, so "*a>d" and "*l>d" both give 2.
         words += 2;
         // Steps over the count element, which the two words already include. Together with the
         // loop's own step this moves four characters; without it "*f>d" would give 3.
         p += 2;
      } else {
         // Two words stand for a block's pointer and length, for an 8-byte f or l, and for the
         // signature and values of a nested call; a d, a or s takes one. IPCTest_AtomicIn,
         // ">d>d>f>l>s>b", gives 1 + 1 + 2 + 2 + 1 + 2 = 9.
         words += (p[1] == 'b' || p[1] == 'f' || p[1] == 'l' || p[1] == '.') ? 2 : 1;
      }
   }
   return words;
}

} // namespace

// Fills the table entry for one message. It checks the arguments, stores them as given, finds the
// first output element, cuts the signature there, and then holds the input words and output
// pointers against the limits. There is no error return: a bad declaration is reported by ASSERT,
// VERIFY or NOT_REACHED, so callers have nothing to test.
void
DAZavo_DeclareMessage(int number, const char *name, int kind, uint32_t roleSet,
                      const char *signature, uint32_t threadClass, bool destRequired)
{
   // number is used as an index right after this. The rows of this table go up to 671, so
   // DAZAVO_MAX_MESSAGES must be larger than that.
   ASSERT(number >= 0 && number < DAZAVO_MAX_MESSAGES);
   DAZavoState *ds = DAZavoGetState();
   // The state must exist before the first declaration, because the entries live in it and there
   // is no other place to record a message.
   VERIFY(ds != NULL);
   IPCFunctionEntry *e = &ds->table[number];
   // A non-NULL signature is what marks an entry as declared, so entries must start out with it
   // NULL. A number used twice is caught here, and so is a second run of
   // DAZavo_RegisterMessageTable on the same state. A message with an empty signature counts as
   // declared as well, since "" is not NULL.
   ASSERT(e->signature == NULL);
   // A new kind has to be added to this list before a row can use it.
   ASSERT(kind == DAZAVO_KIND_MESSAGE || kind == DAZAVO_KIND_UNSAFE || kind == DAZAVO_KIND_SAFE);
   // Elements are two characters long, and the loops here and in the marshalling code step by two.
   // With an odd length such as ">s>" they would go from offset 2 to offset 4 and miss the
   // terminator at offset 3.
   ASSERT(strlen(signature) % 2 == 0);

   e->name = name;
   // Keeps the caller's pointer to the uncut text, and from here on the entry counts as taken for
   // the duplicate check above.
   e->signature = signature;
   e->kind = kind;
   e->threadClass = threadClass;
   e->roleSet = roleSet;
   e->destRequired = destRequired;
   // A private copy is needed because the split writes a terminator into it, while the signature
   // passed in may be a literal and must not be changed. An empty signature still gives an
   // allocated empty string, so inSig can be walked without a NULL test.
   e->inSig = UTIL_STRDUP(signature);
   // Stays NULL when the signature has no output part. The counting loop below,
   // DAZavoMarshalOutputs and DAZavoUnmarshalOutputs all accept a NULL signature and treat it as
   // no outputs.
   e->outSig = NULL;

   // Declared outside the loop because it is needed afterwards: it is left at the split point,
   // which is either the first output element or the terminator.
   char *p = e->inSig;
   // The count behind an array is not skipped but visited as an ordinary >d, which passes the same
   // checks. Only InputWords has to treat the pair as one.
   for (; p[0] != '\0' && !IsOutputPrefix(p[0]); p += 2) {
      // strchr also finds the terminator of the string it searches, so a missing letter would pass
      // without the second test. v is not in the list: it can be declared as an output only.
      ASSERT(strchr("absdfl.", p[1]) != NULL && p[1] != '\0');
      // The loop condition has already stopped at the output prefixes, so this rejects whatever
      // else is unknown, a '+' for instance.
      ASSERT(p[0] == '>' || p[0] == '*');
      if (p[0] == '*') {
         // Blocks and nested calls cannot be array elements: AppendArray and ElementBytes handle
         // only these five letters.
         ASSERT(strchr("dasfl", p[1]) != NULL);
         // The count must come directly behind its array. DAZavoUnmarshalInputs steps over both
         // elements at once, so another element in this place would be skipped without being
         // decoded. If the signature ends at the array, p[2] is the terminator, the first test
         // fails and p[3] is not read.
         ASSERT(p[2] == '>' && p[3] == 'd');
      }
   }
   // With no output element p is at the terminator: inSig already equals the full signature and
   // outSig remains NULL.
   if (p[0] != '\0') {
      // The tail must be copied before it is cut off, since p points into inSig and would read as
      // empty afterwards. For IPC_QueryInterface, ">s>d>d<d<d<d<a", p stops at offset 6, outSig
      // becomes "<d<d<d<a" and inSig is shortened to ">s>d>d".
      e->outSig = UTIL_STRDUP(p);
      *p = '\0';
   }
   // Runs after the cut so that only inputs are counted. DAZavoUnmarshalInputs refuses anything
   // above the same limit, so without this check an oversized declaration would show up only
   // later, as calls that fail to decode. Gui_GetDiskInfoDone2 has thirteen one-word inputs, so
   // the limit cannot go below 13 while that row exists.
   ASSERT(InputWords(e->inSig) <= DAZAVO_MAX_INPUT_WORDS);

   // Counts pointers, not signature elements; the two differ for b and v. The result has to equal
   // the number of slots that DAZavoMarshalOutputs reads and DAZavoUnmarshalOutputs fills, so a
   // new letter needs the same weight in all three places.
   e->outPtrCount = 0;
   // outSig may be NULL here. Steps of one element are enough, because an array and its count add
   // one pointer each in two turns of the loop: "&s<d" gives 2.
   for (const char *q = e->outSig; q != NULL && q[0] != '\0'; q += 2) {
      // Once the output part has begun, only outputs may follow, so "<d>d" is caught at its second
      // element.
      ASSERT(q[0] == '<' || q[0] == '&');
      if (q[0] == '&') {
         // The same five element letters as for input arrays, so a declared output array is one
         // that both output functions have a case for. The test for '\0' is needed here because,
         // unlike in the input loop, no earlier check has ruled out a missing letter.
         ASSERT(strchr("dasfl", q[1]) != NULL && q[1] != '\0');
         // The count of an output array carries '<' where an input array has '>'. Both output
         // functions step over it together with the array and use the slot after the array's for
         // the count, so it has to be an int right behind the array.
         ASSERT(q[2] == '<' && q[3] == 'd');
      }
      switch (q[1]) {
      case 'a':
      case 'd':
      case 'f':
      case 'l':
      case 's':
         // One pointer to the place for the value, whatever its width. The letter of an array
         // element reaches this line too, and then it stands for the slot that holds the array's
         // address.
         e->outPtrCount += 1;
         break;
      case 'b':
         // A block is one element but has two slots, the data pointer and the length.
         // IPCTest_AtomicOut, "<a<d<f<l<s<b<v", therefore gives 5 * 1 + 2 + 0 = 7.
         e->outPtrCount += 2;
         break;
      // v takes no slot and no payload bytes, so "<s<d<v" gives 2. It does make outSig non-NULL:
      // ConfigSetBool, whose only output is v, has an output part with a pointer count of 0.
      case 'v':
         break;
      // A '.' ends up here: a nested call can be sent as an input but not returned, and
      // DAZavoUnmarshalOutputs has no case for it either.
      default:
         NOT_REACHED();
      }
   }
   // Input words and output pointers share one budget. For IPCTest_ArrayMixed2 the inputs
   // ">f*s>d>d>b" take 2 + 2 + 1 + 2 = 7 words and the outputs "&d<d&l<d&s<d<f" take 2 + 2 + 2 + 1
   // = 7 pointers, 14 in all. The bound also means that the per-word arrays in
   // DAZavoUnmarshalOutputs, with DAZAVO_MAX_ARGS places, have room for the outputs of a declared
   // message.
   ASSERT(InputWords(e->inSig) + e->outPtrCount <= DAZAVO_MAX_ARGS);
}

// Puts the whole of kRows into the current state. It may run once per state and needs the state to
// exist already; a repeat is caught by the duplicate check in DAZavo_DeclareMessage. The result is
// always true, because a faulty row is reported by the assertions in that function and not by a
// return value.
bool
DAZavo_RegisterMessageTable(void)
{
   // Each row touches only the entry of its own number, so the order of the rows does not change
   // the finished table, and a new row can go anywhere as long as its number is free.
   for (const Row &r : kRows) {
      DAZavo_DeclareMessage(r.number, r.name, r.kind, r.roleSet, r.signature, r.threadClass,
                            r.destRequired);
   }
   return true;
}

// Answers from kRows and not from the state's table, so it works before the state exists and gives
// the same answer before and after registration. A message declared by a direct call to
// DAZavo_DeclareMessage, without a row here, is not found.
bool
DAZavoIsDeclaredNumber(int number)
{
   // A linear search, because the rows are not sorted by number. The argument is compared and not
   // used as an index, so a negative or very large number needs no range check; it matches no row.
   for (const Row &r : kRows) {
      if (r.number == number) {
         return true;
      }
   }
   // Gaps in the numbering end here: 127 and 130 have rows, 128 and 129 do not.
   return false;
}
