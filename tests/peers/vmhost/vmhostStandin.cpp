/*
 * vmhostStandin.cpp --
 *
 *    The stand-in host publisher and the helpers of the stand-in programs.
 */

#include "vmhostStandin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "authdStandin.h"
#include "cnx.h"
#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbCmdMod.h"
#include "vmdbCnx.h"
#include "vmdbPath.h"
#include "vmdbPeer.h"
#include "vmdbPoll.h"
#include "vmdbSchemaInstall.h"

namespace {

struct Server {
   VmHostOptions opts;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
};

Server gServer;

/*
 * One authentication-service conversation, served on the loop a line at a
 * time, so that a client that stalls holds up no other.
 */
struct Conversation {
   int fd;
   std::string line;          // received bytes of the line not yet complete
   std::string user;
   bool loggedIn = false;
};

/* Replies are small; a client that lets them pile up unread is dropped. */
bool
WriteAll(int fd, const std::string &s)
{
   size_t off = 0;
   while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += (size_t)n;
   }
   return true;
}

/* The database service: the connection holds the pipe, which closes the
 * socket when the connection ends. */
bool
PublishOn(VmdbPipe *pipe)
{
   char node[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_ConnectSimple(gServer.db, VMDB_CNX_PUB, pipe, gServer.poll, node);
   if (res < 0) {
      fprintf(stderr, "vmhost: connect failed\n");
      return false;
   }
   return true;
}

/* A database service of protocol 1.2: its pipe waits for the client's
 * first offer, which is refused, and is published once the client has
 * come down to 1.2. */
struct OlderOffer {
   VmdbPipe *pipe;
};

void
OnOlderOffer(void *data)
{
   OlderOffer *o = static_cast<OlderOffer *>(data);
   bool gone = VmdbPipe_Pump(o->pipe) < 0;
   if (!gone && !(VmdbPipe_GetState(o->pipe) & VMDB_PIPE_READABLE)) {
      return;   // the offer is not all in yet
   }
   VmdbPoll_RemoveWatch(gServer.poll, VMDB_POLL_READ, OnOlderOffer, o);
   if (gone || !VmdbPeer_RefuseFirstOffer(o->pipe)) {
      fprintf(stderr, "vmhost: no version offer to refuse\n");
   } else {
      PublishOn(o->pipe);
   }
   VmdbPipe_Release(o->pipe);
   delete o;
}

bool
Publish(int fd)
{
   int fl = fcntl(fd, F_GETFL);
   fcntl(fd, F_SETFL, fl | O_NONBLOCK);
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   if (pipe == nullptr) {
      close(fd);
      return false;
   }
   VmdbPipe_AddRef(pipe);
   if (gServer.opts.refuse13) {
      VmdbPoll_AddWatch(gServer.poll, VMDB_POLL_READ, OnOlderOffer, new OlderOffer{pipe},
                        fd);
      return true;
   }
   bool ok = PublishOn(pipe);
   VmdbPipe_Release(pipe);
   return ok;
}

/* A socket handed to a service that never speaks on it: closed once the
 * client has gone. */
void
OnHeld(void *data)
{
   int fd = (int)(intptr_t)data;
   char buf[256];
   ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
   if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
      return;
   }
   VmdbPoll_RemoveWatch(gServer.poll, VMDB_POLL_READ, OnHeld, data);
   close(fd);
}

void
Hold(int fd)
{
   VmdbPoll_AddWatch(gServer.poll, VMDB_POLL_READ, OnHeld, (void *)(intptr_t)fd, fd);
}

enum class Next { MORE, HANDED_OVER, CLOSE };

