/*
 * halStubStore.h --
 *
 *    The devices and failures of one stand-in HAL library, and the test
 *    control entries of halStub.h.  Included once by each library, which
 *    defines before it how a notice reaches the product:
 *      void PostAdded(const std::string &udi);
 *      void PostRemoved(const std::string &udi);
 *      void PostPropertyAdded(const std::string &udi, const std::string &key);
 */
#pragma once

#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

/* Internal linkage: each library keeps its own devices. */
namespace halstub {
namespace {

struct Device {
   std::string udi;
   std::map<std::string, std::string> properties;
   bool watched = false;
};

std::vector<Device> gDevices;
std::set<std::string> gFailures;
int gLiveContexts;

inline bool
Fails(const std::string &what)
{
   return gFailures.count(what) != 0;
}

inline Device *
Find(const char *udi)
{
   for (Device &d : gDevices) {
      if (udi != nullptr && d.udi == udi) {
         return &d;
      }
   }
   return nullptr;
}

inline const std::string *
Value(const char *udi, const char *key)
{
   Device *d = Find(udi);
   if (d == nullptr) {
      return nullptr;
   }
   auto it = d->properties.find(key);
   return it == d->properties.end() ? nullptr : &it->second;
}

inline char *
Copy(const std::string &text)
{
   return strdup(text.c_str());
}

/* Every UDI, NULL-terminated, for the library's string-array free. */
inline char **
AllUdis(int *count)
{
   char **udis = (char **)calloc(gDevices.size() + 1, sizeof *udis);
   for (size_t i = 0; i < gDevices.size(); i++) {
      udis[i] = Copy(gDevices[i].udi);
   }
   *count = (int)gDevices.size();
   return udis;
}

inline void
FreeArray(char **array)
{
   for (char **p = array; p != nullptr && *p != nullptr; p++) {
      free(*p);
   }
   free(array);
}

} // namespace
} // namespace halstub

extern "C" {

void
halstub_reset(void)
{
   halstub::gDevices.clear();
   halstub::gFailures.clear();
}

void
halstub_set(const char *udi, const char *key, const char *value)
{
   halstub::Device *d = halstub::Find(udi);
   if (d == nullptr) {
      halstub::gDevices.push_back({udi, {}, false});
      d = &halstub::gDevices.back();
   }
   bool added = d->properties.count(key) == 0;
   if (value == nullptr) {
      d->properties.erase(key);
      return;
   }
   d->properties[key] = value;
   if (added && d->watched) {
      PostPropertyAdded(udi, key);
   }
}

void
halstub_fail(const char *what)
{
   if (what == nullptr) {
      halstub::gFailures.clear();
   } else {
      halstub::gFailures.insert(what);
   }
}

void
halstub_notify_added(const char *udi)
{
   PostAdded(udi);
}

void
halstub_notify_removed(const char *udi)
{
   for (auto it = halstub::gDevices.begin(); it != halstub::gDevices.end(); ++it) {
      if (it->udi == udi) {
         halstub::gDevices.erase(it);
         break;
      }
   }
   PostRemoved(udi);
}

int
halstub_watched(const char *udi)
{
   halstub::Device *d = halstub::Find(udi);
   return d != nullptr && d->watched;
}

int
halstub_live_contexts(const char *)
{
   return halstub::gLiveContexts;
}

} // extern "C"
