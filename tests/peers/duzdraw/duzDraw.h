/*
 * duzDraw.h --
 *
 *    The drawing side of the stand-in remote-display peers (the display
 *    program and the machine process with "-G"): it serves one machine's
 *    "duz/" subtree of the peer's own database, on the peer's poll loop.
 *
 *    It publishes "present" 1, "virtualScreen/" (640 x 480 unless set),
 *    "windowSize/", "grabState/val" as it answers grab requests and, once it
 *    has opened the display, "colormap".  When the console has written "view/display/",
 *    "view/val/" and "view/auth/#", it opens that display with the
 *    published cookie only (from a private authority file; the inherited
 *    XAUTHORITY is dropped), selects key presses on the window and draws
 *    frames into it at the frame rate: four coloured quadrants (red at the
 *    top left, green at the top right, blue at the bottom left, yellow at
 *    the bottom right), a white border and a magenta bar at the bottom whose
 *    width counts the frames.  While it draws it answers "setScale"
 *    (drawing scaled and publishing the new "windowSize/"; with
 *    $TAMRIC_DUZDRAW_SCALE "hold" it leaves them to the test),
 *    "startWatermark" and grab-state requests; other commands, and every
 *    command while no window is handed over, are left to whoever plays the
 *    rest of the peer.  It records each key code it receives ("key=CODE")
 *    and each watermark ("watermark=DELAY") in $TAMRIC_STANDIN_RECORD, and
 *    stops drawing when "present" goes to 0.
 *
 *    The cookie never reaches a log or the record file.
 */
#pragma once

#include <string>

typedef struct VmdbDb VmdbDb;
typedef struct VmdbPoll VmdbPoll;
typedef struct DuzDraw DuzDraw;

/* `duzPath` is the machine's "duz/" path ("/vm/#key/duz/"); `fps` the
 * frame rate.  Null when the subtree cannot be served. */
DuzDraw *DuzDraw_Start(VmdbDb *db, VmdbPoll *poll, const std::string &duzPath, int fps);
void DuzDraw_Stop(DuzDraw *draw);
/* Frames drawn so far (for a peer that reports them). */
unsigned long DuzDraw_FrameCount(const DuzDraw *draw);
