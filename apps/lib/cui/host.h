/*
 * host.h --
 *
 *    The model of one host: the local machine or a remote host whose
 *    database tree a connection layout has mounted into the console's
 *    database.  Everything the model knows about a host is read from that
 *    subtree on demand; the object keeps only its context, its settings and
 *    path-syntax companions, the built-in guest families of older hosts,
 *    and the signals through which views learn that its devices or
 *    registered machines changed or that it is going away.
 *
 *    A host made with a connection layout deletes itself when the layout is
 *    destroyed; the commands it has under way then can never be answered,
 *    and each ends at its completion slot: with an error when the
 *    connection failed, cancelled when the host was let go.  A host whose operating system has no path syntax in the model
 *    is refused: the constructor throws cui::Error.
 */
#pragma once

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/context.h"

namespace vmdbLayout {
class Cnx;
namespace rpc {
class Cmd;
}
}

namespace cui {

class HostSettings;
class FilePath;
class VM;
class CmdProgress;
class DlgMgr;

class Host : public sigc::trackable
{
public:
   enum OSType { OSTYPE_LINUX = 0, OSTYPE_WIN32 = 1, OSTYPE_OTHER = 2 };
   enum ProductType {
      PRODUCT_ATELIER = 0,
      PRODUCT_SERVER = 1,
      PRODUCT_DUNMORE = 2,
      PRODUCT_MARLO = 3,
   };

   struct FamilyInfo {
      std::string key;
      std::string displayName;
      std::string defaultGuest;
   };
   typedef FamilyInfo GuestFamilyInfo;

   /* One guest operating system as the host's guest tables give it. */
   struct GuestOSInfo {
      GuestOSInfo() = default;
      /* Both paths relative to the host's path; throws vmdb::Error when a
       * node is missing or does not convert. */
      GuestOSInfo(Host *host, const std::string &familyPath, const std::string &guestPath);

      std::string path;
      std::string key;
      std::string name;
      std::string family;
      bool supported;
      bool defaultScsiDisk;
      bool defaultLsiAdapter;
      bool defaultUsb;
      bool defaultAudio;
      bool is64Bit;
      vmdb::int64 defaultDiskSize;
      int defaultColorDepth;
      int memMinMb;
      int memMaxMb;
      int memDefaultMb;
      int memMinHostMb;
      bool memWarning;
   };

   /* `cnx` may be null (the local host); `ctx` only serves to clone the
    * host's own context from. */
   Host(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx, const std::string &path);
   virtual ~Host();

   Host(const Host &) = delete;
   Host &operator=(const Host &) = delete;

   std::string GetVmdbPath() const { return path; }
   /* A command in the host's `area` ("util/file/cmd/##/"), followed from
    * its invocation to its completion: one still under way when the
    * host's connection ends fails with it (as cancelled when the host was
    * released), so its caller never waits for an answer that cannot come. */
   vmdbLayout::rpc::Cmd NewCmd(const std::string &area, const std::string &op);
   /* The same on an array the host's connection mounts outside the host's
    * own tree (a machine's "cmd/##/"), given in full. */
   vmdbLayout::rpc::Cmd NewCmdAt(const std::string &array, const std::string &op);
   vmdbLayout::Cnx *GetConnection() const { return cnx; }
   HostSettings *GetSettings() const { return settings; }
   FilePath *GetFilePath() const { return filePath; }
   const std::map<std::string, FamilyInfo> &GetBuiltinFamilies() const { return families; }

   /* Identity; every call reads the host's nodes anew. */
   OSType GetOSType();
   ProductType GetProductType();
   std::string GetProductName();
   std::string GetProductVersion(bool full);
   unsigned int GetUIVersion();
   bool IsLegacyHost();
   std::string GetOSVersionString();
   std::string GetHostname();
   /* The newest virtual hardware the host runs; null outputs are skipped. */
   void GetMaxHWVersion(int *hwVersion, int *revision, bool sixAsFive);

