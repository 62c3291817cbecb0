/*
 * duzDraw.cpp --
 *
 *    The stand-in peer's drawing.  It is what a remote-display process does
 *    with the window a console hands over, reduced to a pattern a test can
 *    find on a capture.
 */
#include "duzDraw.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"

namespace {

// Each id is given to Vmdb_RegisterCallback in DuzDraw_Start and comes back as the registration
// argument of OnChange, which picks the action by it: start drawing, follow "present", answer
// commands or answer a grab request. From StartDrawing on, the poll loop drives the rest, with
// OnTimer drawing frames and OnXEvents reading keys.
enum Registration { REG_VIEW = 1, REG_PRESENT, REG_CMD, REG_GRAB };

const int BORDER = 2;
const int BAR_HEIGHT = 6;
// The bar grows by BAR_STEP pixels a frame and starts over after BAR_STEPS frames, so it runs from
// 4 to 128 pixels.
const int BAR_STEP = 4;
const int BAR_STEPS = 32;
const int MAX_SIZE = 32767;

struct Colours {
   unsigned long red, green, blue, yellow, white, magenta;
};

} // namespace

struct DuzDraw {
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   // Must end in a slash, because P() appends the relative path directly.
   std::string duz;
   uint64_t periodUs = 33333;
   // Non-null exactly while drawing. OnChange, the timer and the event handler test it to decide
   // whether there is anything to do.
   Display *dpy = nullptr;
   Window window = 0;
   GC gc = nullptr;
   Colours colours = {};
   // True only while OnTimer is registered, so StopDrawing removes no timer that was never added.
   bool timer = false;
   double scale = 1.0;
   // Not reset by StopDrawing, so the count runs on when drawing starts again on a later window.
   unsigned long frames = 0;

   std::string P(const char *rel) const { return duz + rel; }
};

