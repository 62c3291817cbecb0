/*
 * The machine's configuration values and the machine subtree's small
 * blocks, checked against the documented columns: every node with its
 * type, default, protection and version, wherever the block runs; the
 * values each node accepts; keys that no peer may reach, in the committed
 * state, in its request copies and in every command input.
 */

#include <map>
#include <set>

#include "schemaTestSupport.h"

namespace {

// No row uses this number as a real protection; those are 0 and 7. The attribute test replaces it
// by the protection the block was started with, so one table serves a start at 1 and at 7.
constexpr uint32_t kInh = 0xffffffff;   // the protection of the start level

// One expected node. Paths are relative to wherever the block is started and have no trailing
// slash; the tests add one when they look up a schema node.
struct CfgRow {
   const char *path;
   VmdbSchemaType type;
   // nullptr means that the node has no default, which the attribute test distinguishes from an
   // empty default.
   const char *def;
   // Either kInh or a fixed protection that holds wherever the block runs: 0 for a node hidden
   // from peers, 7 for one that peers may write even in the committed state.
   uint32_t protection;
   // 0 stands for version 0.0.
   int since;   // 13 for 1.3
};

/* The configuration values in declaration order, with the columns Type,
 * Default, Protection and Since as documented. */
const CfgRow kCfgRows[] = {
   {"generationNo", VMDB_TYPE_INT, "0", kInh, 0},
   {"cfgVersion", VMDB_TYPE_INT, "0", kInh, 13},
   {"hwVersion", VMDB_TYPE_INT, "0", kInh, 13},
   {"name", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"guestOS", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"annotation", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"uuid", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"uuid/location", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"uuid/bios", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"autostart", VMDB_TYPE_ENUM, "none", kInh, 0},
   {"autostop", VMDB_TYPE_ENUM, "poweroff", kInh, 0},
   {"autostartOrder", VMDB_TYPE_INT, "0", kInh, 0},
   {"autostopOrder", VMDB_TYPE_INT, "0", kInh, 0},
   {"autostartDelay", VMDB_TYPE_INT, "-1", kInh, 0},
   {"autostopDelay", VMDB_TYPE_INT, "-1", kInh, 0},
   {"autostartContinueWhenToolsRun", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"sched", VMDB_TYPE_NONE, nullptr, kInh, 13},
   {"sched/cpu", VMDB_TYPE_NONE, nullptr, kInh, 13},
   {"sched/cpu/min", VMDB_TYPE_INT, "-1", kInh, 13},
   {"sched/cpu/max", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"sched/cpu/units", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"sched/cpu/shares", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"sched/mem", VMDB_TYPE_NONE, nullptr, kInh, 13},
   {"sched/mem/min", VMDB_TYPE_INT, "-1", kInh, 13},
   {"sched/mem/shares", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"sched/group", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"useToe", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"logFileName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"nvramFileName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"migrateHostlog", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"inVMTeam", VMDB_TYPE_BOOL, "0", 7, 13},
   {"extendedConfigFile", VMDB_TYPE_STR, nullptr, 7, 13},
   {"guestIsolation", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"guestIsolation/getMhzDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/apmFunctionDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getDiskGeoDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getPtrLocationDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/setPtrLocationDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/copyDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/pasteDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/deviceConnectableDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/deviceEditDisable", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/getVersionDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getGuiOptionsDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/setGuiOptionsDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getScreenSizeDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getHWVersionDisable", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/osNotFoundDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getUUIdDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getMemSizeDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/hostCopyDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getOS2IntCursorDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getTimeDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/stopCatchupDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/dbgPutChrDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/dbgMsgDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/dbgGotoTclDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/dbgMapMemDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/initScsiIopromDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/Int13Disable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/messageDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/rsvd0Disable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/rsvd1Disable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/rsvd2Disable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/ACPIDDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/diskWiperDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/diskShrinkDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/removeImageDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/logDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getMachineIdDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/haltRebootDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/haltRebootStatusDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/setVersionDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/updateToolsDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/autoConnectDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/getInfoDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/setInfoDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/unifiedLoopDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/setOptionDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/osStateChangeStatusDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/osStateChangeDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/vmdbpipeSendDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/scriptEditDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/resolutionSetDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/resolutionMinDisable", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/printerSetDisable", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/ptrGrabDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/shfsServerSetDisable", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/monitorControlDisable", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"guestIsolation/PatchSMBIOS", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/PatchACPITables", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"guestIsolation/absMouseDataDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/absMouseStatusDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/absMouseCommandDisable", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/toolsRunProgramDone", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"guestIsolation/guestlibGetInfoDisable", VMDB_TYPE_BOOL, "0", 7, 13},
   {"guestIsolation/openUrlDisable", VMDB_TYPE_BOOL, "0", 7, 13},
   {"guestIsolation/dndDisable", VMDB_TYPE_BOOL, "0", 7, 0},
   {"guestIsolation/shfsDisable", VMDB_TYPE_BOOL, "0", 7, 0},
   {"guestIsolation/nqSetDisable", VMDB_TYPE_BOOL, "0", 7, 13},
   {"opt", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"opt/redoLogDir", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"opt/fileSearchPath", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"opt/exitAtPowerOff", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/fullScreenAtPowerOn", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/powerOnAtStartup", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/exitOnCliHlt", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/enableLogging", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"opt/runWithDebugInfo", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/hideTypeOfReadOnlyPartitions", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/disableAcceleration", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/logVmSample", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"opt/guiRestricted", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/suspendDirectory", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"opt/checkpointCptConfigName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"opt/kvmDirectKey", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"opt/memTrimRate", VMDB_TYPE_INT, "-1", kInh, 13},
   {"opt/legacyRepeatableResume", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"opt/templateVM", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"priority", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"priority/grabbed", VMDB_TYPE_ENUM, "normal", kInh, 0},
   {"priority/ungrabbed", VMDB_TYPE_ENUM, "normal", kInh, 0},
   {"toolScripts", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"toolScripts/afterPowerOn", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"toolScripts/afterResume", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"toolScripts/beforeSuspend", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"toolScripts/beforePowerOff", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"powerType", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"powerType/powerOff", VMDB_TYPE_ENUM, "default", kInh, 0},
   {"powerType/powerOn", VMDB_TYPE_ENUM, "default", kInh, 0},
   {"powerType/suspend", VMDB_TYPE_ENUM, "default", kInh, 0},
   {"powerType/reset", VMDB_TYPE_ENUM, "default", kInh, 0},
   {"undopoint", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"undopoint/protected", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"undopoint/disabled", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"undopoint/action", VMDB_TYPE_ENUM, "default", kInh, 0},
   {"sharedFolder", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"sharedFolder/#", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"sharedFolder/#/present", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"sharedFolder/#/enabled", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"sharedFolder/#/hostPath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"sharedFolder/#/guestName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"sharedFolder/#/readAccess", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"sharedFolder/#/writeAccess", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"sharedFolder/#/expiration", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"sharedFolder/#/expiration/never", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"sharedFolder/#/expiration/session", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/present", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/ix", VMDB_TYPE_INT, "-1", kInh, 0},
   {"dev/#/name", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/key", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/slotNum", VMDB_TYPE_INT, "-1", kInh, 13},
   {"dev/#/media", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/media/fixed", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/media/removable", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/media/removable/startConnected", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/media/removable/allowGuestConnectionControl", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/class", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/vcpu", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/vcpu/num", VMDB_TYPE_INT, "1", kInh, 0},
   {"dev/#/class/scsiCtlr", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiCtlr/virtualDev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/scsiCtlr/sharedBus", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/scsiCtlr/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/memory", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/memory/sizeMb", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/memory/allowAutoScaleDown", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/RTC", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/ctlrIx", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/ideDev/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/disk", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/file", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/key", VMDB_TYPE_STR, nullptr, 0, 13},
   {"dev/#/class/ideDev/subclass/disk/writethru", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/mode", VMDB_TYPE_ENUM, "persistent", kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif/file", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif/file/size", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif/file/mono", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif/file/flat", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass/disk/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/image", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/image/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device/raw", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device/exclusive", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/ideDev/subclass/cdrom/hostif/device/clientDevice", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/ctlrIx", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/scsiDev/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/file", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hwVersion", VMDB_TYPE_INT, "-1", 7, 13},
   {"dev/#/class/scsiDev/subclass/disk/writethru", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/shared", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/scsiDev/subclass/disk/key", VMDB_TYPE_STR, nullptr, 0, 13},
   {"dev/#/class/scsiDev/subclass/disk/mode", VMDB_TYPE_ENUM, "persistent", kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/file", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/file/size", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/file/mono", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/file/flat", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/disk/hostif/device/type", VMDB_TYPE_ENUM, "rawDisk", kInh, 13},
   {"dev/#/class/scsiDev/subclass/cdrom", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/image", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/image/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/raw", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/exclusive", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/clientDevice", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/scsiDev/subclass/cdrom/hostif/device/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/scsiDev/subclass/passthru", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/scsiDev/subclass/passthru/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/floppy", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/floppy/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/floppy/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/floppy/hostif/image", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/floppy/hostif/image/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/floppy/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/floppy/hostif/device/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/floppy/hostif/device/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/floppy/hostif/device/clientDevice", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/nic", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/nic/emulation", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/nic/emulation/vlance", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/emulation/ruknet", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/emulation/e1000", VMDB_TYPE_NONE, nullptr, kInh, 13},
   {"dev/#/class/nic/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/hostOnly", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/bridged", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/nat", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/monitor_dev", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/pvn", VMDB_TYPE_NONE, nullptr, kInh, 13},
   {"dev/#/class/nic/hostif/pvn/pvnID", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"dev/#/class/nic/hostif/custom", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/custom/lanx", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/nic/hostif/zorkernel", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/nic/devName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/nic/networkName", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/nic/addressType", VMDB_TYPE_ENUM, "none", kInh, 0},
   {"dev/#/class/nic/address", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/nic/features", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/nic/portID", VMDB_TYPE_INT, "0", kInh, 13},
   {"dev/#/class/serial", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/serial/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/serial/yieldCpuOnPoll", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/serial/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/file", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/file/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/pipe", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/pipe/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/pipe/endPoint", VMDB_TYPE_ENUM, "server", kInh, 0},
   {"dev/#/class/serial/hostif/pipe/tryNoRxLoss", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/serial/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/device/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/serial/hostif/device/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/parallel", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/parallel/ix", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/parallel/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/parallel/hostif/file", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/parallel/hostif/file/filePath", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/parallel/hostif/device", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/parallel/hostif/device/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/parallel/hostif/device/bidirectional", VMDB_TYPE_BOOL, "0", kInh, 0},
   {"dev/#/class/parallel/hostif/device/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/usbCtlr", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/usbCtlr/autoconnectDevices", VMDB_TYPE_BOOL, "1", kInh, 0},
   {"dev/#/class/audio", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation/sb16", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation/sb16/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation/sb16/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/audio/emulation/es1371", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation/es1371/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"dev/#/class/audio/emulation/es1371/autodetect", VMDB_TYPE_BOOL, "0", kInh, 13},
   {"dev/#/class/video", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/video/bpp", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/video/depth", VMDB_TYPE_INT, "0", kInh, 0},
   {"dev/#/class/video/hostif", VMDB_TYPE_ONEOF, nullptr, kInh, 0},
   {"dev/#/class/video/hostif/directDraw", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/video/hostif/gdi", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/mouse", VMDB_TYPE_NONE, nullptr, kInh, 0},
   {"dev/#/class/mouse/hostType", VMDB_TYPE_ENUM, "autodetect", kInh, 0},
   {"dev/#/class/mouse/hostdev", VMDB_TYPE_STR, nullptr, kInh, 0},
   {"cryptoState", VMDB_TYPE_STR, nullptr, kInh, 13},
   {"ancillaryFilesKey", VMDB_TYPE_STR, nullptr, 0, 13},
};

// Fixture for the configuration block. The tests that need a single copy start the block
// themselves; DeclareMachine is for the one that needs the committed, request and command copies
// together.
class CfgTest : public SchemaTest {
protected:
   /* A machine as the machine root lays it out: the committed state with
    * its request block, and the configuration command's input. */
   void DeclareMachine(const char *vm)
   {
      // The argument must end in a slash because it is joined directly: "/vm/#/" gives
      // "/vm/#/ruk/cfgState/val/". The value container is made at protection 1, the command input
      // at 7.
      std::string base(vm);
      Container((base + "ruk/cfgState/val/").c_str(), 1);
      Container((base + "cmd/##/op/setCfgState/in/val/").c_str(), 7);
      StartAt((base + "ruk/cfgState/val/").c_str(), 1);
      VmdbSchemaDeclCfg(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      // The cursor still stands on `val/` after the configuration block. One step up brings it to
      // `cfgState/`, so that `req` is declared beside `val` and not inside it.
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_ChangePath(decl.path, "../"));
      VmdbSchemaDeclReq(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      // The same block, now started at 7. Nodes that inherit become writable here, while those
      // with a fixed protection, such as the keys at 0, keep it.
      StartAt((base + "cmd/##/op/setCfgState/in/val/").c_str(), 7);
      VmdbSchemaDeclCfg(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   }
};

// Compares the declared tree with kCfgRows column by column for two start protections. Using both
// shows which nodes inherit and which are fixed: at a single start of 7, a fixed 7 and an
// inherited one would look the same.
TEST_F(CfgTest, EveryNodeCarriesItsDocumentedAttributesAtProtectionOneAndSeven)
{
   // Ties the table to the documented number of nodes, so a row dropped from kCfgRows fails here
   // and does not simply go unchecked. It has to be raised along with the table when a node is
   // added.
   ASSERT_EQ(299u, sizeof kCfgRows / sizeof kCfgRows[0]);
   // The paths marked 1.3 are collected up front and compared as a set with those found in the
   // schema, which lists missing and surplus paths in one failure.
   std::set<std::string> documented13;
   for (const CfgRow &r : kCfgRows) {
      if (r.since == 13) {
         documented13.insert(r.path);
      }
   }

   for (uint32_t start : {1u, 7u}) {
      // Each pass gets a tree of its own, `/p1/` and `/p7/`, so the second pass does not meet
      // nodes left by the first.
      std::string root = "/p" + std::to_string(start) + "/";
      Container(root.c_str(), start);
      StartAt(root.c_str(), start);
      VmdbSchemaDeclCfg(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      /* Path, depth and the start level's attributes as they were. */
      EXPECT_EQ(root, decl.path);
      // A caller goes on declaring with the same cursor, as DeclareMachine does, so the block must
      // not leave it deeper or with a changed start level.
      EXPECT_EQ(0, decl.depth);
      EXPECT_EQ(start, decl.protection[0]);
      EXPECT_EQ(0u, decl.version[0].major);
      EXPECT_EQ(0u, decl.version[0].minor);

      // SchemaPaths also returns the root, hence the subtraction. Together with the lookups below,
      // the count rules out extra nodes: each row is found, and there are no more nodes than rows.
      EXPECT_EQ(299u, SchemaPaths(root).size() - 1) << root;
      std::set<std::string> declared13;
      for (const CfgRow &r : kCfgRows) {
         std::string path = root + r.path + "/";
         SchemaNode n = Node(path);
         // Stops at the first missing node, since its attributes would mean nothing.
         ASSERT_TRUE(n.found) << path;
         EXPECT_EQ(r.type, n.type) << path;
         // Checked apart from the text, because a node without a default and a node whose default
         // is empty both compare equal to "" in the next line.
         EXPECT_EQ(r.def != nullptr, n.hasDefault) << path;
         EXPECT_EQ(r.def != nullptr ? r.def : "", n.def) << path;
         // With a start of 1, `name` is expected at 1 and `inVMTeam` at 7; with a start of 7 both
         // are at 7. The disk keys are expected at 0 in both passes.
         EXPECT_EQ(r.protection == kInh ? start : r.protection, n.protection) << path;
         // A node is either at 1.3 and joins the set, or it must be exactly 0.0. Any other
         // version, for instance 1.0, fails in the else branch.
         if (n.major == 1 && n.minor == 3) {
            declared13.insert(r.path);
         } else {
            EXPECT_EQ(0u, n.major) << path;
            EXPECT_EQ(0u, n.minor) << path;
         }
      }
      // Equal sets mean that no node lost its 1.3 mark and none gained one by inheriting it from a
      // neighbour declared earlier.
      EXPECT_EQ(documented13, declared13) << root;
   }
}

// Works on values, not on schema attributes: it creates elements, reads untouched nodes for their
// defaults, then writes good and bad values and checks which are taken.
TEST_F(CfgTest, DefaultsAndTheValuesEachNodeAccepts)
{
   Container("/v/", 1);
   StartAt("/v/", 1);
   VmdbSchemaDeclCfg(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   /* Elements and the one-of choices under which the values below live. */
   const char *setup[][2] = {
      {"/v/sharedFolder/#1/hostPath", "/home/share"},
      {"/v/dev/#1/name", "Hard Disk 1"},
      {"/v/dev/#1/media", "removable"},
      {"/v/dev/#1/class", "scsiDev"},
      {"/v/dev/#1/class/scsiDev/subclass", "disk"},
      {"/v/dev/#1/class/scsiDev/subclass/disk/hostif", "device"},
      {"/v/dev/#2/class", "ideDev"},
      {"/v/dev/#2/class/ideDev/subclass", "disk"},
      {"/v/dev/#3/class", "serial"},
      {"/v/dev/#3/class/serial/hostif", "pipe"},
      {"/v/dev/#4/class", "parallel"},
      {"/v/dev/#4/class/parallel/hostif", "device"},
   };
   // The rows go from parent to child: for element #1 `class` is set before `subclass`, and
   // `subclass` before `hostif`. Keep that order when adding rows. A failure ends the test,
   // because the later reads depend on these choices.
   for (const auto &s : setup) {
      ASSERT_GE(Set(s[0], s[1]), 0) << s[0] << "=" << s[1];
   }

   // Paths are relative to `/v/`. Elements #1 to #4 are those created by the setup table, so a row
   // may name just the class and host interface chosen there.
   struct Default {
      const char *path;
      const char *expected;
   } defaults[] = {
      {"generationNo", "0"},
      {"cfgVersion", "0"},
      {"hwVersion", "0"},
      {"name", ""},
      {"autostart", "none"},
      {"autostop", "poweroff"},
      {"autostartDelay", "-1"},
      {"autostopDelay", "-1"},
      {"autostartContinueWhenToolsRun", "1"},
      {"sched/cpu/min", "-1"},
      {"sched/mem/min", "-1"},
      {"useToe", "0"},
      {"inVMTeam", "0"},
      {"guestIsolation/copyDisable", "0"},
      {"guestIsolation/monitorControlDisable", "1"},
      {"guestIsolation/nqSetDisable", "0"},
      {"opt/enableLogging", "1"},
      {"opt/memTrimRate", "-1"},
      {"priority/grabbed", "normal"},
      {"priority/ungrabbed", "normal"},
      {"powerType/reset", "default"},
      {"undopoint/action", "default"},
      {"sharedFolder/#1/present", "1"},
      {"sharedFolder/#1/readAccess", "1"},
      {"sharedFolder/#1/writeAccess", "1"},
      {"sharedFolder/#1/enabled", "0"},
      {"dev/#1/present", "1"},
      {"dev/#1/ix", "-1"},
      {"dev/#1/slotNum", "-1"},
      {"dev/#1/media/removable/startConnected", "1"},
      {"dev/#1/media/removable/allowGuestConnectionControl", "1"},
      {"dev/#1/class/scsiDev/subclass/disk/hwVersion", "-1"},
      {"dev/#1/class/scsiDev/subclass/disk/mode", "persistent"},
      {"dev/#1/class/scsiDev/subclass/disk/hostif/device/type", "rawDisk"},
      {"dev/#2/class/ideDev/subclass/disk/writethru", "0"},
      {"dev/#3/class/serial/hostif/pipe/endPoint", "server"},
      {"dev/#4/class/parallel/hostif/device/bidirectional", "0"},
   };
   // This must run before the table of accepted values further down, which overwrites several of
   // the same nodes, for instance `priority/grabbed` and `autostart`.
   for (const Default &d : defaults) {
      EXPECT_EQ(d.expected, Get(std::string("/v/") + d.path)) << d.path;
   }

   /* Each group of one-of and element defaults under its own element. */
   struct ClassDefault {
      // The class to choose, then a path that starts with that class and is relative to `class/`.
      const char *cls;
      const char *path;
      const char *expected;
   } classDefaults[] = {
      {"vcpu", "vcpu/num", "1"},
      {"memory", "memory/sizeMb", "0"},
      {"nic", "nic/ix", "0"},
      {"nic", "nic/addressType", "none"},
      {"nic", "nic/features", "0"},
      {"nic", "nic/portID", "0"},
      {"usbCtlr", "usbCtlr/autoconnectDevices", "1"},
      {"mouse", "mouse/hostType", "autodetect"},
   };
   // Starts well away from the elements #1 to #7 used elsewhere in this test. The number is
   // printed in hexadecimal, so the eight rows use #10 to #17.
   int elem = 0x10;
   for (const ClassDefault &c : classDefaults) {
      char base[64];
      // A new element for each row, even for the four `nic` rows, so no read can see something
      // left by the row before. The longest result, "/v/dev/#17/class", fits the buffer easily.
      snprintf(base, sizeof base, "/v/dev/#%x/class", elem++);
      ASSERT_GE(Set(base, c.cls), 0) << c.cls;
      // For the first row this reads "/v/dev/#10/class/vcpu/num" and expects 1.
      EXPECT_EQ(c.expected, Get(std::string(base) + "/" + c.path)) << c.path;
   }

   // Rows run from top to bottom on the same data and later ones overwrite earlier ones. That
   // works because no accepted row takes away a choice that a following row needs.
   struct Value {
      const char *path;
      const char *value;
      bool accepted;
   } values[] = {
      {"autostart", "true", false},
      {"autostart", "softpoweron", true},
      {"autostop", "none", false},
      {"autostop", "softsuspend", true},
      {"sched/cpu/min", "many", false},
      {"sched/cpu/min", "250", true},
      {"sched/cpu/max", "any text at all", true},
      {"guestIsolation/dndDisable", "1", true},
      {"guestIsolation/dndDisable", "2", false},
      {"guestIsolation/copyDisable", "yes", false},
      {"priority/grabbed", "idle", false},
      {"priority/grabbed", "low", true},
      {"undopoint/action", "autoCommit", true},
      {"undopoint/action", "revert", false},
      {"powerType/reset", "soft", true},
      {"powerType/reset", "warm", false},
      {"sharedFolder/#1/expiration", "session", true},
      {"sharedFolder/#1/expiration", "never", true},
      {"sharedFolder/#1/expiration", "forever", false},
      {"dev/#1/media", "fixed", true},
      {"dev/#1/media", "ejectable", false},
      {"dev/#1/class/scsiDev/subclass/disk/mode", "independent-nonpersistent", true},
      {"dev/#1/class/scsiDev/subclass/disk/mode", "independent", false},
      {"dev/#1/class/scsiDev/subclass/disk/hostif/device/type", "scsi-passthru-rdm", true},
      {"dev/#1/class/scsiDev/subclass/disk/hostif/device/type", "disk", false},
      {"dev/#3/class/serial/hostif", "file", true},
      {"dev/#3/class/serial/hostif", "device", true},
      {"dev/#3/class/serial/hostif", "pipe", true},
      {"dev/#4/class/parallel/hostif", "pipe", false},
      {"dev/#4/class/parallel/hostif", "file", true},
      {"dev/#5/class/nic/emulation", "e1000", true},
      {"dev/#5/class/nic/emulation", "fastnet", false},
      {"dev/#5/class/nic/addressType", "zpr", true},
      {"dev/#5/class/nic/addressType", "dhcp", false},
      {"dev/#6/class/mouse/hostType", "explorerps2", true},
      {"dev/#6/class/mouse/hostType", "PS/2", false},
   };
   // The rows for #5 and #6 lie below `class/nic` and `class/mouse`, so these two elements need
   // their class before the loop starts.
   ASSERT_GE(Set("/v/dev/#5/class", "nic"), 0);
   ASSERT_GE(Set("/v/dev/#6/class", "mouse"), 0);
   for (const Value &v : values) {
      // Any result of zero or more counts as accepted and any negative one as refused; the exact
      // error code is not compared here, only printed. A boolean refuses both "2" and "yes", while
      // the string `sched/cpu/max` takes free text.
      VmdbResult r = Set(std::string("/v/") + v.path, v.value);
      EXPECT_EQ(v.accepted, r >= 0) << v.path << " = " << v.value << ": " << r;
   }

   /* `class` takes exactly the names of its fourteen children. */
   const char *classes[] = {"vcpu", "scsiCtlr", "memory", "RTC", "ideDev", "scsiDev", "floppy",
                            "nic", "serial", "parallel", "usbCtlr", "audio", "video", "mouse"};
   // One element is switched through the classes in turn, which also shows that a class already
   // chosen can be replaced by another.
   for (const char *c : classes) {
      EXPECT_GE(Set("/v/dev/#7/class", c), 0) << c;
   }
   // Names that look right but are not children of `class`: `cdrom` and `disk` belong to
   // `subclass`, `Mouse` differs in case, and `vcpu/num` lies one level too deep.
   for (const char *c : {"cdrom", "disk", "sound", "Mouse", "vcpu/num", ""}) {
      if (c[0] != '\0') {
         EXPECT_LT(Set("/v/dev/#7/class", c), 0) << c;
      }
   }
   // Collects the direct children from the schema itself. Fourteen accepted names and fourteen
   // children together mean that no class exists which the list above leaves out.
   std::vector<std::string> children;
   for (const std::string &p : SchemaPaths("/v/dev/#/class/")) {
      // Cuts off the common prefix. The `class/` node itself becomes the empty string and is
      // skipped below.
      std::string rel = p.substr(strlen("/v/dev/#/class/"));
      // A direct child has its first slash at the very end. "vcpu/" has it at index 4 with size 5
      // and is kept; "vcpu/num/" has it at 4 with size 9 and is passed over.
      if (!rel.empty() && rel.find('/') == rel.size() - 1) {
         children.push_back(rel.substr(0, rel.size() - 1));
      }
   }
   EXPECT_EQ(14u, children.size());
}

// Repeats the block on top of itself with a different start protection and requires the first
// declaration to win.
TEST_F(CfgTest, RunningTheBlockTwiceAtOnePlaceChangesNothing)
{
   Container("/twice/", 1);
   StartAt("/twice/", 1);
   VmdbSchemaDeclCfg(&decl);
   ASSERT_EQ(0, decl.status);
   // Protection and version for each path after the first run. Keeping the path as the key means
   // the final comparison also notices added or lost nodes.
   std::map<std::string, std::pair<uint32_t, uint32_t>> first;
   for (const std::string &p : SchemaPaths("/twice/")) {
      SchemaNode n = Node(p);
      // Packs the version into one number: 1.3 becomes 103 and 0.0 stays 0.
      first[p] = {n.protection, n.major * 100 + n.minor};
   }
   gSchemaWarnings.clear();
   // The second start uses 7 where the first used 1. If a repeated declaration replaced
   // attributes, the inheriting nodes would change from 1 to 7 and the maps would differ.
   StartAt("/twice/", 7);
   VmdbSchemaDeclCfg(&decl);
   // Asks for no error rather than for exactly 0, so a status that merely notes existing nodes
   // passes. The next check likewise looks for the word "failed" and lets other messages through.
   EXPECT_GE(decl.status, 0);
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("failed")) << gSchemaWarnings;
   std::map<std::string, std::pair<uint32_t, uint32_t>> second;
   for (const std::string &p : SchemaPaths("/twice/")) {
      SchemaNode n = Node(p);
      second[p] = {n.protection, n.major * 100 + n.minor};
   }
   // Covers paths, protections and versions. Types and defaults are not recorded in the maps.
   EXPECT_EQ(first, second);
}

// Brings together the places where the configuration can stand and checks hidden nodes in three
// ways: by schema attributes on copies, by name at each place, and by asking for access to
// concrete elements.
TEST_F(CfgTest, NoPeerReadableCopyOfAHiddenNodeExistsAnywhere)
{
   DeclareMachine("/vm/#/");
   // The creation parameters are a further place with a configuration block, under `cfgVal/`. They
   // start at 7, so hidden nodes must bring their own protection with them.
   Container("/host2/#/util/vm/cmd/##/op/createVM/in/", 7);
   StartAt("/host2/#/util/vm/cmd/##/op/createVM/in/", 7);
   VmdbSchemaDeclVMCreateParams(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;

   /* Every template copy: where the source hides a node, so does the copy. */
   size_t copies = 0;
   // Both trees are searched, so a copy made under the host would be checked too and would change
   // the count below.
   std::vector<std::string> all = SchemaPaths("/vm/");
   for (const std::string &p : SchemaPaths("/host2/")) {
      all.push_back(p);
   }
   for (const std::string &p : all) {
      SchemaNode n = Node(p);
      // An empty source link marks a node that was declared directly. What remains are the nodes
      // that exist as copies of a template.
      if (n.srcLink.empty()) {
         continue;
      }
      char src[VMDB_PATH_SIZE];
      // Translates the path of a copy back into the path of its source, so that a name below
      // `req/#/val/` leads to the same name below `val/`. Later changes to the template layout
      // must keep this mapping intact.
      ASSERT_EQ(VMDB_S_OK, VmdbPath_MapToTemplate(n.srcLink.c_str(), n.copyLink.c_str(),
                                                  p.c_str(), src));
      SchemaNode s = Node(src);
      ASSERT_TRUE(s.found) << src;
      // Two cases. A source without the read bit passes its protection on unchanged, as
      // `ancillaryFilesKey` does with 0. A readable source gets a fully writable copy: `name` is 1
      // in the committed state and 7 in the request.
      if ((s.protection & VMDB_PROT_READ) == 0) {
         EXPECT_EQ(s.protection, n.protection) << p;
      } else {
         EXPECT_EQ(7u, n.protection) << p;
      }
      copies++;
   }
   // One copy for each configuration node, all from the single request block. The count also keeps
   // the loop from passing without having checked anything.
   EXPECT_EQ(299u, copies);

   /* The keys stay hidden in every place the configuration stands. */
   const char *places[] = {"/vm/#/ruk/cfgState/val/", "/vm/#/ruk/cfgState/req/#/val/",
                           "/vm/#/cmd/##/op/setCfgState/in/val/",
                           "/host2/#/util/vm/cmd/##/op/createVM/in/cfgVal/"};
   // The three nodes that kCfgRows lists with protection 0. The similarly named `dev/#/key` is not
   // among them: it inherits its protection like an ordinary value.
   const char *keys[] = {"ancillaryFilesKey/", "dev/#/class/ideDev/subclass/disk/key/",
                         "dev/#/class/scsiDev/subclass/disk/key/"};
   for (const char *place : places) {
      for (const char *key : keys) {
         std::string p = std::string(place) + key;
         // Existence comes first, so that a protection of 0 is compared for a node that is really
         // there and a mistyped path cannot pass.
         ASSERT_TRUE(Node(p).found) << p;
         EXPECT_EQ(0u, Node(p).protection) << p;
      }
   }

   /* A committed key reads locally through an unset request copy, but the
    * copy refuses peers exactly as the committed node does. */
   ASSERT_GE(Set("/vm/#1/ruk/cfgState/val/ancillaryFilesKey", "s3cret"), 0);
   // Writing an ordinary value creates request #1 while its key stays unset, which is the
   // situation the next read needs.
   ASSERT_GE(Set("/vm/#1/ruk/cfgState/req/#1/val/name", "wanted"), 0);
   // Set and Get in this fixture act locally and are not held back by the protection, so the value
   // comes through the request copy. What a peer may do is asked separately below.
   EXPECT_EQ("s3cret", Get("/vm/#1/ruk/cfgState/req/#1/val/ancillaryFilesKey"));
   for (VmdbAction bit : {VMDB_ACTION_GET, VMDB_ACTION_SET, VMDB_ACTION_UNSET}) {
      // The action number is a bit position, and VmdbDb_CheckProtection takes a mask, so each
      // action is tested on its own. With all three tested one by one, a node that grants just one
      // of them is caught.
      uint32_t mask = 1u << bit;
      for (const char *p : {"/vm/#1/ruk/cfgState/val/ancillaryFilesKey/",
                            "/vm/#1/ruk/cfgState/req/#1/val/ancillaryFilesKey/",
                            "/vm/#1/cmd/##1/op/setCfgState/in/val/ancillaryFilesKey/"}) {
         // The committed node, the request copy and the command input must answer alike; a
         // difference would open a way around the hidden one.
         EXPECT_EQ(VMDB_E_ACCESS, VmdbDb_CheckProtection(db, p, mask)) << p << " " << mask;
      }
   }

   /* What peers may do with the ordinary values in the three places. */
   struct Access {
      // Concrete paths with element numbers such as #1, in contrast to the template paths with a
      // bare # used above.
      const char *path;
      // One protection bit per row, so that a refusal can be traced to a single action.
      uint32_t mask;
      // In the committed state `copyDisable` refuses a set and `dndDisable` allows it, because the
      // first inherits 1 and the second is fixed at 7. In the command input `copyDisable` is
      // writable as well.
      bool allowed;
   } access[] = {
      {"/vm/#1/ruk/cfgState/val/name/", VMDB_PROT_READ, true},
      {"/vm/#1/ruk/cfgState/val/name/", VMDB_PROT_SET, false},
      {"/vm/#1/ruk/cfgState/req/#1/val/name/", VMDB_PROT_SET, true},
      {"/vm/#1/cmd/##1/op/setCfgState/in/val/name/", VMDB_PROT_SET, true},
      {"/vm/#1/ruk/cfgState/val/inVMTeam/", VMDB_PROT_SET, true},
      {"/vm/#1/ruk/cfgState/val/extendedConfigFile/", VMDB_PROT_UNSET, true},
      {"/vm/#1/ruk/cfgState/val/guestIsolation/dndDisable/", VMDB_PROT_SET, true},
      {"/vm/#1/ruk/cfgState/val/guestIsolation/copyDisable/", VMDB_PROT_SET, false},
      {"/vm/#1/cmd/##1/op/setCfgState/in/val/guestIsolation/copyDisable/", VMDB_PROT_SET, true},
      {"/vm/#1/ruk/cfgState/val/dev/#1/class/scsiDev/subclass/disk/hwVersion/",
       VMDB_PROT_SET, true},
      {"/vm/#1/ruk/cfgState/val/dev/#1/class/scsiDev/subclass/disk/key/", VMDB_PROT_READ,
       false},
   };
   for (const Access &a : access) {
      VmdbResult r = VmdbDb_CheckProtection(db, a.path, a.mask);
      // Just VMDB_S_OK counts as allowed; any other result, whatever its code, counts as refused.
      EXPECT_EQ(a.allowed, r == VMDB_S_OK) << a.path << " " << a.mask << ": " << r;
   }
}

/* The machine root's three small blocks where it runs them. */
class MachineBlocksTest : public SchemaTest {
protected:
   // Declares each block at the places where the tests expect it, with the protection and version
   // of that place. The same function runs more than once, so differences between the copies come
   // from the start level alone.
   void SetUp() override
   {
      // The base fixture has to be set up first, since the calls below already declare nodes
      // through it.
      SchemaTest::SetUp();
      // The containers exist before any block runs. The two for raw configuration differ in
      // protection: 1 for the committed state, 7 for the command input.
      Container("/vm/#/ruk/rawCfgState/val/", 1);
      Container("/vm/#/cmd/##/op/setRawCfgState/in/val/", 7);
      Container("/vm/#/ruk/snapshot/", 1);
      Container("/vm/#/snapshot/", 1);
      Container("/vm/#/user/", 1);
      Run("/vm/#/ruk/rawCfgState/val/", 1, 0, VmdbSchemaDeclRawCfg);
      Run("/vm/#/cmd/##/op/setRawCfgState/in/val/", 7, 0, VmdbSchemaDeclRawCfg);
      Run("/vm/#/snapshot/", 1, 0, VmdbSchemaDeclSnapshotCmds);
      // The second snapshot installation starts at version 1.3, the one before it at 0.0. The
      // tests below compare the two to tell inherited versions from those fixed in the block.
      Run("/vm/#/ruk/snapshot/", 1, 3, VmdbSchemaDeclSnapshotCmds);
      Run("/vm/#/user/", 1, 0, VmdbSchemaDeclUserCmds);
   }

   // Starts the cursor at the given place, runs one block and checks that the cursor comes back
   // unchanged. The type VmdbSchemaDeclFn lets the three blocks share this check.
   void Run(const char *path, uint32_t protection, uint32_t minor, VmdbSchemaDeclFn fn)
   {
      // The minor number alone selects the version: 0 gives 0.0 and 3 gives 1.3. A version such as
      // 1.0 cannot be asked for through this helper.
      StartAt(path, protection, minor != 0 ? 1 : 0, minor);
      fn(&decl);
      ASSERT_EQ(0, decl.status) << path << gSchemaWarnings;
      // After the block, path and depth must match the start, and so must the protection and
      // version of the start level, so that a following block would begin from the right state.
      EXPECT_STREQ(path, decl.path);
      EXPECT_EQ(0, decl.depth);
      EXPECT_EQ(protection, decl.protection[0]) << path;
      EXPECT_EQ(minor, decl.version[0].minor) << path;
   }
};

// First a sample of nodes with their protection and version at each place, then a sweep over the
// two snapshot subtrees so that no node with an unexpected version slips past the sample.
TEST_F(MachineBlocksTest, AttributesAtEachCallSite)
{
   struct Case {
      const char *path;
      uint32_t protection;
      // True for version 1.3 and false for 0.0, the two versions that occur in these blocks.
      bool v13;
   } cases[] = {
      {"/vm/#/ruk/rawCfgState/val/all/#/key/", 1, false},
      {"/vm/#/cmd/##/op/setRawCfgState/in/val/all/#/value/", 7, false},
      {"/vm/#/snapshot/cmd/", 1, false},
      {"/vm/#/snapshot/cmd/##/", 7, false},
      {"/vm/#/snapshot/cmd/##/op/branch/in/name/", 7, false},
      {"/vm/#/snapshot/cmd/##/cancel/", 7, false},
      {"/vm/#/snapshot/cmd/##/status/", 1, false},
      {"/vm/#/snapshot/deviceState/", 1, false},
      {"/vm/#/snapshot/enabled/", 1, false},
      {"/vm/#/snapshot/stunned/", 1, true},
      {"/vm/#/ruk/snapshot/cmd/", 1, true},
      {"/vm/#/ruk/snapshot/cmd/##/op/delete/", 7, true},
      {"/vm/#/ruk/snapshot/restorePath/", 1, true},
      {"/vm/#/ruk/snapshot/stunned/", 1, true},
      /* The operations the host services forward to a running machine. */
      {"/vm/#/snapshot/cmd/##/op/take/in/saveDeviceState/", 7, true},
      {"/vm/#/ruk/snapshot/cmd/##/op/take/out/snapshotUID/", 7, true},
      {"/vm/#/ruk/snapshot/cmd/##/op/fork/in/clones/#/cfgFile/", 7, true},
      {"/vm/#/ruk/snapshot/cmd/##/op/fork/in/disconnectRemovable/", 7, true},
      {"/vm/#/user/cmd/", 1, false},
      {"/vm/#/user/cmd/##/op/set/in/username/", 7, false},
      {"/vm/#/user/cmd/##/op/set/in/password/", VMDB_SCHEMA_PROT_SECRET, false},
      {"/vm/#/user/cmd/##/op/check/out/valid/", 7, false},
      {"/vm/#/user/cmd/##/status/error/errCode/", 1, false},
      {"/vm/#/user/username/", 1, false},
   };
   for (const Case &c : cases) {
      SchemaNode n = Node(c.path);
      // Ends the test on a missing node before its attributes are compared.
      ASSERT_TRUE(n.found) << c.path;
      // The samples show that the protection depends on the role and not on the place: `cmd/` is
      // 1, a command element and its operands are 7, and `status` is 1 again. The password operand
      // has a protection constant of its own.
      EXPECT_EQ(c.protection, n.protection) << c.path;
      EXPECT_EQ(c.v13 ? 1u : 0u, n.major) << c.path;
      EXPECT_EQ(c.v13 ? 3u : 0u, n.minor) << c.path;
   }
   /* Below the machine's own snapshot node only the added rows are newer. */
   for (const std::string &p : SchemaPaths("/vm/#/snapshot/")) {
      // The slashes on both sides matter. "/op/stun/" does not match inside "/op/unstun/", so both
      // are listed, and the closing slash matches the operation node itself as well as what lies
      // below it.
      bool added = p.find("/op/take/") != std::string::npos ||
                   p.find("/op/fork/") != std::string::npos ||
                   p.find("/op/consolidate/") != std::string::npos ||
                   p.find("/op/stun/") != std::string::npos ||
                   p.find("/op/unstun/") != std::string::npos || p == "/vm/#/snapshot/stunned/";
      // The top node was made by Container and not by the block, so it is left out of the version
      // check.
      if (p != "/vm/#/snapshot/") {
         // The major number is enough to tell the two versions apart: 1 for the added rows, 0 for
         // the rest.
         EXPECT_EQ(added ? 1u : 0u, Node(p).major) << p;
      }
   }
   for (const std::string &p : SchemaPaths("/vm/#/ruk/snapshot/cmd/")) {
      // Started at 1.3, even the older rows such as `branch` inherit the newer version, so here
      // there is no distinction to make.
      EXPECT_EQ(3u, Node(p).minor) << p;
   }
}

// Reads the defaults on fresh elements first and then changes the same nodes, so the two halves
// cannot be swapped.
TEST_F(MachineBlocksTest, DefaultsAndAcceptedValues)
{
   // Chooses `set` so that its inputs can be read. The choice must also still be in force when the
   // cipher rows of the value table are reached.
   ASSERT_GE(Set("/vm/#1/user/cmd/##1/op", "set"), 0);
   ASSERT_GE(Set("/vm/#1/snapshot/cmd/##1/status", "done"), 0);
   struct Default {
      const char *path;
      const char *expected;
   } defaults[] = {
      {"/vm/#1/snapshot/deviceState", "error"},
      {"/vm/#1/snapshot/enabled", "0"},
      {"/vm/#1/snapshot/stunned", "0"},
      {"/vm/#1/user/cmd/##1/op/set/in/check", "0"},
      {"/vm/#1/user/username", ""},
   };
   // Just `op` and `status` of the two commands were written so far, so each of these reads
   // returns a default, or the empty string for the user name, which has none.
   for (const Default &d : defaults) {
      EXPECT_EQ(d.expected, Get(d.path)) << d.path;
   }
   // An empty read alone could also come from a stored empty string. This shows that the user name
   // really has not been set.
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_IsSet(vctx, "/vm/#1/user/username"));

   // The order of the rows carries meaning: the two for `set/in/cipher` come before the row that
   // changes that command's operation to `check`.
   struct Value {
      const char *path;
      const char *value;
      bool accepted;
   } values[] = {
      {"/vm/#1/snapshot/deviceState", "restoreFromSelf", true},
      {"/vm/#1/snapshot/deviceState", "none", true},
      {"/vm/#1/snapshot/deviceState", "restore", false},
      {"/vm/#1/snapshot/cmd/##1/op", "branch", true},
      {"/vm/#1/snapshot/cmd/##1/op", "collapse", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "take", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "consolidate", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "stun", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "unstun", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "fork", true},
      {"/vm/#1/ruk/snapshot/cmd/##1/op", "revert", false},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher", "null", true},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher", "aes", false},
      {"/vm/#1/user/cmd/##1/op", "check", true},
      {"/vm/#1/user/cmd/##1/op", "remove", false},
   };
   for (const Value &v : values) {
      // As in the configuration test, the sign of the result decides. `restore` is refused
      // although `restoreFromSelf` is valid, so a partial name does not match.
      VmdbResult r = Set(v.path, v.value);
      EXPECT_EQ(v.accepted, r >= 0) << v.path << " = " << v.value << ": " << r;
   }
   // The loop left this command at `fork`, the last operation it accepted, since `revert` was
   // refused. `take` has to be chosen again before its operands are read.
   ASSERT_GE(Set("/vm/#1/ruk/snapshot/cmd/##1/op", "take"), 0);
   EXPECT_EQ("0", Get("/vm/#1/ruk/snapshot/cmd/##1/op/take/in/saveDeviceState"));
   // The output reads -1 until a command has filled it in, so an unset identifier cannot be
   // confused with identifier 0.
   EXPECT_EQ("-1", Get("/vm/#1/ruk/snapshot/cmd/##1/op/take/out/snapshotUID"));
}

}  // namespace