   /* What the host's server allows a remote user; a missing node throws. */
   bool CanEditSettings();
   bool CanCreateVM();
   bool CanUnregisterVM();
   bool CanRegisterVM();
   bool CanDeleteVM();
   bool CanSnapshot();
   bool CanEditVMRunAsUser();
   bool CanEditVMStartupShutdown();

   /*
    * The guest-OS table for a hardware version: the family layout of
    * current hosts or the flat one of older hosts (whose families are the
    * built-in ones).  Nothing is cached.  Lookups throw cui::Error when
    * nothing matches; keys compare without letter case, names exactly.
    */
   static int NormalizeHWVersion(int hwVersion);
   GuestOSInfo GetGuestOSInfo(const std::string &key, int hwVersion);
   GuestOSInfo GetGuestOSInfoByName(const std::string &name, int hwVersion);
   std::vector<GuestOSInfo> GetAllGuestOSes(bool supportedOnly, int hwVersion);
   std::vector<GuestOSInfo> GetGuestOSList(const std::string &family, bool supportedOnly,
                                           int hwVersion);
   FamilyInfo GetGuestFamilyInfo(const std::string &family, int hwVersion);
   FamilyInfo GetDefaultGuestOS(const std::string &family, int hwVersion)
   {
      return GetGuestFamilyInfo(family, hwVersion);
   }
   FamilyInfo GetGuestFamilyInfoByName(const std::string &name, int hwVersion);
   std::vector<FamilyInfo> GetGuestFamilies(int hwVersion);
   std::string GetDefaultFamily(int hwVersion);

   /* One host device that can back a virtual one. */
   struct HostDevice {
      std::string name;
      std::string path;
   };
   /* A disk description may name another bus as well. */
   enum DiskBus { DISK_BUS_IDE = 0, DISK_BUS_SCSI = 1, DISK_BUS_OTHER = 2 };
   /* The host's devices of one device kind (0 to 16), in the host's
    * order; another kind throws cui::Error. */
   std::vector<HostDevice> ListHostDevices(int kind);
   /* The bus of the host disk at `devicePath`; a path neither the device
    * array nor the Linux names classify throws cui::Error. */
   int GetDiskType(const std::string &devicePath);

   /* Limits, in MB unless said otherwise; every output must be given. */
   void GetMemoryLimits(int *minMb, int *maxMb, int *defaultMb, int *hostLimitMb,
                        int *vmLimitMb);
   int GetMemorySizeMb();
   /* The guest key compares without letter case; an unknown key throws
    * cui::Error and writes nothing. */
   void GetGuestMemoryLimits(const std::string &guestKey, int *minMb, int *maxMb,
                             int *defaultMb);
   /* The largest memory one machine may be given, as the host works it
    * out from the reserved memory and the minimum share. */
   void GetVmMaxMb(const sigc::slot<void, int> &onResult, const CompletionSlot &onError);
   /* Device kinds 5 (IDE controllers) to 12 (sound adapters). */
   int GetDeviceLimits(int kind);
   /* Kinds 5 (IDE) and 6 (SCSI). */
   int GetMaxDevicesPerController(int kind);

   /* Paths in the host's own syntax. */
   std::string GetPathSeparator();
   std::string GetRootPath();
   bool PathsEqual(const std::string &a, const std::string &b);
   bool IsSamePath(const std::string &a, const std::string &b) { return PathsEqual(a, b); }
   bool IsAbsolutePath(const std::string &path);
   /* `path` made absolute against `base`; a relative path against a
    * relative base throws cui::Error (the base may come from a host). */
   std::string ResolvePath(const std::string &base, const std::string &path);
   std::string JoinPath(const std::string &dir, const std::string &name);

   /* One entry of a host directory listing. */
   struct DirEntry {
      enum { TYPE_FILE = 1, TYPE_DIR = 2 };
      int type;
      std::string path;   // the name within the listed directory
   };
   typedef std::list<DirEntry> DirList;
   struct FileStat {
      vmdb::int64 size, atime, mtime, ctime;
      bool isFifo, isDir, isBlk, isChr, isReg, isLnk, isSock;
   };

