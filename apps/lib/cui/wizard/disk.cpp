/*
 * disk.cpp --
 *
 *    The disk wizard's choices, page links, validators, default file
 *    name, and the disk added to the configuration and created.
 */

#include "cui/wizard/disk.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/nameChars.h"
#include "cui/slotCall.h"
#include "cui/vmDeviceController.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmEditable.h"
#include "log.h"

namespace cui {
namespace wizard {

namespace {

const char kUnit[] = CUI_UNIT("wizard/disk");

const double kMinCapacity = 0.1;   // GB
const double kMaxCapacity = 950;   // GB, configuration version 8 on
const double kMaxIdeCapacity = 128;
const double kMaxScsiCapacity = 256;
const double kSplitSize = 2.0;     // GB per file of a split disk
const int kFirstLongDiskVersion = 8;
// Binary gigabytes: 8 GB are 8589934592 bytes. Both the guest's default size and the size of the
// new disk are converted with it.
const double kGigabyte = 1024.0 * 1024.0 * 1024.0;

const struct {
   const char *title;
   const char *subtitle;
} kPages[] = {
   {"@&!*@*@(msg.cui.wizard.disk.source.title)Select a Disk",
    "@&!*@*@(msg.cui.wizard.disk.source.subtitle)Which disk do you want this drive to use?"},
   {"@&!*@*@(msg.cui.wizard.disk.bus.title)Select a Disk Type",
    "@&!*@*@(msg.cui.wizard.disk.bus.subtitle)What kind of disk do you want to create?"},
   {"@&!*@*@(msg.cui.wizard.disk.capacity.title)Specify Disk Capacity",
    "@&!*@*@(msg.cui.wizard.disk.capacity.subtitle)How large do you want this disk to be?"},
   {"@&!*@*@(msg.cui.wizard.disk.device.title)Select a Physical Disk",
    "@&!*@*@(msg.cui.wizard.disk.device.subtitle)What local hard disk do you want this "
    "virtual machine to use?"},
   {"@&!*@*@(msg.cui.wizard.disk.partitions.title)Select Physical Disk Partitions",
    "@&!*@*@(msg.cui.wizard.disk.partitions.subtitle)Which partitions would you like to use "
    "for this virtual machine?"},
   {"@&!*@*@(msg.cui.wizard.disk.file.title)Specify Disk File",
    "@&!*@*@(msg.cui.wizard.disk.file.subtitle)Where would you like to store information "
    "about this disk?"},
};

} // namespace

// No pages exist yet, so SetMode and SetUsePartitions just store their values here; the links are
// made when CreatePages calls UpdatePageLinks.
Disk::Disk(VMEditable *editable)
   : vmEditable(editable),
     capacity(kMinCapacity),
     progress(this)
{
   CUI_ASSERT(kUnit, editable != nullptr);
   SetMode(0);
   SetUsePartitions(0);
   UpdateFileDescription();
}

Disk::~Disk() = default;

Page *
Disk::GetFirstPage() const
{
   // Set by UpdatePageLinks once there are pages, so CreatePages must come first.
   CUI_ASSERT(kUnit, firstPage != nullptr);
   return firstPage;
}

void
Disk::MarkPage(int index, bool complete)
{
   // Setters may be called before CreatePages; until then there is nothing to mark.
   if (!pages.empty()) {
      pages[index]->SetComplete(complete);
   }
}

void
Disk::SetMode(int value)
{
   mode = value;
   UpdatePageLinks();
}

double
Disk::GetMinCapacity() const
{
   return kMinCapacity;
}

double
Disk::GetMaxCapacity() const
{
   /* The wizard's "hardware version" is the configuration's version. */
   if (vmEditable->GetCfgVersion() >= kFirstLongDiskVersion) {
      return kMaxCapacity;
   }
   // Below version 8 the limit depends on the bus, 128 GB for IDE and 256 GB for SCSI, so the bus
   // type must already be one of these two.
   CUI_ASSERT(kUnit, busType == Host::DISK_BUS_IDE || busType == Host::DISK_BUS_SCSI);
   return busType == Host::DISK_BUS_IDE ? kMaxIdeCapacity : kMaxScsiCapacity;
}

void
Disk::SetCapacity(double value)
{
   // Compared before the range is applied. Asking for 300 on an old IDE machine that holds 128
   // ends at 128 again, yet still emits the signal, so listeners can show the value really kept.
   if (value == capacity) {
      return;
   }
   if (value < GetMinCapacity()) {
      capacity = GetMinCapacity();
   } else if (value > GetMaxCapacity()) {
      capacity = GetMaxCapacity();
   } else {
      capacity = value;
   }
   UpdateFileDescription();
   capacityChanged.emit();
}

void
Disk::SetAllocateAll(bool value)
{
   if (value != allocateAll) {
      allocateAll = value;
      allocateAllChanged.emit();
   }
}

void
Disk::SetSplit(bool value)
{
   if (value != split) {
      split = value;
      splitChanged.emit();
      UpdateFileDescription();
   }
}

void
Disk::SetBusType(int value)
{
   if (value != busType) {
      busType = value;
      busTypeChanged.emit();
   }
}

void
Disk::SetRecommendedBusType(int value)
{
   if (value != recommendedBusType) {
      recommendedBusType = value;
      recommendedBusTypeChanged.emit();
   }
}

void
Disk::SetLsiLogic(bool value)
{
   lsiLogic = value;
   // Emitted on each call, even when the value stays the same, unlike the setters above.
   adapterTypeChanged.emit();
}

void
Disk::UpdateFileDescription()
{
   // The order matters: the split setting counts only for a new disk, and only above 2 GB, since a
   // smaller one fits in one file. A split disk of 8 GB gets the split text, one of 2 GB the
   // one-file text.
   if (source == SourcePhysical) {
      fileDescription = "@&!*@*@(msg.cui.wizard.disk.file.physicaldesc)This disk file will store "
                        "partition access configuration for the selected physical disk as "
                        "specified for this virtual machine.";
   } else if (source == SourceExisting) {
      fileDescription = "@&!*@*@(msg.cui.wizard.disk.file.existingdesc)";
   } else if (split && capacity > kSplitSize) {
      fileDescription = "@&!*@*@(msg.cui.wizard.disk.file.splitvirtualdesc)One disk file will "
                        "be created for each 2GB of virtual disk capacity. File names for each "
                        "file beyond the first will be automatically generated using the file "
                        "name provided here as a basis.";
   } else {
      // Localized before the size is put in, because the message is looked up with its
      // placeholder; 0.1 shows as "0.1GB".
      fileDescription = Format(GetLocalizedMsg("@&!*@*@(msg.cui.wizard.disk.file.virtualdesc)"
                                               "One %gGB disk file will be created using the "
                                               "file name provided here.")
                                  .c_str(),
                               capacity);
   }
   fileDescriptionChanged.emit();
}

std::string
Disk::GetFileDescription() const
{
   /* The one-file text is kept localized already, with its size. */
   static const char kMarker[] = "@&!*@*@(";
   // A text that still begins with the marker is a message to be looked up; the comparison leaves
   // out the array's closing null.
   return fileDescription.compare(0, sizeof kMarker - 1, kMarker) == 0
             ? GetLocalizedMsg(fileDescription.c_str())
             : fileDescription;
}

void
Disk::SetSource(int value)
{
   CUI_ASSERT(kUnit, value == SourceNew || value == SourceExisting || value == SourcePhysical);
   source = value;
   // An existing disk has to be named by the user, so no default is offered; the other sources get
   // one derived from the configuration's name.
   if (value == SourceExisting) {
      SetFileName("");
   } else {
      ResetFileName();
   }
   /* Also when the name was empty already. */
   MarkPage(PageFile, !fileName.empty());
   UpdateFileDescription();
   UpdatePageLinks();
}

void
Disk::SetFileName(const std::string &name)
{
   // An unchanged name neither marks the page nor emits, which is why SetSource marks the file
   // page itself.
   if (name == fileName) {
      return;
   }
   fileName = name;
   MarkPage(PageFile, !name.empty());
   fileNameChanged.emit();
}

void
Disk::ResetFileName()
{
   // The old name goes at once and the new default comes through slots, so the file page is
   // incomplete until a name arrives. Without a configuration path the name stays empty.
   SetFileName("");
   const std::string cfgPath = vmEditable->GetCfgPath();
   if (cfgPath.empty()) {
      return;
   }
   try {
      // Failure is not fatal, whether it is thrown or reported through the slot: it is logged and
      // the user has to enter a name.
      vmEditable->GetHost()->ParsePath(
         cfgPath, sigc::bind(sigc::mem_fun(*this, &Disk::OnParsedCfgPath), cfgPath),
         [](bool, const Error &e) { Log("wizard::Disk: no default disk name (%s)\n", e.what()); });
   } catch (const Error &e) {
      Log("wizard::Disk: no default disk name (%s)\n", e.what());
   }
}

void
Disk::OnParsedCfgPath(const std::string &dir, const std::string &base, const std::string &ext,
                      std::string)
{
   if (base.empty()) {
      return;
   }
   Host *host = vmEditable->GetHost();
   // The parts are joined again and compared with the current path, so an answer for a former path
   // cannot set the default name.
   if (dir + host->GetPathSeparator() + base + ext != vmEditable->GetCfgPath()) {
      return;   // the configuration moved on meanwhile
   }
   const std::string plain = base + ".rkdk";
   try {
      // With the base "web" the first choice is "web.rkdk" and the numbered ones follow
      // "web-%d.rkdk". The error slot drops its two arguments and sets the plain name, as the
      // catch does, so a failed search still leaves a default.
      host->FindAvailableDirectory(
         dir, plain, base + "-%d.rkdk", sigc::mem_fun(*this, &Disk::SetFileName),
         sigc::hide(sigc::hide(sigc::bind(sigc::mem_fun(*this, &Disk::SetFileName), plain))), 0);
   } catch (const Error &) {
      SetFileName(plain);
   }
}

void
Disk::SetHostDevice(const std::string &device)
{
   if (device == hostDevice) {
      return;
   }
   hostDevice = device;
   if (device.empty()) {
      return;
   }
   // Emptied before the query, so ValidatePartitions cannot accept the former disk's partitions
   // while the new list is awaited or after it failed.
   partitions.clear();
   try {
      vmEditable->GetHost()->GetDiskPartitions(device, sigc::mem_fun(*this, &Disk::OnPartitions),
                                               sigc::mem_fun(*this, &Disk::OnPartitionsError));
   } catch (const Error &e) {
      // A thrown error takes the same way as a reported one, so listeners get their answer in both
      // cases.
      OnPartitionsError(false, e);
   }
}

void
Disk::OnPartitions(const Host::PartitionList &list)
{
   // Stored before the signal, so that a listener reading the partitions finds the new list.
   partitions = list;
   partitionsLoaded.emit(true, "");
   MarkPage(PagePartitions, true);
}

void
Disk::OnPartitionsError(bool, const Error &error)
{
   partitionsLoaded.emit(false, error.what());
   MarkPage(PagePartitions, false);
}

void
Disk::SetUsePartitions(int value)
{
   usePartitions = value;
   UpdatePageLinks();
}

void
Disk::UpdatePageLinks()
{
   if (pages.empty()) {
      return;
   }
   Page *old = firstPage;
   // Mode 0 starts at the capacity page and ends there. Mode 1 starts at the source page and goes
   // on from capacity to the file page.
   CUI_ASSERT(kUnit, mode == 0 || mode == 1);
   if (mode == 0) {
      firstPage = pages[PageCapacity];
      pages[PageCapacity]->SetNext(nullptr);
   } else {
      firstPage = pages[PageSource];
      pages[PageCapacity]->SetNext(pages[PageFile]);
   }
   // Indexed by the source, so its order must match the source values. A new disk goes through
   // bus, capacity and file, an existing one straight to file, and a physical one through device,
   // then partitions if chosen, to file.
   const int afterSource[] = {PageBus, PageFile, PageDevice};
   pages[PageSource]->SetNext(pages[afterSource[source]]);
   pages[PageDevice]->SetNext(pages[usePartitions == 1 ? PagePartitions : PageFile]);
   // Compared with the page held on entry, so changes that merely relink later pages emit nothing.
   if (firstPage != old) {
      firstPageChanged.emit();
   }
}

void
Disk::CreatePages(std::vector<Page *> &list)
{
   // The caller's list may already be longer; the first PageCount entries are overwritten and the
   // others are kept.
   if (list.size() < PageCount) {
      list.resize(PageCount);
   }
   for (int i = 0; i < PageCount; i++) {
      list[i] = CreatePage(i, kPages[i].title, kPages[i].subtitle);
   }
   list[PageDevice]->SetValidator(sigc::mem_fun(*this, &Disk::ValidateHostDevice));
   list[PagePartitions]->SetValidator(sigc::mem_fun(*this, &Disk::ValidatePartitions));
   list[PageFile]->SetValidator(sigc::mem_fun(*this, &Disk::ValidateFile));
   list[PageBus]->SetNext(list[PageCapacity]);
   list[PagePartitions]->SetNext(list[PageFile]);
   // Must come before the setters below: MarkPage and UpdatePageLinks do nothing while this list
   // is empty.
   pages = list;

   Host *host = vmEditable->GetHost();
   SetAllocateAll(host->GetProductType() == Host::PRODUCT_SERVER);
   SetSplit(host->GetOSType() != Host::OSTYPE_WIN32);
   // Starts the search for a default file name and marks the file page, which needs the pages
   // stored above.
   SetSource(SourceNew);
   vmEditable->cfgPathChanged.connect(sigc::mem_fun(*this, &Disk::ResetFileName));
   vmEditable->cfgVersionChanged.connect(sigc::mem_fun(hwVersionChanged, &sigc::signal<void>::emit));
   vmEditable->guestOSChanged.connect(sigc::mem_fun(*this, &Disk::OnGuestOSChanged));
   // The signal reports later changes only, so the present guest's defaults are fetched by this
   // direct call.
   OnGuestOSChanged();
   UpdatePageLinks();
}

void
Disk::OnGuestOSChanged()
{
   const Host::GuestOSInfo &guest = vmEditable->GetGuestOSInfo();
   const int bus = guest.defaultScsiDisk ? Host::DISK_BUS_SCSI : Host::DISK_BUS_IDE;
   // The bus goes first, because on an old configuration SetCapacity takes its upper limit from
   // it.
   SetBusType(bus);
   SetRecommendedBusType(bus);
   // A default of 8589934592 bytes becomes 8 GB and is then held to the range by SetCapacity.
   SetCapacity((double)guest.defaultDiskSize / kGigabyte);
   SetLsiLogic(guest.defaultLsiAdapter);
}

void
Disk::ValidateHostDevice(const DoneSlot &done)
{
   if (hostDevice.empty()) {
      CallSlot(done, false, std::string("You must specify a disk device to continue"));
      return;
   }
   /* The disk is attached by its bus: one the host cannot tell stops
    * here, not at the finish. */
   try {
      // Called just for its exception; the bus itself is asked for again in GetControllerList and
      // CreateDisk.
      vmEditable->GetHost()->GetDiskType(hostDevice);
   } catch (const Error &e) {
      CallSlot(done, false, std::string(e.what()));
      return;
   }
   CallSlot(done, true, std::string());
}

void
Disk::ValidatePartitions(const DoneSlot &done)
{
   // One accessible partition is enough. An empty list, as after a failed query, is refused.
   for (const Host::Partition &p : partitions) {
      if (p.accessible) {
         CallSlot(done, true, std::string());
         return;
      }
   }
   CallSlot(done, false, std::string("You must select at least one partition"));
}

void
Disk::ValidateFile(const DoneSlot &done)
{
   char bad = 0;
   // The name is tested for each source; only an existing disk is then looked up on the host.
   if (!CheckNameChars(fileName, invalidDiskNameChars, &bad)) {
      CallSlot(done, false, Format("Invalid character '%c' found in the disk file name", bad));
      return;
   }
   if (source != SourceExisting) {
      CallSlot(done, true, std::string());
      return;
   }
   Host *host = vmEditable->GetHost();
   // If the name cannot be resolved, the query uses it as entered and the host's answer decides.
   std::string path = fileName;
   try {
      /* A relative name is the configuration's folder's, as at creation. */
      path = host->ResolvePath(vmEditable->GetCfgPath(), fileName);
   } catch (const Error &) {
   }
   // The slot travels with both callbacks as their last argument, so the page is answered when the
   // host replies and no member has to hold it.
   host->GetDiskInfo(path, sigc::bind(sigc::mem_fun(*this, &Disk::OnExistingDiskInfoError), done),
                     sigc::bind(sigc::mem_fun(*this, &Disk::OnExistingDiskInfo), done));
}

void
Disk::OnExistingDiskInfo(const Host::DiskInfo &info, DoneSlot done)
{
   // The source may have changed while the host was asked; the description then no longer matters
   // and must not overwrite the bus and allocation settings.
   if (source != SourceExisting) {
      CallSlot(done, true, std::string());
      return;
   }
   // Has to precede the cast to FileDiskInfo below, which is meant for disks kept in files.
   if (info.kind == Host::DISK_ON_DEVICE) {
      CallSlot(done, false,
               std::string("The existing disk file is for a physical disk. Please select \"Use "
                           "a Physical Disk\" to reuse an existing physical disk"));
      return;
   }
   // A configuration below version 8 accepts legacy disks only; from version 8 on both kinds pass.
   if (vmEditable->GetCfgVersion() < kFirstLongDiskVersion && !info.legacy) {
      CallSlot(done, false,
               std::string("The selected virtual disk is incompatible with a legacy virtual "
                           "machine. Adding this disk will make this virtual machine "
                           "incompatible with older Tamric products"));
      return;
   }
   if (info.bus != Host::DISK_BUS_IDE && info.bus != Host::DISK_BUS_SCSI) {
      /* The description names a bus this machine cannot attach. */
      CallSlot(done, false, Format("The disk's bus (%d) cannot be attached", info.bus));
      return;
   }
   // Taken over from the disk, not chosen by the user: GetControllerList later picks the
   // controller by this bus, and AddDiskToVM writes the allocation setting into the device.
   SetBusType(info.bus);
   SetAllocateAll(static_cast<const Host::FileDiskInfo &>(info).flat);
   CallSlot(done, true, std::string());
}

void
Disk::OnExistingDiskInfoError(bool, const Error &error, DoneSlot done)
{
   CallSlot(done, false, std::string(error.what()));
}

vmdevice::DeviceListBase *
Disk::GetControllerList()
{
   // A physical disk's bus is asked of the host each time, which can throw; the other sources use
   // the stored bus type.
   const int bus =
      source == SourcePhysical ? vmEditable->GetHost()->GetDiskType(hostDevice) : busType;
   if (bus == Host::DISK_BUS_IDE) {
      return &vmEditable->ideCtlrList;
   }
   if (bus == Host::DISK_BUS_SCSI) {
      return &vmEditable->scsiCtlrList;
   }
   throw Error(Format("A disk on bus %d cannot be attached", bus));
}

vmdb::int64
Disk::CapacityBytes() const
{
   // The fraction of a byte is cut off: 0.1 GB is 107374182.4 bytes and gives 107374182.
   return (vmdb::int64)(capacity * kGigabyte);
}

void
Disk::AddDiskToVM()
{
   // One disk at a time: RemoveDiskFromVM must have cleared these members before another is added.
   CUI_ASSERT(kUnit, newDisk == nullptr && diskController == nullptr && controllerList == nullptr);
   vmdevice::DeviceListBase *list = GetControllerList();
   vmdevice::Controller *ctlr = nullptr;
   const std::vector<vmdevice::Device *> controllers = list->GetDevices();
   // The first controller with room is taken; a new one is made only when none has any.
   for (vmdevice::Device *d : controllers) {
      auto *c = dynamic_cast<vmdevice::Controller *>(d);
      if (c != nullptr && c->CanAdd()) {
         ctlr = c;
         break;
      }
   }
   bool added = false;
   if (ctlr == nullptr) {
      /* Throws the list's own "maximum reached" when it takes no more. */
      ctlr = dynamic_cast<vmdevice::Controller *>(list->AddNew());
      CUI_ASSERT(kUnit, ctlr != nullptr);
      added = true;
   }
   // Until AddDevice succeeds the disk belongs to this method. If it throws, the disk is deleted,
   // a controller made for it is removed too, and the error goes on to Finish.
   auto *disk = new vmdevice::HardDisk(ctlr);
   try {
      ctlr->AddDevice(disk);
   } catch (...) {
      delete disk;
      if (added) {
         list->Remove(ctlr);
      }
      throw;
   }
   disk->SetFileName(fileName);
   if (source != SourcePhysical) {
      disk->SetRaw(false);
      disk->SetSplit(split);
      disk->SetFlat(allocateAll);
      disk->SetSize(CapacityBytes());
   } else {
      // Split, allocation and size describe disks kept in files, so they are not set for a
      // physical one.
      disk->SetRaw(true);
   }
   // Recorded last, so a failed AddDevice leaves the members null and the next Finish passes the
   // assertion at the top.
   newDisk = disk;
   diskController = ctlr;
   controllerList = list;
   addedController = added;
}

void
Disk::RemoveDiskFromVM()
{
   CUI_ASSERT(kUnit, newDisk != nullptr && diskController != nullptr && controllerList != nullptr);
   // The disk goes first, since the controller may be removed only when empty. One that was there
   // before, or that has got another device meanwhile, stays.
   diskController->Remove(newDisk);
   if (addedController && diskController->GetDevices().empty()) {
      controllerList->Remove(diskController);
   }
   newDisk = nullptr;
   diskController = nullptr;
   controllerList = nullptr;
   addedController = false;
}

void
Disk::CreateDisk(const DoneSlot &done)
{
   Host *host = vmEditable->GetHost();
   const vmdb::int64 bytes = CapacityBytes();
   std::string path;
   try {
      path = host->ResolvePath(vmEditable->GetCfgPath(), fileName);
   } catch (const Error &) {
   }
   // An unresolved name is used as entered, whether resolving threw or gave an empty text.
   if (path.empty()) {
      path = fileName;
   }
   // Adapts the host's completion without arguments to the wizard's slot, as success with an empty
   // message.
   const sigc::slot<void> onDone = sigc::bind(done, true, std::string());
   const CompletionSlot onError = sigc::bind(sigc::mem_fun(*this, &Disk::OnCreateDiskError), done);
   try {
      switch (source) {
      case SourceExisting:
         // The file is there already, so nothing is created and success is reported at once.
         CallSlot(done, true, std::string());
         return;
      case SourceNew:
         // Progress is passed along only when all space is allocated up front.
         host->CreateVirtualDisk(path, busType, lsiLogic ? Host::SCSI_LSILOGIC : Host::SCSI_BUSLOGIC,
                                 bytes, allocateAll, !split, vmEditable->GetHWVersion(), onDone,
                                 onError, allocateAll ? &progress : nullptr);
         return;
      case SourcePhysical:
         // The bus is asked of the host again; if that throws, the catch below reports it through
         // the slot.
         host->CreatePhysicalDisk(path, host->GetDiskType(hostDevice),
                                  lsiLogic ? Host::SCSI_LSILOGIC : Host::SCSI_BUSLOGIC,
                                  hostDevice, usePartitions, vmEditable->GetHWVersion(),
                                  partitions, onDone, onError, nullptr);
         return;
      default:
         CUI_NOT_IMPLEMENTED(kUnit);
      }
   } catch (const Error &e) {
      CallSlot(done, false, std::string(e.what()));
   }
}

void
Disk::OnCreateDiskError(bool, const Error &error, DoneSlot done)
{
   CallSlot(done, false, std::string(error.what()));
}

void
Disk::Finish(const DoneSlot &done)
{
   // The disk is attached to the configuration first and its file created afterwards. If attaching
   // fails, no file is made; if creating fails, OnFinishCreated takes the device out again before
   // the caller hears of it.
   try {
      AddDiskToVM();
   } catch (const Error &e) {
      CallSlot(done, false, std::string(e.what()));
      return;
   }
   CreateDisk(sigc::bind(sigc::mem_fun(*this, &Disk::OnFinishCreated), done));
}

void
Disk::OnFinishCreated(bool ok, const std::string &message, DoneSlot done)
{
   /* The wizard stays open after a failure: the disk goes again, so that
    * the next Finish adds it anew. */
   if (!ok && newDisk != nullptr) {
      RemoveDiskFromVM();
   }
   // Called after the removal, so a caller that starts Finish again from this slot meets cleared
   // members.
   CallSlot(done, ok, message);
}

} // namespace wizard
} // namespace cui
