/*
 * duzFixture.h --
 *
 *    A guest display over a database of the test's own: the whole schema
 *    (or one a test declares), one machine "/vm/#m/", the display widget's context on its "duz/", and
 *    a second context that plays the remote-display peer (what it writes
 *    reaches the widget through the GTK main loop, as the peer's writes
 *    would).  The session is 1280 x 1024, so a 1100-wide view fits.
 */
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtkmm/fixed.h>

#include <string>

#include "guiFixture.h"
#include "gtkmks/vmDuz.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"
#include "vmdbSchemaInstall.h"

namespace duztest {

const char kDuz[] = "/vm/#m/duz/";

class DuzTest : public testing::Test
{
protected:
   DuzTest() { started = guitest::Session::Start({1280, 1024}, &why); }

   void SetUp() override
   {
      ASSERT_TRUE(started) << why;
      poll = VmdbPoll_AllocOnGtk();
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_TRUE(InstallSchema());
      ASSERT_GE(Vmdb_AllocCtx(db, &peer), 0);
      ASSERT_GE(Vmdb_PollRegister(peer, poll), 0);
      ASSERT_GE(Vmdb_Set(peer, "/vm/#m/duz/present", "0"), 0);
      window = std::make_unique<Gtk::Window>();
      window->move(0, 0);
      window->add(fixed);
   }

   void TearDown() override
   {
      window.reset();
      guitest::Settle();
      Vmdb_FreeCtx(peer);
      VmdbDb_Release(db);
      VmdbPoll_Release(poll);
   }

   /* The database's schema: the whole one, unless a test's peer differs. */
   virtual bool InstallSchema() { return VmdbSchemaDecl_InstallAll(db, nullptr) >= 0; }

   /* A context for a widget: on the machine's "duz/", on the main loop. */
   VmdbCtx *NewDuzCtx()
   {
      VmdbCtx *ctx = nullptr;
      EXPECT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      EXPECT_GE(Vmdb_PollRegister(ctx, poll), 0);
      EXPECT_GE(Vmdb_SetCurrentPath(ctx, kDuz), 0);
      return ctx;
   }

   /* The peer writes below "duz/". */
   void Write(const std::string &node, const std::string &value)
   {
      ASSERT_GE(Vmdb_Set(peer, (kDuz + node).c_str(), value.c_str()), 0) << node;
   }
   std::string Read(const std::string &node)
   {
      char buf[4096] = "";
      Vmdb_Get(peer, (kDuz + node).c_str(), buf, sizeof buf);
      return buf;
   }

   bool started = false;
   std::string why;
   VmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *peer = nullptr;
   std::unique_ptr<Gtk::Window> window;
   Gtk::Fixed fixed;
};

inline XID
DrawingXid(VmDuz *duz)
{
   return GDK_WINDOW_XID(duz->drawing);
}

} // namespace duztest
