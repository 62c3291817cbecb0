/*
 * genPixmaps.cpp --
 *
 *    Draws the build's own picture for every file of the pixmap directory
 *    (pixmapNames.h) into the directory given as the only argument.  The
 *    pictures are plain and distinct: each name gets its own colour and
 *    stripe pattern, at the size its name implies ("-16", "-24", "-32",
 *    toolbar pictures at the large toolbar size, banners wide), in the
 *    format its extension gives.  "disabled.png" is a small red badge so
 *    that the emblems built with it show the device beneath.
 *
 *    Usage: tamric-genpixmaps <directory>
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "pixmapNames.h"

#define LUI_PIXMAP_ENTRY(name) name,
static const char *const kNames[] = {LUI_PIXMAP_NAMES(LUI_PIXMAP_ENTRY)};

struct Size {
   int width;
   int height;
};

static bool
Has(const std::string &name, const char *part)
{
   return name.find(part) != std::string::npos;
}

static bool
StartsWith(const std::string &name, const char *prefix)
{
   return name.compare(0, strlen(prefix), prefix) == 0;
}

static Size
SizeOf(const std::string &name)
{
   if (name == "disabled.png") {
      return {8, 8};
   }
   if (Has(name, "banner")) {
      return {200, 40};
   }
   if (Has(name, "-32") || StartsWith(name, "startup-") || StartsWith(name, "side-") ||
       StartsWith(name, "snap-") || StartsWith(name, "template-")) {
      return {32, 32};
   }
   if (Has(name, "-24") || StartsWith(name, "toolbar-")) {
      return {24, 24};
   }
   if (StartsWith(name, "wm-") || StartsWith(name, "vm.") || StartsWith(name, "vm-on.") ||
       StartsWith(name, "vm-pause.") || name == "progress.png" || name == "console.png" ||
       name == "atelier.png" || name == "appIcon.xpm" || name == "wizard-add-hardware.xpm" ||
       name == "watermark.xpm") {
      return {48, 48};
   }
   return {16, 16};
}

/* FNV-1a: a colour and a pattern per name. */
static uint32_t
Hash(const std::string &name)
{
   uint32_t h = 2166136261u;
   for (unsigned char c : name) {
      h = (h ^ c) * 16777619u;
   }
   return h;
}

struct Look {
   guint8 r, g, b;   // the fill
   int stripe;       // 2..5: the period of the darker diagonal stripes
};

static Look
LookOf(const std::string &name)
{
   if (name == "disabled.png") {
      return {220, 0, 0, 0};
   }
   uint32_t h = Hash(name);
   // Middle tones only: clear of the test theme's greys and white.
   return {guint8(40 + (h & 0xff) * 3 / 4), guint8(40 + ((h >> 8) & 0xff) * 3 / 4),
           guint8(40 + ((h >> 16) & 0xff) * 3 / 4), int(2 + ((h >> 24) % 4))};
}

/* 0 transparent, 1 fill, 2 stripe: the corners are cut so the outline shows. */
static int
PixelKind(const Size &s, const Look &look, int x, int y)
{
   bool corner = (x == 0 || x == s.width - 1) && (y == 0 || y == s.height - 1);
   if (corner) {
      return 0;
   }
   if (look.stripe == 0) {
      return 1;
   }
   return (x + y) % look.stripe == 0 ? 2 : 1;
}

static bool
WritePng(const std::string &path, const Size &s, const Look &look)
{
   GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, s.width, s.height);
   guint8 *pixels = gdk_pixbuf_get_pixels(p);
   int stride = gdk_pixbuf_get_rowstride(p);
   for (int y = 0; y < s.height; y++) {
      for (int x = 0; x < s.width; x++) {
         guint8 *px = pixels + y * stride + x * 4;
         int kind = PixelKind(s, look, x, y);
         px[0] = kind == 2 ? look.r / 2 : look.r;
         px[1] = kind == 2 ? look.g / 2 : look.g;
         px[2] = kind == 2 ? look.b / 2 : look.b;
         px[3] = kind == 0 ? 0 : 255;
      }
   }
   GError *error = NULL;
   bool ok = gdk_pixbuf_save(p, path.c_str(), "png", &error, NULL);
   if (!ok) {
      fprintf(stderr, "%s: %s\n", path.c_str(), error->message);
      g_error_free(error);
   }
   g_object_unref(p);
   return ok;
}

static bool
WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == NULL) {
      perror(path.c_str());
      return false;
   }
   bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
   return fclose(f) == 0 && ok;
}

static bool
WriteXpm(const std::string &path, const Size &s, const Look &look)
{
   char colour[64];
   std::string text = "/* XPM */\nstatic char *picture[] = {\n";
   snprintf(colour, sizeof colour, "\"%d %d 3 1\",\n", s.width, s.height);
   text += colour;
   text += "\"  c None\",\n";
   snprintf(colour, sizeof colour, "\". c #%02X%02X%02X\",\n", look.r, look.g, look.b);
   text += colour;
   snprintf(colour, sizeof colour, "\"+ c #%02X%02X%02X\",\n", look.r / 2, look.g / 2,
            look.b / 2);
   text += colour;
   for (int y = 0; y < s.height; y++) {
      text += "\"";
      for (int x = 0; x < s.width; x++) {
         text += " .+"[PixelKind(s, look, x, y)];
      }
      text += y + 1 < s.height ? "\",\n" : "\"};\n";
   }
   return WriteText(path, text);
}

static bool
WriteSvg(const std::string &path, const Size &s, const Look &look)
{
   char text[1024];
   snprintf(text, sizeof text,
            "<?xml version=\"1.0\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
            "viewBox=\"0 0 %d %d\">\n"
            "  <rect x=\"1\" y=\"1\" width=\"%d\" height=\"%d\" fill=\"#%02x%02x%02x\"/>\n"
            "  <circle cx=\"%d\" cy=\"%d\" r=\"%d\" fill=\"#%02x%02x%02x\"/>\n"
            "</svg>\n",
            s.width, s.height, s.width, s.height, s.width - 2, s.height - 2, look.r, look.g,
            look.b, s.width / 2, s.height / 2, s.width / (2 + look.stripe), look.r / 2,
            look.g / 2, look.b / 2);
   return WriteText(path, text);
}

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "Usage: %s <directory>\n", argv[0]);
      return 2;
   }
   const std::string dir = argv[1];
   for (const char *name : kNames) {
      const std::string n = name;
      const std::string path = dir + "/" + n;
      const Size size = SizeOf(n);
      const Look look = LookOf(n);
      const std::string ext = n.substr(n.rfind('.'));
      bool ok = ext == ".png" ? WritePng(path, size, look)
              : ext == ".xpm" ? WriteXpm(path, size, look)
                              : WriteSvg(path, size, look);
      if (!ok) {
         return 1;
      }
   }
   return 0;
}
