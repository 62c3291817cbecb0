/*
 * vmdbMemMap.cpp --
 *
 *    The simple memory map of a database (see vmdbMemMap.h for the file
 *    format and the checks made on it).
 */

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hsTree.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbInt.h"
#include "vmdbMemMap.h"
#include "wqPool.h"

#define OFF_HEADER_SIZE 0
#define OFF_TOTAL_SIZE 4
#define OFF_SIGNATURE 8
#define SIGNATURE_SIZE 64
#define OFF_DIRECTORY 72
#define DIRECTORY_SIZE 4096
#define OFF_MUTEX 4168
#define MUTEX_SIZE 284
#define OFF_ATTACHED 4452
#define OFF_DB 4456

static_assert(sizeof(pthread_mutex_t) <= MUTEX_SIZE, "the region mutex must fit its slot");
static_assert(OFF_DB + 4 == VMDB_MEMMAP_HEADER_SIZE, "header layout");

/* Any fixed value serves; every program sharing such files uses this one. */
static const char kSignature[SIGNATURE_SIZE] =
   "Tamric tree database memory map, format 1\n\x1a\x04\x7f\x00";

struct VmdbSimpleMemMap {
   int fd;
   char *mem;
   char *name;
   size_t length;
   MemAllocator alloc;   // over the region, locked by RegionLock
};

static pthread_mutex_t *Mutex(char *mem);

/*
 * The region mutex is robust: a process killed while it holds it (inside
 * an allocation, say) leaves it to the next locker, who checks the region's
 * bookkeeping.  Whole, the mutex is marked consistent and work goes on;
 * half-changed, it is left unrecoverable, and every later allocation in
 * every process fails (the database answers that memory ran out) instead
 * of hanging or handing out a block twice.  False when not taken.
 */
static bool
RegionLock(char *region)
{
   pthread_mutex_t *m = Mutex(region - VMDB_MEMMAP_HEADER_SIZE);
   int rc = pthread_mutex_lock(m);
   if (rc == EOWNERDEAD) {
      if (MemRegion_Check(region)) {
         Log("VMDB: The holder of a shared database's memory lock died; "
             "the memory is whole.\n");
         pthread_mutex_consistent(m);
         return true;
      }
      Warning("VMDB: A process died while it changed a shared database's memory; "
              "no more memory can be handed out there.\n");
      pthread_mutex_unlock(m);
      return false;
   }
   if (rc == ENOTRECOVERABLE) {
      return false;
   }
   return rc == 0;
}

static void
RegionUnlock(char *region)
{
   pthread_mutex_unlock(Mutex(region - VMDB_MEMMAP_HEADER_SIZE));
}


/*
 * The database's allocator over the region.  Region payloads are only
 * 4-aligned, and the database keeps records with 8-byte members there
 * (mutexes, wait queues, 64-bit counters), so every block is handed out
 * 8-aligned: a payload that is not gets 4 bytes more and starts 4 bytes
 * later, with the word before it set to 4.  An unshifted payload's
 * preceding word is its block header's free-list link, 0 while in use, so
 * free can tell the two apart.  Addresses are page-aligned plus a fixed
 * offset in every process, so the choice is the same everywhere.
 */
static void *
AlignedAlloc(MemAllocator *rec, size_t size)
{
   if (!RegionLock(rec->base)) {
      return NULL;
   }
   char *p = (char *)MemRegion_Alloc(rec->base, size + 4);
   RegionUnlock(rec->base);
   if (p != NULL && ((uintptr_t)p & 7) != 0) {
      *(uint32_t *)p = 4;
      p += 4;
   }
   return p;
}

static char *
Unshift(void *block)
{
   char *p = (char *)block;
   return ((uint32_t *)p)[-1] == 4 ? p - 4 : p;
}

static void
AlignedFree(MemAllocator *rec, void *block)
{
   if (block == NULL) {
      return;
   }
   if (!RegionLock(rec->base)) {
      return;   // the region is beyond repair: the block stays where it is
   }
   MemRegion_Free(rec->base, Unshift(block));
   RegionUnlock(rec->base);
}

