/*
 * luiConsoleFixture.h --
 *
 *    What the toolkit tests over the console's own host services share: a
 *    session on a screen 1280 pixels wide, the console started with the
 *    host defaults in the test's home, the host's information published,
 *    and an owner window for the dialogs.  A test that needs more around
 *    the console puts it in the two steps below, which keep their place
 *    in the order: set up before the host is waited on, torn down after
 *    the owner's windows are gone and before the console stops.
 */
#pragma once

#include <memory>
#include <string>

#include "cuiHarness.h"
#include "dlgFixture.h"
#include "preference.h"

namespace luitest {

class ConsoleFixture : public cuitest::ConsoleTest
{
protected:
   const std::string kHostPath = "/host2/#_client/";

   ConsoleFixture()
   {
      guitest::SessionOptions options;
      options.width = dlgtest::SCREEN_WIDTH;
      options.height = dlgtest::SCREEN_HEIGHT;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void BeforeStart() override { PreferenceSetHostDefaultsPath((home / "host-config").c_str()); }

   /* Runs once the console is up, before the host's information is awaited. */
   virtual void SetUpBeforeHost() {}
   /* Runs once the owner and its dialogs are gone, before the console stops. */
   virtual void TearDownAfterOwner() {}

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      ConsoleTest::SetUp();
      ASSERT_NO_FATAL_FAILURE(SetUpBeforeHost());
      ASSERT_TRUE(RunUntil([&] { return !Get(kHostPath + "info/os/type").empty(); }));
      owner = std::make_unique<dlgtest::Owner>();
      owner->move(100, 100);
   }

   void TearDown() override
   {
      owner.reset();
      guitest::Settle();
      TearDownAfterOwner();
      ConsoleTest::TearDown();
      PreferenceSetHostDefaultsPath(nullptr);
   }

   std::unique_ptr<dlgtest::Owner> owner;
   bool mStarted = false;
   std::string mWhy;
};

} // namespace luitest
