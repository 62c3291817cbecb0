/*
 * ipcVersion.cpp --
 *
 *    Protocol and interface versions.  The protocol version (2.1) is checked
 *    once per connection; the interface version of the message table (11.4)
 *    is agreed per peer together with an interface name, newest first.  Each
 *    interface version carries two tables: out (local number -> wire number)
 *    and in (wire number -> local number); -2 marks a message that exists
 *    on one side only, -1 a number not in use.  Numbers below 128 never
 *    change.
 *
 *    Of 10.34 and 2.0 only the rows below are known; every other row of
 *    those versions reads as "not in use", so such a call is refused rather
 *    than sent under a wrong number.  Versions 9.11 and 8.10 number every
 *    message they share with 11.4 as 11.4 does, so server daemons and VM
 *    processes of those versions are reached with the same numbers.
 */

#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

enum { kOutLength = 672 };

const char *const kAcceptedNames[] = {"remoteUI-temp", "remoteDUZ-temp", "quillan-temp"};

struct Mapping {
   int local;   /* -2: the peer's number has no local counterpart */
   int wire;    /* -2: the local number has no counterpart on the wire */
};

struct VersionSpec {
   int major;
   int minor;
   int inLength;
   bool identity;
   const Mapping *rows;
   size_t rowCount;
};

const Mapping k10_34[] = {
   {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {126, 126}, {127, 127},
   {130, 133}, {131, 134}, {132, 135}, {133, 136}, {134, 137}, {135, 138}, {136, 139},
   {137, 140}, {138, 141}, {139, 142}, {140, 143}, {141, 144}, {142, 145}, {143, 146},
   {150, 150}, {151, -2}, {152, 151}, {153, 152}, {154, 153}, {155, 154},
   {160, 190}, {170, 260}, {240, 360}, {500, 630}, {650, 780}, {671, 801},
   {-2, 130}, {-2, 131}, {-2, 132},
};

const Mapping k2_0[] = {
   {5, -2}, {126, -2}, {127, -2}, {132, 134}, {170, 240}, {650, 670},
};

const VersionSpec kSpecs[] = {
   {11, 4, 672, true, NULL, 0},
   {10, 34, 802, false, k10_34, sizeof k10_34 / sizeof k10_34[0]},
   {9, 11, 781, true, NULL, 0},
   {8, 10, 760, true, NULL, 0},
   {6, 20, 719, false, NULL, 0},
   {4, 2, 676, false, NULL, 0},
   {2, 0, 674, false, k2_0, sizeof k2_0 / sizeof k2_0[0]},
};
constexpr int kVersionCount = sizeof kSpecs / sizeof kSpecs[0];

struct Tables {
   IPCInterfaceVersion versions[kVersionCount];
   int16_t out[kVersionCount][kOutLength];
   int16_t in[kVersionCount][1024];
};

const Tables &
BuildTables(void)
{
   static Tables t;
   static bool built = false;
   if (built) {
      return t;
   }
   for (int v = 0; v < kVersionCount; v++) {
      const VersionSpec &s = kSpecs[v];
      for (int i = 0; i < kOutLength; i++) {
         t.out[v][i] = -1;
      }
      for (int i = 0; i < s.inLength; i++) {
         t.in[v][i] = -1;
      }
      if (s.identity) {
         for (int i = 0; i < kOutLength; i++) {
            if (DAZavoIsDeclaredNumber(i)) {
               t.out[v][i] = (int16_t)i;
               t.in[v][i] = (int16_t)i;
            }
         }
      }
      for (size_t r = 0; r < s.rowCount; r++) {
         const Mapping &m = s.rows[r];
         if (m.local >= 0) {
            t.out[v][m.local] = (int16_t)m.wire;
         }
         if (m.wire >= 0) {
            t.in[v][m.wire] = (int16_t)m.local;
         }
      }
      t.versions[v] = {s.major, s.minor, t.out[v], kOutLength, t.in[v], s.inLength};
   }
   built = true;
   return t;
}

bool
IsAcceptedName(const char *name)
{
   if (name == NULL) {
      return false;
   }
   for (const char *accepted : kAcceptedNames) {
      if (strcmp(name, accepted) == 0) {
         return true;
      }
   }
   return false;
}

/* Adapters from the typed handler arguments to the named functions. */
int32_t
InitialMessageHandler(DAZavoArgs *args)
{
   return IPC_InitialMessage(static_cast<int32_t *>(args->out[0]));
}

int32_t
QueryInterfaceHandler(DAZavoArgs *args)
{
   return IPC_QueryInterface(args->in[0].u.s, args->in[1].u.d, args->in[2].u.d,
                             static_cast<int32_t *>(args->out[0]),
                             static_cast<int32_t *>(args->out[1]),
                             static_cast<int32_t *>(args->out[2]));
}

void
FarewellHandler(DAZavoArgs *args)
{
   IPC_Farewell();
}

int32_t
CallerIDHandler(DAZavoArgs *args)
{
   return IPC_CallerID();
}

int32_t
CurrentThreadIDHandler(DAZavoArgs *args)
{
   return IPC_GetCurrentThreadID();
}

/* A text cannot travel as a 32-bit result on a 64-bit host: store it. */
void
ThreadIDUsernameHandler(DAZavoArgs *args)
{
   *static_cast<const char **>(args->out[0]) = IPC_GetThreadIDUsername(args->in[0].u.d);
}

} // namespace

