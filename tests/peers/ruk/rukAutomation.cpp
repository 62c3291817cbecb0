/*
 * rukAutomation.cpp --
 *
 *    The stand-in machine process's test-automation endpoint
 *    (rukAutomation.h).
 */

#include "rukAutomation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "authdStandin.h"
#include "morwickMsg.h"
#include "unixSocket.h"
#include "url.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"

namespace {

const char kSocketName[] = "testAutomation-fd";
/* Where the authentication service hands "ruk-vmdb" connections over. */
const char kDatabaseSocketName[] = "ruk-vmdb-fd";
// The limit in milliseconds on each single wait for a peer, not on a whole exchange: a record that
// arrives in pieces gets ten seconds for each piece.
const int kHandOverMs = 10000;
// The largest total a request's header may announce, 1 << 20 = 1048576 bytes. OnChannel closes the
// channel above it instead of gathering input without end.
const size_t kMaxRequest = 1 << 20;

// One script entry, split at its first colon. The count is kept and used by "busy" alone, to step
// through its list of values.
struct Action {
   std::string what;
   std::string arg;
   size_t served = 0; /* requests of the opcode taken so far */
};

// What the callbacks share. The poll watches and every Channel keep bare pointers to it, so it has
// to outlive them all.
struct Endpoint {
   VmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::string vmRoot;
   std::set<std::string> switches;
   int listener = -1;
   int dbListener = -1;
   std::map<uint32_t, Action> script;
};

// One client's request stream, owned by its read watch: OnChannel deletes it when the stream ends.
// Bytes read but not yet served wait in the vector, which may hold part of a request or several.
struct Channel {
   Endpoint *ep;
   int fd;
   std::vector<uint8_t> in;
};

// The file is opened for appending and closed again on each call, so a line is written out before
// the next step runs. The "crash" action relies on this, as abort flushes nothing.
void
Record(const std::string &line)
{
   const char *file = getenv("TAMRIC_STANDIN_RECORD");
   if (file != nullptr) {
      std::ofstream(file, std::ios::app) << line << "\n";
   }
}

// Sends everything or gives up without a word when the peer has gone; callers notice a dead peer
// at their next read. MSG_NOSIGNAL turns a broken connection into an error return instead of
// SIGPIPE.
void
WriteAll(int fd, const uint8_t *data, size_t size)
{
   while (size > 0) {
      /* A client that only looked whether the socket is there has gone. */
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // OnConnect makes the client's descriptor non-blocking, so a full socket buffer is a normal
      // case here: wait for room and try the same bytes again.
      if (n < 0 && errno == EAGAIN) {
         struct pollfd p = {fd, POLLOUT, 0};
         poll(&p, 1, kHandOverMs);
         continue;
      }
      if (n <= 0) {
         return;
      }
      data += n;
      size -= (size_t)n;
   }
}

// Builds the response from the request's own header, so the request bytes must still be intact.
// The message is allocated for the caller, hence the free at the end.
void
Reply(int fd, const uint8_t *request, uint32_t error, const std::vector<uint8_t> &body,
      bool progress = false)
{
   uint32_t size = 0;
   uint8_t *msg = MorwickMsg_AllocResponse(request, error, 0, 0, (int32_t)body.size(),
                                           body.empty() ? nullptr : body.data(), &size);
   if (progress) {
      // Marks the finished message as an interim one; the caller still owes the client a final
      // answer.
      msg[MORWICK_MSG_OFF_FLAGS] |= MORWICK_MSG_FLAG_PROGRESS;
   }
   WriteAll(fd, msg, size);
   free(msg);
}

/* A state reply's body: the list's length, then the list. */
std::vector<uint8_t>
StateBody(uint32_t opcode)
{
   MorwickPropertyList list;
   MorwickPropertyList_Init(&list);
   if (opcode == 50) {
      MorwickPropertyList_SetInteger(&list, 150, 1);
      MorwickPropertyList_SetString(&list, 151, "tamric-ruk-standin");
   } else {
      MorwickPropertyList_SetInteger(&list, 152, 2);
   }
   size_t size = 0;
   uint8_t *buffer = nullptr;
   MorwickPropertyList_Serialize(&list, false, &size, &buffer);
   // The four leading bytes hold the list's size without themselves: a list of 30 bytes makes a
   // body of 34 that starts with the number 30.
   std::vector<uint8_t> body(4 + size);
   MorwickMsg_PutU32(body.data(), 0, (uint32_t)size);
   memcpy(body.data() + 4, buffer, size);
   free(buffer);
   MorwickPropertyList_RemoveAll(&list);
   return body;
}

// Declared early because Serve posts the questions, while the definition stands further down.
void PostQuestions(VmdbCtx *ctx, const std::string &vmRoot);

/* False when the channel is to close. */
bool
Serve(Channel *c, const uint8_t *req, uint32_t length)
{
   uint32_t opcode = MorwickMsg_GetU32(req, MORWICK_MSG_OFF_REQ_OPCODE);
   std::ostringstream hex;
   hex << "request=" << opcode << ":";
   for (uint32_t i = 0; i < length; i++) {
      static const char kDigits[] = "0123456789abcdef";
      hex << kDigits[req[i] >> 4] << kDigits[req[i] & 0xf];
   }
   // Recorded before the script is looked at, so that requests answered by closing or crashing
   // leave their line too. Each byte becomes two digits, high half first: 0x1f is written "1f".
   Record(hex.str());
   auto found = c->ep->script.find(opcode);
   // Some actions replace the answer and return from here; "delay", "progress" and "badheader"
   // only do something first and then fall through to the ordinary answer below, as does an
   // unknown action.
   if (found != c->ep->script.end()) {
      Action &a = found->second;
      if (a.what == "close") {
         return false;
      }
      if (a.what == "crash") {
         // Puts back the default action, so that no SIGABRT handler installed elsewhere in the
         // process runs first.
         signal(SIGABRT, SIG_DFL);
         abort();
      }
      if (a.what == "busy") {
         VmdbCtx *ctx = c->ep->ctx;
         const std::string &root = c->ep->vmRoot;
         std::stringstream values(a.arg);
         std::string value;
         // Reads one value more than the requests served before. With "10,50,90" the first request
         // gets 10, the second 50, and the fifth still 90: a getline on a stream already at its
         // end leaves the string as it was.
         for (size_t i = 0; i <= a.served && std::getline(values, value, ','); i++) {
         }
         a.served++;
         Vmdb_Set(ctx, (root + "status").c_str(), "busy");
         Vmdb_Set(ctx, (root + "status/busy/progress").c_str(), value.c_str());
         return true;
      }
      if (a.what == "delay") {
         // A poll on no descriptors is a plain sleep. It blocks the thread that runs the
         // callbacks, so other channels served by it wait as well.
         poll(nullptr, 0, atoi(a.arg.c_str()));
      } else if (a.what == "error") {
         Reply(c->fd, req, (uint32_t)strtoul(a.arg.c_str(), nullptr, 10), {});
         return true;
      } else if (a.what == "body") {
         // The text goes out byte for byte, with neither a terminator nor the length prefix that
         // StateBody writes.
         Reply(c->fd, req, 0, std::vector<uint8_t>(a.arg.begin(), a.arg.end()));
         return true;
      } else if (a.what == "progress") {
         // Two 64-bit counts, the total at offset 0 and the part done at offset 8. The final
         // answer follows from the switch below.
         std::vector<uint8_t> counts(16);
         MorwickMsg_PutU64(counts.data(), 0, 100);
         MorwickMsg_PutU64(counts.data(), 8, 50);
         Reply(c->fd, req, 0, counts, true);
      } else if (a.what == "badheader" || a.what == "oversize") {
         uint32_t size = 0;
         // Starts from a valid empty response and spoils one field, so a client can only trip over
         // that field.
         uint8_t *msg = MorwickMsg_AllocResponse(req, 0, 0, 0, 0, nullptr, &size);
         if (a.what == "badheader") {
            MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_MAGIC, 0xbadbadu);
         } else {
            MorwickMsg_PutU32(msg, MORWICK_MSG_OFF_TOTAL, 0x7fffffffu);
         }
         WriteAll(c->fd, msg, size);
         free(msg);
         // Stops here because a client that believed the announced size would take any further
         // reply as part of this message's body.
         if (a.what == "oversize") {
            return true;
         }
      }
   }
   switch (opcode) {
   case 50:
   case 62:
      Reply(c->fd, req, 0, StateBody(opcode));
      // Posted only after the state reply has been written. Each request of this opcode posts a
      // new set of messages.
      if (opcode == 62 && c->ep->switches.count("questions") != 0) {
         PostQuestions(c->ep->ctx, c->ep->vmRoot);
      }
      break;
   case 1:
   case 3:
      Reply(c->fd, req, 0, {});
      Vmdb_Set(c->ep->ctx, (c->ep->vmRoot + "ruk/execState/val").c_str(),
               opcode == 1 ? "poweredOff" : "suspended");
      break;
   case 2:
      Reply(c->fd, req, 0, {});
      break;
   default:
      Reply(c->fd, req, 6, {});
      break;
   }
   return true;
}