static void *
AlignedZalloc(MemAllocator *rec, size_t count, size_t size)
{
   if (size != 0 && count > SIZE_MAX / size) {
      return NULL;
   }
   void *p = AlignedAlloc(rec, count * size);
   if (p != NULL) {
      memset(p, 0, count * size);
   }
   return p;
}

static void *
AlignedRealloc(MemAllocator *rec, void *block, size_t size)
{
   if (block == NULL) {
      return AlignedAlloc(rec, size);
   }
   char *orig = Unshift(block);
   size_t usable = *(uint32_t *)(orig - MEMREGION_BLOCK_HEADER_SIZE) -
                   MEMREGION_BLOCK_HEADER_SIZE - (size_t)((char *)block - orig);
   void *p = AlignedAlloc(rec, size);
   if (p != NULL) {
      memcpy(p, block, usable < size ? usable : size);
      AlignedFree(rec, block);
   }
   return p;
}

static inline uint32_t *
Word(char *mem, size_t off)
{
   return (uint32_t *)(mem + off);
}

static pthread_mutex_t *
Mutex(char *mem)
{
   return (pthread_mutex_t *)(mem + OFF_MUTEX);
}

/* The directory must be ours alone; created 0700 when missing. */
static bool
PrivateDirectory(const char *dir)
{
   struct stat st;
   if (lstat(dir, &st) != 0) {
      if (errno != ENOENT || mkdir(dir, 0700) != 0 || lstat(dir, &st) != 0) {
         return false;
      }
   }
   return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

/* Checks a mapped header against the file's real size. */
static int
CheckHeader(char *mem, size_t fileSize)
{
   if (memcmp(mem + OFF_SIGNATURE, kSignature, SIGNATURE_SIZE) != 0 ||
       *Word(mem, OFF_HEADER_SIZE) != VMDB_MEMMAP_HEADER_SIZE) {
      return -ENOMSG;
   }
   uint32_t total = *Word(mem, OFF_TOTAL_SIZE);
   if (total < VMDB_MEMMAP_MIN_SIZE || total > fileSize) {
      return -ENOMSG;
   }
   if (memchr(mem + OFF_DIRECTORY, '\0', DIRECTORY_SIZE) == NULL) {
      return -ENOMSG;
   }
   return 0;
}

/* Checks the region header and the database offset of a full mapping. */
static int
CheckBody(char *mem)
{
   uint32_t regionSize = *Word(mem, OFF_TOTAL_SIZE) - VMDB_MEMMAP_HEADER_SIZE;
   char *region = mem + VMDB_MEMMAP_HEADER_SIZE;
   uint32_t freeList = *Word(region, 4);
   uint32_t dbOff = *Word(mem, OFF_DB);
   if (*Word(region, 0) != regionSize ||
       (freeList != MEMREGION_NONE &&
        (freeList < MEMREGION_HEADER_SIZE || freeList > regionSize - MEMREGION_BLOCK_HEADER_SIZE)) ||
       (dbOff != 0 && (dbOff < MEMREGION_HEADER_SIZE + MEMREGION_BLOCK_HEADER_SIZE ||
                       dbOff > regionSize - sizeof(VmdbDbShared)))) {
      return -ENOMSG;
   }
   return 0;
}

static int
Format(char *mem, size_t total, const char *dir)
{
   memset(mem, 0, VMDB_MEMMAP_HEADER_SIZE);
   *Word(mem, OFF_HEADER_SIZE) = VMDB_MEMMAP_HEADER_SIZE;
   *Word(mem, OFF_TOTAL_SIZE) = (uint32_t)total;
   Str_Strcpy(mem + OFF_DIRECTORY, dir, DIRECTORY_SIZE);
   pthread_mutexattr_t attr;
   pthread_mutexattr_init(&attr);
   pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
   pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
   pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
   int rc = pthread_mutex_init(Mutex(mem), &attr);
   pthread_mutexattr_destroy(&attr);
   if (rc != 0 || MemRegion_Init(mem + VMDB_MEMMAP_HEADER_SIZE,
                                 total - VMDB_MEMMAP_HEADER_SIZE) != 0) {
      return -1;
   }
   /* Last, so that an attacher never takes a half-formatted file. */
   __atomic_thread_fence(__ATOMIC_SEQ_CST);
   memcpy(mem + OFF_SIGNATURE, kSignature, SIGNATURE_SIZE);
   return 0;
}

/*
 * Attaching to a map file and the last detach from it take turns through
 * an exclusive flock of the file's directory (the file itself may not exist
 * yet, or be going): an attacher finds a live file, or none and makes a new
 * one, never one being cleared.  The directory's descriptor, or -1.
 */
static int
LockDirectory(const char *dir)
{
   int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
         close(fd);
         return -1;
      }
   }
   return fd;
}

