/*
 * quillanServerOps.cpp --
 *
 *    The server daemon's operations on a connected server object: one
 *    VM-transfer request each on its IPC thread, chosen by the interface
 *    version the daemon accepted.  An object found unconnected gives -5; a
 *    connection lost while a request runs gives -13.  What the daemon sends back is peer
 *    input: an answer that breaks the protocol is a protocol error (-15)
 *    on the object, never the end of the caller's process.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

// Turns operations on a server object into messages on its IPC thread, and each reply into a
// return value plus the object's last error. The usual path clears that error, checks the
// connection, checks the interface major version where a request needs a minimum, sends, and
// checks the connection again before any reply variable is read. Below major 6 two requests have
// replacements: the registration test searches the enumerated list, and the VM query connects to
// each machine in turn. Reply memory is freed on failure and goes through the hand-over helpers on
// success, after which Quillan_Free releases it.
#define QUILLAN_FILE_TAG "F(2107)"

namespace {

// Message numbers shared with the daemon, so both ends must agree on them. The number also fixes
// the arguments after the thread in DAZavo_SendMsg: the inputs come first, then pointers to the
// reply variables.
enum {
   kServerdGet = 650,
   kServerdSet = 651,
   kServerdEnumerate = 652,
   kServerdExec = 653,
   kServerdRegister = 654,
   kServerdUnregister = 655,
   kServerdShutdown = 656,
   kServerdVMQuery = 657,
   kServerdIsRegistered = 658,
};

/* What a register or unregister result means, by interface version. */
struct RegisterMeaning {
   int fromMajor;
   bool zeroIsSuccess;   /* else a non-zero result is success */
};
// Ordered from the highest fromMajor down, because QuillanRegisterResultOk takes the first row
// that the version reaches. The last row starts at 0 and catches the older versions; placed first,
// it would hide the other one.
const RegisterMeaning kRegisterMeanings[] = {
   {9, true},   // an API error code: 0 is success
   {0, false},  // a success value
};

// Needs a connected object, since it reads the IPC thread directly; callers run Connected first.
// The minor version is fetched because the call wants a place for it, and is then dropped.
int
InterfaceMajor(const QuillanServer *server)
{
   int minor = 0;
   return IPC_GetThreadInterfaceVersion(server->ipcThread, &minor);
}

/* Connected before a request; -5 recorded (with `detail`) when not. */
bool
Connected(QuillanServer *server, const char *detail = NULL)
{
   if (QuillanServerIsConnected(server)) {
      return true;
   }
   QuillanSetServerError(server, vmErr_NOTCONNECTED, detail);
   return false;
}

/*
 * Still connected after a request; -13 recorded when the connection went
 * while it ran (the next request then finds the object unconnected, -5).
 */
bool
StillConnected(QuillanServer *server)
{
   if (QuillanServerIsConnected(server)) {
      return true;
   }
   QuillanSetServerError(server, vmErr_DISCONNECT, NULL);
   return false;
}

// Releases a reply array that was not handed over, with its texts. NULL entries are harmless to
// free, and a count of zero or less frees the array alone.
void
FreeTexts(char **a, int count)
{
   if (a == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      free(a[i]);
   }
   free(a);
}

// Shared body of register and unregister; only the message number differs. Unregistering needs
// interface major 4 or later, and that is tested before anything is sent.
bool
RegisterOrUnregister(QuillanServer *server, const char *path, int message)
{
   QuillanClearLastError(&server->error);
   if (!Connected(server)) {
      return false;
   }
   if (path == NULL) {
      QuillanSetServerError(server, vmErr_INVALIDARGS, "Config file not specified.");
      return false;
   }
   int major = InterfaceMajor(server);
   if (message == kServerdUnregister && major < 4) {
      QuillanSetServerError(server, vmErr_NOTSUPPORTED, NULL);
      return false;
   }
   int32_t result = 0;
   DAZavo_SendMsg(message, server->ipcThread, path, &result);
   if (!StillConnected(server)) {
      return false;
   }
   // The same number can mean opposite things by version: a result of 0 is success from major 9 on
   // and failure at major 8.
   return QuillanRegisterResultOk(major, result, &server->error);
}

