/*
 * disk.h --
 *
 *    cui::wizard::Disk: the model of the wizard that gives a machine one
 *    more hard disk.  The user picks where the disk comes from (a new
 *    virtual disk, an existing disk file, a physical disk of the host),
 *    then its bus, capacity and allocation, or the host disk and its
 *    partitions, and the disk file.  The model links the pages for those
 *    choices, validates them, proposes a disk file name that is free on
 *    the host, adds a hard disk to the editable configuration and creates
 *    the disk through the host.
 *
 *    Pages, by index: 0 source, 1 bus, 2 capacity, 3 physical device,
 *    4 partitions, 5 disk file.  Mode 0 shows the capacity page alone
 *    (the new-machine wizard's typical path), mode 1 all pages.
 *
 *    What comes from the host or the user (a bus that cannot be told, a
 *    controller list that takes no more devices) ends at a validator's or
 *    the finish's completion with the host model's text; only a caller's
 *    contract breach (a source, mode or bus outside its values, adding
 *    twice) stops the program.  The capacity holds the minimum until the
 *    guest's default replaces it.
 */
#pragma once

#include <string>
#include <vector>

#include <sigc++/signal.h>

#include "cui/cmdProgress.h"
#include "cui/host.h"
#include "cui/wizard/wizard.h"

namespace cui {

class VMEditable;

namespace vmdevice {
class Controller;
class DeviceListBase;
class HardDisk;
}

namespace wizard {

class Disk : public virtual Wizard
{
public:
   enum Source { SourceNew = 0, SourceExisting = 1, SourcePhysical = 2 };
   enum PageIndex {
      PageSource = 0, PageBus, PageCapacity, PageDevice, PagePartitions, PageFile, PageCount
   };

   /* `vmEditable` is not owned and must not be null. */
   explicit Disk(VMEditable *vmEditable);
   ~Disk() override;

   /* Fills `list` with the six pages (index order) and wires them. */
   virtual void CreatePages(std::vector<Page *> &list);
   /* The view makes the page object; titles are message texts. */
   virtual Page *CreatePage(int index, const std::string &title, const std::string &subtitle) = 0;
   /* Adds the disk, then creates it. */
   void Finish(const DoneSlot &done) override;

   VMEditable *GetVMEditable() const { return vmEditable; }
   Page *GetFirstPage() const;
   void SetMode(int value);
   int GetMode() const { return mode; }
   void SetCapacity(double value);
   double GetCapacity() const { return capacity; }
   double GetMinCapacity() const;
   double GetMaxCapacity() const;
   void SetAllocateAll(bool value);
   bool GetAllocateAll() const { return allocateAll; }
   void SetSplit(bool value);
   bool GetSplit() const { return split; }
   void SetSource(int value);
   int GetSource() const { return source; }
   void SetBusType(int value);
   int GetBusType() const { return busType; }
   void SetRecommendedBusType(int value);
   int GetRecommendedBusType() const { return recommendedBusType; }
   void SetLsiLogic(bool value);
   bool GetLsiLogic() const { return lsiLogic; }
   void SetFileName(const std::string &name);
   const std::string &GetFileName() const { return fileName; }
   /* The default name, free in the configuration's folder. */
   void ResetFileName();
   void SetHostDevice(const std::string &device);
   const std::string &GetHostDevice() const { return hostDevice; }
   void SetUsePartitions(int value);
   int GetUsePartitions() const { return usePartitions; }
   Host::PartitionList &GetPartitions() { return partitions; }
   std::string GetFileDescription() const;

   /* Throws cui::Error when no controller of the bus can take the disk
    * (nothing is added then). */
   void AddDiskToVM();
   void RemoveDiskFromVM();
   void CreateDisk(const DoneSlot &done);
   vmdevice::HardDisk *GetNewDisk() const { return newDisk; }

   void ValidateHostDevice(const DoneSlot &done);
   void ValidatePartitions(const DoneSlot &done);
   void ValidateFile(const DoneSlot &done);

   sigc::signal<void> firstPageChanged;
   sigc::signal<void> capacityChanged;
   sigc::signal<void> hwVersionChanged;
   sigc::signal<void> allocateAllChanged;
   sigc::signal<void> splitChanged;
   sigc::signal<void> busTypeChanged;
   sigc::signal<void> recommendedBusTypeChanged;
   sigc::signal<void> adapterTypeChanged;
   sigc::signal<void> fileNameChanged;
   sigc::signal<void, bool, const std::string &> partitionsLoaded;
   sigc::signal<void> fileDescriptionChanged;

private:
   void UpdateFileDescription();
   void UpdatePageLinks();
   void OnGuestOSChanged();
   void OnParsedCfgPath(const std::string &dir, const std::string &base, const std::string &ext,
                        std::string cfgPath);
   void OnPartitions(const Host::PartitionList &list);
   void OnPartitionsError(bool cancelled, const Error &error);
   void OnExistingDiskInfo(const Host::DiskInfo &info, DoneSlot done);
   void OnExistingDiskInfoError(bool cancelled, const Error &error, DoneSlot done);
   void OnCreateDiskError(bool cancelled, const Error &error, DoneSlot done);
   void OnFinishCreated(bool ok, const std::string &message, DoneSlot done);
   vmdevice::DeviceListBase *GetControllerList();
   vmdb::int64 CapacityBytes() const;
   void MarkPage(int index, bool complete);

   vmdevice::HardDisk *newDisk = nullptr;
   std::vector<Page *> pages;
   Page *firstPage = nullptr;
   VMEditable *vmEditable;
   int mode = 0;
   double capacity;
   bool allocateAll = false;
   bool split = false;
   int source = SourceNew;
   int busType = Host::DISK_BUS_SCSI;
   int recommendedBusType = Host::DISK_BUS_SCSI;
   std::string fileName;
   std::string fileDescription;
   std::string hostDevice;
   int usePartitions = 0;
   Host::PartitionList partitions;
   bool lsiLogic = false;
   vmdevice::Controller *diskController = nullptr;
   vmdevice::DeviceListBase *controllerList = nullptr;
   bool addedController = false;
   CmdProgress progress;
};

} // namespace wizard
} // namespace cui
