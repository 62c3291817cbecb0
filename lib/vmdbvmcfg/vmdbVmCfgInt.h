/*
 * vmdbVmCfgInt.h --
 *
 *    Helpers shared by the files of the configuration mapping.
 */
#pragma once

#include "runtimeHooks.h"
#include "vmdbVmCfg.h"

#define VMDBVMCFG_NAME_SIZE 256

#define VMDBVMCFG_MSG_CANT_LOCK \
   MSG_MAGIC "msg.vmdbvmcfg.cantLock)Failed to obtain a write lock on the file %s"
#define VMDBVMCFG_MSG_NOT_A_VM \
   MSG_MAGIC "msg.vmdbvmcfg.notAVM)\"%s\" is not a valid virtual machine configuration file"

/* Loads `path` into `dict` and unlocks it: 0, -55 when it cannot be
 * loaded (reason pending), -54 when it cannot be unlocked. */
VmdbResult VmdbVmCfgLoad(Dictionary *dict, const char *path,
                         struct KeyLocatorState *locatorState,
                         struct KeySafeUserRing *userRing);
/* The pending message texts (allocated, never NULL); the list is cleared. */
char *VmdbVmCfgTakeMessages(void);
/* Hands `text` to *errText when asked, else frees it; -7 when a copy was
 * asked for and could not be made. */
VmdbResult VmdbVmCfgGiveText(char **errText, char *text, VmdbResult res);

/* The entry name of a path relative to a schema-mapped subtree. */
void VmdbVmCfgUtilPathToKey(const char *rel, char *out, size_t size);
