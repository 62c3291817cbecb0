/*
 * vmDeviceListBase.h --
 *
 *    cui::vmdevice::DeviceListBase: the devices of one device class in an
 *    editable configuration (or the devices attached to one controller).
 *    The list owns its devices, holds at most the host's number of them,
 *    gives each an index, remembers the nodes that removals freed so that
 *    the next additions take them over, reads itself from a machine's
 *    configuration and writes back only what changed.
 *
 *    A stored index outside the list's capacity, or one that two nodes
 *    claim, leaves that node unmodelled and untouched: it is logged and
 *    skipped, and the index flags never grow.  A capacity below 0 is none.
 */
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class VM;
class VMEditable;

namespace vmdevice {

class Device;

class DeviceListBase : public virtual sigc::trackable
{
public:
   /* No class and no capacity yet: the creator sets both. */
   explicit DeviceListBase(VMEditable *owner);
   /* A `maximum` of 0 is the host's limit for `deviceClass`. */
   DeviceListBase(VMEditable *owner, int deviceClass, int maximum);
   virtual ~DeviceListBase();

   DeviceListBase(const DeviceListBase &) = delete;
   DeviceListBase &operator=(const DeviceListBase &) = delete;

   /* A device of the list's type, not yet added; `ctx` is null and
    * `nodePath` empty for a fresh one.  Never null. */
   virtual Device *NewDevice(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath) = 0;
   /* Whether a listed node belongs to this list. */
   virtual bool Accepts(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath);
   /* What a write stores in the node's "class/". */
   virtual std::string GetClassKey(Device *device);

   void SetDeviceClass(int value) { deviceClass = value; }
   /* Once only; below 0 counts as 0. */
   void SetMaxDevices(int maximum);
   int GetMaxDevices() const { return maxDevices; }
   VMEditable *GetOwner() const { return owner; }
   const std::vector<Device *> &GetDevices() const { return devices; }
   bool CanAdd() const;
   /* Only then is the index stored in the configuration. */
   bool AllowsMultiple() const { return maxDevices > 1; }

   /* Both throw cui::Error when the list is full; Add then leaves the
    * device with the caller. */
   Device *AddNew();
   void Add(Device *device);
   /* Only while the machine is powered off (cui::Error otherwise). */
   void Remove(Device *device);
   void Clear();
   /* Searches the devices of controllers in the list too. */
   Device *FindByKey(const std::string &key) const;

   /* `ctx`'s current path is the machine's configuration values node. */
   void Load(vmdb::Ref<vmdb::Context> ctx, VM *vm);
   void Write(vmdb::Ref<vmdb::Context> ctx);

   sigc::signal<void> changed;

protected:
   /* Called for every device the list takes in, read or added. */
   virtual void Adopt(Device *) {}

private:
   struct Removed {
      std::string nodePath;
      int index;
   };

   void ReadDevices(vmdb::Ref<vmdb::Context> ctx, const std::vector<std::string> &classPaths);
   int FirstFreeIndex() const;

   VMEditable *owner;
   int deviceClass = -1;
   std::vector<bool> used;
   std::vector<Device *> devices;
   std::deque<Removed> removed;
   int maxDevices = 0;
   bool hasCapacity = false;
};

} // namespace vmdevice
} // namespace cui
