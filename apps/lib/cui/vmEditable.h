/*
 * vmEditable.h --
 *
 *    cui::VMEditable: an editable, in-memory copy of one machine's
 *    configuration: its name, file path, configuration and hardware
 *    versions, guest operating system and options.  Setters store a value
 *    only when it differs and then emit the value's signal; the copy is
 *    written back in one step by a subclass (Load, Commit and IsStale are
 *    theirs).
 *
 *    A configuration belongs to one host.  A change of the configuration
 *    version re-resolves the guest OS against the host's tables for the new
 *    version; a change of the guest OS asks the host for the memory limits,
 *    and every reply emits `memoryLimitsChanged` once, in arrival order,
 *    with the limits of the guest OS current at that time.  A reply for a
 *    guest the host has no memory record for emits nothing and is logged.
 *
 *    Every field holds a defined value from construction on: the execution
 *    state is "powered off" and the hardware version 4 (the one that goes
 *    with configuration version 8) until a subclass loads the copy, and the
 *    guest record's numbers and flags are 0 and false.
 *
 *    The machine's hardware is held in eleven device lists, one per device
 *    class, each as large as the host allows (one processor, memory and
 *    video device).  Disks, CD-ROM drives and generic SCSI devices live in
 *    the lists of the controllers they are attached to.  A host that
 *    allows no IDE or SCSI controller gets a list that takes none.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "cui/host.h"
#include "cui/vm.h"
#include "cui/vmDeviceAudio.h"
#include "cui/vmDeviceCPU.h"
#include "cui/vmDeviceFloppy.h"
#include "cui/vmDeviceIDECtlr.h"
#include "cui/vmDeviceList.h"
#include "cui/vmDeviceMemory.h"
#include "cui/vmDeviceNIC.h"
#include "cui/vmDeviceParallel.h"
#include "cui/vmDeviceSCSICtlr.h"
#include "cui/vmDeviceSerial.h"
#include "cui/vmDeviceUSBCtlr.h"
#include "cui/vmDeviceVideo.h"

namespace cui {

class VM;

class VMEditable : public virtual sigc::trackable
{
public:
   /* `host` is not owned and must not be null. */
   explicit VMEditable(Host *host);
   virtual ~VMEditable();

   VMEditable(const VMEditable &) = delete;
   VMEditable &operator=(const VMEditable &) = delete;

   virtual void SetName(const std::string &name);
   virtual const std::string &GetName() const { return name; }
   /* Fills every member from the subclass's source, execution state too. */
   virtual void Load() = 0;
   /* Writes the copy back; exactly one of the slots runs at the end. */
   virtual void Commit(const CompletionSlot &onAbort, const sigc::slot<void> &onDone) = 0;
   /* Whether the source changed since Load. */
   virtual bool IsStale() = 0;
   /* The machine the copy was loaded from; null for one still to be made.
    * Controllers read their devices from it. */
   virtual VM *GetVM() { return nullptr; }

   Host *GetHost() const { return host; }
   const std::string &GetCfgPath() const { return cfgPath; }
   void SetCfgPath(const std::string &path);
   int GetCfgVersion() const { return cfgVersion; }
   /* Throws cui::Error when the host knows no default guest for `version`;
    * the version is stored by then. */
   void SetCfgVersion(int version);
   int GetHWVersion() const { return hwVersion; }
   void SetHWVersion(int version) { hwVersion = version; }
   const Host::GuestOSInfo &GetGuestOSInfo() const { return guestOS; }
   /* Always emits, and always asks for the memory limits. */
   void SetGuestOSInfo(const Host::GuestOSInfo &info);
   /* 0 powered on, 1 powered off, 2 suspended. */
   int GetExecState() const { return execState; }

   const std::string &GetRedoLogDir() const { return redoLogDir; }
   void SetRedoLogDir(const std::string &dir);
   /* Keys 0 power on, 1 power off, 2 suspend, 3 resume, 4 reset. */
   int IsSoftPowerOp(int op) const;
   void SetSoftPowerOp(int op, int soft);
   bool GetPowerOnAtStartup() const { return powerOnAtStartup; }
   void SetPowerOnAtStartup(bool value);
   bool GetFullScreenAtPowerOn() const { return fullScreenAtPowerOn; }
   void SetFullScreenAtPowerOn(bool value);
   bool GetExitAtPowerOff() const { return exitAtPowerOff; }
   void SetExitAtPowerOff(bool value);
   bool IsUndopointDisabled() const { return undopointDisabled; }
   void SetUndopointDisabled(bool value);
   int GetUndopointAction() const { return undopointAction; }
   void SetUndopointAction(int action);
   /* Key 0 when the host starts, 1 when it stops. */
   int GetAutoStartStop(int key) const;
   void SetAutoStartStop(int key, int action);
   bool GetRunWithDebugInfo() const { return runWithDebugInfo; }
   void SetRunWithDebugInfo(bool value);
   bool GetDisableAcceleration() const { return disableAcceleration; }
   void SetDisableAcceleration(bool value);
   bool GetLogVmSample() const { return logVmSample; }
   void SetLogVmSample(bool value);
   bool IsTemplate() const { return isTemplate; }
   void SetTemplate(bool value);
   int GetMemTrimRate() const { return memTrimRate; }
   void SetMemTrimRate(int rate);

   /* The list of a cui::vmdevice::DeviceClass number; null for a class
    * without a list of its own (4, 5, 6 and numbers outside 0 to 13). */
   vmdevice::DeviceListBase *GetDeviceList(int deviceClass);
   /* The device with `key` in any list, attached devices included. */
   vmdevice::Device *FindDevice(const std::string &key);
   /* The eleven lists: audio, processor, floppy, IDE controller, memory,
    * network adapter, parallel, SCSI controller, serial, USB, video. */
   std::vector<vmdevice::DeviceListBase *> AllLists();
   /* The kind paths of `vm`'s configured devices of `kind`: from the
    * index a load keeps while it runs, else read anew. */
   std::vector<std::string> GetDevicesOfKind(VM *vm, int kind);

   sigc::signal<void> cfgPathChanged;
   sigc::signal<void> cfgVersionChanged;
   sigc::signal<void> guestOSChanged;
   /* All-VM limit, minimum share (per cent), per-VM limit, largest memory
    * of one machine, guest minimum, maximum and default (MB). */
   sigc::signal<void, int, int, int, int, int, int, int> memoryLimitsChanged;
   sigc::signal<void> redoLogDirChanged;
   sigc::signal<void, int> softPowerOpChanged;
   sigc::signal<void> powerOnAtStartupChanged;
   sigc::signal<void> fullScreenAtPowerOnChanged;
   sigc::signal<void> exitAtPowerOffChanged;
   sigc::signal<void> undopointDisabledChanged;
   sigc::signal<void> undopointActionChanged;
   sigc::signal<void> runWithDebugInfoChanged;
   sigc::signal<void> disableAccelerationChanged;
   sigc::signal<void> logVmSampleChanged;
   sigc::signal<void> templateChanged;
   sigc::signal<void> memTrimRateChanged;
   sigc::signal<void, int> autoStartStopChanged;
   /* Emitted by the database layer when it copies the execution state. */
   sigc::signal<void> execStateChanged;
   sigc::signal<void> nameChanged;

   bool hasClones = false;

