/*
 * vmDuzTest.cpp --
 *
 *    The guest display widget on a real display: where the drawing window
 *    sits for guests smaller and larger than the view, the hand-over of the
 *    drawing window through "view/" as "present/" changes and across a move
 *    to another container, the X authority entry it publishes, and the
 *    first key press going to the peer's window through XTest.
 */
#include <X11/Xauth.h>
#include <X11/keysym.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "duzFixture.h"
#include "gtkmks/xauthVmdb.h"
#include "guiInput.h"
#include "logCapture.h"
#include "vmdbSchemaDecl.h"

namespace duztest {
namespace {

// Drives a display widget from both sides: the tests call its functions directly, while the
// fixture's peer context writes nodes that reach it through the main loop. After a peer write a
// test therefore has to settle or wait before it looks at the widget. The fixtures build on each
// other: TextPeerTest swaps the schema for one of plain strings, and KeyTest adds a separate X
// client that listens on the drawing window. XAuthTest needs only the database and a context, and
// the remaining tests check plain functions from tables.
class VmDuzTest : public DuzTest
{
protected:
   void SetUp() override
   {
      // Comes first because the widget's context needs the database and the poll set up there. The
      // window is not shown yet, so each test decides what happens before the widget is realized.
      DuzTest::SetUp();
      widget = VmDuz_New(NewDuzCtx());
      duz = VM_DUZ(widget);
      gtk_fixed_put(fixed.gobj(), widget, 0, 0);
      gtk_widget_show(widget);
   }
   void Allocate(int width, int height)
   {
      // A fixed container gives a child the size it requests, so the request sets the view size.
      // The new size takes effect only once the main loop has run.
      gtk_widget_set_size_request(widget, width, height);
      guitest::Settle();
   }
   std::pair<int, int> Position()
   {
      int x = 0, y = 0;
      VmDuz_GetPosition(duz, &x, &y);
      return {x, y};
   }
   /* Where the drawing window really is on the server. */
   int DrawingX()
   {
      int x = 0, y = 0;
      gdk_window_get_position(duz->drawing, &x, &y);
      return x;
   }

   // The same object under two types; the window's destruction in TearDown ends it.
   GtkWidget *widget = nullptr;
   VmDuz *duz = nullptr;
};

TEST_F(VmDuzTest, ASmallGuestIsCentredALargeOneScrollsThenAlignsThenCentres)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   VmDuz_SetGuestSize(duz, 640, 480);
   Allocate(1000, 700);
   // Half of the spare room on each side: (1000 - 640) / 2 = 180 and (700 - 480) / 2 = 110.
   EXPECT_EQ(std::make_pair(180, 110), Position());
   EXPECT_EQ(0, VmDuz_GetHAdjustment(duz)->value);
   EXPECT_EQ(0, VmDuz_GetVAdjustment(duz)->value);
   EXPECT_EQ(180, DrawingX());

   VmDuz_SetGuestSize(duz, 1024, 768);
   Allocate(800, 600);
   // The 1024 x 768 guest is larger than the view, so nothing is left to centre and it starts at
   // the top left corner.
   EXPECT_EQ(std::make_pair(0, 0), Position());
   GtkAdjustment *h = VmDuz_GetHAdjustment(duz);
   /* The page never exceeds the guest; steps are a tenth and a half. */
   EXPECT_EQ(800, h->page_size);
   EXPECT_EQ(80, h->step_increment);
   EXPECT_EQ(400, h->page_increment);
   // Scrolling right by 100 moves the drawing window left by the same amount, hence -100.
   gtk_adjustment_set_value(h, 100);
   EXPECT_EQ(-100, Position().first);
   EXPECT_EQ(-100, DrawingX());