   /*
    * The host's file commands.  Each call returns once the command is
    * invoked; later exactly one of its slots is called from the main loop.
    * A failure while preparing the command throws vmdb::Error and calls
    * neither.  Result handlers are bound to the host: a command that
    * succeeds after the host is gone reports nothing, while a failure still
    * reaches the completion slot.
    */
   void GetWritablePath(const std::string &path, const CompletionSlot &onError,
                        const sigc::slot<void, bool, const std::string &, const std::string &>
                           &onResult);
   void ListDirectory(const std::string &dir, const std::string &filter,
                      const sigc::slot<void, const DirList &> &onResult,
                      const CompletionSlot &onError);
   void MakeDirectory(const std::string &dir, const sigc::slot<void> &onDone,
                      const CompletionSlot &onError);
   void StatPath(const std::string &path, const sigc::slot<void, const FileStat &> &onResult,
                 const CompletionSlot &onError);
   void ParsePath(const std::string &filename,
                  const sigc::slot<void, const std::string &, const std::string &,
                                   const std::string &> &onResult,
                  const CompletionSlot &onError);
   void GetFreeSpace(const std::string &dir, const CompletionSlot &onError,
                     const sigc::slot<void, vmdb::int64, bool> &onResult);
   /* A name in `dir` that no file or directory has yet: `name` itself, else
    * the first free `pattern` (one integer conversion) from `start` on.
    * One listing whatever the number of candidates. */
   void FindAvailableDirectory(const std::string &dir, const std::string &name,
                               const std::string &pattern,
                               const sigc::slot<void, const std::string &> &onResult,
                               const CompletionSlot &onError, unsigned int start);
   /* Whether `dir` is free of machine and disk files; a directory that
    * cannot be listed (not made yet) counts as usable.  Never fails. */
   void CheckDirectoryForVMFiles(const std::string &dir,
                                 const sigc::slot<void, bool, const std::string &> &onResult);

   /* One partition of a host disk; the name is the console's own. */
   struct Partition {
      Partition(const std::string &name, bool accessible, vmdb::int64 start, vmdb::int64 size,
                const std::string &type)
         : name(name), accessible(accessible), start(start), size(size), type(type)
      {
      }
      std::string name;
      bool accessible;
      vmdb::int64 start;
      vmdb::int64 size;
      std::string type;
   };
   typedef std::list<Partition> PartitionList;
   enum DiskInfoKind { DISK_IN_FILES = 0, DISK_ON_DEVICE = 1 };
   enum ScsiAdapter { SCSI_BUSLOGIC = 0, SCSI_LSILOGIC = 1 };
   enum DiskAccess { ACCESS_WHOLE_DISK = 0, ACCESS_PARTITIONS = 1 };
   /* A disk description; `kind` tells which of the two records it is. */
   struct DiskInfo {
      int kind;
      int bus;
      bool legacy;
      vmdb::int64 capacity;
      int toolsVersion;
   };
   struct FileDiskInfo : DiskInfo {
      bool flat;
      bool mono;
      vmdb::int64 freeSpace;
      vmdb::int64 spaceUsed;
   };
   struct DeviceDiskInfo : DiskInfo {
      bool usesPartitions;
      std::string hostdev;
      PartitionList partitions;
   };