protected:
   void SetExecState(int state) { execState = state; }

   /* Set for the length of a load: every list and controller reads the
    * machine's devices from one walk. */
   const VM::DeviceIndex *deviceIndex = nullptr;

private:
   void OnVmMaxMb(int maxMb);

   /* The controller limits read from the host, before the lists. */
   int ControllerLimit(int deviceKind);

   int execState = 1;
   Host *host;

public:
   vmdevice::DeviceList<vmdevice::Audio> audioList;
   vmdevice::DeviceList<vmdevice::CPU> cpuList;
   vmdevice::DeviceList<vmdevice::Floppy> floppyList;
   vmdevice::DeviceList<vmdevice::IDECtlr> ideCtlrList;
   vmdevice::DeviceList<vmdevice::Memory> memoryList;
   vmdevice::DeviceList<vmdevice::NIC> nicList;
   vmdevice::DeviceList<vmdevice::Parallel> parallelList;
   vmdevice::DeviceList<vmdevice::SCSICtlr> scsiCtlrList;
   vmdevice::DeviceList<vmdevice::Serial> serialList;
   vmdevice::DeviceList<vmdevice::USBCtlr> usbCtlrList;
   vmdevice::DeviceList<vmdevice::Video> videoList;

private:
   std::string name;
   std::string cfgPath;
   int cfgVersion = 8;
   int hwVersion = 4;
   Host::GuestOSInfo guestOS;
   std::string redoLogDir;
   std::map<int, int> softPowerOps;
   bool powerOnAtStartup = false;
   bool fullScreenAtPowerOn = false;
   bool exitAtPowerOff = false;
   bool undopointDisabled = false;
   int undopointAction = 0;
   std::map<int, int> autoStartStop;
   bool runWithDebugInfo = true;
   bool disableAcceleration = false;
   bool logVmSample = false;
   bool isTemplate = false;
   int memTrimRate = 30;
};

} // namespace cui
