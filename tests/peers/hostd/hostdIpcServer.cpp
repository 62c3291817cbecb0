/*
 * hostdIpcServer.cpp --
 *
 *    The stand-in server daemon's IPC side (see hostdIpcServer.h), built
 *    on the same IPC layer as the clients: the layer speaks both sides.
 */

#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hostdIpcServer.h"
#include "dazavo.h"
#include "ipc.h"
#include "panic.h"
#include "poll.h"

namespace hostdstandin {

namespace {

authdstandin::IpcServerVersion gVersion;
bool gGone;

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

/*
 * The daemon's own records: the registered configuration paths, the
 * variables, and the storage of what the handlers answer (the layer
 * encodes it after the handler returns).
 */
std::vector<std::string> gRegistered;
std::map<std::string, std::string> gVariables;
std::string gAnswer;
std::vector<std::string> gTexts;
std::vector<const char *> gArray;

bool
NewInterface(void)
{
   return gVersion.major >= 9;   // register results are API error codes
}

void
Get(DAZavoArgs *args)
{
   const char *name = args->in[1].u.s;
   auto it = name != NULL ? gVariables.find(name) : gVariables.end();
   if (it == gVariables.end()) {
      return;   // no value
   }
   gAnswer = it->second;
   *static_cast<const char **>(args->out[0]) = gAnswer.c_str();
}

int32_t
Set(DAZavoArgs *args)
{
   const char *name = args->in[1].u.s;
   const char *value = args->in[2].u.s;
   if (name == NULL || strncmp(name, "readonly.", 9) == 0) {
      gAnswer = "The variable cannot be set";
      *static_cast<const char **>(args->out[0]) = gAnswer.c_str();
      return -4;
   }
   gVariables[name] = value != NULL ? value : "";
   return 0;
}

/* How the machine list goes out: whole, without its final NULL, or empty. */
enum class ListForm { kWhole, kWithoutEnd, kEmpty };
ListForm gListForm = ListForm::kWhole;

void
Enumerate(DAZavoArgs *args)
{
   gArray.clear();
   for (const std::string &path : gRegistered) {
      gArray.push_back(path.c_str());
   }
   if (gListForm == ListForm::kWhole) {
      gArray.push_back(NULL);
   } else if (gListForm == ListForm::kEmpty) {
      gArray.clear();
   }
   *static_cast<const char ***>(args->out[0]) = gArray.data();
   *static_cast<int32_t *>(args->out[1]) = (int32_t)gArray.size();
}

/*
 * The command "die" ends the daemon in the middle of the request;
 * "list-without-end" and "empty-list" change how later lists go out.
 */
void
Exec(DAZavoArgs *args)
{
   if (g_strcmp0(args->in[0].u.s, "die") == 0) {
      _exit(3);
   }
   if (g_strcmp0(args->in[0].u.s, "list-without-end") == 0) {
      gListForm = ListForm::kWithoutEnd;
   } else if (g_strcmp0(args->in[0].u.s, "empty-list") == 0) {
      gListForm = ListForm::kEmpty;
   }
   gAnswer = std::string("ran ") + (args->in[0].u.s != NULL ? args->in[0].u.s : "");
   *static_cast<const char **>(args->out[0]) = gAnswer.c_str();
}

int32_t
Register(DAZavoArgs *args)
{
   const char *path = args->in[0].u.s;
   bool known = path != NULL &&
                std::find(gRegistered.begin(), gRegistered.end(), path) != gRegistered.end();
   if (path == NULL || known) {
      return NewInterface() ? -20 : 0;
   }
   gRegistered.push_back(path);
   return NewInterface() ? 0 : 1;
}

int32_t
Unregister(DAZavoArgs *args)
{
   const char *path = args->in[0].u.s;
   auto it = path != NULL ? std::find(gRegistered.begin(), gRegistered.end(), path)
                          : gRegistered.end();
   if (it == gRegistered.end()) {
      return NewInterface() ? -11 : 0;
   }
   gRegistered.erase(it);
   return NewInterface() ? 0 : 1;
}

int32_t
Shutdown(DAZavoArgs *args)
{
   return 1;
}

/*
 * Each answer is "<machine>:<query>"; a machine named "refused" fails the
 * query, and one named "short" gets one answer fewer.
 */
int32_t
VMQuery(DAZavoArgs *args)
{
   const char *const *names = static_cast<const char *const *>(args->in[0].u.block.data);
   int n = args->in[0].u.block.length;
   const char *const *queries = static_cast<const char *const *>(args->in[1].u.block.data);
   int m = args->in[1].u.block.length;
   gTexts.clear();
   gArray.clear();
   bool ok = true;
   for (int i = 0; i < n; i++) {
      const char *name = names[i] != NULL ? names[i] : "";
      int answers = strcmp(name, "short") == 0 ? m - 1 : m;
      for (int j = 0; j < answers; j++) {
         ok = ok && strcmp(name, "refused") != 0;
         gTexts.push_back(std::string(name) + ":" + (queries[j] != NULL ? queries[j] : ""));
      }
   }
   for (const std::string &t : gTexts) {
      gArray.push_back(t.c_str());
   }
   *static_cast<const char ***>(args->out[0]) = gArray.data();
   *static_cast<int32_t *>(args->out[1]) = (int32_t)gArray.size();
   return ok;
}

int32_t
IsRegistered(DAZavoArgs *args)
{
   const char *path = args->in[0].u.s;
   if (path == NULL || *path == '\0') {
      return 0;
   }
   *static_cast<uint8_t *>(args->out[0]) =
      std::find(gRegistered.begin(), gRegistered.end(), path) != gRegistered.end();
   return 1;
}

void
Vanished(IPCThread *thread, void *data, bool unexpected)
{
   gGone = true;
}

} // namespace

void
ServeIpcServer(int fd, bool ssl, const authdstandin::IpcServerVersion &version)
{
   gVersion = version;
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   Poll_InitGtk(NULL);
   IPC_Init(NULL);
   IPCInitParams own;
   IPC_InitParams(&own, "serverd", 34, 0x800000, false);
   IPC_RemoteInit(&own);
   IPC_RegisterCoreHandlers();
   DAZavo_ReplaceReturnHandler(2, 0, QueryInterface);
   DAZavo_RegisterHandler(650, 34, Get);
   DAZavo_RegisterReturnHandler(651, 34, Set);
   DAZavo_RegisterHandler(652, 34, Enumerate);
   DAZavo_RegisterHandler(653, 34, Exec);
   DAZavo_RegisterReturnHandler(654, 34, Register);
   DAZavo_RegisterReturnHandler(655, 34, Unregister);
   DAZavo_RegisterReturnHandler(656, 34, Shutdown);
   DAZavo_RegisterReturnHandler(657, 34, VMQuery);
   DAZavo_RegisterReturnHandler(658, 34, IsRegistered);
   gVariables["Resource.cpu.count"] = "4";
   DAZavo_Init();

   // The descriptor stays the session's: the channel gets its own copy.
   IPCConnection *conn =
      IPCConnection_New(ssl ? IPC_CONN_SSL_SERVER : IPC_CONN_SOCKET, dup(fd), true);
   IPCInitParams peer;
   IPC_InitParams(&peer, "Quillan", 2, 0x400000, false);
   IPCThread *client = IPC_DeclareThread(&peer, conn);
   if (client == NULL || IPC_ThreadStartPolling(client) != 0) {
      return;
   }
   IPC_SetVanishCallback(client, Vanished, NULL);
   while (!gGone) {
      g_main_context_iteration(NULL, TRUE);
   }
}

} // namespace hostdstandin
