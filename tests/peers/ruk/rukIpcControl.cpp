/*
 * rukIpcControl.cpp --
 *
 *    The stand-in VM process's IPC side (see rukIpcControl.h), built on
 *    the same IPC layer as the clients.
 */

#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "rukIpcControl.h"
#include "rukIpcControlOps.h"
#include "dazavo.h"
#include "ipc.h"
#include "ipcInt.h"
#include "panic.h"
#include "poll.h"
#include "ssl.h"

namespace rukstandin {

namespace {

// The handlers receive only their call's arguments, so the session's state is kept in globals.
// That allows one session per process; ServeIpcControl fills them before it registers any handler.
authdstandin::IpcServerVersion gVersion;
std::string gPath;
// Keeps the text FullPath hands out by pointer alive after the handler has returned.
std::string gPathStore;
// Set by Vanished when the client has gone; it ends the loop in ServeIpcControl.
bool gGone;
IPCThread *gClient;
// The state words QueryState reports, indexes 0 to 3: chosen from the path at the start, changed
// by the "state" line.
int32_t gWords[4];
bool gRefuseAccess;
bool gNoVersion;
// A script line to run once, after the client's next answer to a question; empty when there is
// none.
std::string gOnReply;

/* A word of the path: between "/", "." and "+". */
bool
PathSays(const char *word)
{
   size_t at = 0;
   while (at <= gPath.size()) {
      size_t end = gPath.find_first_of("/.+", at);
      // Compares whole words only: "/vms/on+unready.cfg" says "on" and "unready", whereas
      // "/vms/only.cfg" does not say "on".
      if (gPath.compare(at, end == std::string::npos ? std::string::npos : end - at, word) == 0) {
         return true;
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   return false;
}

// Reports the served version even when it refuses, so the client can see what it met. Acceptance
// needs the exact name and both numbers: at version 6.0 a request for 6.1 gets 0.
int32_t
QueryInterface(DAZavoArgs *args)
{
   *static_cast<int32_t *>(args->out[0]) = gVersion.major;
   *static_cast<int32_t *>(args->out[1]) = gVersion.minor;
   *static_cast<int32_t *>(args->out[2]) = 0;
   const char *name = args->in[0].u.s;
   return name != NULL && g_strcmp0(name, "quillan-temp") == 0 &&
          args->in[1].u.d == gVersion.major && args->in[2].u.d == gVersion.minor;
}

void
Version(DAZavoArgs *args)
{
   // Returns with the outputs untouched, which is how a path with "no-version" shows the client a
   // machine that does not tell.
   if (gNoVersion) {
      return;
   }
   *static_cast<const char **>(args->out[0]) = "Tamric Atelier";
   *static_cast<const char **>(args->out[1]) = "6.0.2 build-4711";
}

void
VersionExtended(DAZavoArgs *args)
{
   // Fills the first two outputs; the platform code below is given even when the version is
   // withheld.
   Version(args);
   if (!gNoVersion) {
      *static_cast<const char **>(args->out[2]) = "build-4711";
   }
   *static_cast<int32_t *>(args->out[3]) = 2;   // the platform code of a Windows host
}

void
Register(DAZavoArgs *args)
{
}

int32_t
QueryState(DAZavoArgs *args)
{
   int32_t i = args->in[0].u.d;
   return i >= 0 && i < 4 ? gWords[i] : 0;
}

int32_t
GuestPhase(DAZavoArgs *args)
{
   return 1;
}

int32_t
AccessCheck(DAZavoArgs *args)
{
   return gRefuseAccess ? 0 : 1;
}

void
FullPath(DAZavoArgs *args)
{
   gPathStore = "/vmfs/volumes/store1" + gPath;
   *static_cast<const char **>(args->out[0]) = gPathStore.c_str();
}

int32_t
IsBlocked(DAZavoArgs *args)
{
   return 0;
}

/* Values whose encoding ends before the signature does. */
void
SendGarbage(void)
{
   // A 24-byte header and 8 bytes of body; the length field counts the body alone. Header bytes
   // not set below stay zero.
   uint8_t frame[24 + 8] = {};
   uint32_t magic = IPC_MAGIC;
   uint32_t length = 8;
   uint16_t type = 272;
   memcpy(frame, &magic, 4);
   memcpy(frame + 4, &length, 4);
   memcpy(frame + 12, &type, 2);
   // kind 0, type 2, then a text announced longer than the message.
   uint32_t kind = 0;
   uint32_t textLength = 4096;
   memcpy(frame + 24, &kind, 4);
   memcpy(frame + 28, &textLength, 4);
   IPCSocketPart *sock = gClient->connection->sock;
   // Written straight to the socket, past DAZavo_SendMsg, which encodes its arguments itself and
   // so could not announce a text that is not there.
   SSL_Write(sock->ssl, reinterpret_cast<const char *>(frame), sizeof frame);
}

// Declared early because Answer runs a stored line, while RunLine is what stores it.
void RunLine(const std::string &line);

void
Answer(DAZavoArgs *args)
{
   int32_t id = args->in[0].u.d;
   // The answer ends the question for everyone, named as this client's.
   DAZavo_SendMsg(273, gClient, id, IPC_GetThreadID(gClient), 0);
   if (!gOnReply.empty()) {
      std::string line = gOnReply;
      // Cleared before the line runs, so that it runs once and an "onreply" within it can store
      // the next one without being wiped afterwards.
      gOnReply.clear();
      RunLine(line);
   }
}

// The first word picks the message to send and the rest is read according to it. Numbers that are
// missing count as 0, and an unknown word goes to RunControlOpsLine with the stream standing just
// behind it.
void
RunLine(const std::string &line)
{
   std::istringstream in(line);
   std::string verb;
   in >> verb;
   if (verb == "state") {
      int32_t i = 0, v = 0;
      in >> i >> v;
      // An index out of range changes no word, yet the message is sent with it all the same, so a
      // script can show the client such an index.
      if (i >= 0 && i < 4) {
         gWords[i] = v;
      }
      DAZavo_SendMsg(270, gClient, i, v);
   } else if (verb == "guest" || verb == "tools" || verb == "soft") {
      int32_t v = 0;
      in >> v;
      DAZavo_SendMsg(verb == "guest" ? 271 : verb == "tools" ? 279 : 280, gClient, v);
   } else if (verb == "question") {
      int32_t kind = 0, type = 0, id = 0;
      in >> kind >> type >> id;
      std::string rest;
      // "question 0 2 7 Go on?|Yes|No" gives kind 0, type 2, id 7, the text "Go on?" and two
      // choices. Without a bar the list is NULL and its count 0.
      std::getline(in, rest);
      if (!rest.empty() && rest[0] == ' ') {
         rest.erase(0, 1);
      }
      std::vector<std::string> parts;
      size_t at = 0;
      for (;;) {
         size_t bar = rest.find('|', at);
         parts.push_back(rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
         if (bar == std::string::npos) {
            break;
         }
         at = bar + 1;
      }
      std::vector<const char *> choices;
      for (size_t i = 1; i < parts.size(); i++) {
         // These pointers lead into the strings of parts, which must stay unchanged until the
         // message is sent.
         choices.push_back(parts[i].c_str());
      }
      DAZavo_SendMsg(272, gClient, kind, type, parts[0].c_str(),
                     choices.empty() ? NULL : choices.data(), (int32_t)choices.size(), id);
   } else if (verb == "revoke") {
      int32_t id = 0, caller = 0, v = 0;
      in >> id >> caller >> v;
      DAZavo_SendMsg(273, gClient, id, caller, v);
   } else if (verb == "device" || verb == "connect") {
      std::string name, backing;
      in >> name >> backing;
      if (verb == "device") {
         DAZavo_SendMsg(275, gClient, name.c_str());
      } else {
         DAZavo_SendMsg(277, gClient, name.empty() ? NULL : name.c_str(),
                        backing.empty() ? NULL : backing.c_str());
      }
   } else if (verb == "reset") {
      DAZavo_SendMsg(276, gClient);
   } else if (verb == "onreply") {
      // The blank after the verb is kept, which does no harm, as RunLine skips blanks before its
      // first word.
      std::getline(in, gOnReply);
   } else if (verb == "logkeep") {
      int32_t keep = 0;
      in >> keep;
      DAZavo_SendMsg(633, gClient, keep);
   } else if (verb == "garbage") {
      SendGarbage();
   } else if (verb == "die") {
      // Leaves at once, without running exit handlers, as a process that dies in mid-session
      // would.
      _exit(3);
   } else {
      RunControlOpsLine(verb, in);
   }
}

void
Script(DAZavoArgs *args)
{
   RunLine(args->in[0].u.s != NULL ? args->in[0].u.s : "");
}

void
Vanished(IPCThread *thread, void *data, bool unexpected)
{
   gGone = true;
}

} // namespace

void
ServeIpcControl(int fd, bool ssl, const authdstandin::IpcServerVersion &version,
                const std::string &cfgPath)
{
   gVersion = version;
   gPath = cfgPath;
   // The starting words follow from the path: "/vms/on.cfg" gives 1872, 1873, 1878 and 1881.
   gWords[0] = PathSays("on") ? 1872 : 1870;
   gWords[1] = PathSays("suspended") ? 1875 : 1873;
   gWords[2] = PathSays("unready") ? 1877 : 1878;
   gWords[3] = 1881;
   gRefuseAccess = PathSays("refuse-access");
   gNoVersion = PathSays("no-version");
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   Poll_InitGtk(NULL);
   IPC_Init(NULL);
   IPCInitParams own;
   IPC_InitParams(&own, "ruk", 1, 0x10000, false);
   IPC_RemoteInit(&own);
   IPC_RegisterCoreHandlers();
   // Replaces a handler where the others are added, so it has to come after
   // IPC_RegisterCoreHandlers.
   DAZavo_ReplaceReturnHandler(2, 0, QueryInterface);
   DAZavo_RegisterHandler(4, 1, Version);
   DAZavo_RegisterHandler(5, 1, VersionExtended);
   DAZavo_RegisterReturnHandler(382, 1, AccessCheck);
   DAZavo_RegisterReturnHandler(401, 1, QueryState);
   DAZavo_RegisterHandler(445, 1, Script);
   DAZavo_RegisterHandler(450, 1, FullPath);
   DAZavo_RegisterReturnHandler(523, 1, GuestPhase);
   DAZavo_RegisterHandler(570, 1, Answer);
   DAZavo_RegisterHandler(571, 1, Register);
   DAZavo_RegisterReturnHandler(573, 1, IsBlocked);
   // Gets the address of gClient because the client is not declared until further down; its value
   // here is still null.
   RegisterControlOps(gWords, &gClient, gPath);
   DAZavo_Init();

   // The descriptor stays the session's: the channel gets its own copy.
   IPCConnection *conn =
      IPCConnection_New(ssl ? IPC_CONN_SSL_SERVER : IPC_CONN_SOCKET, dup(fd), true);
   IPCInitParams peer;
   IPC_InitParams(&peer, "Quillan", 2, 0x400000, false);
   gClient = IPC_DeclareThread(&peer, conn);
   if (gClient == NULL || IPC_ThreadStartPolling(gClient) != 0) {
      return;
   }
   IPC_SetVanishCallback(gClient, Vanished, NULL);
   while (!gGone) {
      // Blocks until something happens. The handlers and Vanished run inside this call, so the
      // flag is looked at again after each round.
      g_main_context_iteration(NULL, TRUE);
   }
}

} // namespace rukstandin
