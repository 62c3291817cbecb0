/*
 * hostDiskCmds.cpp --
 *
 *    Virtual and host disks through the host's disk and CD-ROM utilities:
 *    creating a disk (checking first that a preallocated one fits),
 *    describing one, listing a host disk's partitions and asking whether a
 *    host CD-ROM drive supports raw access.
 */

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cmdProgress.h"
#include "cui/host.h"
#include "cui/hostCmdOutput.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kDiskArea[] = "util/disk/cmd/##/";
const char kCdromArea[] = "util/cdrom/cmd/##";
/* Hosts above this UI version take the disk's hardware version. */
const unsigned int kLastUIWithoutHwVersion = 5;
/* Disks of this hardware version or older are legacy disks. */
const int kLastLegacyHwVersion = 3;
// Floating point, so that the division in the space message keeps the fraction its one decimal
// shows.
const double kBytesPerGB = 1024.0 * 1024.0 * 1024.0;

// Throws for any bus other than IDE and SCSI, so DISK_BUS_OTHER, which OnGetDiskInfoDone can
// report for an existing disk, cannot be used to create one.
const char *
BusText(int bus)
{
   switch (bus) {
   case Host::DISK_BUS_IDE:
      return "ide";
   case Host::DISK_BUS_SCSI:
      return "scsi";
   default:
      throw Error(Format("Unknown disk bus %d", bus));
   }
}

const char *
AdapterText(int adapter)
{
   switch (adapter) {
   case Host::SCSI_BUSLOGIC:
      return "buslogic";
   case Host::SCSI_LSILOGIC:
      return "lsilogic";
   default:
      throw Error(Format("Unknown SCSI adapter %d", adapter));
   }
}

std::string
CreatingDiskText()
{
   return GetLocalizedMsg("@&!*@*@(msg.cui.Host.CreatDiskProgress)Creating Disk...");
}

// The element path must end in a slash, since the field names are appended to it directly. The
// name comes from the caller, as it is not among the outputs read here.
Host::Partition
ReadPartition(vmdbLayout::rpc::Cmd &cmd, const std::string &elem, const std::string &name)
{
   std::string type = cmd.Out(elem + "type/");
   vmdb::int64 size = cmd.Out(elem + "size/");
   vmdb::int64 start = cmd.Out(elem + "start/");
   bool accessible = cmd.Out(elem + "accessible/");
   return Host::Partition(name, accessible, start, size, type);
}

} // namespace

// The one place that writes the "file/" input, shared by both disk creations and by GetDiskInfo,
// so the three name their disk to the host in the same way.
void
Host::WriteDiskTarget(vmdbLayout::rpc::Cmd &cmd, const std::string &file)
{
   cmd.In("file/") = vmdb::Value(file);
}

// Builds the whole command first, then either invokes it at once or, for a preallocated disk,
// hands it to OnDiskSpaceChecked by way of GetFreeSpace. A bad bus or adapter throws straight to
// the caller, before a command exists, and does not go through onError.
void
Host::CreateVirtualDisk(const std::string &file, int bus, int scsiAdapter, vmdb::int64 size,
                        bool preallocated, bool singleFile, int hwVersion,
                        const sigc::slot<void> &onDone, const CompletionSlot &onError,
                        CmdProgress *progress)
{
   const char *busText = BusText(bus);
   // The adapter is looked at only for a SCSI disk. For IDE any value passes, and the null pointer
   // later keeps "scsiAdapterType/" out of the command.
   const char *adapterText = bus == DISK_BUS_SCSI ? AdapterText(scsiAdapter) : nullptr;
   // The comparison is strict: UI version 5 gets no "hwVersion/" input, version 6 does.
   const bool withHwVersion = GetUIVersion() > kLastUIWithoutHwVersion;

   vmdbLayout::rpc::Cmd cmd = NewCmd(kDiskArea, "createDisk");
   WriteDiskTarget(cmd, file);
   if (withHwVersion) {
      cmd.In("hwVersion/") = vmdb::Value(hwVersion);
   }
   cmd.In("hostif/") = vmdb::Value("file");
   cmd.In("hostif/file/size/") = vmdb::Value(size);
   cmd.In("hostif/file/flat/") = vmdb::Value(preallocated);
   cmd.In("hostif/file/mono/") = vmdb::Value(singleFile);
   cmd.In("progress/") = vmdb::Value(true);
   if (adapterText != nullptr) {
      cmd.In("scsiAdapterType/") = vmdb::Value(adapterText);
   }
   cmd.In("ctlrType/") = vmdb::Value(busText);
   // The done signal passes the command along, but onDone takes no arguments, so hide drops it.
   // Both signals are connected before any path can invoke the command.
   cmd->doneSignal.connect(sigc::hide(onDone));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   if (!preallocated) {
      cmd->Invoke();
      return;
   }
   /* The command stays prepared until the space is known: dropped, it
    * never reaches the host. */
   GetFreeSpace(GetDirName(file), onError,
                sigc::bind(sigc::mem_fun(*this, &Host::OnDiskSpaceChecked), size, cmd, progress,
                           onError));
}

