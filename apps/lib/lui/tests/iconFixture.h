/*
 * iconFixture.h --
 *
 *    What the icon and stock tests share: a GUI session whose "libdir" is
 *    the build tree's data directory (the generated pictures; the
 *    preference is held in memory, no user file is written), the
 *    program's icon factory, and an icon theme of our own made of two tiny
 *    themes in a scratch folder:
 *      "tamric-wide": "gnome-fs-directory" 16 x 8 (a wide red bar),
 *                     "stock_about"; no "gnome-fs-directory-accept", no
 *                     "gnome-spinner";
 *      "tamric-bare": nothing.
 *    The holders are set once per process, as the application shell does.
 */
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <gdkmm/pixbuf.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>

#include "guiCapture.h"
#include "guiSession.h"
#include "guiWait.h"
#include "lui/stockIcons.h"
#include "prefSettings.h"

namespace icontest {

inline void
WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(nullptr, f) << path;
   fputs(text.c_str(), f);
   fclose(f);
}

inline void
WritePicture(const std::string &path, int w, int h, guint32 rgba)
{
   Glib::RefPtr<Gdk::Pixbuf> p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, w, h);
   p->fill(rgba);
   p->save(path, "png");
}

inline void
MakeTheme(const std::string &root, const std::string &name, bool withIcons)
{
   const std::string dir = root + "/" + name;
   mkdir(dir.c_str(), 0755);
   mkdir((dir + "/16x16").c_str(), 0755);
   WriteFile(dir + "/index.theme", "[Icon Theme]\nName=" + name +
                                      "\nDirectories=16x16\n\n[16x16]\nSize=16\nType=Fixed\n");
   if (withIcons) {
      WritePicture(dir + "/16x16/gnome-fs-directory.png", 16, 8, 0xff0000ff);
      WritePicture(dir + "/16x16/stock_about.png", 16, 16, 0x00ff00ff);
   }
}

class IconTest : public testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      sStarted = guitest::Session::Start();
      if (!sStarted) {
         return;
      }
      if (sTheme) {
         return;
      }
      sThemeRoot = guitest::Session::Dir() + "/icons";
      mkdir(sThemeRoot.c_str(), 0755);
      MakeTheme(sThemeRoot, "tamric-wide", true);
      MakeTheme(sThemeRoot, "tamric-bare", false);
      sTheme = Gtk::IconTheme::create();
      sTheme->set_search_path(std::vector<Glib::ustring>{sThemeRoot});
      sTheme->set_custom_theme("tamric-wide");
      lui::SetIconFactory(Gtk::IconFactory::create());
      lui::SetIconTheme(sTheme);
   }

   /* "libdir" before every test: a LogCapture's end puts every hook back
    * to its default, the preference slots with them, and the tests after
    * it in the same process still read the generated pictures. */
   void SetUp() override
   {
      ASSERT_TRUE(sStarted);
      PrefSettings::Install();
      PrefSettings::Values()["libdir"] = TAMRIC_DATA_DIR;
   }

   /* Registers the stock ids once per process, as start-up does. */
   static void EnsureRegistered()
   {
      static bool registered = false;
      if (!registered) {
         lui::RegisterStockIcons();
         registered = true;
      }
   }

   static void UseTheme(const char *name)
   {
      sTheme->set_custom_theme(name);
      guitest::Settle();
   }

   /* The picture a generated file holds, read straight from the data directory. */
   static Glib::RefPtr<Gdk::Pixbuf> FilePicture(const std::string &name)
   {
      return Gdk::Pixbuf::create_from_file(std::string(TAMRIC_DATA_DIR) + "/share/pixmaps/" +
                                           name);
   }

   static inline bool sStarted = false;
   static inline std::string sThemeRoot;
   static inline Glib::RefPtr<Gtk::IconTheme> sTheme;
};

} // namespace icontest
