/*
 * guiCapture.h --
 *
 *    Screenshots of real windows for GUI tests, and what tests check on
 *    them.
 *
 *    A capture is the screen area of a widget read from the root window as
 *    a GdkPixbuf, so drawing by other clients into the widget's windows is
 *    included; take it after Settle (guiWait.h).  Every capture is saved as
 *    a PNG under build/test-artifacts/ (or $TAMRIC_TEST_ARTIFACTS).
 *
 *    Structure: regions found by colour (BoundsOfColour) and by variance
 *    (RowsWithInk), compared with widget allocations by the test.  Widgets
 *    the theme draws are checked this way only.
 *
 *    Pictures of our own drawing are compared with a reference PNG beside
 *    the test (ReferencePath(__FILE__, "name.png")): within a per-channel
 *    tolerance and a bound on the share of pixels that differ beyond it.  A
 *    failed comparison also saves the reference and a difference image (the
 *    differing pixels red over a faded copy of the capture).
 *
 *    References are made by running the test with TAMRIC_UPDATE_REFERENCES=1
 *    (see tests/support/README.md); each comparison then writes its capture
 *    as the reference and passes.  They are reviewed like code.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gdk/gdk.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/widget.h>

namespace guitest {

struct Rect {
   int x = 0, y = 0, width = 0, height = 0;
   bool Empty() const { return width <= 0 || height <= 0; }
};

struct Rgb {
   int r, g, b;
};

/*
 * The source tree's root.  The build passes it in, since the compiler may
 * see sources by paths relative to the build directory.
 */
inline std::string
SourceDir()
{
#ifdef TAMRIC_SOURCE_DIR
   return TAMRIC_SOURCE_DIR;
#else
   std::string here = __FILE__;   // <source>/tests/support/guiCapture.h
   return here.substr(0, here.rfind("/tests/support/"));
#endif
}

/* Where captures go: $TAMRIC_TEST_ARTIFACTS, else build/test-artifacts. */
inline std::string
ArtifactsDir()
{
   const char *env = getenv("TAMRIC_TEST_ARTIFACTS");
   std::string dir = env != nullptr && env[0] != '\0' ? std::string(env)
                                                      : SourceDir() + "/build/test-artifacts";
   for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
      mkdir(dir.substr(0, slash).c_str(), 0755);
      if (slash == std::string::npos) {
         break;
      }
   }
   return dir;
}

/*
 * The reference file `name` in the folder of the test source `testFile`
 * (its __FILE__: absolute, or relative to a build directory in the tree).
 */
inline std::string
ReferencePath(const char *testFile, const std::string &name)
{
   std::string file = testFile;
   if (file[0] != '/') {
      while (file.compare(0, 3, "../") == 0) {
         file.erase(0, 3);
      }
      file = SourceDir() + "/" + file;
   }
   return file.substr(0, file.rfind('/') + 1) + name;
}

inline void
SaveArtifact(const Glib::RefPtr<Gdk::Pixbuf> &pixbuf, const std::string &name)
{
   pixbuf->save(ArtifactsDir() + "/" + name + ".png", "png");
}

/* The screen area of `widget` (its allocation, in root coordinates). */
inline Rect
ScreenRect(Gtk::Widget &widget)
{
   GtkWidget *w = widget.gobj();
   Rect r;
   GdkWindow *window = gtk_widget_get_window(w);
   if (window == NULL) {
      return r;
   }
   int ox = 0, oy = 0;
   gdk_window_get_origin(window, &ox, &oy);
   r.x = ox;
   r.y = oy;
   if (!gtk_widget_get_has_window(w)) {
      // A widget without a window of its own draws in its parent's.
      r.x += w->allocation.x;
      r.y += w->allocation.y;
   }
   r.width = w->allocation.width;
   r.height = w->allocation.height;
   return r;
}

/* The root window's pixels over `area`, cut to the screen. */
inline Glib::RefPtr<Gdk::Pixbuf>
CaptureRect(Rect area)
{
   GdkWindow *root = gdk_get_default_root_window();
   int sw = 0, sh = 0;
   gdk_drawable_get_size(root, &sw, &sh);
   int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
   int x1 = std::min(sw, area.x + area.width), y1 = std::min(sh, area.y + area.height);
   if (x1 <= x0 || y1 <= y0) {
      return Glib::RefPtr<Gdk::Pixbuf>();
   }
   GdkPixbuf *p = gdk_pixbuf_get_from_drawable(NULL, root, gdk_drawable_get_colormap(root),
                                               x0, y0, 0, 0, x1 - x0, y1 - y0);
   return Glib::wrap(p);
}

/* Captures `widget` and saves the capture as artifact `name`. */
inline Glib::RefPtr<Gdk::Pixbuf>
Capture(Gtk::Widget &widget, const std::string &name)
{
   Glib::RefPtr<Gdk::Pixbuf> shot = CaptureRect(ScreenRect(widget));
   if (shot) {
      SaveArtifact(shot, name);
   }
   return shot;
}

inline Rgb
PixelAt(const Glib::RefPtr<Gdk::Pixbuf> &p, int x, int y)
{
   const guint8 *px = p->get_pixels() + y * p->get_rowstride() + x * p->get_n_channels();
   return Rgb{px[0], px[1], px[2]};
}

inline bool
Near(Rgb a, Rgb b, int tolerance)
{
   return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance &&
          abs(a.b - b.b) <= tolerance;
}

