/*
 * slaveMapper.cpp --
 *
 *    The "slave" mapper back end: the map program, run for each request
 *    with the server as its first argument, prints a result or a handle
 *    and the map text.
 *
 *    The program is the absolute path of "blockList.mapProgram", never a
 *    name looked up on PATH.  Its argument vector is built before the fork
 *    and the child only redirects descriptors and executes it, since
 *    another thread may hold a lock that an allocation or a log line would
 *    need.  Descriptors are close-on-exec, so the program inherits none of
 *    ours but its standard input (/dev/null) and output (our pipe).
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "blockListInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

const char kMapProgramKey[] = "blockList.mapProgram";

struct SlaveMapperPrivate {
   MapText text;
   pid_t pid;
   bool outputOpen;
   uint64_t handle;
};

char *gServer;
int gUsers;

/*
 * Moves a descriptor above the standard three, close-on-exec.  A process
 * started with its standard input or output closed gets those numbers
 * back from pipe2 and open; the child's dup2 onto the same number would
 * then keep the close-on-exec flag (or clobber the other descriptor), and
 * the map program would start without its output.
 */
int
AboveStdio(int fd)
{
   if (fd < 0 || fd > STDERR_FILENO) {
      return fd;
   }
   int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
   close(fd);
   return moved;
}

/* Starts the map program with `args` (NULL-terminated, without the
 * program): its output descriptor, or -1. */
int
StartMapProgram(const char *const *args, pid_t *pid)
{
   char *program = Preference_GetString(NULL, kMapProgramKey);
   if (program == NULL || program[0] != '/') {
      Log("BLOCKLIST: \"%s\" names no absolute path of the map program\n", kMapProgramKey);
      free(program);
      return -1;
   }
   const char *argv[8];
   int n = 0;
   argv[n++] = program;
   for (int i = 0; args[i] != NULL && n < 7; i++) {
      argv[n++] = args[i];
   }
   argv[n] = NULL;
   int pipeFds[2];
   if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      free(program);
      return -1;
   }
   pipeFds[0] = AboveStdio(pipeFds[0]);
   pipeFds[1] = AboveStdio(pipeFds[1]);
   int input = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
   pid_t child = input < 0 || pipeFds[0] < 0 || pipeFds[1] < 0 ? -1 : fork();
   if (child == 0) {
      if (dup2(input, 0) < 0 || dup2(pipeFds[1], 1) < 0) {
         _exit(127);
      }
      execv(program, const_cast<char *const *>(argv));
      Util_WriteStderrSafe("BLOCKLIST: cannot run the map program: ", Util_ErrnoTextSafe(errno),
                           "\n", NULL);
      _exit(127);
   }
   int saved = errno;
   if (pipeFds[1] >= 0) {
      close(pipeFds[1]);
   }
   if (input >= 0) {
      close(input);
   }
   if (child < 0) {
      Log("BLOCKLIST: cannot start %s: %s\n", program, strerror(saved));
      if (pipeFds[0] >= 0) {
         close(pipeFds[0]);
      }
      free(program);
      return -1;
   }
   free(program);
   *pid = child;
   return pipeFds[0];
}

/* Closes the output and reaps the program, which gets the read time-out
 * to end by itself before it is killed. */
void
EndMapProgram(int fd, pid_t pid)
{
   close(fd);
   struct timespec pause = {0, 10 * 1000 * 1000};
   for (int waited = 0; waited < BlockListMapTimeoutMs(); waited += 10) {
      pid_t r = waitpid(pid, NULL, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
         return;
      }
      nanosleep(&pause, NULL);
   }
   Log("BLOCKLIST: the map program %d did not end; killing it\n", (int)pid);
   kill(pid, SIGKILL);
   while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
   }
}

void
CloseOutput(SlaveMapperPrivate *p)
{
   if (p->outputOpen) {
      EndMapProgram(p->text.source.fd, p->pid);
      p->outputOpen = false;
   }
}

/* A code from the map program, kept to the client's own codes. */
int
OutsideCode(int code)
{
   if (code <= BLOCKLIST_SUCCESS || code > BLOCKLIST_ERROR_MAX) {
      /* Success without a map, or a code we have no text for. */
      return BLOCKLIST_INVALID_REPLY;
   }
   return code;
}

int
SlaveMapperInit(const char *server)
{
   if (server == NULL || *server == '\0') {
      Log("Host name missing\n");
      return BLOCKLIST_INVALID_ARGUMENT;
   }
   if (gServer != NULL && strcmp(gServer, server) != 0) {
      Log("SlaveMapper is already initialized\n");
      return BLOCKLIST_ALREADY_INITIALIZED;
   }
   if (gServer == NULL) {
      gServer = UTIL_STRDUP(server);
   }
   gUsers++;
   return BLOCKLIST_SUCCESS;
}

