/*
 * vm.cpp --
 *
 *    The new-machine wizard: the default machine, the guest's defaults,
 *    the page links, the location question, and the machine made on the
 *    host step by step.
 */

#include "cui/wizard/vm.h"

#include <stdlib.h>

#include <glib.h>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/dlgKinds.h"
#include "cui/prefs.h"
#include "cui/slotCall.h"
#include "cui/vmDeviceAudio.h"
#include "cui/vmDeviceCDROM.h"
#include "cui/vmDeviceCPU.h"
#include "cui/vmDeviceFloppy.h"
#include "cui/vmDeviceIDECtlr.h"
#include "cui/vmDeviceMemory.h"
#include "cui/vmDeviceNIC.h"
#include "cui/vmDeviceSCSICtlr.h"
#include "cui/vmDeviceUSBCtlr.h"
#include "cui/vmDeviceVideo.h"
#include "log.h"
#include "url.h"

namespace cui {
namespace wizard {

namespace {

// Drives one wizard over three models at once: the name and location, the editable configuration,
// and the disk. Setup fills the configuration with default devices and then has the pages made;
// later changes of guest, format or mode adjust devices, default name and page links. Leaving the
// name page runs the name checks, then a folder check on the host, and stores the configuration
// path that Finish works with. Finish is a chain of host calls in which a step starts from the
// success of the one before, with `done` bound along until one branch calls it.
const char kUnit[] = CUI_UNIT("wizard/vm");

const int kHostFloppyKind = 7;
const int kHostCdromKind = 16;
const int kCurrentCfgVersion = 8;
const int kLegacyCfgVersion = 7;
const int kCurrentDiskVersion = 4;
const int kLegacyDiskVersion = 3;
const unsigned int kFirstCurrentLevel = 6;
const uint32_t kBusLogicInfoPage = 43;

// Indexed by page index minus PageWelcome, so the rows must keep the order of the page indexes. A
// page added without its row shifts the titles after it and makes CreatePages read past the end.
const struct {
   const char *title;
   const char *subtitle;
} kPages[] = {
   {"@&!*@*@(msg.cui.wizard.vm.welcome.title)Welcome to the New Virtual Machine Wizard", ""},
   {"@&!*@*@(msg.cui.wizard.vm.configmode.title)Select the Appropriate Configuration",
    "@&!*@*@(msg.cui.wizard.vm.configmode.subtitle)How would you prefer to configure your new "
    "virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.vm.format.title)Select a Virtual Machine Format",
    "@&!*@*@(msg.cui.wizard.vm.format.subtitle)Which format would you like to use to create "
    "the new virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.vm.guestos.title)Select a Guest Operating System",
    "@&!*@*@(msg.cui.wizard.vm.guestos.subtitle)Which operating system will be installed on "
    "this virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.vm.name.title)Name the Virtual Machine",
    "@&!*@*@(msg.cui.wizard.vm.name.subtitle)What name would you like to use for this "
    "virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.vm.cpu.title)Processor Configuration",
    "@&!*@*@(msg.cui.wizard.vm.cpu.subtitle)Specify the number of processors for this "
    "virtual machine."},
   {"@&!*@*@(msg.cui.wizard.vm.accessrights.title)Set Access Rights",
    "@&!*@*@(msg.cui.wizard.vm.accessrights.subtitle)Set the user access rights for this "
    "virtual machine."},
   {"@&!*@*@(msg.cui.wizard.vm.startupshutdown.title)Startup/Shutdown Options",
    "@&!*@*@(msg.cui.wizard.vm.startupshutdown.subtitle)Set the options for starting "
    "up/shutting down this virtual machine."},
   {"@&!*@*@(msg.cui.wizard.vm.memory.title)Memory for the Virtual Machine",
    "@&!*@*@(msg.cui.wizard.vm.memory.subtitle)How much memory would you like to use for this "
    "virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.vm.network.title)Network Type",
    "@&!*@*@(msg.cui.wizard.vm.network.subtitle)What type of network do you want to add?"},
   {"@&!*@*@(msg.cui.wizard.disk.ioadapter.title)Select I/O Adapter Types",
    "@&!*@*@(msg.cui.wizard.disk.ioadapter.subtitle)What adapter type would you like to use?"},
};

const char *const kNoBusLogicGuests[] = {"winnetweb",          "winnetstandard",
                                         "winnetenterprise",   "winnetstandard-64",
                                         "winnetenterprise-64", "winnetbusiness"};

bool
InConsoleMode()
{
   Prefs *prefs = GetPrefs();
   return prefs != nullptr && prefs->GetProductMode();
}

} // namespace

// The disk model is handed this object's own configuration, so the disk it adds lands in the
// machine being made. On a server host the legacy format is not allowed, and SetFormat(true) would
// stop the program.
VM::VM(Host *host)
   : New(host),
     VMEditableCreate(host),
     Disk(static_cast<VMEditableCreate *>(this)),
     formatAllowed(host->GetProductType() != Host::PRODUCT_SERVER)
{
   checkEscapedLength = true;
   SetFileInfo(".ruk", "",
               GetLocalizedMsg("@&!*@*@(msg.cui.wizard.vm.error.pathExists)Unable to create "
                               "virtual machine: the specified path already exists"));
   New::nameChanged.connect(sigc::mem_fun(*this, &VM::OnLocationChanged));
   locationChanged.connect(sigc::mem_fun(*this, &VM::OnLocationChanged));
}

VM::~VM() = default;

// The name is kept twice, by the wizard and by the configuration. The one-argument SetName and the
// default-name search both end in this overload, so the two copies stay equal whichever way the
// name arrives.
void
VM::SetName(const std::string &value, bool byUser)
{
   New::SetName(value, byUser);
   VMEditable::SetName(value);
}

vmdevice::Device *
VM::AddDefault(vmdevice::DeviceListBase &list, const char *what)
{
   /* A host may allow none of a device (its limit 0): the machine goes
    * without it. */
   if (!list.CanAdd()) {
      Log("wizard::VM: the host allows no %s; the new machine has none\n", what);
      return nullptr;
   }
   // Callers have to accept null as well as a device. The devices that Setup adds with a direct
   // AddNew are used without such a test.
   return list.AddNew();
}

void
VM::Setup()
{
   // Connected before Load, so a guest set while loading is handled too. The devices and pages do
   // not exist at that point, which is why the handler's path tests video and nic for null and
   // UpdatePageLinks returns on an empty page list.
   VMEditable::guestOSChanged.connect(sigc::mem_fun(*this, &VM::OnGuestOSChanged));
   Load();
   Host *host = GetHost();
   const Host::OSType os = host->GetOSType();
   // The device paths below are chosen for these two systems; another would get the wrong ones.
   CUI_ASSERT(kUnit, os == Host::OSTYPE_LINUX || os == Host::OSTYPE_WIN32);

   std::vector<Host::HostDevice> floppies;
   try {
      floppies = host->ListHostDevices(kHostFloppyKind);
   } catch (const Error &e) {
      // A failed listing leaves the list empty and counts as a host without a floppy drive: the
      // device is still added, but does not start connected.
      Log("wizard::VM: no host floppy list (%s)\n", e.what());
   }
   if (auto *floppy = dynamic_cast<vmdevice::Floppy *>(AddDefault(floppyList, "floppy drive"))) {
      floppy->SetStartConnected(!floppies.empty());
      floppy->SetPhysical();
      floppy->SetHostDevice(os == Host::OSTYPE_LINUX ? "/dev/fd0" : "A:");
   }
   AddDefault(usbCtlrList, "USB controller");
   cpu = static_cast<vmdevice::CPU *>(cpuList.AddNew());
   ideController0 = static_cast<vmdevice::IDECtlr *>(ideCtlrList.AddNew());
   ideController1 = static_cast<vmdevice::IDECtlr *>(ideCtlrList.AddNew());
   memory = static_cast<vmdevice::Memory *>(memoryList.AddNew());
   scsiController = static_cast<vmdevice::SCSICtlr *>(AddDefault(scsiCtlrList, "SCSI controller"));
   video = static_cast<vmdevice::Video *>(videoList.AddNew());

   // The drive sits on the second IDE controller, so that controller has to be added before this
   // point.
   cdrom = new vmdevice::CDROM(ideController1);
   ideController1->AddDevice(cdrom);
   cdrom->SetPhysical();
   if (os == Host::OSTYPE_WIN32) {
      cdrom->SetAutoDetect(true);
   } else {
      // Used when the host lists no drive or cannot list them; otherwise the first drive listed
      // wins.
      std::string device = "/dev/cdrom";
      try {
         std::vector<Host::HostDevice> drives = host->ListHostDevices(kHostCdromKind);
         if (!drives.empty()) {
            device = drives[0].path;
         }
      } catch (const Error &e) {
         Log("wizard::VM: no host CD-ROM list (%s)\n", e.what());
      }
      cdrom->SetHostDevice(device);
      // Raw access is an extra. The drive is complete without it, so a throw and an error answer
      // are both just logged, and the mode changes only if OnCDROMRawSupport hears yes.
      try {
         host->GetRawSupport(device, sigc::mem_fun(*this, &VM::OnCDROMRawSupport),
                             [](bool, const Error &e) {
                                Log("wizard::VM: no raw-access answer (%s)\n", e.what());
                             });
      } catch (const Error &e) {
         Log("wizard::VM: no raw-access answer (%s)\n", e.what());
      }
   }

   // These choices come before New::Setup, which makes the pages. The UpdatePageLinks calls inside
   // them do nothing yet, and CreatePages links everything once from the settled state.
   SetConfigMode(0);
   SetFormat(false);
   SetNetworkType(NetBridged);
   SetLsiLogic(false);
   New::Setup();
}

void
VM::OnCDROMRawSupport(bool supported)
{
   if (supported && cdrom != nullptr && cdrom->GetDeviceMode() != vmdevice::CDROM_MODE_RAW) {
      cdrom->SetDeviceMode(vmdevice::CDROM_MODE_RAW);
   }
}

void
VM::CreatePages()
{
   // One list holds the disk's pages and, from PageWelcome on, this wizard's own, so a page index
   // means the same in both models.
   std::vector<Page *> list(PageTotal, nullptr);
   Disk::CreatePages(list);
   for (int i = PageWelcome; i < PageTotal; i++) {
      list[i] = CreatePage(i, kPages[i - PageWelcome].title, kPages[i - PageWelcome].subtitle);
      if (i == PageName) {
         list[i]->SetValidator(sigc::mem_fun(*this, &VM::Validate));
      }
   }
   // The links set here do not depend on the mode, format or guest. UpdatePageLinks sets those
   // that do.
   list[PageWelcome]->SetNext(list[PageConfigMode]);
   list[PageFormat]->SetNext(list[PageGuestOS]);
   list[PageGuestOS]->SetNext(list[PageName]);
   if (InConsoleMode()) {
      list[PageCPU]->SetNext(list[PageAccessRights]);
      list[PageAccessRights]->SetNext(list[PageMemory]);
   } else {
      list[PageCPU]->SetNext(list[PageMemory]);
   }
   list[PageMemory]->SetNext(list[PageNetwork]);
   // UpdatePageLinks works on this member and returns while it is empty, so it has to be filled
   // before the call at the end.
   pages = list;
   SetPages(list, PageWelcome);
   SetNamePage(list[PageName]);
   /* SetNamePage made New's validator the page's: this one runs it first. */
   list[PageName]->SetValidator(sigc::mem_fun(*this, &VM::Validate));
   adapterTypeChanged.connect(sigc::mem_fun(*this, &VM::OnAdapterTypeChanged));
   // Called by hand because Setup chose the adapter before the signal was connected; without it
   // the SCSI controller would not get its type from that choice.
   OnAdapterTypeChanged();
   // The disk's first page depends on its mode, and links of this wizard lead to it, so they have
   // to be set again when it changes.
   firstPageChanged.connect(sigc::mem_fun(*this, &VM::UpdatePageLinks));
   UpdatePageLinks();
}

// Sets the links that depend on a choice. Mode 0 runs welcome, mode, guest, name, network, then
// the disk's first page. Mode 1 adds the format page where allowed, the processor page for a
// current format, memory, and the adapter page for a guest that is not 64-bit. Whatever changes
// one of these conditions has to call this again.
void
VM::UpdatePageLinks()
{
   if (pages.empty()) {
      return;
   }
   Page *first = GetFirstPage();
   CUI_ASSERT(kUnit, configMode == 0 || configMode == 1);
   if (configMode == 0) {
      pages[PageConfigMode]->SetNext(pages[PageGuestOS]);
      pages[PageName]->SetNext(pages[PageNetwork]);
      pages[PageNetwork]->SetNext(first);
   } else {
      pages[PageConfigMode]->SetNext(pages[formatAllowed ? PageFormat : PageGuestOS]);
      // The processor page needs both a host at level 6 or later and a format that is not legacy.
      // The memory page follows it anyway, so skipping it loses no other page.
      pages[PageName]->SetNext(
         pages[GetHost()->GetUIVersion() >= kFirstCurrentLevel && !IsLegacyFormat() ? PageCPU
                                                                                   : PageMemory]);
      pages[PageNetwork]->SetNext(GetGuestOSInfo().is64Bit ? first : pages[PageIOAdapter]);
   }
   pages[PageIOAdapter]->SetNext(first);
}

void
VM::SetConfigMode(int mode)
{
   CUI_ASSERT(kUnit, mode == 0 || mode == 1);
   configMode = mode;
   SetMode(mode);
   // Mode 0 does not lead through the format page, so a legacy choice made earlier in mode 1 is
   // taken back here.
   if (mode == 0) {
      SetFormat(false);
   }
   UpdatePageLinks();
}

void
VM::SetFormat(bool legacy)
{
   CUI_ASSERT(kUnit, !legacy || formatAllowed);
   // A host below level 6 gets the old versions whatever was asked: SetFormat(false) at level 5
   // still sets disk version 3 and configuration version 7, while at level 6 it sets 4 and 8.
   const bool old = legacy || GetHost()->GetUIVersion() < kFirstCurrentLevel;
   SetHWVersion(old ? kLegacyDiskVersion : kCurrentDiskVersion);
   try {
      SetCfgVersion(old ? kLegacyCfgVersion : kCurrentCfgVersion);
   } catch (const Error &e) {
      // The error is logged and not passed on, so the links below are still brought up to date.
      Log("wizard::VM: no default guest for the format (%s)\n", e.what());
   }
   UpdatePageLinks();
}

bool
VM::IsLegacyFormat() const
{
   const int version = GetCfgVersion();
   // Version 0 does not count as legacy, so 0 and 8 give false and 7 gives true.
   return version != 0 && version != kCurrentCfgVersion;
}

void
VM::SetFormatAllowed(bool value)
{
   formatAllowed = value;
   // With the format page no longer linked, the user could not undo a legacy choice, so it is
   // undone here.
   if (!value) {
      SetFormat(false);
   }
   UpdatePageLinks();
}

// The memory device is added in Setup, so this and GetMemorySizeMb need Setup to have run.
void
VM::SetMemorySizeMb(int mb)
{
   memory->SetSizeMb(mb);
}

int
VM::GetMemorySizeMb() const
{
   return (int)memory->GetSizeMb();
}

// Brings what follows from the guest into line: colour depth, sound adapter, network adapter
// model, page links and default name. It can run before Setup has added the devices.
void
VM::OnGuestOSChanged()
{
   const Host::GuestOSInfo &guest = GetGuestOSInfo();
   Host *host = GetHost();
   if (video != nullptr) {
      video->SetDepth(guest.defaultColorDepth);
   }
   if (host->GetProductType() == Host::PRODUCT_ATELIER) {
      if (sound == nullptr && guest.defaultAudio) {
         sound = dynamic_cast<vmdevice::Audio *>(AddDefault(audioList, "sound adapter"));
         if (sound != nullptr && host->GetOSType() == Host::OSTYPE_LINUX) {
            sound->SetHostDevice("/dev/dsp");
         }
      } else if (sound != nullptr && !guest.defaultAudio) {
         audioList.Remove(sound);
         // Has to return to null with the removal, or the next guest with default audio would find
         // it set and get no adapter.
         sound = nullptr;
      }
   }
   UpdateNICEmulation();
   UpdatePageLinks();
   // For a guest named `X` the search is given `X` and the pattern `X %d`. Once the user has typed
   // a name, SetDefaultName ignores this.
   SetDefaultName(guest.name, guest.name + " %d");
}

void
VM::UpdateNICEmulation()
{
   // Without an adapter there is nothing to set. SetNetworkType calls this again after adding one,
   // so guest changes made in between are not lost.
   if (nic == nullptr) {
      return;
   }
   const Host::GuestOSInfo &guest = GetGuestOSInfo();
   nic->SetEmulation(guest.is64Bit || g_ascii_strcasecmp(guest.key.c_str(), "darwin") == 0 ? vmdevice::NIC::EMULATION_E1000
                                                            : vmdevice::NIC::EMULATION_VLANCE);
}

// NetNone removes the adapter. The other types reuse the one that exists, so switching between
// them changes its connection and keeps the device.
void
VM::SetNetworkType(int type)
{
   CUI_ASSERT(kUnit, type >= NetBridged && type <= NetNone);
   if (type == NetNone) {
      if (nic != nullptr) {
         nicList.Remove(nic);
         nic = nullptr;
      }
      return;
   }
   if (nic == nullptr) {
      nic = dynamic_cast<vmdevice::NIC *>(AddDefault(nicList, "network adapter"));
      if (nic == nullptr) {
         return;   // the network type reads 3
      }
      UpdateNICEmulation();
   }
   nic->SetConnectionType(type);
}

int
VM::GetNetworkType() const
{
   // The type is read from the adapter and not stored beside it, so a removed adapter, or one the
   // host did not allow, gives NetNone.
   if (nic == nullptr) {
      return NetNone;
   }
   const int type = nic->GetConnectionType();
   CUI_ASSERT(kUnit, type >= NetBridged && type <= NetHostOnly);
   return type;
}

// Applies the adapter choice to the default SCSI controller, then works out the warning afresh:
// LSI Logic is questioned for a legacy format, BusLogic for the listed guests.
void
VM::OnAdapterTypeChanged()
{
   if (scsiController != nullptr) {
      scsiController->SetVirtualDev(GetLsiLogic() ? vmdevice::SCSICtlr::VIRTUAL_DEV_LSILOGIC
                                                  : vmdevice::SCSICtlr::VIRTUAL_DEV_BUSLOGIC);
   }
   // Cleared first, so a warning from the previous choice does not survive. The signal at the end
   // is emitted for an empty warning too, which lets the view take the old text away.
   warning.clear();
   if (GetLsiLogic()) {
      if (IsLegacyFormat()) {
         warning = GetLocalizedMsg(
            "@&!*@*@(msg.cui.wizard.vm.legacyLsiLogic)You have selected an LSI Logic adapter "
            "for a legacy virtual machine. The LSI Logic adapter is compatible with Atelier "
            "4.5.x and later versions.\n\nTo create a virtual machine compatible with versions "
            "prior to Atelier 4.5.x, select the BusLogic adapter instead.");
      }
   } else {
      const Host::GuestOSInfo &guest = GetGuestOSInfo();
      for (vmdevice::Device *d : scsiCtlrList.GetDevices()) {
         auto *ctlr = dynamic_cast<vmdevice::SCSICtlr *>(d);
         if (ctlr == nullptr || ctlr->GetVirtualDev() != vmdevice::SCSICtlr::VIRTUAL_DEV_BUSLOGIC) {
            continue;
         }
         for (const char *key : kNoBusLogicGuests) {
            /* The host's keys compare without letter case. */
            if (g_ascii_strcasecmp(guest.key.c_str(), key) == 0) {
               char *url = URL_GetInfoURL(kBusLogicInfoPage, true);
               warning = Format(
                  GetLocalizedMsg(
                     "@&!*@*@(msg.cui.wizard.vm.busLogicIncompatible)Your guest operating "
                     "system is \"%s\". This guest operating system does not support the "
                     "BusLogic adapter.\n\nTo use the BusLogic adapter, download the driver "
                     "from our Web site at %s. Otherwise, select the LSI Logic adapter, which "
                     "does not require a download to use.")
                     .c_str(),
                  guest.name.c_str(), url != nullptr ? url : "");
               // Format has put the address into the warning by now, so the buffer can be
               // released.
               free(url);
            }
         }
      }
   }
   warningChanged.emit();
}

// Runs in up to three steps: New's checks, the folder check on the host, and a question if machine
// files are found there. `done` is bound through all of them and is called by the step that
// settles the matter.
void
VM::Validate(const DoneSlot &done)
{
   New::Validate(sigc::bind(sigc::mem_fun(*this, &VM::OnNewValidated), done));
}

void
VM::OnNewValidated(bool ok, const std::string &message, DoneSlot done)
{
   if (!ok) {
      CallSlot(done, false, message);
      return;
   }
   // The user has already agreed to a folder with machine files in it, so neither the host nor the
   // user is asked again.
   if (locationConfirmed) {
      OnLocationChecked(true, "", done);
      return;
   }
   GetHost()->CheckDirectoryForVMFiles(
      GetDirectory(), sigc::bind(sigc::mem_fun(*this, &VM::OnLocationChecked), done));
}

void
VM::OnLocationChecked(bool free, const std::string &, DoneSlot done)
{
   if (free) {
      // The configuration learns its path here, once the location is accepted. Commit and the
      // steps after it use this stored path, so the name page has to be validated before Finish.
      SetCfgPath(New::GetCfgPath());
      CallSlot(done, true, std::string());
      return;
   }
   DlgQuestion *q = CreateQuestion(
      GetLocalizedMsg("@&!*@*@(msg.cui.wizard.vm.existingLocation)The specified location "
                      "appears to contain an existing virtual machine. Having two virtual "
                      "machines installed in the same location can cause problems, including "
                      "loss of data if the two virtual machines have the same name. Would you "
                      "like to continue with this location?"),
      {GetLocalizedMsg("@&!*@*@(button.confirm)Continue"),
       GetLocalizedMsg("@&!*@*@(button.cancel)Cancel")},
      1, 1, "");
   /* A question closed without an answer is a refusal: the page must not
    * stay held. */
   auto answered = std::make_shared<bool>(false);
   // The flag is shared by both handlers because an answer also closes the question. Whichever
   // handler runs first sets it, and `done` is called once; a second call would answer the wizard
   // twice.
   q->answerSignal.connect(
      sigc::bind(sigc::mem_fun(*this, &VM::OnLocationAnswer), q, answered, done));
   q->destroyedSignal.connect([answered, done] {
      if (!*answered) {
         *answered = true;
         CallSlot(done, false, std::string());
      }
   });
}

int
VM::OnLocationAnswer(DlgQuestion *question, std::shared_ptr<bool> answered, DoneSlot done)
{
   if (*answered) {
      return Dlg::DESTROY;
   }
   *answered = true;
   // Choice 0 is the first button, Continue. A refusal passes an empty message, which the wizard
   // treats as silent, so the user just stays on the page.
   if (question->GetChoice() == 0) {
      locationConfirmed = true;
      OnLocationChecked(true, "", done);
   } else {
      CallSlot(done, false, std::string());
   }
   return Dlg::DESTROY;
}

int
VM::OnConfirmAnswer(DlgQuestion *question, const DoneSlot &done)
{
   const int choice = question->GetChoice();
   CUI_ASSERT(kUnit, choice == 0 || choice == 1);
   CallSlot(done, choice == 0, std::string());
   return Dlg::DESTROY;
}

/*
 * The machine's file first, then its access, its registration (console
 * mode), and its disk last: each failure after the file existed deletes
 * the machine without asking, so that nothing the wizard made stays behind
 * and Finish can be pressed again.
 */
void
VM::Finish(const DoneSlot &done)
{
   // The disk joins the configuration before Commit, so the machine file is written with it,
   // although the disk itself is created last. If this throws, nothing was added and there is
   // nothing to undo.
   try {
      AddDiskToVM();
   } catch (const Error &e) {
      CallSlot(done, false, std::string(e.what()));
      return;
   }
   Commit(sigc::bind(sigc::mem_fun(*this, &VM::OnCreateError), done),
          sigc::bind(sigc::mem_fun(*this, &VM::OnCommitted), done));
}

// From here on the machine's file exists, so the failures that follow go through DeleteCreated as
// well as taking the disk out.
void
VM::OnCommitted(DoneSlot done)
{
   GetHost()->SetVmAccess(VMEditable::GetCfgPath(), makePrivate,
                          sigc::bind(sigc::mem_fun(*this, &VM::OnAccessError), done),
                          sigc::bind(sigc::mem_fun(*this, &VM::OnAccessSet), done));
}

namespace {

std::string
CreateMessage(const Error &error)
{
   return Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.vm.error.create)Unable to create a new "
                                 "virtual machine: %s.\n")
                    .c_str(),
                 error.what());
}

} // namespace