// Takes at most 4096 bytes per wake-up and serves every request completed by them. A request of
// 6000 bytes therefore needs at least two calls, its first part waiting in the channel's buffer
// meanwhile.
void
OnChannel(void *data)
{
   auto *c = (Channel *)data;
   uint8_t buf[4096];
   ssize_t n = read(c->fd, buf, sizeof buf);
   if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
   }
   bool open = n > 0;
   if (open) {
      c->in.insert(c->in.end(), buf, buf + n);
   }
   while (open && c->in.size() >= MORWICK_MSG_HEADER_SIZE) {
      uint32_t total = MorwickMsg_GetU32(c->in.data(), MORWICK_MSG_OFF_TOTAL);
      // Only the header is checked, since the body may not have arrived. The lower bound matters
      // for the loop too: a total of 0 would remove nothing from the buffer and be met again for
      // ever.
      if (MorwickMsg_ValidateRequest(c->in.data(), MORWICK_MSG_HEADER_SIZE) != MORWICK_MSG_OK ||
          total < MORWICK_MSG_HEADER_SIZE || total > kMaxRequest) {
         open = false;
         break;
      }
      if (c->in.size() < total) {
         break;
      }
      // Copied out and removed from the buffer before serving, so the next round starts at the
      // following request's header.
      std::vector<uint8_t> req(c->in.begin(), c->in.begin() + total);
      c->in.erase(c->in.begin(), c->in.begin() + total);
      open = Serve(c, req.data(), total);
   }
   // The watch goes first: once the channel is deleted, a callback still registered would use
   // freed memory, and the closed descriptor's number may be given out again.
   if (!open) {
      VmdbPoll_RemoveWatch(c->ep->poll, VMDB_POLL_READ, OnChannel, c);
      close(c->fd);
      delete c;
   }
}

