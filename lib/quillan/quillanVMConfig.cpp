/*
 * quillanVMConfig.cpp --
 *
 *    A VM's configuration file through its VM process: changes sent with
 *    the generation they were made against, reload of a file changed on
 *    disk, save, and the file's name.
 */

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dazavo.h"
#include "msg.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2117)"

namespace {

enum {
   kAccessWrite = 2,
   kRukSetConfigChanges = 544,
   kRukGetConfigGeneration = 545,
   kConfigFileWasModified = 446,
   kConfigFileGetFullPath = 450,
   kMainOpenConfig = 492,
   kMainSaveConfig = 493,
};

/*
 * The lines as the VM process reads a marshalled dictionary: every entry
 * its name, NUL, 0, its value and NUL.  A line is split at its first "=";
 * a name given by an earlier line keeps that line's value, as adding to a
 * dictionary does, with the same message.
 */
std::string
MarshalLines(const char *const *lines)
{
   std::string bytes;
   std::vector<std::string> names;
   for (const char *const *line = lines; *line != NULL; line++) {
      const char *eq = strchr(*line, '=');
      std::string name = eq != NULL ? std::string(*line, (size_t)(eq - *line)) : *line;
      if (std::find(names.begin(), names.end(), name) != names.end()) {
         Msg_Post(MSG_ERROR,
                  "@&!*@*@(msg.dictionary.alreadyDefined.string)Variable `%s' is already "
                  "defined.\n",
                  name.c_str());
         continue;
      }
      names.push_back(name);
      bytes.append(name);
      bytes.push_back('\0');
      bytes.push_back('\0');
      bytes.append(eq != NULL ? eq + 1 : "");
      bytes.push_back('\0');
   }
   return bytes;
}

/* Message 446 and, when it is changed, 450: the path (library memory). */
bool
FileModified(QuillanVM *vm, int lostCode, bool *modified)
{
   uint8_t answer = 0;
   DAZavo_SendMsg(kConfigFileWasModified, vm->ipcThread, &answer);
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, lostCode, NULL);
      return false;
   }
   *modified = answer != 0;
   return true;
}

/* The VM process's full path; a missing reply is a protocol fault. */
char *
FullPath(QuillanVM *vm, int lostCode)
{
   char *path = NULL;
   DAZavo_SendMsg(kConfigFileGetFullPath, vm->ipcThread, &path);
   if (!QuillanVMIsUp(vm)) {
      free(path);
      Quillan_VMSetError(vm, lostCode, NULL);
      return NULL;
   }
   if (path == NULL) {
      Quillan_VMSetError(vm, vmErr_GARBAGE, "The virtual machine did not name its configuration file");
   }
   return path;
}

} // namespace

bool
Quillan_VMSetConfigChanges(QuillanVM *vm, const char *const *lines)
{
   QuillanClearLastError(&vm->error);
   if (lines == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   if (!QuillanVMCheckConnected(vm, false) ||
       !QuillanVMAccessCheck(vm, kAccessWrite, "set config variables")) {
      return false;
   }
   int32_t generation = 0;
   DAZavo_SendMsg(kRukGetConfigGeneration, vm->ipcThread, &generation);
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   /* A generation only grows while the connection lasts: one older than a
    * generation already reported is a confused VM process, and changes made
    * against it would be judged against the wrong file. */
   if (generation < vm->configGeneration) {
      char detail[160];
      snprintf(detail, sizeof detail,
               "The virtual machine reported configuration generation %d after %lld",
               (int)generation, (long long)vm->configGeneration);
      Quillan_VMSetError(vm, vmErr_GARBAGE, detail);
      return false;
   }
   vm->configGeneration = generation;
   std::string bytes = MarshalLines(lines);
   if (bytes.empty()) {
      return true;
   }
   DAZavo_SendMsg(kRukSetConfigChanges, vm->ipcThread, generation, bytes.data(),
                  (int32_t)bytes.size());
   return QuillanVMCheckConnected(vm, true);
}

bool
Quillan_VMReloadConfig(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   const char *state = QuillanVMGetAppState(vm, true);
   if (state == NULL || strcmp(state, "off") != 0) {
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      } else if (state != NULL || vm->error.code == vmErr_NOERR) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, "The virtual machine must be \"off\" in order "
                                                "to reload the configuration file.");
      }
      return false;
   }
   bool modified = false;
   if (!FileModified(vm, vmErr_NOTCONNECTED, &modified)) {
      return false;
   }
   if (!modified) {
      return true;
   }
   char *path = FullPath(vm, vmErr_NOTCONNECTED);
   if (path == NULL) {
      return false;
   }
   if (vm->canonicalPath == NULL || strcmp(path, vm->canonicalPath) != 0) {
      Warning("Reloading %s instead of %s\n", path, vm->configPath);
   }
   DAZavo_SendMsg(kMainOpenConfig, vm->ipcThread, path, 0);
   free(path);
   return QuillanVMCheckConnected(vm, false);
}

bool
Quillan_VMSaveConfig(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   if (!QuillanVMAccessCheck(vm, kAccessWrite, "save the configuration file")) {
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      }
      return false;
   }
   bool modified = false;
   if (!FileModified(vm, vmErr_NOTCONNECTED, &modified)) {
      return false;
   }
   if (modified) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, "The virtual machine's config file was changed.");
      return false;
   }
   char *path = FullPath(vm, vmErr_NOTCONNECTED);
   if (path == NULL) {
      return false;
   }
   bool same = vm->canonicalPath != NULL && strcmp(path, vm->canonicalPath) == 0;
   free(path);
   if (!same) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, "The virtual machine's config file name was changed.");
      return false;
   }
   DAZavo_SendMsg(kMainSaveConfig, vm->ipcThread, (const char *)NULL, 0);
   return QuillanVMCheckConnected(vm, false);
}

char *
Quillan_VMGetConfigFileName(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (vm->configPath == NULL) {
      Quillan_VMSetError(vm, vmErr_NOPROPERTY, NULL);
      return NULL;
   }
   char *copy = strdup(vm->configPath);
   if (copy == NULL) {
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return NULL;
   }
   return QuillanHandOverString(copy, &vm->error);
}
