/*
 * vmDeviceVideo.h --
 *
 *    cui::vmdevice::Video: the video adapter, one node of class "video"
 *    with its colour depth, written to both "depth/" and "bpp/" (readers of
 *    either find it) and read from "depth/".  A fresh adapter has depth 0,
 *    the configuration's own "not chosen", until the new-machine wizard
 *    sets the guest's depth.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class Video : public Device
{
public:
   explicit Video(VMEditable *owner);
   ~Video() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "video"; }

   int GetDepth() const { return depth; }
   void SetDepth(int value);

private:
   int depth = 0;
};

} // namespace vmdevice
} // namespace cui