   /*
    * Disk commands.  A preallocated virtual disk is created only when the
    * free space of its directory holds it; `progress` (may be null) then
    * shows the creation.  Bus, adapter or access values outside their
    * kinds throw cui::Error before anything is prepared.
    */
   void CreateVirtualDisk(const std::string &file, int bus, int scsiAdapter, vmdb::int64 size,
                          bool preallocated, bool singleFile, int hwVersion,
                          const sigc::slot<void> &onDone, const CompletionSlot &onError,
                          CmdProgress *progress);
   void CreatePhysicalDisk(const std::string &file, int bus, int scsiAdapter,
                           const std::string &hostDevice, int access, int hwVersion,
                           const PartitionList &partitions, const sigc::slot<void> &onDone,
                           const CompletionSlot &onError, CmdProgress *progress);
   /* Preparation failures go to the completion slot as well; a description
    * the model does not know ends there as an error. */
   void GetDiskInfo(const std::string &file, const CompletionSlot &onError,
                    const sigc::slot<void, const DiskInfo &> &onResult);
   /* The same for a disk of `vm` (may be null), which the host then
    * describes as that machine uses it. */
   void GetDiskInfo(const std::string &file, VM *vm, const CompletionSlot &onError,
                    const sigc::slot<void, const DiskInfo &> &onResult);
   void GetDiskPartitions(const std::string &hostDevice,
                          const sigc::slot<void, const PartitionList &> &onResult,
                          const CompletionSlot &onError);
   void GetRawSupport(const std::string &hostDevice, const sigc::slot<void, bool> &onResult,
                      const CompletionSlot &onError);

   /* The remote-display program beside the host's machine executable; a
    * path without a separator throws cui::Error. */
   std::string GetRemoteDuzPath();
   /* False when the host does not say. */
   bool Supports64Bit();
   bool IsMultiprocessor();
   /* Whether the host has at least two logical processors: what a machine
    * with two virtual processors needs to power on there. */
   bool GetLogicalCpuCount();
   /* A machine's private-access flag on the host. */
   void GetVmAccess(const std::string &cfgPath, const CompletionSlot &onError,
                    const sigc::slot<void, bool> &onResult);
   void SetVmAccess(const std::string &cfgPath, bool isPrivate, const CompletionSlot &onError,
                    const sigc::slot<void> &onDone);

   enum PathExistence { PATH_NOT_FOUND = 0, PATH_FILE = 1, PATH_DIRECTORY = 2, PATH_LINK = 3 };
   /*
    * Whether `path` (made absolute against `base` and normalised in the
    * host's syntax) exists, and as what.  A path the host cannot stat is
    * PATH_NOT_FOUND; paths the grammar refuses, a request that cannot be
    * built and a file of another type go to the error slot.  Exactly one
    * slot is called once.
    */
   void ValidateExistence(const std::string &path, const std::string &base,
                          const sigc::slot<void, PathExistence> &onResult,
                          const CompletionSlot &onError);

