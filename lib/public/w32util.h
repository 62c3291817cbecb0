/*
 * w32util.h --
 *
 *    Windows utilities of the Windows build: the console program's folders,
 *    a text console for a GUI process, command-line splitting, long path
 *    names and path resolution, time-limited overlapped I/O, and the extras
 *    that the VM control library (quillanlib) uses.
 *
 *    Every returned string is newly allocated (free() it) unless said
 *    otherwise.  Path results never exceed W32UTIL_MAX_PATH bytes; a longer
 *    path is a failure, never a write past a buffer.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef _WIN32
#include <windows.h>

#define W32UTIL_MAX_PATH 260
/* The console's machine-wide key under HKEY_LOCAL_MACHINE. */
#define W32UTIL_CONSOLE_KEY "SOFTWARE\\Tamric, Inc.\\Tamric Server Console"

/* Folders. */
char *W32Util_GetInstallPath(void);   /* "" when not installed */
char *W32Util_GetInstalledFilePath(const char *name);
char *W32Util_GetAppDataPath(void);
char *W32Util_GetAppDataFilePath(const char *name);
char *W32Util_GetCommonAppDataPath(void);
char *W32Util_GetCommonAppDataFilePath(const char *name);
char *W32Util_GetMyDocumentsPath(void);
char *W32Util_GetMyVideosPath(bool useDocuments);
/* `folder` with a backslash and `name` appended (none when one is there). */
char *W32Util_JoinPath(const char *folder, const char *name);

/* Console. */
void W32Util_AllocConsole(void);
void W32Util_FreeConsole(void);

/*
 * Splits cmdLine in place into argv[1..]; argv[0] = programName.  argv must
 * hold maxArgs + 1 entries; argv[argc] is set to NULL.  A token opening a
 * double quote runs to the next one (blanks kept); an unbalanced quote runs
 * to the end of the line.
 */
void W32Util_SplitCommandLine(char *cmdLine, int maxArgs, const char *programName,
                              int *argc, char **argv);

/* Paths.  GetLongPathName appends its failure with Msg_Append. */
char *W32Util_GetLongPathName(const char *path);
char *W32Util_ResolvePath(const char *path, char *buffer, size_t bufferSize);
bool W32Util_CreateDirectoryPath(const char *path);
wchar_t *W32Util_AnsiToWide(const char *text);

/*
 * Time-limited reads and writes on a handle opened for overlapped I/O.  A
 * time-out cancels the I/O and fails with last error WAIT_TIMEOUT (258).
 */
BOOL W32Util_ReadFileTimeout(HANDLE handle, void *buffer, DWORD size, DWORD *transferred,
                             DWORD timeoutMs);
BOOL W32Util_WriteFileTimeout(HANDLE handle, const void *buffer, DWORD size,
                              DWORD *transferred, DWORD timeoutMs);

/* quillanlib's extras. */
bool W32Util_DebugService(const char *fileName);
bool W32Util_SetSecurityDescriptorW(SECURITY_DESCRIPTOR *descriptor, const wchar_t *accountName);
/* Frees the DACL that W32Util_SetSecurityDescriptorW attached. */
void W32Util_FreeSecurityDescriptorDacl(SECURITY_DESCRIPTOR *descriptor);
char *W32Util_GetDefaultVMPath(char *path);

/* Crash reports.  The filter logs the faulting state and a backtrace and,
 * on its first entry only, writes a minidump named "<program>-<pid>.dmp"
 * (the program's file name, lower case, without extension) in the
 * per-user data folder; a second entry only logs, a third and later give
 * up at once.  It always answers "continue the search". */
LONG WINAPI W32Util_ExceptionFilter(EXCEPTION_POINTERS *pointers);
/* A minidump of the running process at the point of the call, recording
 * the exception code W32UTIL_COREDUMP_CODE for the calling thread. */
#define W32UTIL_COREDUMP_CODE 0xCAFEBABEu
void W32Util_CoreDump(void);
/* Writes the minidump (pointers may be NULL); true when it was written. */
bool CoreDump(EXCEPTION_POINTERS *pointers);
/* Receives every line of a backtrace. */
typedef void (*W32UtilBacktraceOutput)(void *clientData, const char *fmt, ...);
void W32Util_Backtrace(W32UtilBacktraceOutput outputFn, void *clientData);
void W32Util_BacktraceFromContext(const CONTEXT *context, W32UtilBacktraceOutput outputFn,
                                  void *clientData);

/* Account SIDs: newly allocated copies (free), or NULL with false. */
bool W32Util_GetCurrentUserSid(PSID *sid);
bool W32Util_GetLocalAdminGroupSid(PSID *sid);
/* The SID of a local account or group (free), or NULL. */
PSID W32Util_GetAccountSid(const char *accountName);
/* Whether the volume of `path` keeps access lists. */
bool W32Util_DoesVolumeSupportAcls(const char *path);
/* Replaces the volume question Util_GetSafeTmpDir asks of its temporary
 * directory (NULL: W32Util_DoesVolumeSupportAcls again). */
typedef bool (*W32UtilVolumeAclCheck)(const char *path);
void W32Util_SetVolumeAclCheckForTest(W32UtilVolumeAclCheck check);

/* The owner, group, DACL and control of `path` as one allocated
 * self-relative descriptor (free), or NULL.  Every security check by path
 * reads through here, so tests can hand it descriptors that the test's
 * file system would not keep. */
PSECURITY_DESCRIPTOR W32Util_ReadSecurity(const char *path);
typedef PSECURITY_DESCRIPTOR (*W32UtilSecurityReader)(const char *path);
/* Replaces the reader (NULL: the file system's descriptors again). */
void W32Util_SetSecurityReaderForTest(W32UtilSecurityReader reader);

/* A directory that only the current user and the administrators may use:
 * owned by the user, its list protected from inheritance and holding
 * exactly the two grants.  The checks fail closed. */
bool W32Util_IsDirectorySafe(const char *path);
/* Creates such a directory; true only when it was created. */
bool W32Util_MakeSafeDirectory(const char *path);
/* The descriptor W32Util_MakeSafeDirectory gives a new directory, in the
 * caller's record; *acl receives its list (free).  False on failure. */
bool W32Util_BuildSafeDescriptor(SECURITY_DESCRIPTOR *descriptor, PACL *acl);

/* Fills `descriptor` with a list granting `accessMask` to the maker's user
 * group ("__tamric__", a local alias) and to the administrators; *acl
 * receives the list (free).  On failure *acl is NULL and, when given,
 * errorText says why. */
bool W32Util_SetSDWithVmGroupPriv(SECURITY_DESCRIPTOR *descriptor, DWORD accessMask, PACL *acl,
                                  char *errorText, size_t errorTextSize);
/* The group's lookup: LookupAccountNameW's form (NULL: the real one again). */
typedef BOOL (WINAPI *W32UtilAccountLookup)(LPCWSTR system, LPCWSTR name, PSID sid,
                                            LPDWORD sidSize, LPWSTR domain,
                                            LPDWORD domainSize, PSID_NAME_USE use);
void W32Util_SetAccountLookupForTest(W32UtilAccountLookup lookup);
char *Util_GetCanonicalPath(const char *path);
bool W32Util_RegisterEventLog(const char *source, DWORD typesSupported,
                              const char *eventMessageFile, const char *categoryMessageFile,
                              DWORD categoryCount, const char *parameterMessageFile);
bool W32Util_UnregisterEventLog(const char *source);
#endif