// Hands the process id to the client, receives the descriptor and its record, then drops this
// connection. From there on requests come on the passed descriptor only.
void
OnConnect(void *data)
{
   auto *ep = (Endpoint *)data;
   int fd = accept4(ep->listener, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd < 0) {
      return;
   }
   // Sent as four raw bytes in the machine's own byte order, which suits a socket that stays on
   // one host.
   int32_t pid = getpid();
   WriteAll(fd, (const uint8_t *)&pid, sizeof pid);
   struct pollfd p = {fd, POLLIN, 0};
   int passed = -1;
   if (poll(&p, 1, kHandOverMs) > 0) {
      authdstandin::RecvDescriptor(fd, 0, &passed);
   }
   /* The connection record that follows the descriptor. */
   char record[1024];
   size_t have = 0;
   // The record is over at its fifth zero byte. They are counted across reads because it may
   // arrive split: a first read of "a\0b\0" counts two and the loop waits for three more. End of
   // file, a full buffer or a timeout ends it as well.
   int zeros = 0;
   while (passed >= 0 && zeros < 5 && have < sizeof record && poll(&p, 1, kHandOverMs) > 0) {
      ssize_t n = read(fd, record + have, sizeof record - have);
      if (n <= 0) {
         break;
      }
      for (ssize_t i = 0; i < n; i++) {
         zeros += record[have + i] == '\0';
      }
      have += (size_t)n;
   }
   close(fd);
   if (passed < 0) {
      return;
   }
   // Only the record's first text is logged. The length is bounded by what was read, as a record
   // cut short may hold no zero byte.
   Record("attached=" + std::string(record, have > 0 ? strnlen(record, have) : 0));
   // Keeps reads in OnChannel from stalling the poll loop; WriteAll copes with the matching EAGAIN
   // on sending.
   fcntl(passed, F_SETFL, fcntl(passed, F_GETFL) | O_NONBLOCK);
   // Belongs to the watch once that is added; if adding fails, nothing else would free it or close
   // the descriptor.
   auto *c = new Channel{ep, passed, {}};
   if (VmdbPoll_AddWatch(ep->poll, VMDB_POLL_READ, OnChannel, c, passed) != VMDB_S_OK) {
      close(passed);
      delete c;
   }
}