const IPCInterfaceVersion *
IPCCurrentInterface(void)
{
   return &BuildTables().versions[0];
}

const IPCInterfaceVersion *
IPCInterfaceVersions(int *count)
{
   *count = kVersionCount;
   return BuildTables().versions;
}

int32_t
IPC_InitialMessage(int32_t *minor)
{
   IPCState *st = IPCState_();
   VERIFY(IPCThreadCheck(st->myThread));
   VERIFY(IPCThreadCheck(st->callerThread));
   if (minor != NULL) {
      *minor = IPC_PROTOCOL_MINOR;
   }
   Log("IPC version negotiation version: %s returning %d.%d to %s\n", st->myThread->name,
       IPC_PROTOCOL_MAJOR, IPC_PROTOCOL_MINOR, st->callerThread->name);
   return IPC_PROTOCOL_MAJOR;
}

bool
IPC_QueryInterface(const char *name, int32_t triedMajor, int32_t triedMinor, int32_t *major,
                   int32_t *minor, int32_t *third)
{
   IPCState *st = IPCState_();
   VERIFY(IPCThreadCheck(st->myThread));
   IPCThread *caller = st->callerThread;
   VERIFY(IPCThreadCheck(caller));
   const IPCInterfaceVersion *current = IPCCurrentInterface();
   *major = current->major;
   *minor = current->minor;
   *third = 0;
   bool accepted = IsAcceptedName(name) && triedMajor == current->major &&
                   triedMinor == current->minor;
   if (accepted) {
      free(caller->interfaceName);
      caller->interfaceName = UTIL_STRDUP(name);
      caller->iface = current;
   }
   Log("IPC %s version: %s returning %d.%d to %s that tried %d.%d\n", name ? name : "(null)",
       st->myThread->name, current->major, current->minor, caller->name, triedMajor, triedMinor);
   return accepted;
}

void
IPC_Farewell(void)
{
   IPC_ThreadFarewell(IPC_CallerThread());
}

void
IPC_RegisterCoreHandlers(void)
{
   DAZavo_RegisterReturnHandler(1, 0, InitialMessageHandler);
   DAZavo_RegisterReturnHandler(2, 0, QueryInterfaceHandler);
   DAZavo_RegisterHandler(3, 0, FarewellHandler);
   DAZavo_RegisterReturnHandler(201, 0, CallerIDHandler);
   DAZavo_RegisterReturnHandler(202, 0, CurrentThreadIDHandler);
   DAZavo_RegisterHandler(203, 0, ThreadIDUsernameHandler);
}

bool
IPC_CheckInitial(IPCThread *thread)
{
   VERIFY(IPCThreadCheck(thread));
   int32_t minor = 0;
   int32_t major = 0;
   DAZavo_SendMsg(1, thread, &minor, &major);
   if (thread->vanished) {
      Log("IPC_CheckInitial: IPC protocol version negotiation failed because thread "
          "disconnected.\n");
      return false;
   }
   if (major == IPC_PROTOCOL_MAJOR && (minor == 0 || minor == 1)) {
      return true;
   }
   Log("IPC version negotiation version mismatch: %s: %d.%d, %s: %d.%d\n",
       IPC_GetCurrentThreadName(), IPC_PROTOCOL_MAJOR, IPC_PROTOCOL_MINOR, thread->name, major,
       minor);
   return false;
}

bool
IPC_VersionNegotiateThread(IPCThread *thread, const char *name, int *major, int *minor)
{
   ASSERT(major != NULL && minor != NULL);
   *major = 0;
   *minor = 0;
   VERIFY(IPCThreadCheck(thread));
   int count;
   const IPCInterfaceVersion *versions = IPCInterfaceVersions(&count);
   int32_t answerMajor = 0;
   int32_t answerMinor = 0;
   for (int v = 0; v < count; v++) {
      int32_t third = 0;
      uint8_t accepted = 0;
      DAZavo_SendMsg(2, thread, name, versions[v].major, versions[v].minor, &answerMajor,
                     &answerMinor, &third, &accepted);
      if (thread->vanished) {
         Log("IPC_VersionNegotiateThread: IPC version negotiation failed because thread "
             "disconnected.\n");
         return false;
      }
      if (accepted) {
         free(thread->interfaceName);
         thread->interfaceName = UTIL_STRDUP(name);
         thread->iface = &versions[v];
         *major = answerMajor;
         *minor = answerMinor;
         return true;
      }
   }
   *major = answerMajor;
   *minor = answerMinor;
   free(thread->interfaceName);
   thread->interfaceName = NULL;
   thread->iface = NULL;
   Log("IPC %s version: %s tried %d.%d which %s rejected with %d.%d\n", name ? name : "(null)",
       IPC_GetCurrentThreadName(), versions[0].major, versions[0].minor, thread->name,
       answerMajor, answerMinor);
   return false;
}

int
IPCCompareVersions(int major1, int minor1, int major2, int minor2)
{
   return major1 != major2 ? major1 - major2 : minor1 - minor2;
}