/*
 * A daemon older than the query request: each machine's VM object is
 * asked in turn.  The array (row by machine, one NULL entry more) is the
 * caller's even when the call fails; an invalid name or query leaves its
 * row (or the rest of it) NULL and stays recorded, else success leaves
 * the error clear.
 */
bool
QueryEachVM(QuillanServer *server, const char **names, int n, const char **queries, int m,
            char ***results, int *count)
{
   // The caller has already bounded n * m. With n = 2 and m = 3 there are 6 answers in 7 zeroed
   // slots; row 1, column 2 lands in slot 5, and slot 6 stays NULL as the extra entry.
   int total = n * m;
   char **rows =
      static_cast<char **>(QuillanGetMemoryRoutines()->calloc((size_t)total + 1, sizeof *rows));
   QUILLAN_MEM_ALLOC(rows);
   *results = rows;
   *count = total;
   // Remembers that a bad name or query was recorded, so that the end of the function does not
   // clear that error although the call returns true.
   bool invalid = false;
   for (int row = 0; row < n; row++) {
      if (names == NULL || names[row] == NULL) {
         QuillanSetServerError(server, vmErr_INVALIDARGS, "Invalid virtual machine name");
         invalid = true;
         continue;
      }
      // An object that cannot be made (an empty name) is one that cannot connect.
      QuillanVM *vm = Quillan_VMNew(server, names[row]);
      if (vm != NULL && Quillan_VMConnect(vm, false)) {
         for (int column = 0; column < m; column++) {
            // Only the rest of this row is skipped; the VM is still disconnected and destroyed
            // below, and the next machine is asked.
            if (queries == NULL || queries[column] == NULL) {
               QuillanSetServerError(server, vmErr_INVALIDARGS, "Invalid query.");
               invalid = true;
               break;
            }
            rows[row * m + column] = Quillan_VMGetAsString(vm, queries[column]);
         }
      }
      // Covers three cases at once: no object, a failed connect, and a connection lost while the
      // queries ran. The whole call then stops, and answers gathered so far stay in the caller's
      // array. Quillan_VMDestroy accepts NULL.
      if (vm == NULL || !QuillanVMIsUp(vm)) {
         Quillan_VMDestroy(vm);
         QuillanSetServerError(server, vmErr_NOTCONNECTED, NULL);
         return false;
      }
      Quillan_VMDisconnect(vm);
      Quillan_VMDestroy(vm);
   }
   // Each machine had a connection of its own, so the server's connection may have gone meanwhile
   // without any step above noticing.
   if (!QuillanServerIsConnected(server)) {
      QuillanSetServerError(server, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   if (!invalid) {
      QuillanClearLastError(&server->error);
   }
   return true;
}

} // namespace

// Judges a result by the first table row whose fromMajor is not above `major`. From major 9 on, a
// result of 7 is recorded as error 7; at major 5 a result of 0 carries no reason, so
// vmErr_UNSPECIFIED is recorded. A negative major matches no row and reaches the end.
bool
QuillanRegisterResultOk(int major, int32_t result, QuillanLastError *record)
{
   for (const RegisterMeaning &m : kRegisterMeanings) {
      if (major < m.fromMajor) {
         continue;
      }
      if (m.zeroIsSuccess ? result == 0 : result != 0) {
         return true;
      }
      QuillanSetLastError(record, m.zeroIsSuccess ? result : vmErr_UNSPECIFIED, NULL);
      return false;
   }
   QUILLAN_NOT_REACHED();
}

// Returns a NULL-terminated array of paths, or NULL with the error recorded. The caller releases
// each path and then the array with Quillan_Free.
char **
Quillan_ServerEnumerate(QuillanServer *server)
{
   QuillanClearLastError(&server->error);
   if (!Connected(server)) {
      return NULL;
   }
   char **paths = NULL;
   int32_t count = 0;
   DAZavo_SendMsg(kServerdEnumerate, server->ipcThread, &paths, &count);
   if (!StillConnected(server)) {
      FreeTexts(paths, count);
      return NULL;
   }
   // The list ends with its null entry, which the count includes.
   if (paths == NULL || count < 1 || paths[count - 1] != NULL) {
      Log("Quillan: the server daemon sent a list without its end\n");
      FreeTexts(paths, count);
      QuillanSetServerError(server, vmErr_GARBAGE, NULL);
      return NULL;
   }
   // The -1 means no count is given: the array runs to its NULL entry, which the check above has
   // just confirmed.
   return QuillanHandOverArray(paths, -1, &server->error);
}

// Returns whether the question could be answered; the answer itself goes to *registered, which is
// written only after the path and the connection have been checked.
bool
Quillan_ServerIsRegistered(QuillanServer *server, const char *path, bool *registered)
{
   QuillanClearLastError(&server->error);
   if (path == NULL) {
      return false;
   }
   if (!Connected(server)) {
      return false;
   }
   *registered = false;
   if (InterfaceMajor(server) < 6) {
      if (*path != '/') {
         QuillanSetServerError(server, vmErr_INVALIDARGS, NULL);
         return false;
      }
      // Enumerating clears and sets the same error record, so a failure there has its code
      // replaced by vmErr_UNSPECIFIED.
      char **paths = Quillan_ServerEnumerate(server);
      if (paths == NULL) {
         QuillanSetServerError(server, vmErr_UNSPECIFIED, NULL);
         return false;
      }
      // Runs through the whole list even after a match, because every entry has to be released.
      // The comparison is exact, including case.
      for (char **p = paths; *p != NULL; p++) {
         *registered = *registered || strcmp(*p, path) == 0;
         Quillan_Free(*p);
      }
      Quillan_Free(paths);
      return true;
   }
   // Two separate replies: `ok` says whether the daemon accepted the path, and isRegistered counts
   // only when it did.
   uint8_t isRegistered = 0;
   uint8_t ok = 0;
   DAZavo_SendMsg(kServerdIsRegistered, server->ipcThread, path, &isRegistered, &ok);
   if (!StillConnected(server)) {
      return false;
   }
   if (!ok) {
      QuillanSetServerError(server, vmErr_INVALIDARGS, NULL);
      return false;
   }
   *registered = isRegistered != 0;
   return true;
}

// Returns the command's output as a string the caller owns. Output that arrived before the
// connection was lost is dropped, so a partial result is never returned.
char *
Quillan_ServerExec(QuillanServer *server, const char *command)
{
   QuillanClearLastError(&server->error);
   if (!Connected(server)) {
      return NULL;
   }
   char *output = NULL;
   DAZavo_SendMsg(kServerdExec, server->ipcThread, command, &output);
   if (!StillConnected(server)) {
      free(output);
      return NULL;
   }
   return QuillanHandOverString(output, &server->error);
}

bool
Quillan_ServerShutdown(QuillanServer *server)
{
   QuillanClearLastError(&server->error);
   if (!Connected(server)) {
      return false;
   }
   if (InterfaceMajor(server) < 6) {
      QuillanSetServerError(server, vmErr_NOTSUPPORTED, NULL);
      return false;
   }
   // Stays 0 unless the daemon sets it, so a reply that grants nothing counts as a refusal and
   // gives vmErr_NOACCESS.
   uint8_t accepted = 0;
   DAZavo_SendMsg(kServerdShutdown, server->ipcThread, &accepted);
   if (!StillConnected(server)) {
      return false;
   }
   if (!accepted) {
      QuillanSetServerError(server, vmErr_NOACCESS, NULL);
      return false;
   }
   return true;
}

bool
Quillan_ServerRegister(QuillanServer *server, const char *path)
{
   return RegisterOrUnregister(server, path, kServerdRegister);
}

bool
Quillan_ServerUnregister(QuillanServer *server, const char *path)
{
   return RegisterOrUnregister(server, path, kServerdUnregister);
}

char *
Quillan_ServerGetAsString(QuillanServer *server, const char *name)
{
   if (server == NULL) {
      return NULL;
   }
   QuillanClearLastError(&server->error);
   if (!Connected(server, "Couldn't connect to serverd")) {
      return NULL;
   }
   char *value = NULL;
   // The daemon's get request takes two names; the first is NULL here and the property name goes
   // second. The set request below uses the same layout.
   DAZavo_SendMsg(kServerdGet, server->ipcThread, (const char *)NULL, name, &value);
   if (!StillConnected(server)) {
      free(value);
      return NULL;
   }
   if (value == NULL) {
      QuillanSetServerError(server, vmErr_NOPROPERTY, NULL);
      return NULL;
   }
   return QuillanHandOverString(value, &server->error);
}

bool
Quillan_ServerSetAsString(QuillanServer *server, const char *name, const char *value)
{
   if (server == NULL) {
      return false;
   }
   QuillanClearLastError(&server->error);
   if (!Connected(server, "Couldn't connect to serverd")) {
      return false;
   }
   if (InterfaceMajor(server) < 8) {
      QuillanSetServerError(server, vmErr_NOTSUPPORTED, NULL);
      return false;
   }
   char *errorText = NULL;
   int32_t code = 0;
   DAZavo_SendMsg(kServerdSet, server->ipcThread, (const char *)NULL, name, value, &errorText,
                  &code);
   if (!StillConnected(server)) {
      free(errorText);
      return false;
   }
   if (code == 0) {
      free(errorText);
      return true;
   }
   // The daemon's own text is preferred, and the library's message for the code fills in when none
   // came. The text is freed only after the error has been recorded from it.
   QuillanSetServerError(server, code,
                         errorText != NULL ? errorText : Quillan_GetErrorMessage(code));
   free(errorText);
   return false;
}

bool
QuillanServerAccessResource(QuillanServer *server, const char *key, const char *value,
                            const char *prefix, char **result)
{
   if (key == NULL) {
      QuillanSetServerError(server, vmErr_INVALIDARGS, NULL);
      return false;
   }
   // Exactly one of `value` and `result` is given, and that choice selects the direction: a result
   // pointer means read, a value means write.
   QUILLAN_ASSERT((value == NULL) != (result == NULL));
   QUILLAN_ASSERT(strcasecmp(prefix, "Resource.") == 0);
   // The extra byte is for the terminator: "Resource." (9) with the key "abc" (3) needs 13 bytes.
   // The key must have passed its NULL test before strlen sees it.
   size_t size = strlen(prefix) + strlen(key) + 1;
   char *name = static_cast<char *>(malloc(size));
   if (name == NULL) {
      QuillanSetServerError(server, vmErr_NOMEM, NULL);
      return false;
   }
   strcpy(name, prefix);
   strcat(name, key);
   bool ok;
   if (result != NULL) {
      *result = Quillan_ServerGetAsString(server, name);
      ok = *result != NULL;
   } else {
      ok = Quillan_ServerSetAsString(server, name, value);
   }
   free(name);
   return ok;
}

char *
Quillan_ServerGetResource(QuillanServer *server, const char *key)
{
   char *value = NULL;
   QuillanServerAccessResource(server, key, NULL, "Resource.", &value);
   return value;
}

bool
Quillan_ServerSetResource(QuillanServer *server, const char *key, const char *value)
{
   return QuillanServerAccessResource(server, key, value, "Resource.", NULL);
}

// Asks every query of every machine and returns n * m answers in one array, row by machine. A true
// return may still hold NULL entries, so callers walk the array by *count and not to the first
// NULL.
bool
Quillan_ServerVMQuery(QuillanServer *server, const char **names, int n, const char **queries,
                      int m, char ***results, int *count)
{
   if (server == NULL) {
      return false;
   }
   QuillanClearLastError(&server->error);
   if (!Connected(server, "Not connected to server")) {
      return false;
   }
   // The product is taken in 64 bits: 65536 * 65536 would wrap to 0 in 32 bits and pass. This test
   // also covers the plain int products used later and in QueryEachVM.
   if (n < 0 || m < 0 || results == NULL || count == NULL ||
       (int64_t)n * m > IPC_MAX_PAYLOAD / 4) {
      QuillanSetServerError(server, vmErr_INVALIDARGS, NULL);
      return false;
   }
   if (InterfaceMajor(server) < 6) {
      return QueryEachVM(server, names, n, queries, m, results, count);
   }
   *count = 0;
   *results = NULL;
   char **answers = NULL;
   int32_t answerCount = 0;
   uint8_t ok = 0;
   DAZavo_SendMsg(kServerdVMQuery, server->ipcThread, names, (int32_t)n, queries, (int32_t)m,
                  &answers, &answerCount, &ok);
   if (!StillConnected(server)) {
      FreeTexts(answers, answerCount);
      return false;
   }
   // A refused query fails the call (its answers, if any, are dropped).
   if (!ok) {
      FreeTexts(answers, answerCount);
      QuillanSetServerError(server, vmErr_UNSPECIFIED, NULL);
      return false;
   }
   // The array is indexed by row and column, so a short or long reply cannot be matched to its
   // queries. For n = 2 and m = 3 anything but 6 is a protocol error.
   if (answerCount != n * m) {
      Log("Quillan: the server daemon answered %d of %d queries\n", (int)answerCount, n * m);
      FreeTexts(answers, answerCount);
      QuillanSetServerError(server, vmErr_GARBAGE, NULL);
      return false;
   }
   // Every result array carries one entry more, NULL.
   char **ended = static_cast<char **>(calloc((size_t)answerCount + 1, sizeof *ended));
   QUILLAN_MEM_ALLOC(ended);
   // Only the pointers are copied, so the texts now belong to `ended` and just the old array is
   // freed. With no queries `answers` may be NULL, and the result is an array holding only its
   // NULL entry.
   if (answers != NULL) {
      memcpy(ended, answers, (size_t)answerCount * sizeof *ended);
      free(answers);
   }
   // Entries may be NULL (no value): hand over by the count, not to the first NULL.
   *results = QuillanHandOverArray(ended, answerCount, &server->error);
   if (*results == NULL) {
      return false;
   }
   *count = answerCount;
   return true;
}

// Runs a 1 by 1 query by passing the addresses of its own arguments as arrays. On success the
// caller gets the text, which may be NULL, and only the array around it is freed.
bool
Quillan_ServerSingleVMQuery(QuillanServer *server, const char *name, const char *query,
                            char **result)
{
   char **results = NULL;
   int count = 0;
   if (!Quillan_ServerVMQuery(server, &name, 1, &query, 1, &results, &count)) {
      return false;
   }
   QUILLAN_ASSERT(results != NULL && count == 1);
   *result = results[0];
   Quillan_Free(results);
   return true;
}

// One query for n machines, so m is 1 and answer i belongs to names[i].
bool
Quillan_ServerMultipleVMQuery(QuillanServer *server, const char **names, int n,
                              const char *query, char ***results)
{
   int count = 0;
   if (!Quillan_ServerVMQuery(server, names, n, &query, 1, results, &count)) {
      return false;
   }
   QUILLAN_ASSERT(count == n);
   return true;
}

// Extracts one number from the version strings; `type` selects which. It returns the value and
// also stores it in *result when that is given. Types 4 to 6 write into `version`, so callers must
// pass a buffer they can spare.
int
QuillanCheckServerProduct(int type, const char *product, char *version, const char *build,
                          int platform, int *result)
{
   QUILLAN_ASSERT(product != NULL && version != NULL && build != NULL);
   int value = 0;
   switch (type) {
   case 1:
      // The tests run from left to right and the first match wins; a product with none of the
      // three words gives 4.
      value = strstr(product, "Dunmore") != NULL  ? 3
              : strstr(product, "Calder") != NULL ? 2
              : strstr(product, "telier") != NULL ? 1
                                                  : 4;
      break;
   case 2:
      value = platform == 1 ? (strstr(product, "Dunmore") != NULL ? 3 : 2) : platform == 2 ? 1 : 4;
      break;
   case 3: {
      // "build-1234" gives 1234, as the 6 skips the prefix. Without the prefix the value is 0.
      const char *p = strstr(build, "build-");
      value = p != NULL ? atoi(p + 6) : 0;
      break;
   }
   case 4:
   case 5:
   case 6: {
      // Cut in place at the first ".", the next "." and the next blank.
      int pieces[3] = {0, 0, 0};
      // "3.2.1 build-1234" gives the pieces 3, 2 and 1, and type 5 returns 2. A missing stop ends
      // the loop, so that piece and the later ones stay 0.
      const char stops[3] = {'.', '.', ' '};
      char *p = version;
      for (int i = 0; i < 3; i++) {
         char *end = strchr(p, stops[i]);
         if (end == NULL) {
            break;
         }
         *end = '\0';
         pieces[i] = atoi(p);
         p = end + 1;
      }
      value = pieces[type - 4];
      break;
   }
   default:
      value = 0;
   }
   if (result != NULL) {
      *result = value;
   }
   return value;
}