/* A "ruk-vmdb" connection handed over: the process's database is
 * published on it, in the clear, beside the host's connection. */
void
OnDatabaseConnect(void *data)
{
   auto *ep = (Endpoint *)data;
   int sock = accept4(ep->dbListener, nullptr, nullptr, SOCK_CLOEXEC);
   if (sock < 0) {
      return;
   }
   int fd = -1;
   authdstandin::PassedRecord record;
   bool taken = authdstandin::ReceiveHandOver(sock, &fd, &record);
   close(sock);
   if (!taken) {
      Record("ruk-vmdb=refused");
      return;
   }
   if (record.ssl == "SSL") {
      Record("ruk-vmdb=refused SSL");
      close(fd);
      return;
   }
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   if (pipe == nullptr) {
      close(fd);
      return;
   }
   // This function's own reference, held across Vmdb_Connect and dropped right after it, whether
   // or not the connection was made.
   VmdbPipe_AddRef(pipe);
   char node[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_Connect(ep->db, VMDB_CNX_PUB, pipe, ep->poll, nullptr, node);
   VmdbPipe_Release(pipe);
   Record(res >= 0 ? "ruk-vmdb=published" : "ruk-vmdb=failed");
}

// Called with the changes under the paths PostQuestions registered. Entries without a value or
// with an empty one are passed over, and the line carries the full database path of the choice.
void
OnAnswer(uintptr_t, uintptr_t, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      if (t->path != nullptr && t->value != nullptr && t->value[0] != '\0' &&
          strstr(t->path, "/input/choice") != nullptr) {
         Record(std::string("answer=") + t->path + ":" + t->value);
      }
   }
}

// "1=error:5;50=body:a:b" gives opcode 1 the action "error" with "5" and opcode 50 "body" with
// "a:b", as only the first colon splits. Entries without "=" are skipped, and a later entry for
// the same opcode replaces the earlier one.
std::map<uint32_t, Action>
ParseScript()
{
   std::map<uint32_t, Action> script;
   const char *env = getenv("TAMRIC_RUK_STANDIN_SCRIPT");
   std::stringstream ss(env != nullptr ? env : "");
   std::string entry;
   while (std::getline(ss, entry, ';')) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      std::string action = entry.substr(eq + 1);
      size_t colon = action.find(':');
      script[(uint32_t)strtoul(entry.substr(0, eq).c_str(), nullptr, 10)] = {
         action.substr(0, colon),
         colon == std::string::npos ? "" : action.substr(colon + 1)};
   }
   return script;
}

// Posts each message in a transaction of its own, so a failure in one does not undo those before
// it.
void
PostQuestions(VmdbCtx *ctx, const std::string &vmRoot)
{
   struct Msg {
      const char *id, *text, *choiceType;
      int defaultChoice, cancelChoice;
      const char *answer;
   };
   static const Msg kMsgs[] = {
      {"msg.notice", "The machine says hello.", "ok", 0, -1, nullptr},
      {"msg.question", "Keep going?", "yesNo", 1, -1, nullptr},
      {"msg.custom", "What now?", "custom", 7, 5, "9"},
   };
   for (const Msg &m : kMsgs) {
      char rel[VMDB_PATH_SIZE];
      if (Vmdb_BeginTransaction(ctx) < 0) {
         return;
      }
      // The "#" stands for a fresh array index. The path that comes back is made absolute, because
      // the keys below and the later callback are addressed by full path.
      VmdbResult r = Vmdb_NewArrayIndex(ctx, (vmRoot + "msg/event/#").c_str(), rel);
      char abs[VMDB_PATH_SIZE];
      if (r >= 0) {
         r = Vmdb_GetAbsPath(ctx, rel, abs);
      }
      std::string e = r >= 0 ? abs : "";
      if (!e.empty() && e.back() != '/') {
         e += '/';
      }
      // Does nothing once a step has failed, so the first failure stays in r and decides what
      // Vmdb_EndTransaction is told.
      auto set = [&](const std::string &k, const std::string &v) {
         if (r >= 0) {
            r = Vmdb_Set(ctx, (e + k).c_str(), v.c_str());
         }
      };
      set("id", m.id);
      set("text", m.text);
      set("type", "question");
      set("choiceType", m.choiceType);
      set("defaultChoice", std::to_string(m.defaultChoice));
      set("cancelChoice", std::to_string(m.cancelChoice));
      if (strcmp(m.choiceType, "custom") == 0) {
         const std::pair<int, const char *> choices[] = {{7, "Skip"}, {9, "Stop"}};
         for (const auto &c : choices) {
            char crel[VMDB_PATH_SIZE], cabs[VMDB_PATH_SIZE];
            if (r >= 0) {
               r = Vmdb_NewArrayIndex(ctx, (e + "choiceType/custom/choice/#").c_str(), crel);
            }
            if (r >= 0) {
               r = Vmdb_GetAbsPath(ctx, crel, cabs);
            }
            std::string ce = std::string(cabs) + (cabs[strlen(cabs) - 1] == '/' ? "" : "/");
            if (r >= 0) {
               r = Vmdb_SetInt(ctx, (ce + "id").c_str(), c.first);
            }
            if (r >= 0) {
               r = Vmdb_Set(ctx, (ce + "text").c_str(), c.second);
            }
         }
      }
      if (m.answer != nullptr) {
         set("input/choice", m.answer);
      }
      Vmdb_EndTransaction(ctx, r >= 0);
      if (r >= 0) {
         // Watched only after the transaction has ended well, so there is no watch on a message
         // that was not posted.
         Vmdb_RegisterCallback(ctx, (e + "input/choice").c_str(), VMDB_CB_CHANGES, 10);
      }
   }
}

}  // namespace

