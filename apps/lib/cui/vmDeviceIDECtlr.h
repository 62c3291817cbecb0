/*
 * vmDeviceIDECtlr.h --
 *
 *    cui::vmdevice::IDECtlr: an IDE controller.  It has no node of its own:
 *    the configuration makes as many as the host allows and each finds its
 *    devices by number.  Writing it writes only its devices.
 */
#pragma once

#include "cui/vmDeviceController.h"

namespace cui {
namespace vmdevice {

class IDECtlr : public Controller
{
public:
   explicit IDECtlr(VMEditable *owner);
   ~IDECtlr() override;

   void UpdateDisplayName() override;
   int GetDeviceClass() override;
   bool HasConfigNode() override { return false; }
   std::string GetTypeKey() override { return "ideCtlr"; }
};

} // namespace vmdevice
} // namespace cui
