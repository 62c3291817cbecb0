/*
 * cnx.cpp --
 *
 *    Connecting, attaching, mounting, querying and letting go of one
 *    database connection.
 */

#include "vmdbLayout/cnx.h"

#include <cctype>
#include <cstdlib>

#include <sigc++/adaptors/bind.h>

#include "runtimeHooks.h"
#include "vmdbCnx.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbLayout/req.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/proxyContext.h"

#include "vmclient.h"

namespace vmdbLayout {

// Logs in to a peer, attaches the resulting connection node and manages the mounts made over it.
// SetRemote must come before the connection is attached; without it the local host is used.
// Connect and ConnectDuz both go through AttachConnection, which sets cnxPath and mountStatePath,
// and the mount methods build on these. Mounts and unmounts are requests whose results arrive
// later through the caller's slots. A non-zero lastError deletes the object, and the destructor
// disconnects and clears the local copies.
static const char kUnit[] = LAYOUT_UNIT("cnx");
static const uint32_t kDefaultPort = 902;

static VmdbResult
DefaultConnect(VmdbCtx *ctx, VmdbPoll *poll, const char *hostSpec, const char *user,
               const char *password, char *cnxPath, bool *useSSL, char **errorText)
{
   return VMClient_ConnectVmdb(ctx, poll, hostSpec, user, password, cnxPath, useSSL,
                               errorText);
}

static VmdbResult
DefaultConnectDuz(const char *host, int port, const char *cfgPath, const char *user,
                  const char *password, const char *program, const char *vmPath,
                  char *cnxPath, bool mFlag, VmdbCtx *ctx, VmdbPoll *poll, char **errorText)
{
   return VMClient_ConnectDUZProcess(host, port, cfgPath, user, password, program, vmPath,
                                     cnxPath, nullptr, nullptr, nullptr, mFlag, ctx, poll,
                                     errorText);
}

/*
 * The port after a host text's last ":": decimal digits, possibly followed
 * by blanks, naming a port from 1 to 65535.  Anything else (a sign, other
 * characters, a number that does not fit) is not a port.
 */
static bool
ParsePort(const std::string &text, uint32_t *port)
{
   size_t i = 0;
   // Leading blanks are accepted too, so " 902 " gives 902.
   while (i < text.size() && isspace((unsigned char)text[i])) {
      i++;
   }
   size_t digits = i;
   uint32_t value = 0;
   while (i < text.size() && isdigit((unsigned char)text[i])) {
      value = value * 10 + (uint32_t)(text[i] - '0');
      // Tested after each digit, so value stays below 655360 and cannot wrap however long the text
      // is: "70000" is refused at its fifth digit.
      if (value > 65535) {
         return false;
      }
      i++;
   }
   // Refuses text without a digit in front, such as "" or "abc", and also "0" and "000".
   if (i == digits || value == 0) {
      return false;
   }
   while (i < text.size() && isspace((unsigned char)text[i])) {
      i++;
   }
   if (i != text.size()) {
      return false;
   }
   *port = value;
   return true;
}

/* An error built from a connect's result and its allocated text. */
static vmdb::Error
ConnectError(VmdbResult res, char *errorText)
{
   // The text is copied before its buffer is freed; a null pointer gives an empty text.
   std::string text = errorText != nullptr ? errorText : "";
   free(errorText);
   return vmdb::Error(res, text);
}

static void
Report(const Cnx::ErrorSlot &error, const vmdb::Error &e)
{
   // With an empty or blocked slot the failure is dropped without a message.
   if (!error.empty() && !error.blocked()) {
      error(e);
   }
}

Cnx::Cnx(rpc::Mgr *mgr, const vmdb::Ref<vmdb::Context> &parent)
   : rpcMgr(mgr),
     poll(nullptr),
     ctx(parent->NewChild(9)),
     closing(false),
     remote(false),
     port(kDefaultPort),
     secure(false),
     connect(DefaultConnect),
     connectDuz(DefaultConnectDuz)
{
   Init();
}

// The connection paths and destroyedSignal are not copied. Destroying the copy therefore leaves
// the source's connection alone, and listeners of the source do not hear of the copy.
Cnx::Cnx(const Cnx &other)
   : sigc::trackable(),
     rpcMgr(other.rpcMgr),
     poll(nullptr),
     ctx(other.ctx->NewChild(9)),
     closing(false),
     remote(other.remote),
     host(other.host),
     port(other.port),
     user(other.user),
     password(other.password),
     secure(false),
     connect(other.connect),
     connectDuz(other.connectDuz)
{
   Init();
}

void
Cnx::Init()
{
   ctx->SetCurrentPath("/");
   // Held for the object's whole life and released at the end of the destructor.
   poll = Vmdb_GetPoll(ctx->GetVmdbCtx());
   LAYOUT_ASSERT(kUnit, poll != nullptr);
}

Cnx::~Cnx()
{
   // Set before the signal goes out, so that listeners see IsClosing() return true. The connection
   // and its paths are still in place while they run.
   closing = true;
   destroyedSignal.emit();
   destroyedSignal.clear();

   if (!cnxPath.empty()) {
      std::vector<std::string> locals;
      try {
         // The mount list lies below the connection's own node, so the local paths are collected
         // before the disconnect. If reading fails, those found so far are still unset.
         for (vmdb::ChildIter it = ctx[mountStatePath + "val/path/#"].Children(); it; ++it) {
            locals.push_back(ctx[*it + "local/"]);
         }
      } catch (const vmdb::Error &e) {
         Log("vmdbLayout::Cnx::~Cnx: reading the mounts of %s failed: %d %s\n",
             cnxPath.c_str(), e.GetCode(), e.what());
      }
      if (Vmdb_Disconnect(Vmdb_GetDb(ctx->GetVmdbCtx()), cnxPath.c_str()) < 0) {
         LAYOUT_NOT_IMPLEMENTED(kUnit);
      }
      cnxPath.clear();
      // Empty when the connection came from ConnectDuz. It goes last in the list, after the info/
      // mount that lies beneath it.
      if (!rmtDbPath.empty()) {
         locals.push_back(rmtDbPath);
      }
      for (const std::string &local : locals) {
         try {
            ctx[local].Unset();
         } catch (const vmdb::Error &e) {
            /* The others still go: one stale copy must not keep the rest. */
            Log("vmdbLayout::Cnx::~Cnx: unset of %s failed: %d %s\n", local.c_str(),
                e.GetCode(), e.what());
         }
      }
   }
   VmdbPoll_Release(poll);
}

void
Cnx::SetRemote(const std::string &hostText, const std::string &userName,
               const std::string &pass)
{
   LAYOUT_ASSERT(kUnit, cnxPath.empty());
   remote = true;
   size_t colon = hostText.rfind(':');
   uint32_t number;
   // "server:903" gives host "server" and port 903, while "server" alone gets port 902. When the
   // part after the last colon is not a port, the whole text is kept as the host.
   if (colon != std::string::npos && ParsePort(hostText.substr(colon + 1), &number)) {
      host = hostText.substr(0, colon);
      port = number;
   } else {
      host = hostText;
      port = kDefaultPort;
   }
   user = userName;
   password = pass;
}

bool
Cnx::IsSecure() const
{
   // The flag gets its value from Connect or ConnectDuz, so it says nothing before a connection is
   // attached.
   LAYOUT_ASSERT(kUnit, !cnxPath.empty());
   return secure;
}

void
Cnx::Connect(const DoneSlot &done, const ErrorSlot &error)
{
   try {
      char nodePath[VMDB_PATH_SIZE] = "";
      bool useSSL = false;
      char *errorText = nullptr;
      std::string address = host + ":" + std::to_string(port);
      VmdbResult res = remote ? connect(ctx->GetVmdbCtx(), poll, address.c_str(), user.c_str(),
                                        password.c_str(), nodePath, &useSSL, &errorText)
                              : connect(ctx->GetVmdbCtx(), poll, nullptr, nullptr, nullptr,
                                        nodePath, &useSSL, &errorText);
      // Built before the result is tested, so that the connector's text is freed on success as
      // well.
      vmdb::Error err = ConnectError(res, errorText);
      if (res < 0) {
         throw err;
      }
      AttachConnection(nodePath);
      // A local connection counts as secure; for a remote one the connector's answer decides.
      secure = remote ? useSSL : true;
      rmtDbPath = ctx->GetCurrentPath() + ctx["/rmtDb/#/"].NewArrayIndex();
      // The caller's done slot belongs to this mount, so a return from Connect does not yet mean
      // success. If something fails after the attach, cnxPath stays set and the destructor still
      // disconnects.
      MountPath("/db/info/", rmtDbPath + "info/", done, error);
   } catch (const vmdb::Error &e) {
      Report(error, e);
   }
}

void
Cnx::ConnectDuz(const std::string &program, bool mFlag, const std::string &cfgPath,
                const std::string &vmPath)
{
   char nodePath[VMDB_PATH_SIZE] = "";
   char *errorText = nullptr;
   VmdbResult res =
      remote ? connectDuz(host.c_str(), (int)port, cfgPath.c_str(), user.c_str(),
                          password.c_str(), program.c_str(), vmPath.c_str(), nodePath, mFlag,
                          ctx->GetVmdbCtx(), poll, &errorText)
             : connectDuz(nullptr, 0, cfgPath.c_str(), nullptr, nullptr, program.c_str(),
                          vmPath.c_str(), nodePath, mFlag, ctx->GetVmdbCtx(), poll,
                          &errorText);
   vmdb::Error err = ConnectError(res, errorText);
   if (res < 0) {
      throw err;
   }
   // Nothing is mounted here, and rmtDbPath stays empty; the caller asks for the mounts it needs,
   // for example with MountDuz.
   AttachConnection(nodePath);
   secure = true;
}

void
Cnx::AttachConnection(const std::string &nodePath)
{
   /*
    * A connection that has already failed (its peer hung up between the
    * login and now) is a failed connect, not a broken contract: drop it
    * and report its error.
    */
   int lastError = ctx[nodePath + "lastError/"];
   if (lastError != 0) {
      // cnxPath is not set yet, so the destructor will not disconnect this node again.
      Vmdb_Disconnect(Vmdb_GetDb(ctx->GetVmdbCtx()), nodePath.c_str());
      // Failures are negative codes: a lastError of -5 is passed on as it is, while 5 becomes
      // VMDB_E_FAIL.
      throw vmdb::Error(lastError < 0 ? lastError : VMDB_E_FAIL);
   }
   cnxPath = nodePath;
   mountStatePath = nodePath + "type/sub/mountState/";
   ctx[nodePath + "lastError/"].RegisterCallback(sigc::mem_fun(*this, &Cnx::OnLastError),
                                                 false);
}

void
Cnx::OnLastError()
{
   int lastError = ctx[cnxPath + "lastError/"];
   LAYOUT_ASSERT(kUnit, lastError != 0);
   // The object must have been created with new, and no member may be touched after this line.
   // Holders of a pointer learn of the end through destroyedSignal.
   delete this;
}

void
Cnx::Mount(const std::vector<std::string> &remotePaths,
           const std::vector<std::string> &localPaths, const DoneSlot &done,
           const ErrorSlot &error)
{
   try {
      rpc::Req req = rpcMgr->NewDbReq(mountStatePath + "req/#/");
      // The two lists are read in pairs: entry i mounts remotePaths[i] at localPaths[i]. All pairs
      // travel in one request and share one outcome.
      LAYOUT_ASSERT(kUnit, remotePaths.size() == localPaths.size());
      for (size_t i = 0; i < remotePaths.size(); i++) {
         std::string entry = req["val/path/#/"].NewArrayIndex();
         req[entry + "remote/"] = vmdb::Value(remotePaths[i]);
         req[entry + "local/"] = vmdb::Value(localPaths[i]);
      }
      req->doneSignal.connect(done);
      req->errorSignal.connect(error);
      // The bind keeps its own copies of the paths and slots, so a retry can build a new request
      // after the caller's arguments are gone.
      req->retrySignal.connect(
         sigc::bind(sigc::mem_fun(*this, &Cnx::Mount), remotePaths, localPaths, done, error));
      req->Submit();
   } catch (const vmdb::Error &e) {
      Report(error, e);
   }
}

void
Cnx::MountPath(const std::string &remotePath, const std::string &localPath,
               const DoneSlot &done, const ErrorSlot &error)
{
   Mount(std::vector<std::string>{remotePath}, std::vector<std::string>{localPath}, done,
         error);
}

void
Cnx::MountHost(const std::string &path, const DoneSlot &done, const ErrorSlot &error)
{
   MountPath(path, path, done, error);
}

void
Cnx::MountDuz(const std::string &base, const DoneSlot &done, const ErrorSlot &error)
{
   MountPath(base + "duz/", base + "duz/", done, error);
}

std::vector<std::string>
Cnx::GetVMMountPaths(const std::string &base)
{
   std::vector<std::string> paths;
   // Mounting and unmounting a machine both use this list, which keeps them matched. The names are
   // simply appended, so base must end in a slash: "/vm/1/" gives "/vm/1/cfgPath/".
   for (const char *name : {"cfgPath/", "ruk/", "msg/", "led/", "guest/", "status/", "user/",
                            "cmd/", "snapshot/"}) {
      paths.push_back(base + name);
   }
   return paths;
}

void
Cnx::MountVMPaths(const std::string &base, const DoneSlot &done, const ErrorSlot &error)
{
   std::vector<std::string> paths = GetVMMountPaths(base);
   Mount(paths, paths, done, error);
}

void
Cnx::Unmount(const std::vector<std::string> &localPaths, const DoneSlot &done,
             const ErrorSlot &error)
{
   try {
      rpc::Req req = rpcMgr->NewDbReq(mountStatePath + "req/#/");
      for (const std::string &local : localPaths) {
         std::string entry = FindMount(local);
         // Each path must be in the committed mount list; asking to unmount one that is not there
         // fails the assertion.
         LAYOUT_ASSERT(kUnit, !entry.empty());
         // FindMount returns an absolute path, but the request needs one relative to itself.
         // Cutting off mountStatePath leaves, for example, "val/path/3/", whose "present/" is then
         // set to false.
         req[entry.substr(mountStatePath.size()) + "present/"] = vmdb::Value(false);
      }
      req->doneSignal.connect(done);
      req->errorSignal.connect(error);
      req->retrySignal.connect(
         sigc::bind(sigc::mem_fun(*this, &Cnx::Unmount), localPaths, done, error));
      req->Submit();
   } catch (const vmdb::Error &e) {
      Report(error, e);
   }
}

void
Cnx::UnmountVM(const std::string &base, const DoneSlot &done, const ErrorSlot &error)
{
   Unmount(GetVMMountPaths(base), done, error);
}

void
Cnx::UnmountDuz(const std::string &base, const DoneSlot &done, const ErrorSlot &error)
{
   Unmount(std::vector<std::string>{base + "duz/"}, done, error);
}

std::string
Cnx::FindMount(const std::string &localPath)
{
   for (vmdb::ChildIter it = ctx[mountStatePath + "val/path/#"].Children(); it; ++it) {
      // An exact text comparison, so a missing final slash means no match.
      if (ctx[*it + "local/"] == localPath) {
         return ctx->GetAbsPath(*it);
      }
   }
   return "";
}

void
Cnx::Query(const QuerySlot &done, const ErrorSlot &error)
{
   try {
      // The command array is reached through the host's mounted info/ subtree, so the mount
      // started by Connect has to be done first.
      rpc::Cmd cmd = rpcMgr->NewCmd(rmtDbPath + "info/cmd/##/", "query");
      cmd.In("searchPath/") = vmdb::Value("/host2/#/");
      // The signal supplies the command as the first argument, and the bound slots follow it.
      cmd->doneSignal.connect(
         sigc::bind(sigc::mem_fun(*this, &Cnx::GetQueryMatches), done, error));
      cmd->errorSignal.connect(error);
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      Report(error, e);
   }
}

void
Cnx::GetQueryMatches(rpc::Cmd cmd, const QuerySlot &done, const ErrorSlot &error)
{
   std::list<std::string> matches;
   try {
      for (vmdb::ChildIter it = cmd.Out("match/#/").Children(); it; ++it) {
         matches.push_back(cmd.Out(*it + "path/"));
      }
   } catch (const vmdb::Error &e) {
      // One unreadable match discards the whole list, and done is not called. A host without
      // matches is no error: done then gets an empty list.
      Report(error, e);
      return;
   }
   if (!done.empty() && !done.blocked()) {
      // Called outside the try block, so a vmdb::Error thrown by the slot travels back to the
      // command, which reports it through errorSignal.
      done(matches);
   }
}

} // namespace vmdbLayout
