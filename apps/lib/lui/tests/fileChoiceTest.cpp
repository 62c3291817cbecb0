/*
 * fileChoiceTest.cpp --
 *
 *    File choice on a real display and real temporary folders: the file
 *    kinds, the local chooser's filters, and the path entry with a host of
 *    the console's own host services (POSIX paths): where Browse opens and
 *    what it proposes, one chooser per entry, cancel, create-folder mode,
 *    and the changed signal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtkmm/entry.h>

#include "lui/dlgFileBrowser.h"
#include "lui/fileEntry.h"
#include "lui/fileFilter.h"
#include "lui/host.h"
#include "luiConsoleFixture.h"

namespace {

/* The console's host as the toolkit sees it. */
class TestHost : public lui::Host
{
public:
   // The console-side host base is initialised here as well as the toolkit-side one: it is a
   // virtual base, so the most derived class constructs it and the arguments the toolkit class
   // would pass to it are ignored. Both lists must therefore name the same context and path.
   TestHost(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path)
      : cui::Host(nullptr, ctx, path),
        lui::Host(nullptr, ctx, path)
   {
   }
};

// Any stat failure counts as absence, and a symbolic link is followed to its target.
bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Keeps the chooser's own order, so callers can check the position of a filter as well as its
// presence.
std::vector<std::string>
FilterNames(Gtk::FileChooser &chooser)
{
   std::vector<std::string> names;
   for (const Gtk::FileFilter *f : chooser.list_filters()) {
      names.push_back(f->get_name());
   }
   return names;
}

/* The chooser's name field, where save and create-folder modes propose a name. */
Glib::ustring
ProposedName(Gtk::Window &chooser)
{
   Glib::ustring name;
   // Walks the chooser's widgets and takes the text of the last mapped entry; unmapped entries are
   // skipped. The result is also empty when no entry is mapped.
   dlgtest::DlgTest::Forall(&chooser, [&name](Gtk::Widget *w) {
      auto *e = dynamic_cast<Gtk::Entry *>(w);
      if (e != nullptr && e->get_mapped()) {
         name = e->get_text();
      }
   });
   return name;
}

// The entry is built from raw pointers to the host and the owner window, so the order of teardown
// matters: the entry goes first, then the base fixture takes down its part, and the host is
// released in the after-owner hook.
class FileChoiceTest : public luitest::ConsoleFixture
{
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(ConsoleFixture::SetUp());
      host = std::make_unique<TestHost>(cui::NewVmdbCtx(), kHostPath);
      dir = home / "files";
      // The folder must be new: mkdir fails on one that exists, which ends the set-up.
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
   }

   void TearDown() override
   {
      entry.reset();
      ConsoleFixture::TearDown();
   }

   void TearDownAfterOwner() override { host.reset(); }

   /* A path entry in the shown owner window. */
   void MakeEntry(int action, const std::string &startFolder, const std::string &text)
   {
      entry = std::make_unique<lui::FileEntry>(host.get(), owner.get(), "Choose a file", action);
      entry->SetStartFolder(startFolder);
      entry->SetPath(text);
      // Connected after the start folder and text are set, and the counter is zeroed once the
      // window is up, so a test counts only the signals its own actions cause.
      entry->changedSignal.connect([this]() { changes++; });
      owner->add(*entry);
      ASSERT_TRUE(guitest::ShowAndSettle(*owner));
      changes = 0;
   }

   /* Browse, and the chooser it opened once it is on the screen. */
   lui::DlgFileBrowser *Browse()
   {
      entry->GetBrowseButton().clicked();
      auto *dlg = dynamic_cast<lui::DlgFileBrowser *>(entry->GetBrowseDialog());
      // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
      // Callers get null when no chooser of this type opened and must check for it.
      EXPECT_NE(dlg, nullptr);
      if (dlg != nullptr) {
         EXPECT_TRUE(guitest::RunUntil([dlg]() { return dlg->get_mapped(); }));
         EXPECT_TRUE(guitest::Settle());
      }
      return dlg;
   }

   // Makes one level only, so parents have to be made first.
   void MakeDir(const std::string &path) { ASSERT_EQ(0, mkdir(path.c_str(), 0755)); }

   std::unique_ptr<TestHost> host;
   std::unique_ptr<lui::FileEntry> entry;
   std::string dir;
   int changes = 0;
};