void
VM::OnCreateError(bool, const Error &error, DoneSlot done)
{
   // The disk has to leave the configuration, because AddDiskToVM must not be called twice and a
   // second Finish calls it again. DeleteCreated is not needed: the commit failed, so there is no
   // finished machine to delete.
   RemoveDiskFromVM();
   CallSlot(done, false, CreateMessage(error));
}

void
VM::OnAccessError(bool, const Error &error, DoneSlot done)
{
   RemoveDiskFromVM();
   DeleteCreated(CreateMessage(error), done);
}

void
VM::OnAccessSet(DoneSlot done)
{
   // Outside console mode there is no registration, and the disk step follows at once. In console
   // mode the same step is the success slot of RegisterVM.
   if (!InConsoleMode()) {
      CreateNewDisk(done);
      return;
   }
   GetHost()->RegisterVM(VMEditable::GetCfgPath(),
                         sigc::bind(sigc::mem_fun(*this, &VM::OnRegisterError), done),
                         sigc::bind(sigc::mem_fun(*this, &VM::CreateNewDisk), done));
}

void
VM::OnRegisterError(bool, const Error &error, DoneSlot done)
{
   RemoveDiskFromVM();
   DeleteCreated(Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.vm.error.register)Unable to "
                                        "register the virtual machine: %s.\n")
                           .c_str(),
                        error.what()),
                 done);
}

