/*
 * halStubControl.h --
 *
 *    What a test uses to drive the stand-in HAL libraries (halStub.h) and
 *    to run the GLib main loop of lib/pollGtk, where their notices arrive,
 *    with a bound.  HAL starts once per process, so a test opens the stubs
 *    and starts HAL in a child of its own.
 */
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "halStub.h"
#include "panic.h"
#include "poll.h"

namespace halstubtest {

/* One property of one device: {udi, key, value}. */
struct Property {
   const char *udi;
   const char *key;
   const char *value;
};

/* The stand-in HAL of one version and its D-Bus library. */
class Stubs {
public:
   /* `version` 4 or 5: "libhal.so.0" or "libhal.so.1". */
   explicit Stubs(int version)
   {
      const char *halName = version == 4 ? "libhal.so.0" : "libhal.so.1";
      const char *dbusName = version == 4 ? "libdbus-1.so.0" : "libdbus-1.so.1";
      hal = dlopen(halName, RTLD_NOW);
      dbus = dlopen(dbusName, RTLD_NOW);
      if (hal == nullptr || dbus == nullptr) {
         fprintf(stderr, "stand-in HAL libraries not found: %s\n", dlerror());
         abort();
      }
      Find(hal, "halstub_reset", &reset);
      Find(hal, "halstub_set", &set);
      Find(hal, "halstub_fail", &fail);
      Find(hal, "halstub_notify_added", &notifyAdded);
      Find(hal, "halstub_notify_removed", &notifyRemoved);
      Find(hal, "halstub_watched", &watched);
      Find(hal, "halstub_live_contexts", &liveContexts);
      Find(dbus, "halstub_dbus_fail_bus", &failBus);
      Find(dbus, "halstub_dbus_live", &liveConnections);
      Find(dbus, "halstub_dbus_attached", &attached);
   }

   void Set(const std::vector<Property> &properties)
   {
      for (const Property &p : properties) {
         set(p.udi, p.key, p.value);
      }
   }

   /* Contexts and connections still held, and connections on a loop. */
   std::string Held()
   {
      return std::to_string(liveContexts(nullptr)) + " " + std::to_string(liveConnections()) +
             " " + std::to_string(attached());
   }

   void *hal;
   void *dbus;
   HalStubResetFn reset;
   HalStubSetFn set;
   HalStubTextFn fail;
   HalStubTextFn notifyAdded;
   HalStubTextFn notifyRemoved;
   HalStubCountFn watched;
   HalStubCountFn liveContexts;
   void (*failBus)(const char *message);
   int (*liveConnections)(void);
   int (*attached)(void);

private:
   template <typename F>
   static void Find(void *library, const char *name, F *fn)
   {
      *fn = reinterpret_cast<F>(dlsym(library, name));
      if (*fn == nullptr) {
         fprintf(stderr, "stand-in entry %s missing\n", name);
         abort();
      }
   }
};

/* Starts lib/pollGtk's loop on the GLib default main context. */
inline void
StartLoop()
{
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   Poll_InitGtk(NULL);
}

inline void
Expire(void *clientData)
{
   *static_cast<bool *>(clientData) = true;
}

/* Runs the loop until `done` holds or `boundMs` passes; whether it held. */
inline bool
RunLoopUntil(const std::function<bool()> &done, int boundMs = 10000)
{
   bool expired = false;
   Poll_CB_RTime(Expire, &expired, (int64_t)boundMs * 1000, false, NULL);
   while (!done() && !expired) {
      Poll_IterateBlocking();
   }
   if (!expired) {
      Poll_CB_RTimeRemove(Expire, &expired, false);
   }
   return done();
}

} // namespace halstubtest
