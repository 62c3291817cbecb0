/*
 * vmdbMemMap.h --
 *
 *    A database inside a file mapped shared into memory, so that several
 *    processes attach to the same database.
 *
 *    File format (unsigned 32-bit words in the machine's byte order):
 *        0     4  header size: 4460
 *        4     4  total size of the mapping in bytes (at least 5484)
 *        8    64  signature marking a formatted file
 *       72  4096  the file's directory, NUL-terminated
 *     4168   284  the region's mutex: a process-shared, recursive, robust
 *                 mutex
 *     4452     4  number of attached mappings (atomic)
 *     4456     4  offset of the database's shared header from the region
 *                 start, 0 while there is none
 *     4460     …  the region heap (memAllocator.h) of total − 4460 bytes
 *
 *    The file's directory must be private (a real directory of the
 *    effective user with no access for group or others; it is created
 *    0700 when missing): the database lock, the wait-queue pool's mutex and
 *    its wait queues are named FIFOs there, so that every process finds
 *    them, and nobody else can plant or read them.  A new file is created
 *    0600 with O_EXCL and O_NOFOLLOW.  An existing file's header is checked
 *    (signature, sizes against the file's real size, directory, database
 *    offset, region header) before anything in it is used; a file that does
 *    not pass is refused with -ENOMSG and never read out of bounds.
 *
 *    Results are 0 or negated error numbers: -ENXIO (no or bad name, size
 *    too small), -E2BIG (out of memory), -ENOMSG (not a valid map file),
 *    -EACCES (the directory is not private), -1 (a system call failed).
 *    The last mapping to go clears the header and removes the file.
 *
 *    Processes that die.  Attaching and the last detach take turns through
 *    an exclusive flock of the directory, and attaching to the database and
 *    its last release through the region mutex, so an attacher always finds
 *    a live file and database or none (and makes new ones).  The region
 *    mutex is robust: a process killed holding it leaves it to the next
 *    locker, who checks the region's bookkeeping (MemRegion_Check) and goes
 *    on, or, when it is half-changed, leaves the mutex unrecoverable so that
 *    every later allocation fails instead of hanging.  The database lock
 *    survives its holder the same way (see sync.h); the contexts of a
 *    process that ended are dropped by the next holder and by every new
 *    attachment, and a holder killed while it changed the shared trees
 *    leaves the database damaged: every use and every attachment is
 *    refused with VMDB_E_BAD_STATE, and each process says so once in its
 *    log.  The trees are not rolled back: a change touches tree nodes,
 *    allocations and frees all over the region, and only a record of each
 *    of those writes could undo them.
 *
 *    A process that ends without detaching never lowers the attached
 *    count, so the last live mapping does not remove the file.  Every
 *    mapping therefore holds a shared flock on the file while it lives
 *    (the kernel drops it with the process): an attacher that finds the
 *    file with no flock held removes it, as the last mapping would have
 *    done, and starts a new file and database.  So a fresh attachment
 *    after the last live one went recovers from a damaged database.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vmdb.h"

#define VMDB_MEMMAP_HEADER_SIZE 4460u
#define VMDB_MEMMAP_MIN_SIZE (VMDB_MEMMAP_HEADER_SIZE + 1024u)

typedef struct VmdbSimpleMemMap VmdbSimpleMemMap;

int Vmdb_AllocSimpleMemMap(const char *name, size_t size, VmdbSimpleMemMap **map);
void Vmdb_FreeSimpleMemMap(VmdbSimpleMemMap *map);
size_t VmdbSimpleMemMap_GetSize(const VmdbSimpleMemMap *map);
int VmdbSimpleMemMap_GetFd(const VmdbSimpleMemMap *map);
/* The region's allocator (valid while the map is). */
MemAllocator *VmdbSimpleMemMap_GetAllocator(VmdbSimpleMemMap *map);

/*
 * Attaches a database record to the map's database, creating the database
 * when the map has none yet.  1 attached to an existing one, 0 created, or
 * a negative database result.  The database is named after the map's
 * directory.  Release with Vmdb_FreeDbOnMemMap before freeing the map.
 */
VmdbResult Vmdb_AllocDbOnMemMap(VmdbSimpleMemMap *map, VmdbDb **db);
void Vmdb_FreeDbOnMemMap(VmdbDb *db);
/* A new attachment record over the shared header at `offset`. */
VmdbResult VmdbDb_Attach(const MemAllocator *alloc, MemOffset offset, VmdbDb **db);