// Reached with or without registration. CreateDisk reports through one slot for success and
// failure, so OnDiskCreated has to tell them apart.
void
VM::CreateNewDisk(DoneSlot done)
{
   CreateDisk(sigc::bind(sigc::mem_fun(*this, &VM::OnDiskCreated), done));
}

void
VM::OnDiskCreated(bool ok, const std::string &message, DoneSlot done)
{
   if (ok) {
      CallSlot(done, true, message);
      return;
   }
   // Taken out before the machine is deleted, so the configuration is ready for another Finish by
   // the time `done` runs.
   RemoveDiskFromVM();
   DeleteCreated(message, done);
}

// Ends a failed Finish. `done` gets false and the message of the step that failed, whether or not
// the deletion works; a deletion error goes to the log, so it does not hide the first cause from
// the user.
void
VM::DeleteCreated(const std::string &message, DoneSlot done)
{
   const std::string path = VMEditable::GetCfgPath();
   Log("wizard::VM: deleting %s, which could not be finished\n", path.c_str());
   GetHost()->DeleteVM(
      path, this, true,
      [message, done](bool, const Error &e) {
         Log("wizard::VM: the unfinished machine could not be deleted (%s)\n", e.what());
         CallSlot(done, false, message);
      },
      [message, done] { CallSlot(done, false, message); });
}

} // namespace wizard
} // namespace cui