void
SlaveMapperExit(void)
{
   if (gUsers > 0 && --gUsers == 0) {
      free(gServer);
      gServer = NULL;
   }
}

int
SlaveMapperOpen(const char *name, bool isVirtualDisk, void *priv)
{
   SlaveMapperPrivate *p = (SlaveMapperPrivate *)priv;
   if (gServer == NULL) {
      return BLOCKLIST_NOT_INITIALIZED;
   }
   const char *args[] = {gServer, "GetBlockList", name, isVirtualDisk ? "VirtDisk" : "File", "-",
                         NULL};
   int fd = StartMapProgram(args, &p->pid);
   if (fd < 0) {
      Log("Could not read block list handle\n");
      return BLOCKLIST_RPC_FAILURE;
   }
   p->outputOpen = true;
   LineSource_Init(&p->text.source, fd, BlockListMapTimeoutMs(), BLOCKLIST_MAX_TEXT);
   char line[BLOCKLIST_MAX_LINE + 1];
   int code;
   int result;
   if (LineSource_Next(&p->text.source, line) <= 0) {
      Log("Could not read block list handle\n");
      result = BLOCKLIST_RPC_FAILURE;
   } else if (BlockListParseResultLine(line, &code)) {
      result = OutsideCode(code);
   } else if (BlockListParseHandleLine(line, &p->handle)) {
      result = MapText_FindName(&p->text, name);
   } else {
      Log("Could not read block list handle\n");
      result = BLOCKLIST_RPC_FAILURE;
   }
   if (result != BLOCKLIST_SUCCESS) {
      CloseOutput(p);
   }
   return result;
}

int
SlaveMapperGetSize(void *priv, uint64_t *bytes)
{
   *bytes = ((SlaveMapperPrivate *)priv)->text.size;
   return BLOCKLIST_SUCCESS;
}

int
SlaveMapperGetExtent(void *priv, uint64_t offset, MapperExtent *extent)
{
   SlaveMapperPrivate *p = (SlaveMapperPrivate *)priv;
   if (!p->outputOpen) {
      return BLOCKLIST_RPC_FAILURE;
   }
   return MapText_GetExtent(&p->text, offset, extent);
}

/* Runs the program for a lease request on the kept handle. */
int
LeaseRequest(SlaveMapperPrivate *p, const char *verb)
{
   CloseOutput(p);
   char handle[32];
   snprintf(handle, sizeof handle, "0x%08llx", (unsigned long long)p->handle);
   const char *args[] = {gServer != NULL ? gServer : "", verb, "0x0", handle, "-", NULL};
   pid_t pid;
   int fd = StartMapProgram(args, &pid);
   if (fd < 0) {
      return BLOCKLIST_RPC_FAILURE;
   }
   LineSource source;
   LineSource_Init(&source, fd, BlockListMapTimeoutMs(), 1 << 20);
   char line[BLOCKLIST_MAX_LINE + 1];
   int got;
   int result = -1;
   while ((got = LineSource_Next(&source, line)) != 0 && !source.failed) {
      int code;
      if (got > 0 && BlockListParseResultLine(line, &code)) {
         result = code == BLOCKLIST_SUCCESS ? code : OutsideCode(code);
         break;
      }
   }
   EndMapProgram(fd, pid);
   if (result < 0) {
      Log("Could not read return code from rpcslave\n");
      return BLOCKLIST_RPC_FAILURE;
   }
   return result;
}

int
SlaveMapperRenew(void *priv)
{
   return LeaseRequest((SlaveMapperPrivate *)priv, "Renew");
}

char **
SlaveMapperGetPropertyNames(void *priv)
{
   SlaveMapperPrivate *p = (SlaveMapperPrivate *)priv;
   if (!p->outputOpen && !p->text.propertiesRead) {
      return NULL;
   }
   return MapText_GetPropertyNames(&p->text);
}

const char *
SlaveMapperGetProperty(void *priv, const char *name)
{
   return MapText_GetProperty(&((SlaveMapperPrivate *)priv)->text, name);
}

int
SlaveMapperClose(void *priv)
{
   SlaveMapperPrivate *p = (SlaveMapperPrivate *)priv;
   int result = LeaseRequest(p, "Release");
   MapText_FreeProperties(&p->text);
   return result;
}

} // namespace

int
BlockListMapTimeoutMs(void)
{
   int32_t ms = Preference_GetLong(30000, "blockList.mapTimeoutMs");
   return ms > 0 ? ms : 30000;
}

const MapperBackend SlaveMapper = {
   "slave",
   SlaveMapperInit,
   SlaveMapperOpen,
   SlaveMapperGetSize,
   SlaveMapperGetExtent,
   SlaveMapperRenew,
   SlaveMapperGetPropertyNames,
   SlaveMapperGetProperty,
   SlaveMapperClose,
   SlaveMapperExit,
   sizeof(SlaveMapperPrivate),
};
