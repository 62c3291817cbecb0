/*
 * cnx.h --
 *
 *    vmdbLayout::Cnx: one database connection of the console with the
 *    mounts made over it.  Connect logs in to a host's database service
 *    through the client library, which attaches the peer as an element of
 *    "/db/connection/#"; the Cnx then mounts the host's "/db/info/" under a
 *    new element of "/rmtDb/#/" and offers the mount requests through which
 *    the peer's subtrees appear locally, and the query that finds a host's
 *    subtrees.  ConnectDuz does the same for one machine's display service.
 *
 *    The committed mount list of the connection ("type/sub/mountState/
 *    val/path/#/") is the only record of its mounts.  When the connection's
 *    "lastError" turns non-zero (the peer failed or went away) the Cnx
 *    deletes itself, announcing it through destroyedSignal; its destructor
 *    disconnects and unsets the local copies of everything it mounted.
 *
 *    The connector seam: Connect and ConnectDuz reach the peer through two
 *    replaceable functions, by default the client library's
 *    VMClient_ConnectVmdb and VMClient_ConnectDUZProcess.
 *
 *    User name and password stay in memory for the object's life (a display
 *    connection copied from a host connection logs in again with them); they
 *    are never written to the database or a log.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <sigc++/functors/slot.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/context.h"
#include "vmdbxx/error.h"

namespace vmdbLayout {

namespace rpc {
class Mgr;
}

class Cnx : public sigc::trackable
{
public:
   typedef sigc::slot<void> DoneSlot;
   typedef sigc::slot<void, const vmdb::Error &> ErrorSlot;
   typedef sigc::slot<void, const std::list<std::string> &> QuerySlot;

   /* VMClient_ConnectVmdb's form. */
   typedef std::function<VmdbResult(VmdbCtx *ctx, VmdbPoll *poll, const char *hostSpec,
                                    const char *user, const char *password, char *cnxPath,
                                    bool *useSSL, char **errorText)>
      Connector;
   /* VMClient_ConnectDUZProcess's form, without the descriptor outputs. */
   typedef std::function<VmdbResult(const char *host, int port, const char *cfgPath,
                                    const char *user, const char *password,
                                    const char *program, const char *vmPath, char *cnxPath,
                                    bool mFlag, VmdbCtx *ctx, VmdbPoll *poll,
                                    char **errorText)>
      DuzConnector;

   Cnx(rpc::Mgr *rpcMgr, const vmdb::Ref<vmdb::Context> &ctx);
   /* An unattached copy: same manager, host, port, credentials, connectors. */
   Cnx(const Cnx &other);
   ~Cnx();

   Cnx &operator=(const Cnx &) = delete;

   void SetRemote(const std::string &host, const std::string &user,
                  const std::string &password);
   void Connect(const DoneSlot &done, const ErrorSlot &error);
   /* Throws vmdb::Error on failure. */
   void ConnectDuz(const std::string &program, bool mFlag, const std::string &cfgPath,
                   const std::string &vmPath);

   bool IsClosing() const { return closing; }
   bool IsRemote() const { return remote; }
   bool IsSecure() const;

   const std::string &GetHost() const { return host; }
   uint32_t GetPort() const { return port; }
   /* The login of a remote connection, for services reached beside it. */
   const std::string &GetUser() const { return user; }
   const std::string &GetPassword() const { return password; }
   const std::string &GetCnxPath() const { return cnxPath; }
   const std::string &GetRmtDbPath() const { return rmtDbPath; }

   void SetConnector(const Connector &connector) { connect = connector; }
   void SetDuzConnector(const DuzConnector &connector) { connectDuz = connector; }

   /* Mounts (the connection must be attached); outcomes reach the slots. */
   void Mount(const std::vector<std::string> &remotePaths,
              const std::vector<std::string> &localPaths, const DoneSlot &done,
              const ErrorSlot &error);
   void MountPath(const std::string &remotePath, const std::string &localPath,
                  const DoneSlot &done, const ErrorSlot &error);
   void MountHost(const std::string &path, const DoneSlot &done, const ErrorSlot &error);
   void MountDuz(const std::string &base, const DoneSlot &done, const ErrorSlot &error);
   static std::vector<std::string> GetVMMountPaths(const std::string &base);
   void MountVMPaths(const std::string &base, const DoneSlot &done, const ErrorSlot &error);
   void Unmount(const std::vector<std::string> &localPaths, const DoneSlot &done,
                const ErrorSlot &error);
   void UnmountVM(const std::string &base, const DoneSlot &done, const ErrorSlot &error);
   void UnmountDuz(const std::string &base, const DoneSlot &done, const ErrorSlot &error);
   /* The committed mount entry whose "local" is `localPath`, or "". */
   std::string FindMount(const std::string &localPath);

   /* The host's subtrees under "/host2/#/"; requires Connect. */
   void Query(const QuerySlot &done, const ErrorSlot &error);

   sigc::signal<void> destroyedSignal;

private:
   void Init();
   void AttachConnection(const std::string &nodePath);
   void OnLastError();
   void GetQueryMatches(rpc::Cmd cmd, const QuerySlot &done, const ErrorSlot &error);

   rpc::Mgr *rpcMgr;
   VmdbPoll *poll;
   vmdb::Ref<vmdb::Context> ctx;
   bool closing;
   bool remote;
   std::string host;
   uint32_t port;
   std::string user;
   std::string password;
   std::string cnxPath;
   std::string mountStatePath;
   std::string rmtDbPath;
   bool secure;
   Connector connect;
   DuzConnector connectDuz;
};

} // namespace vmdbLayout
