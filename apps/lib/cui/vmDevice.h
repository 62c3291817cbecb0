/*
 * vmDevice.h --
 *
 *    cui::vmdevice::Device: one virtual device of an editable machine
 *    configuration (cui::VMEditable).  It holds what every device has (its
 *    owner, the path of its node in the configuration's "dev/#/" array, its
 *    index in its list, its key, display name and flags) and the operations
 *    through which a device list reads, writes and describes a device
 *    without knowing its type.
 *
 *    Every setter compares first; a change emits `changed`, and every
 *    emission marks the device modified, so that the next write of its list
 *    stores it.  Only a fresh read clears the mark.
 *
 *    Device is a virtual base of the removable devices, the backends and
 *    the devices on a controller, which all share its one sub-object: one
 *    `changed`, one auto-detect flag and one active backend.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class VMEditable;

namespace vmdevice {

class Device : public virtual sigc::trackable
{
public:
   explicit Device(VMEditable *owner);
   virtual ~Device();

   Device(const Device &) = delete;
   Device &operator=(const Device &) = delete;

   /* Recomputes the display name from the device's state. */
   virtual void UpdateDisplayName() = 0;
   /* The class-specific settings below `classPath` (relative to the
    * context's current path; empty for a device without a node). */
   virtual void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) = 0;
   virtual void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) = 0;
   /* A cui::vmdevice::DeviceClass number. */
   virtual int GetDeviceClass() = 0;
   /* False for a device whose list writes no "dev/#/" element for it. */
   virtual bool HasConfigNode() { return true; }
   virtual bool CanAutoDetect() { return false; }
   /* "vcpu", "disk", ...: what its list stores in "class/" by default. */
   virtual std::string GetTypeKey() = 0;

   VMEditable *GetOwner() const { return owner; }
   const std::string &GetNodePath() const { return nodePath; }
   void SetNodePath(const std::string &path);
   int GetIndex() const { return index; }
   void SetIndex(int value);
   bool IsModified() const { return modified; }
   /* Assigns without a signal. */
   void SetModified(bool value) { modified = value; }
   bool IsNew() const { return isNew; }
   void SetNew(bool value);
   bool GetAutoDetect() const { return autoDetect; }
   /* True only where CanAutoDetect() is. */
   void SetAutoDetect(bool value);
   const std::string &GetDisplayName() const { return displayName; }
   void SetDisplayName(const std::string &name);
   const std::string &GetKey() const { return key; }
   void SetKey(const std::string &value);
   /* The active backend: "", "physical", "file" or "pipe". */
   const std::string &GetBackend() const { return backend; }

   sigc::signal<void> changed;

protected:
   /* The backends switch the shared field and emit `changed`. */
   void SetBackend(const std::string &name);

private:
   void MarkModified() { modified = true; }

   VMEditable *owner;
   std::string nodePath;
   int index = 0;
   bool modified = false;
   bool isNew = false;
   bool autoDetect = false;
   std::string displayName;
   std::string key;
   std::string backend;
};

} // namespace vmdevice
} // namespace cui
