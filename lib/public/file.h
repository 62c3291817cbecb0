/*
 * file.h --
 *
 *    Questions about paths and files on the host, and the whole-file jobs.
 *
 *    Paths are POSIX paths separated by "/"; a full path starts with "/".
 *    Strings and name arrays handed out are the caller's to free (a name
 *    array: each name, then the array).  Failures the user should see are
 *    appended to the pending message; the caller shows or discards them.
 *
 *    Temporary files are "<dir>/<base><n>" for the first free n = 0, 1, ...,
 *    created exclusively with mode 0600.
 *
 *    A file system counts as remote unless its type is one known to be local
 *    (the extended file systems, XFS, btrfs, tmpfs, ...): network and
 *    user-space file systems (NFS, SMB/CIFS, FUSE, 9p, cluster file systems)
 *    may be shared with other hosts, and lock files there must say which host
 *    owns them.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "fileIO.h"

bool File_Exists(const char *path);
/* Removes the path; a symbolic link is removed together with the file it
 * names.  0, or -1 with errno. */
int File_Unlink(const char *path);
/* As File_Unlink; a missing path is success. */
int File_UnlinkIfExists(const char *path);
bool File_IsDirectory(const char *path);
bool File_IsFile(const char *path);
bool File_IsFullPath(const char *path);
char *File_Cwd(const char *drive);
char *File_FullPath(const char *path);
/* Volume ("" here), directory with its last "/", and base. */
void File_SplitName(const char *path, char **volume, char **directory, char **base);
/* Directory without its trailing "/" ("/a/b/c" gives "/a/b" and "c"). */
void File_GetPathName(const char *path, char **directory, char **base);
int File_CreateTempIn(const char *dir, const char *base, char **fileName);
int File_CreateTemp(const char *tag, char **fileName);

/* Preset answers for a destination that already exists. */
enum {
   FILE_PROMPT_ASK = -1,
   FILE_PROMPT_OVERWRITE = 1,
   FILE_PROMPT_CANCEL = 2,
};

bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *name, int access,
                               int presetAnswer);
bool File_CopyFromFdToName(FileIODescriptor src, const char *dstName, int presetAnswer);
bool File_CopyFromNameToName(const char *srcName, const char *dstName, int presetAnswer);
/* Renames, copying and removing when the names are on different file
 * systems. */
bool File_Rename(const char *oldName, const char *newName);
/* Moves `newName` over `oldName`, keeping old's permission bits. */
bool File_Replace(const char *oldName, const char *newName);

/*
 * Whole-file replacement, the one writer of configuration files, key files
 * and descriptors: the content goes to a new file beside the target (a
 * symbolic link's final target, so the link stays), is flushed to disk and
 * renamed over it, and the directory is flushed so the rename lasts.  A
 * crash or a full disk leaves the old file whole.  `mode` is
 * FILE_REPLACE_KEEP_MODE to keep an existing file's permission bits (a new
 * file gets the usual mode less the umask) or the bits to set, e.g. 0600
 * for files holding secrets, which never exist with looser bits.  For the
 * administrator the owner is kept.  On failure the new file is removed and
 * errno tells why.
 */
#define FILE_REPLACE_KEEP_MODE (-1)
typedef enum FileReplaceStep {
   FILE_REPLACE_OK = 0,
   FILE_REPLACE_OPEN_FAILED = 1,    /* the new file could not be made */
   FILE_REPLACE_WRITE_FAILED = 2,   /* writing, flushing or the rename failed */
   FILE_REPLACE_CLOSE_FAILED = 3,
} FileReplaceStep;
FileReplaceStep File_ReplaceContents(const char *path, const void *data, size_t size, int mode);
/*
 * Flushes the directory that holds `path`, so that a file created or
 * renamed there is still there after a crash.  0, or -1 with errno.
 */
int File_SyncParentDirectory(const char *path);
/* Tests: replaces the rename that puts the new file in place (NULL restores it). */
void File_SetReplaceRenameForTest(int (*renameFn)(const char *from, const char *to));

int64_t File_GetSize(const char *path);
int64_t File_GetSizeByPath(const char *path);
int64_t File_GetModTime(const char *path);
char *File_GetModTimeString(const char *path);
int64_t File_GetFreeSpace(const char *path);
int64_t File_GetCapacity(const char *path);
bool File_IsRemote(const char *path);
/* Whether file systems of `type` (statfs's f_type) may be shared by hosts. */
bool File_IsRemoteType(int64_t type);
bool File_IsSameFile(const char *path1, const char *path2);
/* The device name of the mount that holds `path` (allocated), or NULL. */
char *File_GetFileSystemId(const char *path);
bool File_SupportsLargeFiles(const char *dir);
bool File_VolumeSupportsLargeFiles(const char *path);

bool File_CreateDirectory(const char *path);
#ifdef _WIN32
/* A local volume whose file system is NTFS. */
bool File_IsNtfsVolume(const char *path);
/* 1 when `path` is a directory that the current user may write, else 0. */
int File_IsWritableDir(const char *path);
/* The temporary directory `path` (environment references expanded) when
 * the user may write it, without a trailing backslash; else NULL. */
char *File_GetTmpCandidate(const char *path);
/* The root of the volume that holds `path` ("X:\", "\\server\share\"),
 * allocated, or NULL. */
char *File_GetVolumeRoot(const char *path);
/* Bytes free to the caller, in all and free in all; all three -1 (and
 * false) when the volume cannot be asked. */
bool File_GetFreeSpaceEx(const char *path, uint64_t *freeToCaller, uint64_t *total,
                         uint64_t *totalFree);
/* A network volume's root, else the volume serial number as decimal text;
 * allocated, or NULL. */
char *File_GetVolumeId(const char *path);
#endif
bool File_DeleteEmptyDirectory(const char *path);
int File_ListDirectory(const char *path, char ***names);
/* Removes the directory and everything under it.  A symbolic link inside is
 * removed as a link: nothing outside the tree is touched. */
bool File_DeleteDirectoryTree(const char *path);

char *File_GetTmpDir(bool usePreference);
bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result);
/* `path` with one of the old extensions (each with its ".") replaced by
 * `newExtension`, or with `newExtension` appended. */
char *File_ReplaceExtension(const char *path, const char *newExtension, int numExtensions, ...);