TEST_F(FileChoiceTest, FileKindsMakeFiltersOfTheirPatterns)
{
   // Kinds outside the known range give null, not an empty filter.
   EXPECT_EQ(lui::NewFileFilter(10), nullptr);
   EXPECT_EQ(lui::NewFileFilter(-1), nullptr);

   GtkFileFilter *floppy = lui::NewFileFilter(8);
   ASSERT_NE(floppy, nullptr);
   // Sinking the floating reference makes the test the filter's owner; the unref at the end
   // releases it.
   g_object_ref_sink(floppy);
   EXPECT_STREQ(gtk_file_filter_get_name(floppy), "Floppy Images (*.flp, *.img)");
   struct Case {
      const char *name;
      bool matches;
   } cases[] = {{"boot.flp", true}, {"boot.img", true}, {"boot.iso", false}, {"vm1.ruk", false}};
   for (const Case &c : cases) {
      GtkFileFilterInfo info = {};
      // The flags tell GTK which fields of the info are filled in; a pattern is matched against
      // the display name only when this one is set.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = c.name;
      EXPECT_EQ(gtk_file_filter_filter(floppy, &info) != FALSE, c.matches) << c.name;
   }
   g_object_unref(floppy);
}

TEST_F(FileChoiceTest, ChooserListsAllFilesFirstAndSelectsByIndex)
{
   const std::vector<cui::DlgFileBrowser::Filter> filters = {cui::DlgFileBrowser::FilterVMs,
                                                            cui::DlgFileBrowser::FilterDisks};
   // The index counts within the filters passed in, not within the chooser's list: 0 selects the
   // second entry listed, because "All Files" is put ahead of them, and -1 selects "All Files"
   // itself.
   struct Case {
      int selected;
      const char *name;
   } cases[] = {{-1, "All Files"}, {0, "Virtual Machines (*.ruk)"}, {1, "Virtual Disks (*.rkdk)"}};
   for (const Case &c : cases) {
      lui::DlgFileBrowser *dlg = lui::DlgFileBrowser::CreateLocal(
         "Open", dir, filters, c.selected, Gtk::FILE_CHOOSER_ACTION_OPEN);
      EXPECT_EQ(FilterNames(*dlg), std::vector<std::string>({"All Files",
                                                             "Virtual Machines (*.ruk)",
                                                             "Virtual Disks (*.rkdk)"}));
      ASSERT_NE(dlg->get_filter(), nullptr);
      EXPECT_EQ(dlg->get_filter()->get_name(), c.name) << c.selected;
      delete static_cast<Gtk::Window *>(dlg);
   }
}

TEST_F(FileChoiceTest, BrowseOpensWhereTheTextSaysAndProposesItsName)
{
   const std::string u = dir + "/home/u", b = dir + "/a/b";
   MakeDir(dir + "/home");
   MakeDir(u);
   MakeDir(dir + "/a");
   MakeDir(b);
   // With the text b + "/c.ruk" the chooser opens in b, not in the start folder, and proposes "c"
   // without its extension. The relative "vm1" is taken below u, and an empty entry opens u with
   // no name.
   struct Case {
      const char *what;
      int action;
      std::string startFolder, text;
      std::string folder, name;
   } cases[] = {
      {"empty entry", Gtk::FILE_CHOOSER_ACTION_SAVE, u, "", u, ""},
      {"absolute path, save", Gtk::FILE_CHOOSER_ACTION_SAVE, u, b + "/c.ruk", b, "c"},
      {"relative name, create folder", Gtk::FILE_CHOOSER_ACTION_CREATE_FOLDER, u, "vm1", u,
       "vm1"},
   };
   for (const Case &c : cases) {
      MakeEntry(c.action, c.startFolder, c.text);
      lui::DlgFileBrowser *dlg = Browse();
      ASSERT_NE(dlg, nullptr) << c.what;
      EXPECT_EQ(dlg->get_current_folder(), c.folder) << c.what;
      EXPECT_EQ(ProposedName(*dlg), c.name) << c.what;
      EXPECT_EQ(dlg->get_transient_for(), owner.get()) << c.what;
      // The window holds a single child, so the entry is taken out and destroyed before the next
      // round adds another.
      owner->remove();
      entry.reset();
      delete static_cast<Gtk::Window *>(dlg);
   }
}

