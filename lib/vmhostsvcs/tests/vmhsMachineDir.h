/*
 * vmhsMachineDir.h --
 *
 *    A machine's folder for the tests of its host files: the disk library
 *    started in a scratch folder, a configuration "m.ruk" written there and
 *    disks made on top of others.
 */
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "diskLibApiTest.h"
#include "vmhsTestDisks.h"

class MachineDir : public DiskLibApi {
protected:
   std::string WriteConfig(const std::string &text)
   {
      std::ofstream(Path("m.ruk")) << text;
      return Path("m.ruk");
   }
   void MakeChild(const std::string &parent, const std::string &child)
   {
      ASSERT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeChildDisk(Path(parent), Path(child)));
   }
};