// The first two arguments come from OnGetFreeSpaceDone, the others were bound by
// CreateVirtualDisk. The unnamed bool is the large file flag, which plays no part in the decision.
// Exactly one thing happens here: onError is called, or the prepared command is invoked.
void
Host::OnDiskSpaceChecked(vmdb::int64 bytesFree, bool, vmdb::int64 size, vmdbLayout::rpc::Cmd cmd,
                         CmdProgress *progress, const CompletionSlot &onError)
{
   // Free space equal to the size is enough. With a size of 10737418240 bytes and 5368709120 free,
   // the message says that 10.0 GB are needed but only 5.0 GB are available.
   if (bytesFree < size) {
      Error error(Format(GetLocalizedMsg("@&!*@*@(msg.cui.Host.InsufficientSpace)Not enough free "
                                         "disk space. %0.1f GB are needed, but only %0.1f GB are "
                                         "available")
                            .c_str(),
                         (double)size / kBytesPerGB, (double)bytesFree / kBytesPerGB));
      CallSlot(onError, false, error);
      return;
   }
   if (progress != nullptr) {
      // Tracking is set up before the invocation, so that the progress object already follows the
      // command when it starts.
      progress->Track(cmd, CreatingDiskText());
   }
   cmd->Invoke();
}

// Creates a disk file that stands for a host device, whole or by partitions. Unlike
// CreateVirtualDisk it does not ask for the free space first, so the command is invoked before
// this method returns. Bad arguments throw to the caller, and failures of the command itself go to
// onError.
void
Host::CreatePhysicalDisk(const std::string &file, int bus, int scsiAdapter,
                         const std::string &hostDevice, int access, int hwVersion,
                         const PartitionList &partitions, const sigc::slot<void> &onDone,
                         const CompletionSlot &onError, CmdProgress *progress)
{
   const char *busText = BusText(bus);
   /* A host device's disk names an adapter on either bus. */
   const char *adapterText = bus == DISK_BUS_SCSI ? AdapterText(scsiAdapter) : "buslogic";
   // Checked before the command is built, which lets the else branch below take anything but
   // ACCESS_WHOLE_DISK to mean ACCESS_PARTITIONS.
   if (access != ACCESS_WHOLE_DISK && access != ACCESS_PARTITIONS) {
      throw Error(Format("Unknown disk access %d", access));
   }
   const bool withHwVersion = GetUIVersion() > kLastUIWithoutHwVersion;

   vmdbLayout::rpc::Cmd cmd = NewCmd(kDiskArea, "createDisk");
   WriteDiskTarget(cmd, file);
   if (withHwVersion) {
      cmd.In("hwVersion/") = vmdb::Value(hwVersion);
   }
   cmd.In("hostif/") = vmdb::Value("device");
   cmd.In("hostif/device/hostdev/") = vmdb::Value(hostDevice);
   if (access == ACCESS_WHOLE_DISK) {
      cmd.In("hostif/device/accessType/") = vmdb::Value("wholeDisk");
   } else {
      cmd.In("hostif/device/accessType/") = vmdb::Value("partition");
      for (const Partition &p : partitions) {
         // Each partition gets a new array element, and the returned path is the prefix for its
         // four inputs. The partition's name is not sent. An empty list leaves the access type
         // "partition" with no elements.
         std::string elem = cmd.In("hostif/device/accessType/partition/#/").NewArrayIndex();
         cmd.In(elem + "accessible/") = vmdb::Value(p.accessible);
         cmd.In(elem + "start/") = vmdb::Value(p.start);
         cmd.In(elem + "size/") = vmdb::Value(p.size);
         cmd.In(elem + "type/") = vmdb::Value(p.type);
      }
   }
   cmd.In("scsiAdapterType/") = vmdb::Value(adapterText);
   cmd.In("ctlrType/") = vmdb::Value(busText);
   cmd->doneSignal.connect(sigc::hide(onDone));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   if (progress != nullptr) {
      progress->Track(cmd, CreatingDiskText());
   }
   cmd->Invoke();
}

void
Host::GetDiskInfo(const std::string &file, const CompletionSlot &onError,
                  const sigc::slot<void, const DiskInfo &> &onResult)
{
   // The null VM leaves the "vmPath/" input unset.
   GetDiskInfo(file, nullptr, onError, onResult);
}

void
Host::GetDiskInfo(const std::string &file, VM *vm, const CompletionSlot &onError,
                  const sigc::slot<void, const DiskInfo &> &onResult)
{
   // A vmdb::Error thrown while the command is built or invoked goes to the same slot as a failure
   // reported by the host, so the caller has one place to handle both. Other exception types still
   // leave this method.
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd(kDiskArea, "getDiskInfo");
      WriteDiskTarget(cmd, file);
      if (vm != nullptr) {
         cmd.In("vmPath/") = vmdb::Value(vm->GetVmdbPath());
      }
      cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnGetDiskInfoDone), onResult));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