/* One command line of the conversation (CR LF removed). */
Next
Converse(Conversation *c, const std::string &rawLine)
{
   int fd = c->fd;
   std::string verb, arg;
   if (!authdstandin::ParseCommand(rawLine, &verb, &arg)) {
      return WriteAll(fd, authdstandin::kRefusedLine) ? Next::MORE : Next::CLOSE;
   }
   std::string reply;
   if (verb == "USER") {
      c->user = arg;
      reply = authdstandin::ReplyLine("331 Password required for " + c->user + ".");
   } else if (verb == "PASS" || verb == "XPAS") {
      std::string password = arg;
      if (verb == "XPAS") {
         char key[CNX_SCRAMBLE_KEY_LEN + 1];
         Cnx_GetScrambleKey(key);
         char *plain = Cnx_UnscramblePassword(arg.c_str(), key);
         password = plain != nullptr ? plain : "";
         free(plain);
      }
      c->loggedIn = gServer.opts.user.empty() ||
                    (c->user == gServer.opts.user && password == gServer.opts.password);
      reply = c->loggedIn ? authdstandin::ReplyLine("230 User " + c->user + " logged in.")
                          : "530 Login incorrect.\r\n";
   } else if (!c->loggedIn) {
      reply = "530 Please login with USER and PASS.\r\n";
   } else if (verb == "GLOBAL" || verb == "CONNECT" || verb == "CONNECT_NOSTART") {
      std::string service = arg.substr(arg.rfind(' ') + 1);
      if (service == "server-vmdb" && gServer.opts.legacy) {
         reply = authdstandin::ReplyLine("500 Unknown service " + service);
      } else {
         if (!WriteAll(fd, authdstandin::ReplyLine("200 Connect " + arg))) {
            return Next::CLOSE;
         }
         if ((service == "server-vmdb" || service == "ruk-vmdb") && !gServer.opts.silent) {
            Publish(fd);
            return Next::HANDED_OVER;
         }
         if (service == "remoteDevice") {
            VmHost_ServeRemoteDevice(fd, gServer.poll);
            return Next::HANDED_OVER;
         }
         if (service == "duz") {
            WriteAll(fd, "duz " + arg.substr(0, arg.rfind(' ')) + "\n");
         }
         Hold(fd);
         return Next::HANDED_OVER;
      }
   } else {
      reply = authdstandin::ReplyLine("500 Unknown command " + verb);
   }
   return WriteAll(fd, reply) ? Next::MORE : Next::CLOSE;
}

/*
 * Reads what has come, a byte at a time so that nothing meant for the
 * service after the hand-over is taken from the socket.
 */
void
OnConversation(void *data)
{
   Conversation *c = static_cast<Conversation *>(data);
   Next next = Next::MORE;
   while (next == Next::MORE) {
      char ch;
      ssize_t n = recv(c->fd, &ch, 1, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno == EAGAIN) {
         return;
      }
      if (n <= 0) {
         next = Next::CLOSE;
         break;
      }
      c->line.push_back(ch);
      if (ch == '\n') {
         next = Converse(c, c->line);
         c->line.clear();
      } else if (c->line.size() > 65536) {
         next = Next::CLOSE;
      }
   }
   VmdbPoll_RemoveWatch(gServer.poll, VMDB_POLL_READ, OnConversation, c);
   if (next == Next::CLOSE) {
      close(c->fd);
   }
   delete c;
}

void
OnAccept(void *)
{
   int fd = accept4(gServer.opts.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd < 0) {
      return;
   }
   if (!WriteAll(fd, authdstandin::Banner("1.10", false))) {
      close(fd);
      return;
   }
   Conversation *c = new Conversation{fd};
   VmdbPoll_AddWatch(gServer.poll, VMDB_POLL_READ, OnConversation, c, fd);
}

/* Traversal names the "#" pattern too; only elements are connections. */
bool
AnyConnection(VmdbCtx *ctx)
{
   char child[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, "/db/connection/", child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      char name[VMDB_PATH_SIZE];
      if (VmdbPath_GetName(child, name) >= 0 && strcmp(name, "#") != 0) {
         return true;
      }
   }
   return false;
}

/*
 * Control channels: what a real host or machine process writes and
 * fixtures cannot foresee, one statement a line, each answered "ok" or
 * "error CODE": the database peer's "node" and "value" statements,
 * "unset PATH", and "dump PATH" (every value below PATH as "PATH VALUE"
 * lines before the "ok").  Lines and dumps are bounded.
 */
const size_t kControlLineMax = 256 * 1024;   // a status text of 100 KiB fits
const size_t kDumpMax = 4096;   // values in one dump
const int kDumpDepth = 24;

struct Control {
   int fd;
   VmdbPoll *poll;
   VmdbDb *db;
   VmdbCtx *ctx;
   std::string pending;
};

void
Dump(Control *c, const std::string &path, int depth, size_t *count, std::string *out)
{
   char child[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(c->ctx, path.c_str(), child);
        r == VMDB_S_OK && *count < kDumpMax; r = Vmdb_GetNextSibling(c->ctx, child, child)) {
      char abs[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(c->ctx, child, abs) < 0 || !VmdbPath_HasNoPattern(abs)) {
         continue;
      }
      char *value = nullptr;
      if (Vmdb_IsSet(c->ctx, abs) == VMDB_S_OK &&
          Vmdb_AllocGet(c->ctx, nullptr, abs, &value) >= 0 && value != nullptr) {
         *out += std::string(abs) + " " + value + "\n";
         (*count)++;
      }
      free(value);
      if (depth < kDumpDepth) {
         Dump(c, abs, depth + 1, count, out);
      }
   }
}

