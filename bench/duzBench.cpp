/*
 * duzBench.cpp --
 *
 *    The guest display's hand-over and its cost while the peer draws, on
 *    the display of the run (run under xvfb-run):
 *
 *      - HandOver: from "present" 1 to the stand-in's first frame visible
 *        in the display widget's drawing window (median of 50), beside its
 *        baseline, the database's own notification of a value on the same
 *        loop;
 *      - Drawing: the console's CPU time while a stand-in process draws
 *        1024 x 768 at 30 frames a second for 10 s, beside the stand-in's
 *        own.  The console does no work per frame.
 */
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "duzDraw.h"
#include "gtkmks/vmDuz.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"
#include "vmdbSchemaInstall.h"

namespace {

// Measures how quickly a VmDuz widget hands its drawing window to a peer, and what the console
// process spends while another process draws there. SetUp builds one database on the GTK loop, a
// window with the widget and an in-process drawer, all held in the global console that the
// benchmarks share. The benchmarks act as the peer by writing values under kDuz, then run the loop
// until the widget's state or a pixel shows the effect. Registration order matters: BM_DrawingCost
// stops the in-process drawer for good, and BM_HandOver needs it for its frames.
const char kDuz[] = "/vm/#m/duz/";
const int kDrawSeconds = 10;
const int kFps = 30;

// State shared by SetUp and the benchmarks, kept until the process ends. The peer context writes
// the other side's values, while the widget gets a context of its own. The draw pointer is null
// once BM_DrawingCost has begun.
struct Console {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *peer = nullptr;
   GtkWidget *window = nullptr;
   VmDuz *duz = nullptr;
   DuzDraw *draw = nullptr;
};

Console console;

template <class F>
bool
RunUntil(F done, double seconds = 20)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
   // The condition is tested before the deadline, so one that is already true succeeds without
   // running the loop.
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      // FALSE keeps the iteration from blocking, so this spins. It burns CPU but adds no sleep to
      // the measured latency, which is also why BM_DrawingCost waits in a real main loop instead.
      g_main_context_iteration(NULL, FALSE);
   }
   return true;
}

void
SetPeer(const char *node, const char *value)
{
   Vmdb_Set(console.peer, (std::string(kDuz) + node).c_str(), value);
}

/* Whether the drawing window shows the pattern's red at its top left. */
bool
FirstFrameVisible()
{
   Display *dpy = GDK_WINDOW_XDISPLAY(console.duz->drawing);
   // Reads a single pixel back from the X server, so a true result means the server has the frame,
   // not merely that a request was queued.
   XImage *img = XGetImage(dpy, GDK_WINDOW_XID(console.duz->drawing), 10, 10, 1, 1, AllPlanes,
                           ZPixmap);
   if (img == nullptr) {
      return false;
   }
   unsigned long pixel = XGetPixel(img, 0, 0);
   XDestroyImage(img);
   // Compares the whole pixel value, which assumes a visual with red in bits 16 to 23 and nothing
   // above them: 0xffff0000 would not match.
   return pixel == 0xff0000;
}

void
ClearDrawing()
{
   Display *dpy = GDK_WINDOW_XDISPLAY(console.duz->drawing);
   XClearWindow(dpy, GDK_WINDOW_XID(console.duz->drawing));
   // Waits until the server has done the clear, so that its cost stays outside the timed part and
   // the previous run's red cannot pass for a new frame.
   XSync(dpy, False);
}

bool
SetUp()
{
   console.poll = VmdbPoll_AllocOnGtk();
   // The order counts: the schema goes into the allocated database before a context is made on it.
   // Only negative results are failures.
   if (Vmdb_AllocDb(&console.db) < 0 || VmdbSchemaDecl_InstallAll(console.db, nullptr) < 0 ||
       Vmdb_AllocCtx(console.db, &console.peer) < 0 ||
       Vmdb_PollRegister(console.peer, console.poll) < 0) {
      return false;
   }
   SetPeer("present", "0");
   SetPeer("virtualScreen/width", "1024");
   SetPeer("virtualScreen/height", "768");
   VmdbCtx *ctx = nullptr;
   Vmdb_AllocCtx(console.db, &ctx);
   Vmdb_PollRegister(ctx, console.poll);
   Vmdb_SetCurrentPath(ctx, kDuz);
   console.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   GtkWidget *w = VmDuz_New(ctx);
   console.duz = VM_DUZ(w);
   gtk_widget_set_size_request(w, 1024, 768);
   gtk_container_add(GTK_CONTAINER(console.window), w);
   gtk_widget_show_all(console.window);
   /* The stand-in's drawing on the console's own database and loop: one
    * frame at each hand-over (the loop has no timers). */
   console.draw = DuzDraw_Start(console.db, console.poll, kDuz, kFps);
   return console.draw != nullptr &&
          RunUntil([] { return gtk_widget_get_mapped(GTK_WIDGET(console.duz)); });
}