bool
RukAutomation_Start(VmdbPoll *poll, VmdbDb *db, const std::string &vmRoot,
                    const std::string &cfgPath, const std::set<std::string> &switches)
{
   const char *runDir = getenv("TAMRIC_RUK_STANDIN_RUNDIR");
   if (runDir == nullptr || runDir[0] == '\0') {
      return false;
   }
   // Resolves links and relative parts, so that one file gives one name however its path was
   // written. If it cannot be resolved, the path is used as given.
   char *real = realpath(cfgPath.c_str(), nullptr);
   std::string name = real != nullptr ? real : cfgPath;
   free(real);
   // Room for every byte growing to three, as in "%20" for a space, and the closing zero: a name
   // of 10 bytes gets 31.
   std::vector<char> escaped(name.size() * 3 + 1);
   URL_Escape(name.c_str(), escaped.data(), escaped.size());
   std::string dir = std::string(runDir) + "/sockets-" + escaped.data();
   std::string link = std::string(runDir) + "/" + escaped.data();
   // The result is not looked at because the directory may remain from an earlier run; if it is
   // really absent, the bind below fails.
   mkdir(dir.c_str(), 0755);
   // symlink refuses an existing name, so a link left by an earlier run has to go first.
   unlink(link.c_str());
   if (symlink(dir.c_str(), link.c_str()) != 0) {
      return false;
   }
   auto *ep = new Endpoint;
   ep->poll = poll;
   /* A context of its own: the answers' watches call back here. */
   if (Vmdb_AllocCtx(db, &ep->ctx) < 0 ||
       Vmdb_SetCtxParam(ep->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnAnswer) < 0 ||
       Vmdb_PollRegister(ep->ctx, poll) < 0) {
      return false;
   }
   ep->vmRoot = vmRoot;
   ep->switches = switches;
   ep->script = ParseScript();
   std::string path = dir + "/" + kSocketName;
   // A socket file left behind would make the bind fail with the address in use, even with nobody
   // listening on it.
   unlink(path.c_str());
   ep->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (ep->listener < 0 || UnixSocket_Bind(ep->listener, path.c_str()) != 0 ||
       listen(ep->listener, 4) != 0 ||
       VmdbPoll_AddWatch(poll, VMDB_POLL_READ, OnConnect, ep, ep->listener) != VMDB_S_OK) {
      return false;
   }
   ep->db = db;
   path = dir + "/" + kDatabaseSocketName;
   unlink(path.c_str());
   ep->dbListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   return ep->dbListener >= 0 && UnixSocket_Bind(ep->dbListener, path.c_str()) == 0 &&
          listen(ep->dbListener, 4) == 0 &&
          VmdbPoll_AddWatch(poll, VMDB_POLL_READ, OnDatabaseConnect, ep, ep->dbListener) ==
             VMDB_S_OK;
}
