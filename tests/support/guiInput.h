/*
 * guiInput.h --
 *
 *    Real input for GUI tests through the X server's XTest extension: the
 *    pointer moves and clicks, and keys are pressed, as a user's would be,
 *    so crossing events, grabs and focus take the X path.  Coordinates are
 *    the root window's.
 */
#pragma once

// Before any X header: X's macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <initializer_list>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace guitest {

inline Display *
XDisplayOfGdk()
{
   return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

inline void
MovePointer(int x, int y)
{
   Display *dpy = XDisplayOfGdk();
   XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
   XSync(dpy, False);
}

inline void
Click(int x, int y, unsigned button = 1)
{
   Display *dpy = XDisplayOfGdk();
   MovePointer(x, y);
   XTestFakeButtonEvent(dpy, button, True, CurrentTime);
   XTestFakeButtonEvent(dpy, button, False, CurrentTime);
   XSync(dpy, False);
}

/* Presses and releases `keysym` with the modifier keys held (XK_Control_L ...). */
inline void
PressKey(KeySym keysym, std::initializer_list<KeySym> modifiers = {})
{
   Display *dpy = XDisplayOfGdk();
   for (KeySym m : modifiers) {
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, m), True, CurrentTime);
   }
   KeyCode code = XKeysymToKeycode(dpy, keysym);
   XTestFakeKeyEvent(dpy, code, True, CurrentTime);
   XTestFakeKeyEvent(dpy, code, False, CurrentTime);
   for (auto it = modifiers.end(); it != modifiers.begin();) {
      --it;
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, CurrentTime);
   }
   XSync(dpy, False);
}

} // namespace guitest