// Fills one of two local records, chosen by "hostif/", and then the common fields through the base
// pointer. The receiver gets a DiskInfo reference and has to look at kind before treating it as a
// FileDiskInfo or DeviceDiskInfo. The record dies with this handler, so a receiver that wants to
// keep it needs its own copy.
void
Host::OnGetDiskInfoDone(vmdbLayout::rpc::Cmd cmd,
                        const sigc::slot<void, const DiskInfo &> &onResult)
{
   FileDiskInfo fileInfo;
   DeviceDiskInfo deviceInfo;
   DiskInfo *info;
   // Without this check a missing output would be reported below as an unsupported disk type with
   // no name.
   RequireCmdOutput(cmd, "hostif/");
   std::string hostif = cmd.Out("hostif/");
   if (hostif == "file") {
      info = &fileInfo;
      fileInfo.kind = DISK_IN_FILES;
      fileInfo.flat = cmd.Out("hostif/file/flat/");
      fileInfo.mono = cmd.Out("hostif/file/mono/");
      fileInfo.freeSpace = cmd.Out("hostif/file/freeSpace/");
      fileInfo.spaceUsed = cmd.Out("hostif/file/spaceUsed/");
   } else if (hostif == "device") {
      info = &deviceInfo;
      deviceInfo.kind = DISK_ON_DEVICE;
      deviceInfo.hostdev = (std::string)cmd.Out("hostif/device/hostdev/");
      deviceInfo.usesPartitions = cmd.Out("hostif/device/accessType/") == "partition";
      if (deviceInfo.usesPartitions) {
         for (vmdb::ChildIter it = cmd.Out("hostif/device/accessType/partition/#/").Children(); it;
              ++it) {
            // These partitions stay unnamed, while OnGetDiskPartitionsDone numbers the ones it
            // reads.
            deviceInfo.partitions.push_back(ReadPartition(cmd, *it, ""));
         }
      }
   } else {
      /* Delivered to the completion slot by the command's status handling. */
      throw vmdb::Error(VMDB_E_FAIL, Format("Unsupported disk type \"%s\"", hostif.c_str()));
   }
   std::string ctlr = cmd.Out("ctlrType/");
   // Unlike an unknown "hostif/", an unknown controller type is no error: the rest of the record
   // is still delivered, with DISK_BUS_OTHER as the bus.
   info->bus = ctlr == "ide" ? DISK_BUS_IDE : ctlr == "scsi" ? DISK_BUS_SCSI : DISK_BUS_OTHER;
   info->legacy = cmd.Out("legacy/");
   int hwVersion = cmd.Out("hwVersion/");
   // Either source can make the disk legacy. Hardware version 3 does so whatever the host's flag
   // says; with version 4 the flag alone decides.
   info->legacy = info->legacy || hwVersion <= kLastLegacyHwVersion;
   info->capacity = cmd.Out("capacity/");
   info->toolsVersion = cmd.Out("toolsVersion/");
   CallSlot(onResult, static_cast<const DiskInfo &>(*info));
}

void
Host::GetDiskPartitions(const std::string &hostDevice,
                        const sigc::slot<void, const PartitionList &> &onResult,
                        const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewCmd(kDiskArea, "getDiskPartitions");
   cmd.In("hostdev/") = vmdb::Value(hostDevice);
   cmd->doneSignal.connect(
      sigc::bind(sigc::mem_fun(*this, &Host::OnGetDiskPartitionsDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnGetDiskPartitionsDone(vmdbLayout::rpc::Cmd cmd,
                              const sigc::slot<void, const PartitionList &> &onResult)
{
   PartitionList partitions;
   // The numbers are positions in the host's listing, counted from 1, so three elements become
   // "Partition 1" to "Partition 3". A listing without elements gives an empty list and no error.
   int number = 1;
   for (vmdb::ChildIter it = cmd.Out("partition/#/").Children(); it; ++it) {
      partitions.push_back(ReadPartition(cmd, *it, Format("Partition %d", number++)));
   }
   CallSlot(onResult, partitions);
}

// Asks the host's CD-ROM utility, not the disk one. The answer reaches onResult through
// OnGetRawSupportDone, and a failed command goes to onError.
void
Host::GetRawSupport(const std::string &hostDevice, const sigc::slot<void, bool> &onResult,
                    const CompletionSlot &onError)
{
   vmdbLayout::rpc::Cmd cmd = NewCmd(kCdromArea, "getRawSupport");
   cmd.In("device/") = vmdb::Value(hostDevice);
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnGetRawSupportDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnGetRawSupportDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, bool> &onResult)
{
   // Keeps a missing answer apart from a real "no": it ends as an error and not as a drive without
   // raw access.
   RequireCmdOutput(cmd, "rawSupport/");
   bool rawSupport = cmd.Out("rawSupport/");
   CallSlot(onResult, rawSupport);
}

} // namespace cui