TEST_F(FileChoiceTest, TextTheGrammarRejectsIsLoggedAndBrowseStartsAfresh)
{
   // Relative, with no start folder to take it below.
   MakeEntry(Gtk::FILE_CHOOSER_ACTION_SAVE, "", "vm1");
   // Capturing starts after the entry is built, so the message has to come from Browse.
   testing::internal::CaptureStderr();
   lui::DlgFileBrowser *dlg = Browse();
   const std::string err = testing::internal::GetCapturedStderr();
   ASSERT_NE(dlg, nullptr);
   EXPECT_NE(err.find("Unable to parse path information: The given path is not absolute."),
             std::string::npos)
      << err;
   // The rejected text is not proposed as a name, yet it stays in the entry.
   EXPECT_EQ(ProposedName(*dlg), "");
   EXPECT_EQ(entry->GetPath(), "vm1");
}

TEST_F(FileChoiceTest, SecondBrowsePresentsTheFirstAndCancelChangesNothing)
{
   MakeEntry(Gtk::FILE_CHOOSER_ACTION_OPEN, dir, dir + "/vm1.ruk");
   lui::DlgFileBrowser *dlg = Browse();
   ASSERT_NE(dlg, nullptr);
   // A second click while the chooser is open must give the same dialog, and the owner must still
   // count one.
   entry->GetBrowseButton().clicked();
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(entry->GetBrowseDialog(), dlg);
   EXPECT_EQ(owner->GetDialogCount(), 1);

   dlg->response(Gtk::RESPONSE_CANCEL);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(entry->GetBrowseDialog(), nullptr);
   EXPECT_EQ(owner->GetDialogCount(), 0);
   EXPECT_EQ(entry->GetPath(), dir + "/vm1.ruk");
   EXPECT_EQ(changes, 0);
}

TEST_F(FileChoiceTest, CreateFolderModeLeavesNoNewEmptyFolder)
{
   MakeDir(dir + "/full");
   std::ofstream(dir + "/full/vm1.ruk") << "x";
   // The chooser creates "vm2", which is empty and gone again afterwards; "full" existed already
   // and holds a file, so it stays. The entry gets the chosen path in both cases.
   struct Case {
      const char *name;
      bool remains;
   } cases[] = {{"vm2", false}, {"full", true}};
   for (const Case &c : cases) {
      MakeEntry(Gtk::FILE_CHOOSER_ACTION_CREATE_FOLDER, dir, c.name);
      lui::DlgFileBrowser *dlg = Browse();
      ASSERT_NE(dlg, nullptr) << c.name;
      // The chooser makes the folder before it responds.
      bool madeByChooser = false;
      // Passing false runs this handler ahead of those connected with the default, so it sees the
      // folder before they act on the response.
      dlg->signal_response().connect(
         [&](int) { madeByChooser = Exists(dir + "/" + c.name); }, false);
      dlg->response(Gtk::RESPONSE_ACCEPT);
      ASSERT_TRUE(guitest::RunUntil([&]() { return entry->GetBrowseDialog() == nullptr; }))
         << c.name;
      EXPECT_EQ(entry->GetPath(), dir + "/" + c.name) << c.name;
      EXPECT_TRUE(madeByChooser) << c.name;
      EXPECT_EQ(Exists(dir + "/" + c.name), c.remains) << c.name;
      owner->remove();
      entry.reset();
   }
}

TEST_F(FileChoiceTest, ChoosingADifferentFileEmitsChangedTwiceTheSameOnce)
{
   const std::string file = dir + "/vm1.ruk";
   std::ofstream(file) << "x";
   MakeEntry(Gtk::FILE_CHOOSER_ACTION_OPEN, dir, "");
   // The same entry serves both rounds. The first replaces an empty path with the file and expects
   // 2 signals; the second picks the path already there and expects 1.
   for (int expected : {2, 1}) {
      lui::DlgFileBrowser *dlg = Browse();
      ASSERT_NE(dlg, nullptr);
      dlg->select_filename(file);
      // The chooser takes up a selection asynchronously, so accepting before it reports the file
      // could return no choice.
      ASSERT_TRUE(guitest::RunUntil([&]() { return dlg->get_filename() == file; }));
      changes = 0;
      dlg->response(Gtk::RESPONSE_ACCEPT);
      ASSERT_TRUE(guitest::RunUntil([&]() { return entry->GetBrowseDialog() == nullptr; }));
      EXPECT_EQ(entry->GetPath(), file);
      EXPECT_EQ(changes, expected);
   }
}

} // namespace
