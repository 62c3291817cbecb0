/*
 * guiFixture.h --
 *
 *    guitest::WindowTest: the fixture of GUI tests that need the default
 *    session (guiSession.h), with a toplevel window at a fixed place that
 *    the test fills and shows.  ArtifactName names captures after the test.
 */
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <memory>

#include "guiCapture.h"
#include "guiSession.h"
#include "guiWait.h"

namespace guitest {

class WindowTest : public testing::Test
{
protected:
   /*
    * The session starts before the fixtures' own widgets are made: a
    * widget made before the toolkit is set up is never known to its C++
    * wrapper again.
    */
   WindowTest() { mSessionStarted = guitest::Session::Start(guitest::SessionOptions(), &mWhy); }

   void SetUp() override
   {
      ASSERT_TRUE(mSessionStarted) << mWhy;
      mWindow = std::make_unique<Gtk::Window>();
      mWindow->move(40, 40);
   }

   void TearDown() override
   {
      mWindow.reset();
      guitest::Settle();
   }

   /* The test's name, for the artifacts it saves. */
   static std::string ArtifactName(const std::string &what)
   {
      const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
      return std::string(t->test_suite_name()) + "-" + t->name() + "-" + what;
   }

   bool mSessionStarted = false;
   std::string mWhy;
   std::unique_ptr<Gtk::Window> mWindow;
};

} // namespace guitest
