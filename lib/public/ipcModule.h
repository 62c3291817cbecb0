/*
 * ipcModule.h --
 *
 *    The IPC modules by name and number (the number is also a thread's
 *    priority in the IPC layer).
 */
#pragma once

/* The number of the module called `name`; -1 for a name not in the table. */
int IPC_ModuleNumber(const char *name);