   // Each width starts from the position the last one left. At 900 the guest still reaches to 924,
   // so -100 stands. At 950 it would end short of the view's edge, so it aligns right at 950 -
   // 1024 = -74. At 1100 it fits and is centred at (1100 - 1024) / 2 = 38.
   const std::pair<int, int> widths[] = {{900, -100}, {950, -74}, {1100, 38}};
   for (auto [view, x] : widths) {
      Allocate(view, 600);
      EXPECT_EQ(x, Position().first) << "view " << view;
      EXPECT_EQ(x, DrawingX()) << "view " << view;
   }
   EXPECT_EQ(1024, h->page_size) << "at most the guest";
}

TEST_F(VmDuzTest, WindowSizesFromThePeerOutsideWhatXAllowsAreIgnored)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   Write("windowSize/width", "800");
   Write("windowSize/height", "600");
   // The height is written last, so once it has arrived the width can be checked without another
   // wait.
   ASSERT_TRUE(guitest::RunUntil([&] { return VmDuz_GetVAdjustment(duz)->upper == 600; }));
   EXPECT_EQ(800, VmDuz_GetHAdjustment(duz)->upper);
   for (const char *bad : {"0", "-5", "40000"}) {
      Write("windowSize/width", bad);
      // A valid height beside a bad width: the pair has to be refused as a whole, so the height
      // stays 600 too.
      Write("windowSize/height", "500");
      guitest::Settle();
      EXPECT_EQ(800, VmDuz_GetHAdjustment(duz)->upper) << bad;
      EXPECT_EQ(600, VmDuz_GetVAdjustment(duz)->upper) << bad;
   }
   /* Locked, the widget ignores the peer; unlocking catches up. */
   VmDuz_SetSizeLocked(duz, TRUE);
   // The height node still holds 500 from the loop above, which is why unlocking below ends at 700
   // x 500.
   Write("windowSize/width", "700");
   guitest::Settle();
   EXPECT_EQ(800, VmDuz_GetHAdjustment(duz)->upper);
   VmDuz_SetSizeLocked(duz, FALSE);
   // Checked without running the main loop: unlocking itself has to read the current nodes.
   EXPECT_EQ(700, VmDuz_GetHAdjustment(duz)->upper);
   EXPECT_EQ(500, VmDuz_GetVAdjustment(duz)->upper);
}

TEST_F(VmDuzTest, HandOverAtRealizeKeepsTheWindowAcrossAMoveAndGivesItBack)
{
   int viewWrites = 0;
   int changes = 0;
   g_signal_connect(widget, "vm_cooperating_changed",
                    G_CALLBACK(+[](GtkWidget *, gpointer n) { ++*(int *)n; }), &changes);
   // The unary plus turns the lambda into a plain function pointer, which can then be cast to the
   // integer the parameter call takes. The callback gets the counter's address as its first
   // argument.
   ASSERT_GE(Vmdb_SetCtxParam(peer, VMDB_P_CALLBACK_FN,
                              (uintptr_t) + [](uintptr_t n, uintptr_t, VmdbTuple *) {
                                 ++*(int *)n;
                              }),
             0);
   ASSERT_GE(Vmdb_SetCtxParam(peer, VMDB_P_CALLBACK_CTX, (uintptr_t)&viewWrites), 0);
   ASSERT_GE(Vmdb_RegisterCallback(peer, "/vm/#m/duz/view/val/", 0, 0), 0);

   /* Present before the first realize: nothing until the realize. */
   Write("present", "1");
   guitest::Settle();
   EXPECT_FALSE(duz->cooperating);
   EXPECT_EQ("", Read("view/display"));
   // Showing the window realizes the widget, and only now may the value written earlier lead to a
   // hand-over.
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   EXPECT_TRUE(duz->cooperating);
   EXPECT_EQ(1, changes);
   const XID xid = DrawingXid(duz);
   // "view/val" is an integer node, so the window id is compared as a signed 32-bit number.
   EXPECT_EQ(std::to_string((int32_t)xid), Read("view/val"));
   EXPECT_EQ(XDisplayName(nullptr), Read("view/display"));

   /* Moved to another container: unrealized and realized again. */
   Gtk::VBox other;
   fixed.put(other, 0, 0);
   other.show();
   // Removing the widget drops the container's reference, which could be the last one. This extra
   // reference carries the widget over to the new parent.
   g_object_ref(widget);
   gtk_container_remove(GTK_CONTAINER(fixed.gobj()), widget);
   gtk_container_add(GTK_CONTAINER(other.gobj()), widget);
   g_object_unref(widget);
   guitest::Settle();
   EXPECT_TRUE(gtk_widget_get_realized(widget));
   // The drawing window has to outlive the unrealize, because the peer goes on using the id it was
   // given.
   EXPECT_EQ(xid, DrawingXid(duz));
   EXPECT_TRUE(duz->cooperating);
   EXPECT_EQ(1, viewWrites) << "the window is handed over once";

   Write("present", "0");
   ASSERT_TRUE(guitest::RunUntil([&] { return !duz->cooperating; }));
   // One change for the start and one for the end, so the move in between signalled none.
   EXPECT_EQ(2, changes);
   EXPECT_EQ(widget, [&] {
      gpointer data = nullptr;
      // GTK sends a window's events to the widget stored as its user data.
      gdk_window_get_user_data(duz->drawing, &data);
      return (GtkWidget *)data;
   }()) << "the toolkit handles the window again";
   // The counters are locals of this test while the peer lives until TearDown, so the callback
   // must not remain registered.
   Vmdb_UnregisterCallback(peer, "/vm/#m/duz/view/val/", 0);
}