   /*
    * The host's inventory (hostInventory.cpp).  Each change calls exactly
    * one of its slots later (a declined confirmation: the error slot,
    * cancelled); a failure while preparing a command reaches the error
    * slot as well.  A registered machine is never deleted nor removed
    * while powered on.  Deleting a machine that is open waits until the
    * last other holder has let it go.
    */
   void DeleteVM(const std::string &cfgPath, DlgMgr *dlgMgr, bool noConfirm,
                 const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void RegisterVM(const std::string &cfgPath, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone);
   void RemoveVM(VM *vm, const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void UnregisterVM(const std::string &cfgPath, const CompletionSlot &onError,
                     const sigc::slot<void> &onDone);
   /* Read anew on every call, in the host's order (hostRegisteredVM.h);
    * an entry that does not read is left out with a log line. */
   struct RegisteredVM;
   std::list<RegisteredVM> GetRegisteredVMs();
   /* The database path of the first registered machine whose
    * configuration path is `cfgPath` in the host's syntax, or "". */
   std::string GetRegisteredVmdbPath(const std::string &cfgPath);

   sigc::signal<void> devicesChanged;
   sigc::signal<void, const std::string &> teamDeleted;
   sigc::signal<void> registeredVMsChanged;
   sigc::signal<void, const std::string &> vmDeleted;
   sigc::signal<void> destroyed;

protected:
   vmdb::Ref<vmdb::Context> ctx;

private:
   /* One guest entry and the family entry holding it ("" when flat). */
   struct GuestEntry {
      std::string family;
      std::string guest;
   };
   void OnCnxDone();
   void DoDeleteVM(const std::string &cfgPath, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone);
   void SendDeleteVM(const std::string &cfgPath, const CompletionSlot &onError,
                     const sigc::slot<void> &onDone);
   void OnRegisterVMError(bool cancelled, const Error &error, const std::string &cfgPath,
                          const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void OnUnregisterVMError(bool cancelled, const Error &error, const std::string &cfgPath,
                            const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void SendVmsCmd(const char *op, const std::string &cfgPath,
                   void (Host::*onFailure)(bool, const Error &, const std::string &,
                                           const CompletionSlot &, const sigc::slot<void> &),
                   const CompletionSlot &onError, const sigc::slot<void> &onDone);
   void OnCmdInvoked(vmdbLayout::rpc::Cmd cmd);
   void OnCmdCompleted(vmdbLayout::rpc::Cmd cmd);
   vmdbLayout::rpc::Cmd NewFileCmd(const char *area, const char *op);
   void OnGetWritablePathDone(
      vmdbLayout::rpc::Cmd cmd,
      const sigc::slot<void, bool, const std::string &, const std::string &> &onResult);
   void OnListDirectoryDone(vmdbLayout::rpc::Cmd cmd,
                            const sigc::slot<void, const DirList &> &onResult);
   void OnStatPathDone(vmdbLayout::rpc::Cmd cmd,
                       const sigc::slot<void, const FileStat &> &onResult);
   void OnParsePathDone(vmdbLayout::rpc::Cmd cmd,
                        const sigc::slot<void, const std::string &, const std::string &,
                                         const std::string &> &onResult);
   void OnGetFreeSpaceDone(vmdbLayout::rpc::Cmd cmd,
                           const sigc::slot<void, vmdb::int64, bool> &onResult);
   void OnFindAvailableListed(const DirList &entries, const std::string &name,
                              const std::string &pattern,
                              const sigc::slot<void, const std::string &> &onResult,
                              const CompletionSlot &onError, unsigned int start);
   void OnCheckDirectoryListed(const DirList &entries,
                               const sigc::slot<void, bool, const std::string &> &onResult);
   void OnGetVmAccessDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, bool> &onResult);
   void OnExistenceStat(const FileStat &st, const sigc::slot<void, PathExistence> &onResult,
                        const CompletionSlot &onError);
   void WriteDiskTarget(vmdbLayout::rpc::Cmd &cmd, const std::string &file);
   void OnDiskSpaceChecked(vmdb::int64 bytesFree, bool largeFiles, vmdb::int64 size,
                           vmdbLayout::rpc::Cmd cmd, CmdProgress *progress,
                           const CompletionSlot &onError);
   void OnGetDiskInfoDone(vmdbLayout::rpc::Cmd cmd,
                          const sigc::slot<void, const DiskInfo &> &onResult);
   void OnGetDiskPartitionsDone(vmdbLayout::rpc::Cmd cmd,
                                const sigc::slot<void, const PartitionList &> &onResult);
   void OnGetRawSupportDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, bool> &onResult);
   void OnCheckDirectoryFailed(bool cancelled, const Error &error,
                               const sigc::slot<void, bool, const std::string &> &onResult);
   std::string GetGuestOSTablePath(int normalizedVersion);
   std::vector<std::string> GetFamilyEntries(int hwVersion);
   std::vector<GuestEntry> GetGuestEntries(int hwVersion);
   /* The guest entries in table order until `visit` answers true: the
    * entry it stopped at, or none. */
   std::optional<GuestEntry> FindGuestEntry(int hwVersion,
                                            const std::function<bool(const GuestEntry &)> &visit);
   FamilyInfo ReadFamily(const std::string &entry);
   bool ReadBool(const char *node);
   std::string ReadText(const char *node);

   std::string path;
   vmdbLayout::Cnx *cnx;
   HostSettings *settings = nullptr;
   FilePath *filePath = nullptr;
   std::map<std::string, FamilyInfo> families;
   /* Invoked commands not yet completed. */
   std::list<vmdbLayout::rpc::Cmd> pendingCmds;
};

} // namespace cui
