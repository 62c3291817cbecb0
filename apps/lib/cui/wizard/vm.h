/*
 * vm.h --
 *
 *    cui::wizard::VM: the model of the New Virtual Machine wizard.  It is
 *    the new-object wizard (name, location), the configuration of the
 *    machine still to be made, and the disk wizard over that configuration
 *    at once.  Setup builds a default machine for the host; the guest OS
 *    chosen brings its colour depth, sound, network adapter and default
 *    name; the page links follow the typical or custom sequence, the
 *    format, the host's level and the console mode.  The name page also
 *    asks before a location that holds a machine already.  Finish makes
 *    the machine on the host: its file, its access, its registration (in
 *    console mode) and its disk, each after the previous one; a failure
 *    takes back what was made, so Finish can be tried again.
 *
 *    Pages, by index: 0-5 the disk pages, 6 welcome, 7 configuration mode,
 *    8 format, 9 guest OS, 10 name, 11 processors, 12 access rights,
 *    13 startup/shutdown (made, never linked), 14 memory, 15 network,
 *    16 I/O adapter.
 *
 *    A host that allows no floppy, network adapter, sound adapter or USB
 *    controller gets a machine without it (network type 3), with a log.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sigc++/signal.h>

#include "cui/vmEditableCreate.h"
#include "cui/wizard/disk.h"
#include "cui/wizard/new.h"

namespace cui {

class DlgQuestion;

namespace vmdevice {
class Audio;
class CDROM;
class CPU;
class IDECtlr;
class Memory;
class NIC;
class SCSICtlr;
class Video;
}

namespace wizard {

class VM : public New, public VMEditableCreate, public Disk
{
public:
   enum PageIndex {
      PageWelcome = 6, PageConfigMode, PageFormat, PageGuestOS, PageName, PageCPU,
      PageAccessRights, PageStartupShutdown, PageMemory, PageNetwork, PageIOAdapter,
      PageTotal
   };
   enum NetworkType { NetBridged = 0, NetNAT = 1, NetHostOnly = 2, NetNone = 3 };

   /* `host` is not owned. */
   explicit VM(Host *host);
   ~VM() override;

   std::string GetName() override { return New::GetName(); }
   const std::string &GetName() const override { return VMEditable::GetName(); }
   std::string GetLocation() override { return New::GetLocation(); }
   /* Names both the wizard and the configuration. */
   void SetName(const std::string &value) override { SetName(value, true); }
   void SetName(const std::string &value, bool byUser) override;
   void SetLocation(const std::string &value) override { New::SetLocation(value); }
   void SetLocation(const std::string &value, bool byUser) override
   {
      New::SetLocation(value, byUser);
   }
   void Setup() override;
   void Validate(const DoneSlot &done) override;
   using Disk::CreatePages;
   void CreatePages() override;
   Page *CreatePage(int index, const std::string &title, const std::string &subtitle) override = 0;
   int OnConfirmAnswer(DlgQuestion *question, const DoneSlot &done);
   void Finish(const DoneSlot &done) override;

   Host *GetHost() const { return New::GetHost(); }
   void SetConfigMode(int mode);
   int GetConfigMode() const { return configMode; }
   void SetFormat(bool legacy);
   bool IsLegacyFormat() const;
   void SetFormatAllowed(bool value);
   bool GetFormatAllowed() const { return formatAllowed; }
   vmdevice::CPU *GetCPU() const { return cpu; }
   void SetMakePrivate(bool value) { makePrivate = value; }
   bool GetMakePrivate() const { return makePrivate; }
   void SetMemorySizeMb(int mb);
   int GetMemorySizeMb() const;
   void SetNetworkType(int type);
   int GetNetworkType() const;
   const std::string &GetWarning() const { return warning; }
   void UpdatePageLinks();

   vmdevice::Audio *GetSound() const { return sound; }
   vmdevice::NIC *GetNIC() const { return nic; }
   vmdevice::CDROM *GetCDROM() const { return cdrom; }
   vmdevice::Video *GetVideo() const { return video; }
   vmdevice::SCSICtlr *GetSCSIController() const { return scsiController; }
   bool IsLocationConfirmed() const { return locationConfirmed; }

   sigc::signal<void> warningChanged;

private:
   vmdevice::Device *AddDefault(vmdevice::DeviceListBase &list, const char *what);
   void OnGuestOSChanged();
   void UpdateNICEmulation();
   void OnAdapterTypeChanged();
   void OnCDROMRawSupport(bool supported);
   void OnLocationChanged() { locationConfirmed = false; }
   void OnNewValidated(bool ok, const std::string &message, DoneSlot done);
   void OnLocationChecked(bool free, const std::string &message, DoneSlot done);
   int OnLocationAnswer(DlgQuestion *question, std::shared_ptr<bool> answered, DoneSlot done);
   void OnCommitted(DoneSlot done);
   void OnCreateError(bool cancelled, const Error &error, DoneSlot done);
   void OnAccessError(bool cancelled, const Error &error, DoneSlot done);
   void OnAccessSet(DoneSlot done);
   void OnRegisterError(bool cancelled, const Error &error, DoneSlot done);
   void CreateNewDisk(DoneSlot done);
   void OnDiskCreated(bool ok, const std::string &message, DoneSlot done);
   void DeleteCreated(const std::string &message, DoneSlot done);

   int configMode = 0;
   bool formatAllowed;
   bool locationConfirmed = false;
   bool makePrivate = true;
   std::string warning;
   vmdevice::Audio *sound = nullptr;
   vmdevice::CPU *cpu = nullptr;
   vmdevice::IDECtlr *ideController0 = nullptr;
   vmdevice::IDECtlr *ideController1 = nullptr;
   vmdevice::Memory *memory = nullptr;
   vmdevice::NIC *nic = nullptr;
   vmdevice::SCSICtlr *scsiController = nullptr;
   vmdevice::Video *video = nullptr;
   vmdevice::CDROM *cdrom = nullptr;
   std::vector<Page *> pages;
};

} // namespace wizard
} // namespace cui