/* Baseline: a value written on the database reaches a callback on the
 * same loop. */
void
BM_NotificationBaseline(benchmark::State &state)
{
   VmdbCtx *watcher = nullptr;
   Vmdb_AllocCtx(console.db, &watcher);
   Vmdb_PollRegister(watcher, console.poll);
   // Static because the callback is a captureless lambda turned into a plain function pointer. The
   // count also carries over from one repetition to the next.
   static int heard;
   Vmdb_SetCtxParam(watcher, VMDB_P_CALLBACK_FN,
                    (uintptr_t)(VmdbCallbackFn)[](uintptr_t, uintptr_t, VmdbTuple *) { heard++; });
   Vmdb_RegisterCallback(watcher, (std::string(kDuz) + "focusEvent").c_str(), 0, 0);
   for (auto _ : state) {
      const int before = heard;
      auto start = std::chrono::steady_clock::now();
      // The parity of the count makes successive values differ: 0 heard writes "1", 1 heard writes
      // "0".
      SetPeer("focusEvent", heard % 2 == 0 ? "1" : "0");
      if (!RunUntil([before] { return heard > before; })) {
         state.SkipWithError("no notification");
         break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           start).count());
   }
   Vmdb_FreeCtx(watcher);
}

void
BM_HandOver(benchmark::State &state)
{
   for (auto _ : state) {
      // Each run starts from the taken-back state. The window is cleared only after cooperating
      // has dropped, and the clock starts after that.
      SetPeer("present", "0");
      if (!RunUntil([] { return !console.duz->cooperating; })) {
         state.SkipWithError("not taken back");
         break;
      }
      ClearDrawing();
      auto start = std::chrono::steady_clock::now();
      SetPeer("present", "1");
      // Checking cooperating first avoids a server round trip on each turn before the hand-over.
      // The last pixel read is part of the measured time.
      if (!RunUntil([] { return console.duz->cooperating && FirstFrameVisible(); })) {
         state.SkipWithError("no frame");
         break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           start).count());
   }
}

double
Seconds(const struct timeval &tv)
{
   return tv.tv_sec + tv.tv_usec / 1e6;
}

/* The stand-in in a process of its own, on the handed-over window. */
pid_t
StartStandIn(int reportFd)
{
   char auth[VMDB_PATH_SIZE];
   VmdbResult found = Vmdb_GetFirstChild(console.peer, (std::string(kDuz) + "view/auth").c_str(),
                                         auth);
   std::string el = found == 0 ? auth : "";
   // An entry whose path ends in "/#/" is passed over for its next sibling. The comparison needs a
   // path of at least three characters.
   if (!el.empty() && el.compare(el.size() - 3, 3, "/#/") == 0) {
      found = Vmdb_GetNextSibling(console.peer, auth, auth);
      el = found == 0 ? auth : "";
   }
   char type[64] = "";
   unsigned char data[256];
   size_t size = sizeof data;
   if (!el.empty()) {
      Vmdb_Get(console.peer, (el + "type").c_str(), type, sizeof type);
      Vmdb_GetBinary(console.peer, (el + "data").c_str(), data, &size);
   } else {
      // Zero size tells the child that there is no authorization entry to copy.
      size = 0;
   }
   const std::string display = XDisplayName(nullptr);
   // X resource ids leave the top three bits clear, so the cast to a signed 32-bit value loses
   // nothing.
   const int32_t xid = (int32_t)GDK_WINDOW_XID(console.duz->drawing);
   // Everything needed from the console's database and window is read before the fork; the child
   // then builds its own database, context and poll loop.
   pid_t pid = fork();
   if (pid != 0) {
      return pid;
   }
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Vmdb_AllocDb(&db);
   VmdbSchemaDecl_InstallAll(db, nullptr);
   Vmdb_AllocCtx(db, &ctx);
   auto P = [](const char *n) { return std::string(kDuz) + n; };
   Vmdb_SetInt(ctx, P("virtualScreen/width").c_str(), 1024);
   Vmdb_SetInt(ctx, P("virtualScreen/height").c_str(), 768);
   Vmdb_Set(ctx, P("view/display").c_str(), display.c_str());
   if (size > 0) {
      Vmdb_Set(ctx, P("view/auth/#1/type").c_str(), type);
      Vmdb_SetBinary(ctx, P("view/auth/#1/data").c_str(), data, size);
   }
   Vmdb_SetInt(ctx, P("view/val").c_str(), xid);
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   DuzDraw *draw = DuzDraw_Start(db, poll, kDuz, kFps);
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kDrawSeconds);
   while (draw != nullptr && std::chrono::steady_clock::now() < end) {
      VmdbPollPlain_RunOnce(poll, 50);
   }
   unsigned long frames = draw != nullptr ? DuzDraw_FrameCount(draw) : 0;
   // These few bytes fit in the pipe's buffer, so the child can finish although the parent reads
   // only after it has ended.
   ssize_t n = write(reportFd, &frames, sizeof frames);
   // Plain exit would run the handlers and flush the stdio buffers inherited from the console.
   _exit(n == (ssize_t)sizeof frames ? 0 : 1);
}

