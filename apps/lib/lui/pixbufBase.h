/*
 * pixbufBase.h --
 *
 *    A program-wide icon: it knows where its picture comes from, makes the
 *    picture on first use and keeps it only while somebody else holds it
 *    (the caches are weak references the toolkit clears when a pixbuf
 *    dies), hands it out at any size (each size cached the same way), and
 *    can register it with the program's icon factory under one stock id
 *    for life.  Main thread only.
 */
#pragma once

#include <map>
#include <string>
#include <utility>

#include <gdkmm/pixbuf.h>
#include <gtkmm/enums.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

namespace lui {
namespace pixbuf {

class Base : public sigc::trackable
{
public:
   explicit Base(const void *sourceData);
   virtual ~Base();

   Base(const Base &) = delete;
   Base &operator=(const Base &) = delete;

   /* The natural-size picture (a new reference). */
   Glib::RefPtr<Gdk::Pixbuf> Get();
   Glib::RefPtr<Gdk::Pixbuf> GetScaled(unsigned int width, unsigned int height);
   /* The natural-size picture with one reference the caller releases. */
   GdkPixbuf *GetGdkPixbuf();
   /* Adds the picture as a source of `stockId`'s icon set. */
   void RegisterStock(const Glib::ustring &stockId, Gtk::IconSize size, bool sizeWildcarded);
   /* Forgets the cached pictures, refreshes the stock registration and
    * tells the holders to fetch the picture again. */
   void Invalidate();

   /* Names the picture's source, for the stock-id listing. */
   virtual Glib::ustring Describe();

   const Glib::ustring &GetStockId() const { return mStockId; }
   /* Whether the natural picture is cached: what the tests of the lazy
    * making read. */
   bool HasCachedImage() const { return mCached != nullptr; }

   sigc::signal<void> changed;

protected:
   virtual Glib::RefPtr<Gdk::Pixbuf> Create() = 0;
   virtual Glib::RefPtr<Gdk::Pixbuf> Scale(unsigned int width, unsigned int height);
   /* Connections a derived icon made to its parts: ended with the icon,
    * so a destroyed icon is never reached through them. */
   void Track(const sigc::connection &c);

   const void *const sourceData;

private:
   typedef std::pair<unsigned int, unsigned int> SizeKey;

   void ClearCaches();

   Glib::ustring mStockId;
   Gtk::IconSize mStockSize;
   bool mSizeWildcarded;
   GdkPixbuf *mCached;                        // weak
   std::map<SizeKey, GdkPixbuf *> mSized;     // weak values
   std::vector<sigc::connection> mTracked;
};

/* The pixmap directory: "share/pixmaps" under the library directory. */
std::string GetPixmapDir();
/* The full path of a file of the pixmap directory. */
std::string GetPixmapPath(const std::string &fileName);
/* The picture that stands in for one whose loading failed. */
Glib::RefPtr<Gdk::Pixbuf> GetMissingImage();
/* Writes a picture's load failure to standard error and to the log. */
void ReportLoadError(const char *message);

} // namespace pixbuf
} // namespace lui