/* The bounding box of the pixels within `tolerance` of `colour`. */
inline Rect
BoundsOfColour(const Glib::RefPtr<Gdk::Pixbuf> &p, Rgb colour, int tolerance = 0)
{
   int x0 = p->get_width(), y0 = p->get_height(), x1 = -1, y1 = -1;
   for (int y = 0; y < p->get_height(); y++) {
      for (int x = 0; x < p->get_width(); x++) {
         if (Near(PixelAt(p, x, y), colour, tolerance)) {
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
         }
      }
   }
   Rect r;
   if (x1 >= 0) {
      r = Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
   }
   return r;
}

/* The share (0..1) of the pixels in `area` within `tolerance` of `colour`. */
inline double
ShareOfColour(const Glib::RefPtr<Gdk::Pixbuf> &p, Rect area, Rgb colour, int tolerance = 0)
{
   int hits = 0;
   for (int y = area.y; y < area.y + area.height; y++) {
      for (int x = area.x; x < area.x + area.width; x++) {
         hits += Near(PixelAt(p, x, y), colour, tolerance) ? 1 : 0;
      }
   }
   return area.Empty() ? 0.0 : double(hits) / (area.width * area.height);
}

/*
 * Bands of rows that are not plain: a row counts as inked when some pixel
 * in it differs from the row's first pixel by more than `tolerance`.  Lines
 * of text show up as one band each.
 */
inline int
InkedBands(const Glib::RefPtr<Gdk::Pixbuf> &p, int tolerance = 48)
{
   int bands = 0;
   bool inBand = false;
   for (int y = 0; y < p->get_height(); y++) {
      Rgb first = PixelAt(p, 0, y);
      bool inked = false;
      for (int x = 1; x < p->get_width() && !inked; x++) {
         inked = !Near(PixelAt(p, x, y), first, tolerance);
      }
      if (inked && !inBand) {
         bands++;
      }
      inBand = inked;
   }
   return bands;
}

struct Tolerance {
   int channel = 8;           // largest difference of a channel still equal
   double differing = 0.002;  // largest share of pixels beyond it
};

struct Comparison {
   bool same = false;
   int differing = 0;         // pixels beyond the channel tolerance
   std::string message;
};

/* Compares two pictures of one size; `diff` (when given) gets the difference image. */
inline Comparison
ComparePixbufs(const Glib::RefPtr<Gdk::Pixbuf> &a, const Glib::RefPtr<Gdk::Pixbuf> &b,
               const Tolerance &tolerance, Glib::RefPtr<Gdk::Pixbuf> *diff = nullptr)
{
   Comparison c;
   if (!a || !b || a->get_width() != b->get_width() || a->get_height() != b->get_height()) {
      c.message = "the pictures differ in size";
      return c;
   }
   const int w = a->get_width(), h = a->get_height();
   Glib::RefPtr<Gdk::Pixbuf> d;
   if (diff != nullptr) {
      d = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, w, h);
   }
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         Rgb pa = PixelAt(a, x, y), pb = PixelAt(b, x, y);
         bool differs = !Near(pa, pb, tolerance.channel);
         c.differing += differs ? 1 : 0;
         if (d) {
            guint8 *px = d->get_pixels() + y * d->get_rowstride() + x * 3;
            int grey = 192 + (pa.r + pa.g + pa.b) / 12;
            px[0] = differs ? 255 : guint8(grey);
            px[1] = differs ? 0 : guint8(grey);
            px[2] = differs ? 0 : guint8(grey);
         }
      }
   }
   const double share = double(c.differing) / (double(w) * h);
   c.same = share <= tolerance.differing;
   c.message = std::to_string(c.differing) + " of " + std::to_string(w * h) +
               " pixels differ by more than " + std::to_string(tolerance.channel);
   if (diff != nullptr) {
      *diff = d;
   }
   return c;
}

/* Whether this run writes references instead of comparing with them. */
inline bool
UpdatingReferences()
{
   const char *update = getenv("TAMRIC_UPDATE_REFERENCES");
   return update != nullptr && update[0] == '1';
}

/*
 * Compares `capture` with the reference PNG at `referencePath`.  The
 * capture is saved as artifact `name`; on failure the reference and the
 * difference image are saved beside it as `name`.reference and `name`.diff.
 */
inline Comparison
CompareWithReference(const Glib::RefPtr<Gdk::Pixbuf> &capture, const std::string &referencePath,
                     const std::string &name, const Tolerance &tolerance = Tolerance())
{
   Comparison c;
   if (!capture) {
      c.message = "no capture";
      return c;
   }
   SaveArtifact(capture, name);
   if (UpdatingReferences()) {
      capture->save(referencePath, "png");
      c.same = true;
      c.message = "reference written: " + referencePath;
      return c;
   }
   Glib::RefPtr<Gdk::Pixbuf> reference;
   try {
      reference = Gdk::Pixbuf::create_from_file(referencePath);
   } catch (const Glib::Error &e) {
      c.message = "no reference " + referencePath + " (" + e.what() +
                  "); make it with TAMRIC_UPDATE_REFERENCES=1";
      return c;
   }
   Glib::RefPtr<Gdk::Pixbuf> diff;
   c = ComparePixbufs(capture, reference, tolerance, &diff);
   if (!c.same) {
      SaveArtifact(reference, name + ".reference");
      if (diff) {
         SaveArtifact(diff, name + ".diff");
      }
      c.message += "; see " + ArtifactsDir() + "/" + name + ".png";
   }
   return c;
}

} // namespace guitest
