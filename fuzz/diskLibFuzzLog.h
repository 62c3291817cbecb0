/*
 * diskLibFuzzLog.h --
 *
 *    What the disk-image fuzz targets share: the library's log kept in
 *    memory (so a failing input shows what the checker wrote), a stop with
 *    the reason and that log, the one-time start of the disk library and
 *    the write of an input as the scratch image.
 */
#pragma once

#include <stdarg.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "diskLib.h"
#include "runtimeHooks.h"

inline std::string &
FuzzLog()
{
   static std::string text;
   return text;
}

inline void
FuzzRecord(const char *fmt, va_list args)
{
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, args);
   FuzzLog() += buf;
}

/* Stops the run with the reason and what the library wrote, for the crash report. */
[[noreturn]] inline void
FuzzFail(const char *why)
{
   fprintf(stderr, "%s\n--- log ---\n%s\n", why, FuzzLog().c_str());
   abort();
}

/*
 * Installs the log hooks and starts the library on the first call; the
 * scratch file "/tmp/<stem>.<pid>.rkdk" every call answers.
 */
inline const char *
FuzzDiskSetUp(const char *stem)
{
   static char path[96];
   if (path[0] == '\0') {
      RuntimeHooks hooks = {};
      hooks.logV = FuzzRecord;
      hooks.warningV = FuzzRecord;
      RuntimeHooks_Install(&hooks);
      if (!DiskLib_Init()) {
         abort();
      }
      snprintf(path, sizeof path, "/tmp/%s.%d.rkdk", stem, (int)getpid());
   }
   return path;
}

/* The input as the scratch image; a file that cannot be written stops the run. */
inline void
FuzzWriteImage(const char *path, const void *data, size_t size)
{
   FILE *f = fopen(path, "wb");
   if (f == NULL || (size != 0 && fwrite(data, 1, size, f) != size)) {
      abort();
   }
   fclose(f);
}