std::string
RunControl(Control *c, const std::string &line)
{
   std::istringstream ls(line);
   std::string kw, path;
   ls >> kw >> path;
   VmdbResult res;
   std::string out;
   if (kw.empty() || kw[0] == ';') {
      res = VMDB_S_OK;
   } else if (kw == "unset") {
      res = Vmdb_Unset(c->ctx, path.c_str());
   } else if (kw == "dump") {
      size_t count = 0;
      res = path.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
      if (res >= 0) {
         Dump(c, path, 0, &count, &out);
      }
   } else if (kw == "node" || kw == "value") {
      int bad = 0;
      res = VmdbPeer_LoadFixture(c->db, line, &bad);
   } else {
      res = VMDB_E_INVALID_ARG;
   }
   return out + (res < 0 ? "error " + std::to_string(res) + "\n" : "ok\n");
}

void
OnControl(void *data)
{
   Control *c = static_cast<Control *>(data);
   char buf[4096];
   ssize_t n = read(c->fd, buf, sizeof buf);
   if (n <= 0 || c->pending.size() + n > kControlLineMax) {
      /* Closed, or a line past the bound: the channel ends. */
      VmdbPoll_RemoveWatch(c->poll, VMDB_POLL_READ, OnControl, c);
      close(c->fd);
      delete c;
      return;
   }
   c->pending.append(buf, n);
   size_t nl;
   while ((nl = c->pending.find('\n')) != std::string::npos) {
      std::string line = c->pending.substr(0, nl);
      c->pending.erase(0, nl + 1);
      if (!WriteAll(c->fd, RunControl(c, line))) {
         break;
      }
   }
}

struct ControlListener {
   int fd;
   VmdbPoll *poll;
   VmdbDb *db;
   VmdbCtx *ctx;
};

void
OnControlConnect(void *data)
{
   ControlListener *l = static_cast<ControlListener *>(data);
   int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd >= 0) {
      VmHost_AttachControl(l->poll, l->db, l->ctx, fd);
   }
}

} // namespace

void
VmHost_AttachControl(VmdbPoll *poll, VmdbDb *db, VmdbCtx *ctx, int fd)
{
   Control *c = new Control{fd, poll, db, ctx, std::string()};
   VmdbPoll_AddWatch(poll, VMDB_POLL_READ, OnControl, c, fd);
}

bool
VmHost_ListenControl(VmdbPoll *poll, VmdbDb *db, VmdbCtx *ctx, const std::string &key)
{
   const char *dir = getenv("TAMRIC_RUK_STANDIN_CONTROL");
   if (dir == nullptr || dir[0] == '\0') {
      return false;
   }
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   std::string path = std::string(dir) + "/" + key;
   if (path.size() >= sizeof addr.sun_path) {
      fprintf(stderr, "vmhost: control socket name too long: %s\n", path.c_str());
      return false;
   }
   strcpy(addr.sun_path, path.c_str());
   unlink(path.c_str());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) {
      fprintf(stderr, "vmhost: cannot listen on %s\n", path.c_str());
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   VmdbPoll_AddWatch(poll, VMDB_POLL_READ, OnControlConnect,
                     new ControlListener{fd, poll, db, ctx}, fd);
   return true;
}

int
VmHost_LoadFixture(VmdbDb *db, const std::string &text, int *badLine)
{
   std::istringstream in(text);
   std::string line;
   int n = 0;
   while (std::getline(in, line)) {
      n++;
      std::istringstream ls(line);
      std::string kw, path, second;
      unsigned prot = 7;
      ls >> kw >> path >> second >> prot;
      bool oneOf = kw == "node" && second == "ONEOF";
      VmdbResult res;
      if (kw == "xref" || oneOf) {
         size_t cut = path.size() >= 2 ? path.rfind('/', path.size() - 2) : std::string::npos;
         if (cut == std::string::npos) {
            *badLine = n;
            return VMDB_E_INVALID_ARG;
         }
         std::string parent = path.substr(0, cut + 1);
         std::string name = path.substr(cut + 1, path.size() - cut - 2);
         res = oneOf ? VmdbSchema_DeclareNode(db, parent.c_str(), name.c_str(), prot, 0, 0,
                                              VMDB_TYPE_ONEOF, NULL)
                     : VmdbSchema_DeclareXref(db, parent.c_str(), name.c_str(), 7, 0, 0,
                                              second.c_str());
      } else {
         int bad = 0;
         res = VmdbPeer_LoadFixture(db, line, &bad);
      }
      if (res < 0) {
         *badLine = n;
         return res;
      }
   }
   return VMDB_S_OK;
}

