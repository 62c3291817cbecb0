/*
 * vm.h --
 *
 *    cui::VM: the model of one virtual machine as the console sees it
 *    through a host's tree database.  Every fact about the machine is a node
 *    below its root path ("/vm/#<key>/"): the committed configuration under
 *    "ruk/cfgState/val/", the execution state under "ruk/execState/", the
 *    run-time devices under "ruk/remDev/", the remote display under "duz/",
 *    guest capabilities under "guest/caps/".  The object watches the nodes
 *    the views depend on, keeps a few values computed from them, re-emits
 *    changes as signals without arguments, and turns the user's requests
 *    (settings, power operations) into commands in that subtree.
 *
 *    Life: a constructed VM already reflects its machine.  Construction
 *    fails with vmdb::Error when the machine is not there (not in the
 *    inventory, its host gone, a watched node missing from the peer's
 *    tree); nothing half-built is left behind.  Afterwards the VM deletes
 *    itself, emitting `destroyed` once first, when the machine or its host
 *    goes away or the presence check itself fails.
 *
 *    Asynchronous operations take an error slot (bool cancelled,
 *    const cui::Error &) and a completion slot and call exactly one of
 *    them, once; empty or blocked slots are skipped.
 *
 *    Everything runs on the main loop; no lock is taken.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "cui/host.h"
#include "cui/msgMgr.h"
#include "vmdbxx/context.h"

namespace cui {

class Confirm;
class DlgFileBrowser;
class DlgMgr;
class DlgProgress;
class DlgQuestion;
class Movie;
class SnapshotTree;
namespace vmdevice {
class RemovableDevice;
}

class VM : public virtual sigc::trackable
{
public:
   enum ExecState { PoweredOn = 0, PoweredOff = 1, Suspended = 2 };
   enum OpState { Unavailable = 0, Available = 1, InProgress = 2, Done = 3 };
   enum PowerOp { PowerOn = 0, PowerOff = 1, Suspend = 2, Resume = 3, Reset = 4 };
   /* Mode 4 is declared by the interface and never valid. */
   enum PowerMode { Hard = 0, Soft = 1, Default = 2, Other = 3, InvalidMode = 4 };
   /* Bits of IsOpPending; bit 2 stands for nothing and is never pending. */
   enum OpKind { OpBusy = 1, OpPower = 4, OpUi = 8, OpSnapshot = 16 };
   enum UndopointAction {
      UndopointDefault = 0,
      UndopointKeep = 1,
      UndopointAutoRevert = 2,
      UndopointAutoCommit = 3,
      UndopointAutoCommitV6 = 4,
      UndopointPrompt = 5,
   };
   enum SnapshotError {
      None = 0,
      SnapshotsDisabled = 1,
      SnapshotNotFound = 2,
      SnapshotRawDisk = 3,
      SnapshotIndepPower = 4,
      SnapshotReadOnly = 5,
      SnapshotProtected = 6,
      SnapshotClustered = 7,
      CloneSnapshotsDisabled = 8,
      CloneRawDisk = 9,
      CloneLegacy = 10,
      CloneIndepDisk = 11,
      ClonePower = 12,
      CloneTemplateYAH = 13,
      CloneTemplateReadOnly = 14,
      Unknown = 15,
   };
   /* Any non-zero type is checked like a full clone. */
   enum CloneType { Linked = 0, Full = 1 };
   /* Device kinds of GetDevicesOfKind. */
   enum DeviceKind {
      DevVcpu = 0, DevScsiCtlr, DevIdeCtlr, DevMemory, DevRtc, DevIdeDev, DevScsiDev, DevFloppy,
      DevNic, DevSerial, DevParallel, DevUsbCtlr, DevAudio, DevVideo, DevMouse, DevDisk, DevCdrom,
   };

   /* (user name, address) */
   typedef std::pair<std::string, std::string> ConnectedUser;

   /* `ctx` is the caller's; the VM makes its own children of it.  `path`
    * is absolute and ends with "/". */
   VM(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, DlgMgr *dlgMgr,
      Host *host);
   virtual ~VM();

   VM(const VM &) = delete;
   VM &operator=(const VM &) = delete;

   virtual bool IsValid();

   /* Settings editors open on the machine. */
   void BeginEdit() { editCount++; }
   int EndEdit();
   int GetEditCount() const { return editCount; }

   std::string GetVmdbPath();
   std::string GetCfgPath();
   std::string GetCfgBaseName();
   Host *GetHost();
   SnapshotTree *GetSnapshotTree();
   DlgMgr *GetDlgMgr() const { return dlgMgr; }
   void SetDlgMgr(DlgMgr *mgr);

   bool IsTemplate();
   bool IsReadOnly();
   /* A database failure answers false. */
   bool IsClone();
   bool HasLinkedClones() const { return false; }
   std::string GetLogFileName();
   void Destroy();

   /* Configuration: each setter sends one "setCfgState" command carrying
    * the generation read when it is built. */
   void SetName(const std::string &name, const CompletionSlot &onError,
                const sigc::slot<void> &onDone);
   void SetAnnotation(const std::string &text, const CompletionSlot &onError,
                      const sigc::slot<void> &onDone);
   void SetGuestOS(const std::string &key, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone);
   void SetGuestOS(const Host::GuestOSInfo &info, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone);
   void ClearInVMTeam(const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void ClearTeamStartupOptions(const CompletionSlot &onError, const sigc::slot<void> &onDone);

   /* The last name and guest key read while the node was set. */
   std::string GetName();
   std::string GetGuestOS();
   std::string GetAnnotation();
   std::string GetRedoLogDir();
   bool IsUndopointDisabled();
   bool GetRunWithDebugInfo();
   bool GetDisableAcceleration();
   bool GetLogVmSample();
   int GetMemTrimRate();
   bool IsGuiRestricted();
   bool GetPowerOnAtStartup();
   bool GetFullScreenAtPowerOn();
   bool GetExitAtPowerOff();
   bool GetLegacyRepeatableResume();
   bool IsInTeam();
   /* A value outside the declared ones throws cui::Error. */
   UndopointAction GetUndopointAction();
   /* Kind 0 (start: "poweron" 0, "none" 1) or 1 (stop: "poweroff" 0,
    * "softpoweroff" 1); the configuration's other choices answer 2. */
   int GetAutoStartStop(int kind);
   int GetHWVersion() const { return hwVersion; }
   int ReadHWVersion();
   bool CanUpgradeHardware();
   /* Falls back to the record of "other"; throws cui::Error when the host
    * knows neither. */
   Host::GuestOSInfo GetGuestOSInfo();
   std::string GetGuestOSName();
   std::string GetRukfPath() const { return std::string(); }

   /* Power. */
   void SetPowerState(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                      const sigc::slot<void> &onDone);
   void ConfirmPowerOff(PowerMode mode, bool ask, const CompletionSlot &onError,
                        const sigc::slot<void> &onDone);
   void ConfirmPowerOffUsers(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                             const sigc::slot<void> &onDone);
   void RunPowerCommand(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                        const sigc::slot<void> &onDone);
   /* A failure to read the power type answers hard. */
   bool IsSoftPowerOp(PowerOp op);
   ExecState GetExecState();
   OpState GetPowerOnState() const { return powerOnState; }
   OpState GetPowerOffState() const { return powerOffState; }
   OpState GetSuspendState() const { return suspendState; }
   bool IsActive() const { return active; }
   void UpdateOpStates();
   bool IsOpPending(int mask);
   bool IsIdle() { return !IsOpPending(7); }
   bool CanChangeConfig();
   void BeginBusy();
   void EndBusy();
   void AdjustUseCount(int delta);
   void UpdateDuzPresence();
   bool CanDelete();
   bool CanUnregister();

   /* Display and guest flags. */
   bool CanGrabInput() const { return canGrabInput; }
   bool CanReset() const { return canReset; }
   bool CanCaptureScreen() const { return canCaptureScreen; }
   bool CanSendCtrlAltDel() const { return canSendCtrlAltDel; }
   bool CanUseRemovableDevices() const { return canUseRemovableDevices; }
   bool CanShowConnectedUsers() const { return canShowConnectedUsers; }
   bool CanOpenUrl() const { return canOpenUrl; }
   bool CanSetGuestResolution() const { return canSetGuestResolution; }
   bool CanEnterFullScreen() { return canFullScreen && !IsOpPending(7); }
   bool CanInstallTools() { return GetExecState() == PoweredOn && !IsOpPending(3); }
   bool CanStartMovie();
   bool CanStopMovie();
   void UpdateOpenUrlCap();
   void UpdateResolutionCap();

   /* The guest's screen.  Image types: 0 "bmp", 1 "png". */
   enum ImageType { ImageBmp = 0, ImagePng = 1 };
   void CaptureScreen(const std::string &fileName, int imageType, const CompletionSlot &onError,
                      const sigc::slot<void> &onDone);
   /* The image the machine saved when it was suspended, as file bytes. */
   void GetScreenshot(const CompletionSlot &onError,
                      const sigc::slot<void, const std::string &> &onDone);
   void EnterFullScreen();
   void FitGuestToWindow(int width, int height, const CompletionSlot &onError,
                         const sigc::slot<void> &onDone);
   void SendCtrlAltDel();
   void OpenUrlInGuest(const std::string &url, const CompletionSlot &onError,
                       const sigc::slot<void> &onDone);

   /* Movie capture: at most one, owned by the machine. */
   Movie *GetMovie() const { return movie; }
   void SetMovie(Movie *m);
   void CreateMovie(const std::string &fileName, int quality, bool emptyFrames);
   std::string GetMoviePath() const { return moviePath; }
   void SetMoviePath(const std::string &path) { moviePath = path; }
   int GetMovieQuality() const { return movieQuality; }
   void SetMovieQuality(int quality) { movieQuality = quality; }
   bool GetMovieEmptyFrames() const { return movieEmptyFrames; }
   void SetMovieEmptyFrames(bool emptyFrames) { movieEmptyFrames = emptyFrames; }
   /* Without directory and extension; empty when every name is taken. */
   std::string GetNextMovieName();

   /* Devices: kind paths relative to "ruk/cfgState/val/". */
   std::vector<std::string> GetDevicesOfKind(int kind);
   /* The present devices read once, for readers that ask for many kinds
    * in a row (a whole configuration's load): OfKind answers as
    * GetDevicesOfKind does, without reading the machine again. */
   struct DeviceIndex {
      struct Entry {
         std::string cls, subclass, path;   // path: the kind path
      };
      std::vector<Entry> entries;
      /* Throws cui::Error for an unknown kind. */
      std::vector<std::string> OfKind(int kind) const;
   };
   DeviceIndex IndexDevices();
   void UpdateDiskFlags();

   /* Run-time devices. */
   struct USBDeviceInfo {
      std::string path;   // absolute, ending with "/"
      std::string name;
      unsigned int port;  // 0 while disconnected
   };
   std::vector<USBDeviceInfo> GetUSBDevices(unsigned int *connected);
   /* The slot gets the removable devices of a configuration loaded for
    * the call, with their run-time connection state, in the process's
    * order; valid during the call.  A run-time entry without a
    * configured removable device is left out.  Load failures leave. */
   void GetRemovableDevices(
      const sigc::slot<void, const std::vector<vmdevice::RemovableDevice *> &> &slot);
   void ToggleUSBDevice(const std::string &path);
   void ToggleRemovableDevice(const std::string &key);
   void ConnectClientDevice(const std::string &key);
   /* Absolute element paths, or empty. */
   std::string FindRemovableDevice(const std::string &key);
   std::string FindConfiguredDevice(const std::string &key);
   /* Adapters on LAN segments outside `keep` go back to bridged. */
   void ResetLanSegmentAdapters(std::vector<std::string> &keep, const CompletionSlot &onError,
                                const sigc::slot<void> &onDone);

   /* Snapshot and clone eligibility; a null out-pointer is allowed. */
   std::string GetSnapshotErrorText(unsigned int code);
   bool CanTakeSnapshot(int *reason);
   bool CanClone(unsigned int snapshotUid, int cloneType, int *error);
   bool CanTakeSnapshotPoweredOn();
   bool HasRawDisk() const { return hasRawDisk; }
   bool HasSharedDisks() const { return hasSharedDisk; }
   bool HasIndependentDisks();
   bool HasSuspendedDisk();
   std::vector<std::string> GetCloneParents() const { return {}; }
   void OnExecStateChanged();

   /* Users of the machine's display, the local owner last. */
   std::vector<ConnectedUser> GetConnectedUsers();

   /* The busy status as a progress dialog, and the message managers: a
    * view calls this once, after SetDlgMgr. */
   void StartWatching();

   /* Guest tools installation and hardware upgrade.  An upgrade that may
    * not start now (see CanStartUpgrade) is refused at the error slot. */
   void ToggleToolsInstall();
   bool GetToolsInstallState();
   void UpgradeHardware(const CompletionSlot &onError, const sigc::slot<void> &onDone);
   bool CanStartUpgrade();

   /*
    * Cloning, after the machine's missing files are found: `uid` 0 is the
    * current state, whose linked clone goes through a new snapshot
    * (`onSnapshotTaken` is called once it is taken).  Exactly one of
    * `onCompletion` (failure or cancel) and `onDone` is called.
    */
   void Clone(unsigned int uid, int type, const std::string &name, const std::string &cfgPath,
              const CompletionSlot &onCompletion, const sigc::slot<void> &onDone,
              const sigc::slot<void> &onSnapshotTaken);
   /* The same from snapshot `uid` (not 0), which is deleted afterwards. */
   void CloneAndDeleteSnapshot(unsigned int uid, int type, const std::string &name,
                               const std::string &cfgPath, const CompletionSlot &onCompletion,
                               const sigc::slot<void> &onDone,
                               const sigc::slot<void> &onSnapshotTaken);
   /* Asks for every file the host reports missing until none is, then
    * calls `onContinue`; the prompt tells why the file is needed. */
   void CheckMissingFiles(const std::string &prompt, bool disksRW, const CompletionSlot &onError,
                          const sigc::slot<void> &onContinue);
   void AskMissingTeam(const std::string &team, const CompletionSlot &onError,
                       const sigc::slot<void> &onDone);
   void OnRepairFailed(bool cancelled, const Error &error, const std::string &team,
                       const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void OnRukfFixFailed(bool cancelled, const Error &error, const CompletionSlot &slot);

   void OnPresenceChanged();
   void OnCfgVersionChanged();

   sigc::signal<void> nameChanged;
   sigc::signal<void> annotationChanged;
   sigc::signal<void> hwVersionChanged;
   sigc::signal<void> cfgVersionChanged;
   sigc::signal<void> powerTypeChanged;
   sigc::signal<void> execStateChanged;
   sigc::signal<void> snapshotPowerOffAction;
   sigc::signal<void> guestOSChanged;
   sigc::signal<void> inTeamChanged;
   sigc::signal<void> connectionsChanged;
   sigc::signal<void> usbDevicesChanged;
   sigc::signal<void> stateChanged;
   sigc::signal<void> toolsInstallStateChanged;
   sigc::signal<void> openUrlCapChanged;
   sigc::signal<void> resolutionSetCapChanged;
   sigc::signal<void> activeChanged;
   sigc::signal<void> busyStatusChanged;
   sigc::signal<void> destroyed;
   sigc::signal<void> diskFlagsChanged;
   sigc::signal<void> removableDevicesChanged;

private:
   /* The tree is built while the VM is, before it may be valid. */
   friend class SnapshotTree;

   /* A confirmation held until it reports its end, so it never dangles. */
   class TrackedConfirm : public sigc::trackable
   {
   public:
      ~TrackedConfirm() { Reset(); }
      Confirm *Get() const { return confirm; }
      void Hold(Confirm *c);
      void Reset();
      /* Withdraws the question being shown, if any. */
      void DeleteDialog();

   private:
      Confirm *confirm = nullptr;
      sigc::connection connection;
   };

   void RegisterWatches();
   /* A command on the machine's "cmd/##/", ended with its host's
    * connection like the host's own. */
   vmdbLayout::rpc::Cmd NewCmd(const std::string &op);
   void SendCfgState(const std::vector<std::pair<std::string, vmdb::Value>> &values,
                     const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void SetPendingConfirm(Confirm *confirm);
   void StopMovieThen(const sigc::slot<void> &next, const CompletionSlot &onError);
   void OnMovieStopped();
   void OnFullScreenConfirmed();
   void RequestFullScreen();
   void OnFullScreenRequestDone(bool cancelled, const Error &error);
   void OnToggleUSBDeviceDone(bool cancelled, const Error &error);
   void OnToggleRemovableDeviceDone(bool cancelled, const Error &error);
   void ShowError(const std::string &text);
   std::string FindDevice(const char *array, const std::string &key);
   Confirm *NewPowerConfirm(const std::string &hintKey, const std::string &text,
                            const CompletionSlot &onError);
   bool ReadCapFlag(const char *node);
   bool IsPresent();

   void OnStatusChanged();
   void OnProgressDlgClosed();
   int OnProgressReply();
   void OnToggleToolsInstallDone(bool cancelled, const Error &error);
   void OnUpgradeHardwareError(bool cancelled, const Error &error);
   void OnCheckMissingFilesDone(vmdbLayout::rpc::Cmd cmd, const std::string &prompt,
                                bool disksRW, const CompletionSlot &onError,
                                const sigc::slot<void> &onContinue);
   void BrowseMissingFile(const std::string &path, const std::string &kind,
                          const std::string &prompt, bool disksRW,
                          const CompletionSlot &onError, const sigc::slot<void> &onContinue);
   int SupplyMissingFile(DlgFileBrowser *browser, const std::string &path,
                         const std::string &kind, const std::string &prompt, bool disksRW,
                         const CompletionSlot &onError, const sigc::slot<void> &onContinue);
   void DoClone(unsigned int uid, int type, const std::string &name, const std::string &cfgPath,
                const CompletionSlot &onCompletion, const sigc::slot<void> &onDone,
                const sigc::slot<void> &onSnapshotTaken);
   void OnCloneSnapshotTaken(vmdbLayout::rpc::Cmd cmd, int type, const std::string &name,
                             const std::string &cfgPath, const CompletionSlot &onCompletion,
                             const sigc::slot<void> &onDone,
                             const sigc::slot<void> &onSnapshotTaken);
   void SendSnapshotClone(unsigned int uid, int type, const std::string &name,
                          const std::string &cfgPath, const CompletionSlot &onCompletion,
                          const sigc::slot<void> &onDone);
   void OnCloneAndDeleteSnapshotDone(bool cancelled, const Error &error,
                                     const CompletionSlot &onCompletion, unsigned int uid);
   void OnCloneAndDeleteSnapshotCloned(const sigc::slot<void> &onDone, unsigned int uid);
   int OnMissingTeamAnswer(DlgQuestion *question, const std::string &team,
                           const CompletionSlot &onError, const sigc::slot<void> &onDone);

   std::string vmdbPath;
   DlgMgr *dlgMgr;
   Host *host;
   SnapshotTree *snapshotTree = nullptr;
   DlgProgress *progressDlg = nullptr;
   vmdb::Ref<vmdb::Context> ctx;
   int editCount = 0;
   std::string cfgPath;
   int useCount = 0;
   bool canOpenUrl = false;
   bool canSetGuestResolution = false;
   bool canGrabInput = false;
   bool canReset = false;
   bool canCaptureScreen = false;
   bool canFullScreen = false;
   bool canSendCtrlAltDel = false;
   bool canUseRemovableDevices = false;
   bool canShowConnectedUsers = false;
   OpState powerOnState = Unavailable;
   OpState powerOffState = Unavailable;
   OpState suspendState = Unavailable;
   MsgMgr vmMsgMgr;
   MsgMgr duzMsgMgr;
   vmdb::Ref<vmdb::Context> statusCtx;
   Movie *movie = nullptr;
   std::string moviePath;
   int movieQuality = 1;
   bool movieEmptyFrames = true;
   bool active = false;
   int hwVersion = -1;
   bool hasRawDisk = false;
   bool hasSharedDisk = false;
   int busyCount = 0;
   TrackedConfirm powerConfirm;
   TrackedConfirm fullScreenConfirm;
   std::string guestOSCache;
   std::string nameCache;
   ExecState execStateCache = PoweredOff;
   /* While the constructor runs, a machine found gone fails construction
    * instead of deleting an object that does not exist yet. */
   bool constructing = true;
};

} // namespace cui