void
BM_DrawingCost(benchmark::State &state)
{
   /* The console keeps the window handed over; the in-process drawing
    * stops, so that every frame is the other process's. */
   SetPeer("present", "1");
   RunUntil([] { return (bool)console.duz->cooperating; });
   DuzDraw_Stop(console.draw);
   console.draw = nullptr;
   for (auto _ : state) {
      int fds[2];
      if (pipe(fds) != 0) {
         state.SkipWithError("pipe");
         break;
      }
      struct rusage before, childrenBefore;
      getrusage(RUSAGE_SELF, &before);
      getrusage(RUSAGE_CHILDREN, &childrenBefore);
      auto start = std::chrono::steady_clock::now();
      pid_t pid = StartStandIn(fds[1]);
      // With the parent's write end closed, a child that dies without reporting gives end of file
      // instead of a read that blocks forever.
      close(fds[1]);
      /* The console's loop sleeps until something happens, as it does in
       * the console: here only the stand-in's end. */
      GMainLoop *loop = g_main_loop_new(NULL, FALSE);
      // The watch also reaps the child. RUSAGE_CHILDREN counts only children already waited for,
      // so the second reading must follow the loop.
      g_child_watch_add(pid, [](GPid, gint, gpointer l) { g_main_loop_quit((GMainLoop *)l); },
                        loop);
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
      struct rusage after, children;
      getrusage(RUSAGE_SELF, &after);
      getrusage(RUSAGE_CHILDREN, &children);
      unsigned long frames = 0;
      if (read(fds[0], &frames, sizeof frames) != (ssize_t)sizeof frames) {
         frames = 0;
      }
      close(fds[0]);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                           start).count());
      // User plus system time between the two readings, fork included. This local hides the global
      // console for the rest of the block.
      double console = Seconds(after.ru_utime) + Seconds(after.ru_stime) -
                       Seconds(before.ru_utime) - Seconds(before.ru_stime);
      double standIn = Seconds(children.ru_utime) + Seconds(children.ru_stime) -
                       Seconds(childrenBefore.ru_utime) - Seconds(childrenBefore.ru_stime);
      state.counters["console_cpu_ms"] = console * 1e3;
      state.counters["standin_cpu_ms"] = standIn * 1e3;
      state.counters["console_per_standin"] = standIn > 0 ? console / standIn : 0;
      state.counters["frames"] = (double)frames;
   }
}

} // namespace

// One iteration per repetition makes each sample a single event, so the median is taken over 50 of
// them; 50 iterations in one repetition would give only their mean.
BENCHMARK(BM_NotificationBaseline)->UseManualTime()->Iterations(1)->Repetitions(50)
   ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOver)->UseManualTime()->Iterations(1)->Repetitions(50)
   ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawingCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int
main(int argc, char **argv)
{
   // GTK removes the arguments it recognises before the benchmark library parses the rest.
   if (!gtk_init_check(&argc, &argv)) {
      fprintf(stderr, "duzBench: no display (run under xvfb-run)\n");
      return 1;
   }
   if (!SetUp()) {
      fprintf(stderr, "duzBench: cannot set up the display\n");
      return 1;
   }
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   return 0;
}