namespace {

// Returning lets the process go on after a failed request; Xlib's default handler would print the
// error and exit.
int
IgnoreXError(Display *, XErrorEvent *)
{
   /* The console may destroy its window first; the next hand-over brings
    * another. */
   return 0;
}

// Appends one line, opening and closing the file for each call. With the variable unset or empty
// nothing is recorded, and a file that cannot be opened is silently passed over.
void
Record(const std::string &line)
{
   const char *path = getenv("TAMRIC_STANDIN_RECORD");
   if (path == nullptr || path[0] == '\0') {
      return;
   }
   int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
   if (fd >= 0) {
      std::string text = line + "\n";
      ssize_t n = write(fd, text.data(), text.size());
      (void)n;
      close(fd);
   }
}

// An absent value and an empty one both come back as an empty string, which callers treat as "not
// there". The buffer from Vmdb_AllocGet is copied and freed here.
std::string
Get(DuzDraw *d, const std::string &path)
{
   char *value = nullptr;
   std::string s;
   if (Vmdb_AllocGet(d->ctx, nullptr, path.c_str(), &value) >= 0 && value != nullptr) {
      s = value;
   }
   free(value);
   return s;
}

int
GetInt(DuzDraw *d, const std::string &path, int fallback)
{
   int32_t v = 0;
   return Vmdb_GetInt(d->ctx, path.c_str(), &v) >= 0 ? v : fallback;
}

// An out-of-range size is replaced by its default, not clamped: a width of 0 or 40000 gives 640.
// The results are therefore at least 1, which AnswerCommand relies on when it divides by them.
void
GuestSize(DuzDraw *d, int *width, int *height)
{
   *width = GetInt(d, d->P("virtualScreen/width"), 640);
   *height = GetInt(d, d->P("virtualScreen/height"), 480);
   if (*width < 1 || *width > MAX_SIZE) {
      *width = 640;
   }
   if (*height < 1 || *height > MAX_SIZE) {
      *height = 480;
   }
}

// Guest size times scale, cut to whole pixels and clamped to 1..MAX_SIZE: 640 x 480 at 1.5 gives
// 960 x 720. AnswerCommand caps the scale at 64, so the product still fits an int before the
// clamp.
void
DrawnSize(DuzDraw *d, int *width, int *height)
{
   int w = 0, h = 0;
   GuestSize(d, &w, &h);
   *width = (int)(w * d->scale);
   *height = (int)(h * d->scale);
   *width = *width < 1 ? 1 : *width > MAX_SIZE ? MAX_SIZE : *width;
   *height = *height < 1 ? 1 : *height > MAX_SIZE ? MAX_SIZE : *height;
}

void
PublishWindowSize(DuzDraw *d)
{
   int w = 0, h = 0;
   DrawnSize(d, &w, &h);
   // Both sizes go in one transaction so that a reader does not meet a new width beside an old
   // height.
   Vmdb_BeginTransaction(d->ctx);
   Vmdb_SetInt(d->ctx, d->P("windowSize/width").c_str(), w);
   Vmdb_SetInt(d->ctx, d->P("windowSize/height").c_str(), h);
   Vmdb_EndTransaction(d->ctx, true);
}

void
DrawFrame(DuzDraw *d)
{
   int w = 0, h = 0;
   DrawnSize(d, &w, &h);
   // The right and lower quadrants take the odd pixel: at width 641 the left half is 320 wide and
   // the right 321, leaving no undrawn gap.
   const int hw = w / 2, hh = h / 2;
   const Colours &c = d->colours;
   const struct {
      unsigned long pixel;
      int x, y, width, height;
   } quadrants[] = {
      {c.red, 0, 0, hw, hh},
      {c.green, hw, 0, w - hw, hh},
      {c.blue, 0, hh, hw, h - hh},
      {c.yellow, hw, hh, w - hw, h - hh},
   };
   for (const auto &q : quadrants) {
      XSetForeground(d->dpy, d->gc, q.pixel);
      XFillRectangle(d->dpy, d->window, d->gc, q.x, q.y, q.width, q.height);
   }
   // The border and then the bar are painted over the quadrants, so this order has to stay.
   XSetForeground(d->dpy, d->gc, c.white);
   XFillRectangle(d->dpy, d->window, d->gc, 0, 0, w, BORDER);
   XFillRectangle(d->dpy, d->window, d->gc, 0, h - BORDER, w, BORDER);
   XFillRectangle(d->dpy, d->window, d->gc, 0, 0, BORDER, h);
   XFillRectangle(d->dpy, d->window, d->gc, w - BORDER, 0, BORDER, h);
   XSetForeground(d->dpy, d->gc, c.magenta);
   // Frame 0 gives 4 pixels, frame 31 gives 128 and frame 32 gives 4 again. The fill below cuts
   // the bar to the space between the side borders.
   int bar = (int)((d->frames % BAR_STEPS) + 1) * BAR_STEP;
   XFillRectangle(d->dpy, d->window, d->gc, BORDER, h - BORDER - BAR_HEIGHT,
                  bar < w - 2 * BORDER ? bar : w - 2 * BORDER, BAR_HEIGHT);
   XFlush(d->dpy);
   d->frames++;
}

void OnTimer(void *data);
void OnXEvents(void *data);

// May be called when nothing is being drawn, as DuzDraw_Stop does after a failed start. The watch
// goes before XCloseDisplay, because closing the display also closes the descriptor being watched.
void
StopDrawing(DuzDraw *d)
{
   if (d->timer) {
      d->poll->ops->RemoveTimer(d->poll, OnTimer, d);
      d->timer = false;
   }
   if (d->dpy != nullptr) {
      VmdbPoll_RemoveWatch(d->poll, VMDB_POLL_READ, OnXEvents, d);
      XFreeGC(d->dpy, d->gc);
      XCloseDisplay(d->dpy);
      d->dpy = nullptr;
      d->gc = nullptr;
   }
}

void
OnTimer(void *data)
{
   DuzDraw *d = (DuzDraw *)data;
   if (d->dpy != nullptr) {
      DrawFrame(d);
   }
}

void
OnXEvents(void *data)
{
   DuzDraw *d = (DuzDraw *)data;
   // Drains the queue completely. Xlib may read several events from the socket at once, and those
   // left in its queue would not make the descriptor readable again.
   while (d->dpy != nullptr && XPending(d->dpy) > 0) {
      XEvent ev;
      XNextEvent(d->dpy, &ev);
      if (ev.type == KeyPress) {
         Record("key=" + std::to_string(ev.xkey.keycode));
      }
   }
}

// Asks the server for the pixel value of a colour given in 16-bit intensities, so that drawing
// does not assume how the visual lays out its bits.
unsigned long
Pixel(Display *dpy, unsigned short r, unsigned short g, unsigned short b)
{
   XColor c = {};
   c.red = r;
   c.green = g;
   c.blue = b;
   c.flags = DoRed | DoGreen | DoBlue;
   XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
   return c.pixel;
}

/* The display number of "host:N.S". */
std::string
DisplayNumber(const std::string &name)
{
   // The last colon counts, since the host part may contain colons itself. "host:10.0" gives "10"
   // and ":1" gives "1"; without a dot the whole rest is taken.
   size_t colon = name.rfind(':');
   if (colon == std::string::npos) {
      return "";
   }
   std::string number = name.substr(colon + 1);
   return number.substr(0, number.find('.'));
}

/*
 * Opens `name` with the first published authority entry only: the entry
 * goes into an owner-only file in an owner-only directory that lives just
 * for the open, and the inherited XAUTHORITY is never consulted.
 */
Display *
OpenWithCookie(DuzDraw *d, const std::string &name)
{
   unsetenv("XAUTHORITY");
   char dir[] = "/tmp/duzdraw-XXXXXX";
   if (mkdtemp(dir) == nullptr) {
      return nullptr;
   }
   std::string file = std::string(dir) + "/authority";
   int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
   char el[VMDB_PATH_SIZE];
   bool wrote = false;
   // The first entry written ends the loop. An entry lacking a type or readable data is skipped,
   // and el serves as both the current and the next path.
   for (VmdbResult r = Vmdb_GetFirstChild(d->ctx, d->P("view/auth").c_str(), el);
        f != nullptr && r == 0 && !wrote; r = Vmdb_GetNextSibling(d->ctx, el, el)) {
      std::string e = el;
      if (e.size() >= 3 && e.compare(e.size() - 3, 3, "/#/") == 0) {
         continue;
      }
      std::string type = Get(d, e + "type");
      unsigned char data[1024];
      // Holds the buffer's capacity on the way in and the length of the data on the way out, which
      // becomes data_length.
      size_t size = sizeof data;
      if (type.empty() || Vmdb_GetBinary(d->ctx, (e + "data").c_str(), data, &size) < 0) {
         continue;
      }
      std::string number = DisplayNumber(name);
      Xauth a = {};
      // The wildcard family matches whatever host the display name gives, so only the display
      // number has to agree.
      a.family = FamilyWild;
      a.address = const_cast<char *>("");
      a.address_length = 0;
      a.number = const_cast<char *>(number.c_str());
      a.number_length = (unsigned short)number.size();
      a.name = const_cast<char *>(type.c_str());
      a.name_length = (unsigned short)type.size();
      a.data = (char *)data;
      a.data_length = (unsigned short)size;
      wrote = XauWriteAuth(f, &a) == 1;
      // Wipes the cookie from the stack; a plain memset here could be optimised away.
      explicit_bzero(data, sizeof data);
   }
   // fclose also closes fd and flushes the entry, which must be on file before XOpenDisplay reads
   // it. fd is closed on its own only when fdopen failed.
   if (f != nullptr) {
      fclose(f);
   } else if (fd >= 0) {
      close(fd);
   }
   // Xlib finds the authority file through the environment, so the variable is set just around the
   // open. The file is then unlinked first, as rmdir needs an empty directory.
   setenv("XAUTHORITY", file.c_str(), 1);
   Display *dpy = XOpenDisplay(name.c_str());
   unsetenv("XAUTHORITY");
   unlink(file.c_str());
   rmdir(dir);
   return dpy;
}

// Reached from DuzDraw_Start and from changes of "view/val" and "present"; it does nothing if
// already drawing or if any input is lacking. "view/display" is not watched, so it has to be in
// place when one of the other two changes.
void
StartDrawing(DuzDraw *d)
{
   if (d->dpy != nullptr) {
      return;
   }
   bool present = false;
   Vmdb_GetBool(d->ctx, d->P("present").c_str(), &present);
   int window = GetInt(d, d->P("view/val"), 0);
   std::string name = Get(d, d->P("view/display"));
   if (!present || window == 0 || name.empty()) {
      return;
   }
   d->dpy = OpenWithCookie(d, name);
   if (d->dpy == nullptr) {
      Record("display=refused");
      return;
   }
   // Going through uint32_t keeps a negative stored value from being sign-extended into a 64-bit
   // Window.
   d->window = (Window)(uint32_t)window;
   d->gc = XCreateGC(d->dpy, d->window, 0, nullptr);
   d->colours = {Pixel(d->dpy, 0xffff, 0, 0),      Pixel(d->dpy, 0, 0xffff, 0),
                 Pixel(d->dpy, 0, 0, 0xffff),      Pixel(d->dpy, 0xffff, 0xffff, 0),
                 Pixel(d->dpy, 0xffff, 0xffff, 0xffff), Pixel(d->dpy, 0xffff, 0, 0xffff)};
   XSelectInput(d->dpy, d->window, KeyPressMask);
   XSync(d->dpy, False);
   Vmdb_SetInt(d->ctx, d->P("colormap").c_str(),
               (int32_t)DefaultColormap(d->dpy, DefaultScreen(d->dpy)));
   Record("display=open");
   VmdbPoll_AddWatch(d->poll, VMDB_POLL_READ, OnXEvents, d, ConnectionNumber(d->dpy));
   // Without a usable timer only the single frame drawn below appears.
   if (d->poll->ops->AddTimer != nullptr &&
       d->poll->ops->AddTimer(d->poll, OnTimer, d, d->periodUs) >= 0) {
      d->timer = true;
   }
   DrawFrame(d);
}

/* "…/cmd/##N/op" -> "…/cmd/##N/". */
std::string
CommandElement(const char *opPath)
{
   std::string p = opPath;
   while (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   return p.substr(0, p.size() - 2);
}

// Writes "done" or "error" to the command's status, or returns without touching it when someone
// else is to answer.
void
AnswerCommand(DuzDraw *d, const char *opPath, const char *op)
{
   std::string el = CommandElement(opPath);
   if (strcmp(op, "setScale") == 0) {
      const char *held = getenv("TAMRIC_DUZDRAW_SCALE");
      if (held != nullptr && strcmp(held, "hold") == 0) {
         return;   // the test answers
      }
      std::string in = el + "op/setScale/in/mode";
      std::string mode = Get(d, in);
      double value = atof(Get(d, in + "/" + mode + "/value").c_str());
      int w = 0, h = 0;
      GuestSize(d, &w, &h);
      // With a guest height of 480, targetHeight 960 gives scale 2 and a published size of 1280 x
      // 960. An unknown mode or non-numeric text gives 0 and so "error".
      double scale = mode == "targetHeight" ? value / h
                     : mode == "targetWidth" ? value / w
                     : mode == "scaleFactor" ? value : 0;
      if (scale <= 0 || scale > 64) {
         Vmdb_Set(d->ctx, (el + "status").c_str(), "error");
         return;
      }
      d->scale = scale;
      // Published before the status, so whoever sees "done" can already read the new size.
      PublishWindowSize(d);
   } else if (strcmp(op, "startWatermark") == 0) {
      Record("watermark=" + Get(d, el + "op/startWatermark/in/delay"));
   } else {
      return;   // not the drawing's: whoever plays the rest answers it
   }
   Vmdb_Set(d->ctx, (el + "status").c_str(), "done");
}

void
AnswerGrab(DuzDraw *d)
{
   // The value is itself the path of the request element, ending in a slash. Its "val" is copied
   // to "grabState/val", and clearing "new" in the same transaction marks the request as taken.
   std::string request = Get(d, d->P("grabState/new"));
   if (request.empty()) {
      return;
   }
   std::string state = Get(d, request + "val");
   Vmdb_BeginTransaction(d->ctx);
   if (!state.empty()) {
      Vmdb_Set(d->ctx, d->P("grabState/val").c_str(), state.c_str());
   }
   Vmdb_Unset(d->ctx, d->P("grabState/new").c_str());
   Vmdb_EndTransaction(d->ctx, true);
}

void
OnChange(uintptr_t data, uintptr_t registration, VmdbTuple *changes)
{
   DuzDraw *d = (DuzDraw *)data;
   switch (registration) {
   case REG_VIEW:
      StartDrawing(d);
      break;
   case REG_PRESENT: {
      bool present = false;
      Vmdb_GetBool(d->ctx, d->P("present").c_str(), &present);
      if (present) {
         StartDrawing(d);
      } else {
         StopDrawing(d);
      }
      break;
   }
   case REG_CMD:
      /* Commands are the drawing's only while it draws: without a window
       * handed over, whoever plays the rest of the peer answers them. */
      for (VmdbTuple *t = changes; d->dpy != nullptr && t != nullptr; t = t->next) {
         if (t->action == VMDB_ACTION_SET && t->value != nullptr && t->value[0] != '\0') {
            AnswerCommand(d, t->path, t->value);
         }
      }
      break;
   case REG_GRAB:
      if (d->dpy != nullptr) {
         AnswerGrab(d);
      }
      break;
   default:
      break;
   }
}

} // namespace

// Each step runs only if those before it succeeded, and any failure ends in DuzDraw_Stop, which
// copes with a half-built object. The caller releases the result with DuzDraw_Stop.
DuzDraw *
DuzDraw_Start(VmdbDb *db, VmdbPoll *poll, const std::string &duzPath, int fps)
{
   DuzDraw *d = new DuzDraw();
   d->duz = duzPath;
   d->poll = poll;
   // 30 frames a second gives 33333 microseconds; zero or a negative rate falls back to the same
   // period.
   d->periodUs = fps > 0 ? 1000000u / (unsigned)fps : 33333u;
   XSetErrorHandler(IgnoreXError);
   bool ok = Vmdb_AllocCtx(db, &d->ctx) >= 0 &&
             Vmdb_SetCtxParam(d->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnChange) >= 0 &&
             Vmdb_SetCtxParam(d->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)d) >= 0 &&
             Vmdb_SetCtxParam(d->ctx, VMDB_P_IGNORE_OWN, 1) >= 0 &&
             Vmdb_PollRegister(d->ctx, poll) >= 0;
   if (ok) {
      int w = 0, h = 0;
      GuestSize(d, &w, &h);
      /* All or nothing: a tree without the display's schema is left as
       * it is. */
      bool open = Vmdb_BeginTransaction(d->ctx) >= 0;
      ok = open && Vmdb_SetBool(d->ctx, d->P("present").c_str(), true) >= 0 &&
           Vmdb_SetInt(d->ctx, d->P("virtualScreen/width").c_str(), w) >= 0 &&
           Vmdb_SetInt(d->ctx, d->P("virtualScreen/height").c_str(), h) >= 0 &&
           Vmdb_SetInt(d->ctx, d->P("windowSize/width").c_str(), w) >= 0 &&
           Vmdb_SetInt(d->ctx, d->P("windowSize/height").c_str(), h) >= 0;
      if (open) {
         // Passing ok commits the values if all were set and drops them otherwise.
         ok = Vmdb_EndTransaction(d->ctx, ok) >= 0 && ok;
      }
   }
   ok = ok && Vmdb_RegisterCallback(d->ctx, d->P("view/val").c_str(), 0, REG_VIEW) >= 0 &&
        Vmdb_RegisterCallback(d->ctx, d->P("present").c_str(), 0, REG_PRESENT) >= 0 &&
        Vmdb_RegisterCallback(d->ctx, d->P("cmd/##/op").c_str(), VMDB_CB_CHANGES, REG_CMD) >= 0 &&
        Vmdb_RegisterCallback(d->ctx, d->P("grabState/new").c_str(), 0, REG_GRAB) >= 0;
   if (!ok) {
      DuzDraw_Stop(d);
      return nullptr;
   }
   StartDrawing(d);   // a window handed over before the peer started
   return d;
}

void
DuzDraw_Stop(DuzDraw *d)
{
   if (d == nullptr) {
      return;
   }
   StopDrawing(d);
   // The context goes before the object, since its callbacks carry d as their data.
   if (d->ctx != nullptr) {
      Vmdb_FreeCtx(d->ctx);
   }
   delete d;
}

unsigned long
DuzDraw_FrameCount(const DuzDraw *d)
{
   return d->frames;
}