int
VmHost_Serve(const VmHostOptions &opts)
{
   signal(SIGPIPE, SIG_IGN);
   gServer.opts = opts;
   if (Vmdb_AllocDb(&gServer.db) < 0) {
      fprintf(stderr, "vmhost: cannot create the database\n");
      return 1;
   }
   if (opts.schema && VmdbSchemaDecl_InstallAll(gServer.db, nullptr) < 0) {
      fprintf(stderr, "vmhost: cannot declare the schema\n");
      return 1;
   }
   for (const std::string &f : opts.fixtures) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      int bad = 0;
      VmdbResult res = VmHost_LoadFixture(gServer.db, ss.str(), &bad);
      if (!in || res < 0) {
         fprintf(stderr, "vmhost: %s:%d: %s\n", f.c_str(), bad, Vmdb_GetErrorText(res));
         return 1;
      }
   }
   gServer.poll = VmdbPollPlain_Alloc();
   VmdbCtx *ctx;
   Vmdb_AllocCtx(gServer.db, &ctx);
   Vmdb_PollRegister(ctx, gServer.poll);
   if (!opts.duzKey.empty()) {
      // The display program publishes its machine's display subtree.
      std::string p = "/vm/#" + opts.duzKey + "/duz/process";
      Vmdb_Set(ctx, p.c_str(), "standin");
   }
   VmdbCmdMod *mod = nullptr;
   if (!opts.noCmd && VmdbCmdMod_Attach(ctx, gServer.poll, &mod) < 0) {
      fprintf(stderr, "vmhost: cannot start the command module\n");
      return 1;
   }
   for (int fd : opts.pipeFds) {
      if (!Publish(fd)) {
         return 1;
      }
   }
   if (opts.listenFd >= 0) {
      VmdbPoll_AddWatch(gServer.poll, VMDB_POLL_READ, OnAccept, nullptr, opts.listenFd);
   }
   if (opts.controlFd >= 0) {
      VmHost_AttachControl(gServer.poll, gServer.db, ctx, opts.controlFd);
   }
   if (!opts.duzKey.empty()) {
      VmHost_ListenControl(gServer.poll, gServer.db, ctx, opts.duzKey);
   }
   if (opts.onServe) {
      opts.onServe(gServer.db, gServer.poll);
   }
   VmdbPeer_React(gServer.db, ctx);   // what the fixtures set is the starting point
   for (;;) {
      VmdbPollPlain_RunOnce(gServer.poll, 1000);
      VmdbPeer_React(gServer.db, ctx);
      if (opts.listenFd < 0 && !AnyConnection(ctx)) {
         break;
      }
   }
   VmdbCmdMod_Detach(mod);
   return 0;
}

void
VmHost_RecordArgs(int argc, char **argv, const std::vector<std::string> &extra)
{
   const char *file = getenv("TAMRIC_STANDIN_RECORD");
   if (file == nullptr) {
      return;
   }
   std::ofstream out(file, std::ios::app);
   out << "argc " << argc << "\n";
   for (int i = 0; i < argc; i++) {
      out << "argv[" << i << "]=" << argv[i] << "\n";
   }
   out.close();
   VmHost_Record(extra);
}

void
VmHost_Record(const std::vector<std::string> &lines)
{
   const char *file = getenv("TAMRIC_STANDIN_RECORD");
   if (file == nullptr) {
      return;
   }
   std::ofstream out(file, std::ios::app);
   for (const std::string &line : lines) {
      out << line << "\n";
   }
}

std::vector<std::string>
VmHost_EnvFixtures(void)
{
   std::vector<std::string> out;
   const char *env = getenv("TAMRIC_STANDIN_FIXTURE");
   std::stringstream ss(env != nullptr ? env : "");
   std::string item;
   while (std::getline(ss, item, ':')) {
      if (!item.empty()) {
         out.push_back(item);
      }
   }
   return out;
}

std::string
VmHost_OptionStr(const std::string &opts, const std::string &key)
{
   std::stringstream ss(opts);
   std::string item;
   while (std::getline(ss, item, ';')) {
      size_t start = item.find_first_not_of(' ');
      if (start == std::string::npos) {
         continue;
      }
      item = item.substr(start);
      if (item.compare(0, key.size() + 1, key + "=") == 0) {
         return item.substr(key.size() + 1);
      }
   }
   return "";
}

int
VmHost_OptionInt(const std::string &opts, const std::string &key)
{
   std::string v = VmHost_OptionStr(opts, key);
   return v.empty() ? -1 : atoi(v.c_str());
}