TEST_F(VmDuzTest, UnreadableOrBadPeerValuesAreNotFatal)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   Write("present", "1");
   ASSERT_TRUE(guitest::RunUntil([&] { return (bool)duz->cooperating; }));
   /* A colormap id the server does not know is trapped. */
   Write("colormap", "123456");
   // Written after the bad colormap, so taking the focus also shows that the widget still handles
   // peer values after the X error.
   Write("grabState/val", "grabbed");
   guitest::Settle();
   EXPECT_TRUE(gtk_widget_is_focus(widget)) << "a grab takes the focus";
   EXPECT_TRUE(duz->cooperating);
}

/*
 * A peer that writes its nodes as plain text: a value the widget cannot
 * read as what it expects counts as not present, as no colormap, no window
 * size and no grab, each with a log line, and none of it ends the console.
 */
const VmdbSchemaDeclStep kTextPeer[] = {
   SD_NODE("vm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("duz"), SD_ENTER,
            SD_STR("present"),
            SD_NODE("view"), SD_ENTER,
               SD_PROTECTION(7),
               SD_INT("val", "0"),
               SD_STR("display"),
               SD_NODE("auth"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_STR("type"),
                     SD_BIN("data"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("windowSize"), SD_ENTER,
               SD_STR("width"),
               SD_STR("height"),
            SD_LEAVE,
            SD_NODE("grabState"), SD_ENTER,
               SD_STR("val"),
            SD_LEAVE,
            SD_STR("colormap"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

// Reuses the widget set-up unchanged. DuzTest::SetUp calls the virtual InstallSchema before the
// widget exists, so the widget only ever sees the text nodes.
class TextPeerTest : public VmDuzTest
{
protected:
   bool InstallSchema() override
   {
      VmdbSchemaDeclCtx decl;
      if (VmdbSchemaDecl_InitCtx(&decl, db, "/") != VMDB_S_OK) {
         return false;
      }
      VMDB_SCHEMA_DECL_RUN(&decl, "vmDuzTest", kTextPeer);
      // Judged once after all steps have run; a negative status makes SetUp stop.
      return decl.status >= 0;
   }
   bool Logged(const std::string &line)
   {
      // Runs the main loop until the line turns up, so it also serves as the wait for the widget
      // to have seen the value.
      return guitest::RunUntil(
         [&] { return LogCapture::Log().find(line) != std::string::npos; });
   }
};

TEST_F(TextPeerTest, ValuesTheWidgetCannotReadCountAsNoneWithALogLine)
{
   LogCapture log;
   // Holds the focus from the start, so a grab taken by mistake is visible as this button losing
   // it.
   Gtk::Button other("other");
   fixed.put(other, 0, 900);
   ASSERT_TRUE(guitest::ShowAndSettle(*window));
   other.grab_focus();
   Write("present", "perhaps");
   EXPECT_TRUE(Logged("VmDuz: cannot read present/: "));
   EXPECT_FALSE(duz->cooperating);
   // "0" is the default that kTextPeer declares, so the node was never written.
   EXPECT_EQ("0", Read("view/val")) << "no hand-over";

   Write("present", "1");
   ASSERT_TRUE(guitest::RunUntil([&] { return (bool)duz->cooperating; }));
   EXPECT_EQ(std::to_string(DrawingXid(duz)), Read("view/val"));

   Write("colormap", "blue");
   EXPECT_TRUE(Logged("VmDuz: cannot read colormap/: "));
   VmDuz_SetGuestSize(duz, 640, 480);
   // The height is readable and only the width is not, yet the guest size set just before has to
   // stand.
   Write("windowSize/height", "480");
   Write("windowSize/width", "wide");
   EXPECT_TRUE(Logged("VmDuz: cannot read windowSize/width/: "));
   // A string of 100 characters, which has to count as no grab.
   Write("grabState/val", std::string(100, 'g'));
   EXPECT_TRUE(Logged("VmDuz: cannot read grabState/val/: "));
   guitest::Settle();
   EXPECT_EQ(640, (int)VmDuz_GetHAdjustment(duz)->upper) << "the guest size stands";
   EXPECT_TRUE(other.is_focus()) << "no grab took the focus";
   EXPECT_TRUE(duz->cooperating);
   Write("grabState/val", "grabbed");
   EXPECT_TRUE(guitest::RunUntil([&] { return (bool)gtk_widget_is_focus(widget); }))
      << "a grab it can read still takes the focus";

   /* Unreadable again: taken back, as at "present" 0. */
   Write("present", "later");
   EXPECT_TRUE(guitest::RunUntil([&] { return !duz->cooperating; }));
}

/* --- the X authority entry --- */

struct AuthEntry {
   std::string number;
   std::string cookie;
};

// Writes the entries in the given order and returns the path, so that the call can be nested in
// setenv.
std::string
WriteAuthority(const std::string &path, const std::vector<AuthEntry> &entries)
{
   FILE *f = fopen(path.c_str(), "wb");
   for (const AuthEntry &e : entries) {
      Xauth a = {};
      a.family = 256;
      char host[] = "elsewhere";
      a.address = host;
      // The lengths leave out the terminating NUL, as the file format stores counted strings.
      a.address_length = sizeof host - 1;
      a.number = const_cast<char *>(e.number.c_str());
      a.number_length = (unsigned short)e.number.size();
      char name[] = "MIT-MAGIC-COOKIE-1";
      a.name = name;
      a.name_length = sizeof name - 1;
      a.data = const_cast<char *>(e.cookie.data());
      a.data_length = (unsigned short)e.cookie.size();
      a.family = 65535;   // any host
      XauWriteAuth(f, &a);
   }
   fclose(f);
   return path;
}

// Fixture without a widget. It keeps the caller's XAUTHORITY and gives each test a context on
// "duz/", along with the number of the display in use.
class XAuthTest : public DuzTest
{
protected:
   void SetUp() override
   {
      DuzTest::SetUp();
      const char *old = getenv("XAUTHORITY");
      saved = old != nullptr ? old : "";
      // An entry is kept within the process from one store to the next, so one left by an earlier
      // test would hide the file this test writes.
      XAuthVmdb_Forget();
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_GE(Vmdb_SetCurrentPath(ctx, kDuz), 0);
      XAuthVmdbAddress a;
      XAuthVmdb_GuessAddress(XDisplayName(nullptr), &a);
      // Authority files are built around the real display number, since the entry is looked up for
      // the display the test runs on.
      number = a.number;
   }
   void TearDown() override
   {
      setenv("XAUTHORITY", saved.c_str(), 1);
      XAuthVmdb_Forget();
      // The context goes before the base class releases the database it belongs to.
      Vmdb_FreeCtx(ctx);
      DuzTest::TearDown();
   }
   /* The elements of "view/auth" with their data, decoded. */
   std::vector<std::pair<std::string, std::string>> Published()
   {
      std::vector<std::pair<std::string, std::string>> out;
      char el[VMDB_PATH_SIZE];
      // `el` is both the current element and the buffer for the next one, and a result other than
      // 0 ends the walk.
      for (VmdbResult r = Vmdb_GetFirstChild(peer, "/vm/#m/duz/view/auth", el); r == 0;
           r = Vmdb_GetNextSibling(peer, el, el)) {
         if (std::string(el).ends_with("/#/")) {
            continue;   // the schema's template, not an element
         }
         char type[64] = "";
         Vmdb_Get(peer, (std::string(el) + "type").c_str(), type, sizeof type);
         char data[256];
         // Goes in as the capacity and comes back as the length. The string is built from that
         // length, so a cookie containing NUL bytes would survive.
         size_t size = sizeof data;
         EXPECT_GE(Vmdb_GetBinary(peer, (std::string(el) + "data").c_str(), data, &size), 0);
         out.emplace_back(type, std::string(data, size));
      }
      return out;
   }

   std::string saved, number;
   VmdbCtx *ctx = nullptr;
};

TEST_F(XAuthTest, OnlyTheMatchingEntryIsPublishedAndNoneWhenNothingMatches)
{
   char dir[] = "/tmp/xauthTestXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(dir));
   // One and two above the real number, so neither can match. The right entry stands between them
   // in the file, which catches a choice of simply the first or the last.
   const std::string other1 = std::to_string(atoi(number.c_str()) + 1);
   const std::string other2 = std::to_string(atoi(number.c_str()) + 2);
   setenv("XAUTHORITY",
          WriteAuthority(std::string(dir) + "/several",
                         {{other1, "cookie-one-xxxxx"}, {number, "the-right-cookie"},
                          {other2, "cookie-two-xxxxx"}})
             .c_str(),
          1);
   ASSERT_TRUE(XAuthVmdb_Store(ctx));
   char path[VMDB_PATH_SIZE];
   // Storing must leave the context's current path where it was.
   ASSERT_GE(Vmdb_GetCurrentPath(ctx, path), 0);
   EXPECT_STREQ(kDuz, path);
   auto published = Published();
   ASSERT_EQ(1u, published.size());
   EXPECT_EQ("MIT-MAGIC-COOKIE-1", published[0].first);
   EXPECT_EQ("the-right-cookie", published[0].second);

   /* A second hand-over publishes the kept entry, whatever the file says. */
   setenv("XAUTHORITY", WriteAuthority(std::string(dir) + "/none", {{other1, "x"}}).c_str(), 1);
   ASSERT_TRUE(XAuthVmdb_Store(ctx));
   ASSERT_EQ(1u, Published().size());
   EXPECT_EQ("the-right-cookie", Published()[0].second);

   // With the kept entry gone the file is read again. It now holds only other1, so nothing
   // matches, and what was published before must have been removed as well.
   XAuthVmdb_Forget();
   ASSERT_TRUE(XAuthVmdb_Store(ctx));
   EXPECT_TRUE(Published().empty());
   unlink((std::string(dir) + "/several").c_str());
   unlink((std::string(dir) + "/none").c_str());
   rmdir(dir);
}

/* A write of the cookie that fails is logged without it. */
TEST_F(XAuthTest, AFailedWriteOfTheCookieDoesNotLogIt)
{
   LogCapture log;
   // An element that need not exist beforehand; only the failure of the write and its log line
   // matter. The "!" is outside the base64 alphabet, so the value cannot be taken as binary data.
   const std::string data = std::string(kDuz) + "view/auth/#5/data";
   ASSERT_LT(Vmdb_Set(ctx, data.c_str(), "c2VjcmV0LWNvb2tpZQ==!"), 0);
   // Looks for the opening characters of the value, so even a shortened quote of it would be
   // noticed.
   EXPECT_EQ(std::string::npos, log.Warnings().find("c2VjcmV0")) << log.Warnings();
   // Proves that a warning was written at all; the check above would also pass on an empty log.
   EXPECT_NE(std::string::npos, log.Warnings().find("<hidden>")) << log.Warnings();
}

TEST(XAuthAddress, DisplayNamesGiveHostFamilyAndNumber)
{
   // The array is zeroed and at most 255 bytes are filled, so the name is terminated whatever its
   // length.
   char local[256] = "";
   ASSERT_EQ(0, gethostname(local, 255));
   struct {
      const char *name;
      unsigned short family;
      std::string host;
      const char *number;
   } cases[] = {
      {":0", 65535, "", "0"},
      {"localhost:10.0", 256, local, "10"},
      {"unix:1", 65535, "", "1"},
      {"host2.example:3.1", 65535, "host2.example", "3"},
      {"nocolon", 65535, "nocolon", ""},
   };
   // The screen is cut off, so "localhost:10.0" gives number 10, with this machine's own name as
   // the host. "unix:1" gives an empty host, and a name without a colon is all host with an empty
   // number.
   for (const auto &c : cases) {
      XAuthVmdbAddress a;
      XAuthVmdb_GuessAddress(c.name, &a);
      EXPECT_EQ(c.family, a.family) << c.name;
      EXPECT_EQ(c.host, a.host) << c.name;
      EXPECT_STREQ(c.number, a.number) << c.name;
   }
}

/* --- keys --- */

class KeyTest : public VmDuzTest
{
protected:
   void SetUp() override
   {
      VmDuzTest::SetUp();
      // Written before the window is shown, so the hand-over happens at realize and can be
      // asserted straight after.
      Write("present", "1");
      ASSERT_GE(Vmdb_Set(peer, "/user/prefState/val/duz/grabOnKeyPress", "1"), 0);
      gtk_widget_set_size_request(widget, 300, 200);
      ASSERT_TRUE(guitest::ShowAndSettle(*window));
      ASSERT_TRUE(duz->cooperating);
      /* The peer: a client of its own that listens on the handed window. */
      peerDpy = XOpenDisplay(nullptr);
      ASSERT_NE(nullptr, peerDpy);
      XSelectInput(peerDpy, DrawingXid(duz), KeyPressMask);
      // Makes sure the server has the event mask before any key is pressed.
      XSync(peerDpy, False);
      /* Keys go to the console: focus on its window, pointer away. */
      Display *dpy = guitest::XDisplayOfGdk();
      XSetInputFocus(dpy, GDK_WINDOW_XID(GTK_WIDGET(window->gobj())->window), RevertToParent,
                     CurrentTime);
      gtk_widget_grab_focus(widget);
      // X delivers a key to the window under the pointer if that lies inside the focus window. The
      // widget covers 300 x 200 from the top left, so with the pointer at 1200, 1000 keys go to
      // the console's window and not to the peer's.
      guitest::MovePointer(1200, 1000);
      // Both the widget's focus and the window's arrive as events; until then a key press could be
      // lost.
      ASSERT_TRUE(guitest::RunUntil([&] { return gtk_widget_has_focus(widget) &&
                                                 gtk_window_has_toplevel_focus(window->gobj()); }));
   }
   void TearDown() override
   {
      // Still NULL if SetUp stopped before the connection was opened.
      if (peerDpy != nullptr) {
         XCloseDisplay(peerDpy);
      }
      VmDuzTest::TearDown();
   }
   /* The key codes the peer received, synthetic ones only. */
   std::vector<int> PeerKeys()
   {
      // Lets the console handle the key and pass it on before the peer's queue is read.
      guitest::Settle();
      std::vector<int> codes;
      XSync(peerDpy, False);
      // Empties the queue, so each call reports only keys since the one before.
      while (XPending(peerDpy) > 0) {
         XEvent ev;
         XNextEvent(peerDpy, &ev);
         // send_event marks events made by a client with XSendEvent; keys the server delivered
         // directly are left out.
         if (ev.type == KeyPress && ev.xkey.send_event) {
            codes.push_back((int)ev.xkey.keycode);
         }
      }
      return codes;
   }
   // Key codes depend on the keyboard map, so they are looked up and never written as numbers.
   int Code(KeySym sym) { return XKeysymToKeycode(guitest::XDisplayOfGdk(), sym); }

   Display *peerDpy = nullptr;
};

TEST_F(KeyTest, TheFirstRealKeyGoesToThePeerWithTheModifiersBeforeIt)
{
   guitest::PressKey(XK_a, {XK_Shift_L});
   // Shift alone does not trigger the hand-over, so it is held back and must arrive ahead of the
   // a, or the guest would see an unshifted letter.
   EXPECT_EQ((std::vector<int>{Code(XK_Shift_L), Code(XK_a)}), PeerKeys());

   /* Shift+Tab is the toolkit's; Tab alone goes to the guest. */
   guitest::PressKey(XK_Tab, {XK_Shift_L});
   EXPECT_EQ(std::vector<int>{}, PeerKeys());
   // Shift+Tab may have moved the focus off the widget, so it is taken back before the plain Tab.
   gtk_widget_grab_focus(widget);
   guitest::PressKey(XK_Tab);
   EXPECT_EQ(std::vector<int>{Code(XK_Tab)}, PeerKeys());
}

TEST_F(KeyTest, ASyntheticKeyPressIsConsumed)
{
   Display *dpy = guitest::XDisplayOfGdk();
   XEvent ev = {};
   ev.xkey.type = KeyPress;
   // Aimed at the console's window rather than the drawing window, so that the widget is the one
   // to receive it.
   ev.xkey.window = GDK_WINDOW_XID(widget->window);
   // A modifier, because modifiers are what the widget remembers for replay; if accepted, it would
   // show in `pressed` under this code.
   ev.xkey.keycode = Code(XK_Shift_L);
   ev.xkey.same_screen = True;
   XSendEvent(dpy, ev.xkey.window, False, KeyPressMask, &ev);
   XSync(dpy, False);
   guitest::Settle();
   EXPECT_FALSE(duz->pressed[Code(XK_Shift_L)]) << "not remembered as held";
   EXPECT_EQ(std::vector<int>{}, PeerKeys());
}

// Shift stops a Tab but not a letter: Tab alone and Shift+a trigger, Shift+Tab does not. Control
// does the same for the keypad Tab, and modifier and lock keys do not trigger by themselves.
TEST(GrabTrigger, ModifiersAndShiftedTabsDoNotTrigger)
{
   const struct {
      guint keyval;
      guint state;
      bool trigger;
   } cases[] = {
      {GDK_a, 0, true},          {GDK_Shift_L, 0, false},    {GDK_Control_R, 0, false},
      {GDK_ISO_Level3_Shift, 0, false}, {GDK_Mode_switch, 0, false}, {GDK_Num_Lock, 0, false},
      {GDK_Tab, 0, true},        {GDK_Tab, GDK_SHIFT_MASK, false},
      {GDK_KP_Tab, GDK_CONTROL_MASK, false}, {GDK_ISO_Left_Tab, GDK_SHIFT_MASK, false},
      {GDK_a, GDK_SHIFT_MASK, true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.trigger, (bool)VmDuz_IsGrabTrigger(c.keyval, c.state)) << std::hex << c.keyval;
   }
}

} // namespace
} // namespace duztest