static void
UnlockDirectory(int fd)
{
   if (fd >= 0) {
      close(fd);   // drops the flock
   }
}

static void
Unmap(VmdbSimpleMemMap *map)
{
   if (map->mem != NULL) {
      if (memcmp(map->mem + OFF_SIGNATURE, kSignature, SIGNATURE_SIZE) == 0) {
         char dir[DIRECTORY_SIZE];
         Str_Strcpy(dir, map->mem + OFF_DIRECTORY, sizeof dir);
         int dirFd = LockDirectory(dir);
         if (__atomic_sub_fetch(Word(map->mem, OFF_ATTACHED), 1, __ATOMIC_SEQ_CST) == 0) {
            pthread_mutex_destroy(Mutex(map->mem));
            memset(map->mem, 0, VMDB_MEMMAP_HEADER_SIZE);
            if (map->name != NULL) {
               unlink(map->name);
            }
         }
         UnlockDirectory(dirFd);
      }
      munmap(map->mem, map->length);
   }
   if (map->fd >= 0) {
      close(map->fd);
   }
   free(map->name);
   free(map);
}

static int AttachLocked(const char *name, size_t size, const char *dir,
                        VmdbSimpleMemMap **out, bool mayStartAnew);

int
Vmdb_AllocSimpleMemMap(const char *name, size_t size, VmdbSimpleMemMap **out)
{
   *out = NULL;
   if (name == NULL) {
      return -ENXIO;
   }
   const char *slash = strrchr(name, '/');
   if (slash == NULL) {
      Warning("Vmdb_AllocSimpleMemMap: memMapName is not a file path\n");
      return -ENXIO;
   }
   char dir[DIRECTORY_SIZE];
   size_t dirLen = (size_t)(slash - name);
   if (dirLen == 0 || dirLen >= sizeof dir || slash[1] == '\0') {
      Warning("Vmdb_AllocSimpleMemMap: memMapName is not a file path\n");
      return -ENXIO;
   }
   memcpy(dir, name, dirLen);
   dir[dirLen] = '\0';
   if (!PrivateDirectory(dir)) {
      Warning("Vmdb_AllocSimpleMemMap: %s is not a private directory\n", dir);
      return -EACCES;
   }
   int dirFd = LockDirectory(dir);
   if (dirFd < 0) {
      Warning("Vmdb_AllocSimpleMemMap: Couldn't create the memory mapping: %s (%d)\n",
              strerror(errno), errno);
      return -1;
   }
   int res = AttachLocked(name, size, dir, out, true);
   UnlockDirectory(dirFd);
   return res;
}

/*
 * Every mapping holds a shared flock on the file for its life, and the
 * kernel drops it with the process.  When none is held, the file's
 * attached count and database only record processes that ended (they
 * never detached): the file is theirs alone, and what the last of them
 * would have done on its way out is done now.
 */
