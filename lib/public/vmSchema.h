/*
 * vmSchema.h --
 *
 *    The declaration routines of the machine subtree (see vmdbSchemaDecl.h
 *    for the context, the step tables and the shared blocks).
 *
 *    VmdbSchemaDeclVMRoot declares `access` (the security policies' data)
 *    and `vm` (one element `vm/#` per managed machine: its state, its
 *    `ruk` process's subtree, messages, display, lights, guest information,
 *    snapshot tree and commands).  The host services run it at "/" and again
 *    at `/appdata/Tamric/vmhs/` (a staging copy for a machine that arrives
 *    by migration, whose containers are declared first); scratch databases
 *    that read one configuration file run it at "/" alone.
 *
 *    Every routine takes only the context, declares relative to its current
 *    path and, when no step failed, returns with the path, the depth and the
 *    start level's version as it found them.  VmdbSchemaDeclVMRoot and the
 *    display, lights and guest routines also restore the start level's
 *    protection; VmdbSchemaDeclRuk leaves it at 1.  Run twice at the same
 *    place, a routine declares nothing new and fails nothing.
 *
 *    Secrets: passwords that go in through a command (session, encryption
 *    and recovery passwords) are declared set-and-unset without read (6);
 *    the machine's key-locator cache is out of every peer's reach (0), and
 *    so are the configuration keys in every request copy.
 */
#pragma once

#include "vmdbSchemaDecl.h"

/* At a start path: `access` and `vm` with everything below them. */
void VmdbSchemaDeclVMRoot(VmdbSchemaDeclCtx *ctx);

/* At a machine's `ruk/`: identity, the four state nodes with their
 * requests, devices, tools, jobs, migration, snapshot, test automation,
 * drag and drop and background jobs. */
void VmdbSchemaDeclRuk(VmdbSchemaDeclCtx *ctx);

/* At a machine's `duz/`: the display's state, hand-off, requests, jobs,
 * pointer, messages, recordings and commands. */
void VmdbSchemaDeclDuz(VmdbSchemaDeclCtx *ctx);

/* At a machine's `led/` and `guest/`. */
void VmdbSchemaDeclLed(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclGuest(VmdbSchemaDeclCtx *ctx);
