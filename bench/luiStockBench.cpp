/*
 * luiStockBench.cpp --
 *
 *    lui::RegisterStockIcons, which runs at every start of the console,
 *    beside its baseline in the same run: the same pictures read with
 *    gdk_pixbuf_new_from_file and registered as plain one-source icon sets
 *    in a factory of their own (what any registration of these files
 *    costs).  Registration happens once per process, so each figure is
 *    one run, the baseline first (its reads warm the file cache for both).
 *    Needs a display: run under xvfb-run.  The pictures are the build's
 *    generated ones ("libdir" is the build tree's data directory).
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/main.h>

#include "lui/icons.h"
#include "lui/pixbufRasterFile.h"
#include "lui/pixbufSvgFile.h"
#include "lui/stockIcons.h"
#include "runtimeHooks.h"

namespace {

double baselineSeconds = 0;
double registerSeconds = 0;

char *
LibDirPreference(const char *defaultValue, const char *name)
{
   return strdup(strcmp(name, "libdir") == 0 ? TAMRIC_DATA_DIR : defaultValue);
}

void
BM_PlainRegistration(benchmark::State &state)
{
   for (auto _ : state) {
      GtkIconFactory *factory = gtk_icon_factory_new();
      int n = 0;
      for (lui::pixbuf::Base *icon : lui::icons::All()) {
         std::string file;
         if (auto *r = dynamic_cast<lui::pixbuf::RasterFile *>(icon)) {
            file = r->GetFileName();
         } else if (auto *s = dynamic_cast<lui::pixbuf::SvgFile *>(icon)) {
            file = s->GetFileName();
         } else {
            continue;
         }
         GdkPixbuf *p = gdk_pixbuf_new_from_file(lui::pixbuf::GetPixmapPath(file).c_str(), NULL);
         if (p == NULL) {
            continue;
         }
         GtkIconSet *set = gtk_icon_set_new_from_pixbuf(p);
         std::string id = "bench_" + std::to_string(n++);
         gtk_icon_factory_add(factory, id.c_str(), set);
         gtk_icon_set_unref(set);
         g_object_unref(p);
      }
      g_object_unref(factory);
   }
}

void
BM_RegisterStockIcons(benchmark::State &state)
{
   for (auto _ : state) {
      lui::RegisterStockIcons();
   }
}

class Reporter : public benchmark::ConsoleReporter
{
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &r : runs) {
         if (r.benchmark_name().find("Plain") != std::string::npos) {
            baselineSeconds = r.real_accumulated_time / (double)r.iterations;
         } else {
            registerSeconds = r.real_accumulated_time / (double)r.iterations;
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }
};

} // namespace

BENCHMARK(BM_PlainRegistration)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterStockIcons)->Iterations(1)->Unit(benchmark::kMillisecond);

int
main(int argc, char **argv)
{
   if (!gtk_init_check(&argc, &argv)) {
      fprintf(stderr, "luiStockBench: no display (run under xvfb-run)\n");
      return 1;
   }
   Gtk::Main kit(argc, argv);
   RuntimeHooks hooks = {};
   hooks.prefGetString = LibDirPreference;
   RuntimeHooks_Install(&hooks);
   lui::SetIconFactory(Gtk::IconFactory::create());
   lui::SetIconTheme(Gtk::IconTheme::get_default());

   benchmark::Initialize(&argc, argv);
   Reporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   if (baselineSeconds > 0 && registerSeconds > 0) {
      printf("RegisterStockIcons %.2f ms / plain registration %.2f ms = %.2f\n",
             registerSeconds * 1e3, baselineSeconds * 1e3, registerSeconds / baselineSeconds);
   }
   return 0;
}