static bool
LeftByEndedProcesses(int fd)
{
   return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

/*
 * Opens, formats or checks, and maps the file, under the directory lock.
 * A file left by ended processes is replaced once (`mayStartAnew`).
 */
static int
AttachLocked(const char *name, size_t size, const char *dir, VmdbSimpleMemMap **out,
             bool mayStartAnew)
{
   VmdbSimpleMemMap *map = (VmdbSimpleMemMap *)calloc(1, sizeof *map);
   if (map == NULL) {
      return -E2BIG;
   }
   map->fd = -1;
   bool created = false;
   int res = 0;
   /* Another program may create it without the directory lock: then ours
    * loses the race for the name and attaches to theirs. */
   for (int attempt = 0; attempt < 2 && map->fd < 0; attempt++) {
      map->fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (map->fd < 0 && errno == ENOENT) {
         if (size < VMDB_MEMMAP_MIN_SIZE || size > UINT32_MAX) {
            free(map);
            return -ENXIO;
         }
         map->fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
         created = map->fd >= 0;
         if (map->fd < 0 && errno == EEXIST) {
            continue;   // someone else was quicker: attach to theirs
         }
      }
      break;
   }
   if (map->fd < 0) {
      res = -1;
   } else if (created) {
      if (ftruncate(map->fd, (off_t)size) != 0) {
         res = -1;
      } else {
         map->length = size;
      }
   } else {
      struct stat st;
      char header[VMDB_MEMMAP_HEADER_SIZE];
      if (fstat(map->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
         res = -ENOMSG;
      } else if ((size_t)st.st_size < VMDB_MEMMAP_HEADER_SIZE ||
                 pread(map->fd, header, sizeof header, 0) != (ssize_t)sizeof header) {
         res = -ENOMSG;
      } else if ((res = CheckHeader(header, (size_t)st.st_size)) == 0) {
         map->length = *Word(header, OFF_TOTAL_SIZE);
      }
   }
   if (res == 0) {
      void *mem = mmap(NULL, map->length, PROT_READ | PROT_WRITE, MAP_SHARED, map->fd, 0);
      if (mem == MAP_FAILED) {
         res = -1;
      } else {
         map->mem = (char *)mem;
      }
   }
   if (res == 0) {
      res = created ? Format(map->mem, map->length, dir) : CheckBody(map->mem);
   }
   /* Only a file that is ours in every respect is removed. */
   if (res == 0 && !created && mayStartAnew && LeftByEndedProcesses(map->fd)) {
      Log("VMDB: %s was left by processes that ended without detaching; a new database "
          "starts.\n",
          name);
      munmap(map->mem, map->length);
      unlink(name);
      close(map->fd);
      free(map);
      return AttachLocked(name, size, dir, out, false);
   }
   if (res == 0 && flock(map->fd, LOCK_SH) != 0) {
      res = -1;
   }
   if (res == 0) {
      map->name = strdup(name);
      if (map->name == NULL) {
         res = -E2BIG;
      }
   }
   if (res != 0) {
      if (res == -1) {
         Warning("Vmdb_AllocSimpleMemMap: Couldn't create the memory mapping: %s (%d)\n",
                 strerror(errno), errno);
      }
      if (map->mem != NULL) {
         munmap(map->mem, map->length);
      }
      if (map->fd >= 0) {
         close(map->fd);
      }
      if (created) {
         unlink(name);
      }
      free(map);
      return res;
   }
   __atomic_add_fetch(Word(map->mem, OFF_ATTACHED), 1, __ATOMIC_SEQ_CST);
   VERIFY(MemAlloc_InitRegion(&map->alloc, map->mem + VMDB_MEMMAP_HEADER_SIZE, 0, NULL));
   map->alloc.alloc = AlignedAlloc;
   map->alloc.zalloc = AlignedZalloc;
   map->alloc.realloc = AlignedRealloc;
   map->alloc.free = AlignedFree;
   *out = map;
   return 0;
}

void
Vmdb_FreeSimpleMemMap(VmdbSimpleMemMap *map)
{
   if (map != NULL) {
      Unmap(map);
   }
}

size_t
VmdbSimpleMemMap_GetSize(const VmdbSimpleMemMap *map)
{
   return map != NULL && map->mem != NULL ? *Word(map->mem, OFF_TOTAL_SIZE) : 0;
}

int
VmdbSimpleMemMap_GetFd(const VmdbSimpleMemMap *map)
{
   return map->fd;
}

MemAllocator *
VmdbSimpleMemMap_GetAllocator(VmdbSimpleMemMap *map)
{
   return &map->alloc;
}

VmdbResult
VmdbDb_Attach(const MemAllocator *alloc, MemOffset offset, VmdbDb **out)
{
   *out = NULL;
   MemAllocator a = *alloc;
   VmdbDbShared *h = (VmdbDbShared *)MemAlloc_ToPtr(&a, offset);
   /* A database whose last reference went is never attached to again. */
   int32_t refs = __atomic_load_n(&h->refCount, __ATOMIC_SEQ_CST);
   do {
      if (refs <= 0) {
         return VMDB_E_NOT_FOUND;
      }
   } while (!__atomic_compare_exchange_n(&h->refCount, &refs, refs + 1, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
   VmdbDb *db = (VmdbDb *)a.zalloc(&a, 1, sizeof *db);
   if (db == NULL) {
      __atomic_sub_fetch(&h->refCount, 1, __ATOMIC_SEQ_CST);
      return VMDB_E_MEMORY;
   }
   db->alloc = a;
   db->ownsSelf = 1;
   db->shared = h;
   VmdbDbAttachTrees(db, h);
   db->attachNo = __atomic_fetch_add(&h->attachCounter, 1, __ATOMIC_SEQ_CST);
   *out = db;
   return VMDB_S_OK;
}

/*
 * The region mutex puts attaching and the last release in turn: the
 * release that drops the last reference clears the header's offset before
 * the mutex is let go, so an attacher finds a live database or none (and
 * creates one).
 */
VmdbResult
Vmdb_AllocDbOnMemMap(VmdbSimpleMemMap *map, VmdbDb **out)
{
   *out = NULL;
   char *region = map->mem + VMDB_MEMMAP_HEADER_SIZE;
   if (!RegionLock(region)) {
      return VMDB_E_MEMORY;
   }
   uint32_t *dbOff = Word(map->mem, OFF_DB);
   VmdbResult res = VMDB_E_NOT_FOUND;
   if (*dbOff != 0) {
      res = VmdbDb_Attach(&map->alloc, *dbOff, out);
      if (res == VMDB_S_OK) {
         res = 1;
      }
   }
   if (res == VMDB_E_NOT_FOUND) {
      res = VmdbDb_AllocInt(&map->alloc, map->mem + OFF_DIRECTORY, out);
      if (res == VMDB_S_OK) {
         *dbOff = VmdbOff(*out, (*out)->shared);
      }
   }
   RegionUnlock(region);
   if (res < 0) {
      return res;
   }
   /* What processes that ended left open goes; a damaged database is
    * refused here as everywhere. */
   VmdbDb_Lock(*out);
   bool damaged = VmdbDbDamaged(*out);
   if (!damaged) {
      VmdbDbForgetDamageReport(*out);
      VmdbDbDropDeadContexts(*out);
   }
   VmdbDb_Unlock(*out);
   if (damaged) {
      Vmdb_FreeDbOnMemMap(*out);
      *out = NULL;
      return VMDB_E_BAD_STATE;
   }
   return res;
}

void
Vmdb_FreeDbOnMemMap(VmdbDb *db)
{
   if (db == NULL) {
      return;
   }
   HsTree *tree = db->cbTree;
   WQPool *pool = db->wqPool;
   MemAllocator a = db->alloc;
   uint32_t *dbOff = Word(a.base - VMDB_MEMMAP_HEADER_SIZE, OFF_DB);
   bool locked = RegionLock(a.base);
   int left = __atomic_sub_fetch(&db->shared->refCount, 1, __ATOMIC_SEQ_CST);
   if (left == 0) {
      *dbOff = 0;   // nobody finds it any more; the next user creates anew
   }
   if (locked) {
      RegionUnlock(a.base);
   }
   if (left == 0) {
      db->shared->refCount = 1;
      VmdbDb_Release(db);
   } else {
      /* Others still use the database: drop this attachment's records only. */
      free(tree);
      if (pool != NULL) {
         WQPoolDetach(pool);
      }
      a.free(&a, db);
   }
}
