/*
 * vmRunningFixture.h --
 *
 *    The machine object on a machine whose process reports itself running,
 *    for tests of what a running machine offers (screen, movies, devices):
 *    the object, the process's power-on, and a barrier after which the
 *    object has heard everything written before it.
 */
#pragma once

#include <memory>
#include <string>

#include "vmFixture.h"
#include "vmPeerDump.h"

namespace vmtest {

class RunningVMTest : public VMTest {
protected:
   std::unique_ptr<cui::VM> vm;

   void SetUp() override
   {
      VMTest::SetUp();
      vm = NewVM();
   }
   void TearDown() override
   {
      vm.reset();
      VMTest::TearDown();
   }
   /* The process reports itself running, as after a power-on. */
   bool PowerOn()
   {
      return Write("ruk/execState/val", "poweredOn") &&
             RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; });
   }
   /* A change the machine object hears after everything written before
    * it: once it is heard, so are they. */
   bool Settle()
   {
      static int turn = 0;
      int heard = 0;
      sigc::connection c = vm->annotationChanged.connect([&] { heard++; });
      bool ok = Write("ruk/cfgState/val/annotation", "turn " + std::to_string(++turn)) &&
                RunUntil([&] { return heard > 0; });
      c.disconnect();
      return ok;
   }
};

} // namespace vmtest
