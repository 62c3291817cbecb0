/*
 * vmdbPath.cpp --
 *
 *    Path arithmetic of the tree database (see vmdbPath.h).  Everything works
 *    on caller buffers of VMDB_PATH_SIZE bytes; results are assembled in a
 *    local buffer first so that an output may alias an input.
 */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vmdbPath.h"

// Turns result codes into texts and does the string work on tree paths: joining, relating,
// splitting, matching and comparing them. Components are separated by "/"; one that starts with
// "#" is an array element, and "##" marks a command instance. Join and MakeRelative work in
// opposite directions and MapToTemplate chains them, while a bare "#" or "##" in a pattern stands
// for an element of whatever index. The functions share no state, and those that build a path
// refuse a result that does not fit VMDB_PATH_SIZE with its NUL.
static const char *const kErrorText[] = {
   /*   0 */ "OK",
   /*  -1 */ "VMDB failure",
   /*  -2 */ "Schema path not found",
   /*  -3 */ "Not implemented",
   /*  -4 */ "Illegal operation occurred at the root node",
   /*  -5 */ "File or directory already exists",
   /*  -6 */ "Invalid argument",
   /*  -7 */ "Not enough memory",
   /*  -8 */ "Already subscribed",
   /*  -9 */ "Invalid pointer",
   /* -10 */ "Invalid type",
   /* -11 */ "Type mismatch",
   /* -12 */ "The master of a snapshot has changed",
   /* -13 */ "Schema mismatch",
   /* -14 */ "Pipe connection has been broken",
   /* -15 */ "Not a local path",
   /* -16 */ "Invalid path",
   /* -17 */ "Nested cross reference",
   /* -18 */ "Null cross reference",
   /* -19 */ "A one-of constraint has been violated",
   /* -20 */ "Stale data",
   /* -21 */ "Transaction is already in progress",
   /* -22 */ "Circular cross reference",
   /* -23 */ "The supplied buffer is too small",
   /* -24 */ "Not in transaction",
   /* -25 */ "Unrecognized VMDB error code",
   /* -26 */ "Pipe: Would block",
   /* -27 */ "Pipe: End of message",
   /* -28 */ "Pipe: Bad version",
   /* -29 */ "Pipe: Bad token",
   /* -30 */ "Cannot commit across distributed paths",
   /* -31 */ "Pipe: Write failed",
   /* -32 */ "Pipe: Read failed",
   /* -33 */ "Pipe: Read error",
   /* -34 */ "VMDB: Null poll",
   /* -35 */ "VMDB: Null",
   /* -36 */ "VMDB: Not null",
   /* -37 */ "No permission to perform this operation",
   /* -38 */ "Invalid subject SID",
   /* -39 */ "Invalid object SID",
   /* -40 */ "A needed callback function was not provided",
   /* -41 */ "The operation has timed out",
   /* -42 */ "The provided shared memory was not formatted",
   /* -43 */ "Operation inconsistent with current state",
   /* -44 */ "Message",
   /* -45 */ "Failed to connect to peer process",
   /* -46 */ "Failed to launch peer process",
   /* -47 */ "No security sub-policy for the given path",
   /* -48 */ "Operation cancelled",
   /* -49 */ "Method called from the wrong process",
   /* -50 */ "The requested operation is already in progress",
   /* -51 */ "Cannot find a valid peer process to connect to",
   /* -52 */ "Bad subscription path or no longer subscribed",
   /* -53 */ "The virtual device can only be used on the host",
   /* -54 */ "A needed key was not supplied",
   /* -55 */ "File not found",
   /* -56 */ "An asynchronous commit has yet to complete",
   /* -57 */ "Message has already been displayed",
   /* -58 */ "RUK file is corrupt",
};

const char *
Vmdb_GetErrorText(VmdbResult code)
{
   switch (code) {
   case VMDB_S_MASTER_CHANGED: return kErrorText[-VMDB_E_MASTER_CHANGED];
   case VMDB_S_NOT_FOUND:      return kErrorText[-VMDB_E_NOT_FOUND];
   case VMDB_S_FALSE:          return "False";
   default: break;
   }
   // Codes from zero down index the table by their negation, so -5 reads entry 5. The lower bound
   // has to name the last entry, or a code past it would read outside the table.
   if (code > 0 || code < VMDB_E_FILE_CORRUPT) {
      return "Unrecognized VMDB error code";
   }
   return kErrorText[-code];
}

/* Copies `len` bytes of `src` and a NUL into a path buffer; false when too long. */
static bool
PathPut(char *out, const char *src, size_t len)
{
   if (len >= VMDB_PATH_SIZE) {
      return false;
   }
   // The source may lie in out itself, as when VmdbPath_GetParent shortens a path in place, so the
   // copy has to allow overlap.
   memmove(out, src, len);
   out[len] = '\0';
   return true;
}

/*
 * The length of `path`'s parent including its "/": one trailing "/" is
 * skipped first, so "/a/b/" and "/a/b" both give 3; 0 when there is none.
 */
static size_t
PathParentLen(const char *path)
{
   size_t len = strlen(path);
   if (len > 0 && path[len - 1] == '/') {
      len--;
   }
   while (len > 0 && path[len - 1] != '/') {
      len--;
   }
   return len;
}

// An absolute path replaces the base, otherwise path is appended to it; either way the result ends
// in "/". Leading ".." components each cut one component off the base: "/a/b/" with "../c" becomes
// "/a/" and then "/a/c/". A ".." further in is copied as it is. Two empty or NULL inputs give "/".
// NULL is returned, with out untouched, when the result is too long or the ".." steps climb above
// the base.
char *
VmdbPath_Join(const char *base, const char *path, char *out)
{
   char b[VMDB_PATH_SIZE];
   char res[VMDB_PATH_SIZE];
   size_t blen;

   if (path != NULL && path[0] == '/') {
      size_t plen = strlen(path);
      if (plen >= VMDB_PATH_SIZE) {
         return NULL;
      }
      memmove(res, path, plen);
      if (path[plen - 1] != '/') {
         if (plen + 1 >= VMDB_PATH_SIZE) {
            return NULL;
         }
         res[plen++] = '/';
      }
      res[plen] = '\0';
      memcpy(out, res, plen + 1);
      return out;
   }

   if (base == NULL) {
      base = "";
   }
   blen = strlen(base);
   if (blen >= VMDB_PATH_SIZE) {
      return NULL;
   }
   memcpy(b, base, blen + 1);

   const char *rel = path != NULL ? path : "";
   while (rel[0] == '.' && rel[1] == '.' && (rel[2] == '/' || rel[2] == '\0')) {
      if (blen == 0 || strcmp(b, "/") == 0) {
         return NULL;
      }
      blen = PathParentLen(b);
      if (blen == 0) {
         return NULL;
      }
      b[blen] = '\0';
      // Steps over the slash as well when there is one, so "../../x" leaves "../x" for the next
      // turn.
      rel += rel[2] == '/' ? 3 : 2;
   }

   size_t rlen = strlen(rel);
   if (blen + rlen > VMDB_PATH_SIZE) {
      return NULL;
   }
   size_t n = 0;
   memcpy(res, b, blen);
   n = blen;
   if (n > 0 && res[n - 1] != '/') {
      res[n++] = '/';
   }
   // Checked again because a base without a trailing "/" has just grown by one.
   if (n + rlen >= VMDB_PATH_SIZE) {
      return NULL;
   }
   memcpy(res + n, rel, rlen);
   n += rlen;
   if (n == 0 || res[n - 1] != '/') {
      if (n + 1 >= VMDB_PATH_SIZE) {
         return NULL;
      }
      res[n++] = '/';
   }
   res[n] = '\0';
   memcpy(out, res, n + 1);
   return out;
}

VmdbResult
VmdbPath_GetAbsPath(const char *base, const char *path, char *out)
{
   return VmdbPath_Join(base, path, out) != NULL ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

// Drops the leading components that path and base share, writes one "../" for each component left
// in base and appends what is left of path. For "/a/b/c" against "/a/d/" the shared "a/" goes,
// "d/" turns into "../", and the result is "../b/c". A relative path or a NULL base gives path
// unchanged.
VmdbResult
VmdbPath_MakeRelative(const char *path, const char *base, char *out, bool keepLast)
{
   char res[VMDB_PATH_SIZE];

   if (path == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   if (base == NULL || path[0] != '/') {
      return PathPut(out, path, strlen(path)) ? VMDB_S_OK : VMDB_E_INVALID_PATH;
   }

   const char *p = path + 1;
   const char *b = base[0] == '/' ? base + 1 : base;

   /* Skip the components that both share, each with its "/". */
   while (*b != '\0') {
      const char *slash = strchr(b, '/');
      size_t clen = slash != NULL ? (size_t)(slash - b) : strlen(b);
      // The slash test keeps this to whole components, so base "/a/b" does not match into "/a/bc".
      // Reading p[clen] stays inside the string because the clen characters before it were equal.
      if (strncmp(p, b, clen) != 0 || p[clen] != '/') {
         break;
      }
      // With keepLast, "/a/b/" against itself gives "../b/" instead of an empty string.
      if (keepLast && p[clen + 1] == '\0') {
         break;   // would consume path's last component
      }
      p += clen + 1;
      b += clen + (slash != NULL ? 1 : 0);
   }

   size_t n = 0;
   while (*b != '\0') {
      const char *slash = strchr(b, '/');
      if (n + 3 >= VMDB_PATH_SIZE) {
         return VMDB_E_INVALID_PATH;
      }
      memcpy(res + n, "../", 3);
      n += 3;
      b = slash != NULL ? slash + 1 : b + strlen(b);
   }
   size_t plen = strlen(p);
   if (n + plen >= VMDB_PATH_SIZE) {
      return VMDB_E_INVALID_PATH;
   }
   memcpy(res + n, p, plen);
   n += plen;
   res[n] = '\0';
   memcpy(out, res, n + 1);
   return VMDB_S_OK;
}

VmdbResult
VmdbPath_GetRelPath(const char *path, const char *base, char *out)
{
   return VmdbPath_MakeRelative(path, base, out, false);
}

// The parent keeps its trailing "/": "/a/b/" gives "/a/" and "/a" gives "/". The root, an empty
// path and a bare name like "a" have no parent and fail.
VmdbResult
VmdbPath_GetParent(const char *path, char *out)
{
   if (path == NULL || path[0] == '\0' || strcmp(path, "/") == 0) {
      return VMDB_E_INVALID_PATH;
   }
   size_t len = PathParentLen(path);
   if (len == 0) {
      return VMDB_E_INVALID_PATH;
   }
   return PathPut(out, path, len) ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

// Cuts where PathParentLen says: for "/a/b/" that is 3, so the parent is "/a/" and the name is "b"
// without its slash. Either output may be NULL.
VmdbResult
VmdbPath_Split(const char *path, char *parent, char *name)
{
   if (path == NULL || path[0] == '\0' || strcmp(path, "/") == 0) {
      return VMDB_E_INVALID_PATH;
   }
   size_t len = strlen(path);
   size_t end = path[len - 1] == '/' ? len - 1 : len;
   size_t plen = PathParentLen(path);
   // The second test catches an empty name, as in "//", where end and plen are both 1.
   if (plen == 0 || end <= plen) {
      return VMDB_E_INVALID_PATH;
   }
   // The name is saved before parent is written, since parent may be the same buffer as path.
   char nm[VMDB_PATH_SIZE];
   if (!PathPut(nm, path + plen, end - plen)) {
      return VMDB_E_INVALID_PATH;
   }
   if (parent != NULL && !PathPut(parent, path, plen)) {
      return VMDB_E_INVALID_PATH;
   }
   if (name != NULL) {
      strcpy(name, nm);
   }
   return VMDB_S_OK;
}

VmdbResult
VmdbPath_GetName(const char *path, char *name)
{
   return VmdbPath_Split(path, NULL, name);
}

// Reduces each element to its marker by dropping what stands between the "#" and the next "/":
// "/vm/#12/name/" becomes "/vm/#/name/", and "##7" becomes "##".
VmdbResult
VmdbPath_ToSchemaPath(const char *path, char *out)
{
   char res[VMDB_PATH_SIZE];
   size_t n = 0;

   if (path == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   /* Runs without a "#" are copied whole: every character put at n needs
    * n + 2 < VMDB_PATH_SIZE, so the run's last one decides. */
   for (const char *s = path; *s != '\0';) {
      if (*s == '#') {
         // Asks for room for two markers and the NUL, even when a single one follows.
         if (n + 2 >= VMDB_PATH_SIZE) {
            return VMDB_E_INVALID_PATH;
         }
         res[n++] = '#';
         if (s[1] == '#') {
            res[n++] = '#';
         }
         s += strcspn(s, "/");
      } else {
         size_t run = strcspn(s, "#");
         if (n + run + 1 >= VMDB_PATH_SIZE) {
            return VMDB_E_INVALID_PATH;
         }
         memcpy(res + n, s, run);
         n += run;
         s += run;
      }
   }
   res[n] = '\0';
   memcpy(out, res, n + 1);
   return VMDB_S_OK;
}

VmdbResult
VmdbPath_GetSchemaPath(const char *path, char *out)
{
   return VmdbPath_ToSchemaPath(path, out);
}

VmdbResult
VmdbPath_Normalize(const char *path, char *out)
{
   return VmdbPath_ToSchemaPath(path, out) == VMDB_S_OK ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

/* True when the pattern component starting at `p` is exactly "#" or "##". */
static bool
IsWildcard(const char *p)
{
   return p[0] == '#' &&
          (p[1] == '/' || p[1] == '\0' || (p[1] == '#' && (p[2] == '/' || p[2] == '\0')));
}

// Walks both strings together until either ends and writes the part of path walked, so the two may
// differ in length. Path "/vm/#12/" with pattern "/vm/#/name" gives "/vm/#12/". The end may fall
// inside a component. A differing character returns VMDB_E_INVALID_ARG, while VMDB_E_INVALID_PATH
// means that the result is too long.
VmdbResult
VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out)
{
   char res[VMDB_PATH_SIZE];
   size_t n = 0;
   const char *p = path;
   const char *q = pattern;
   bool atStart = true;   // at the start of a component of both

   while (*p != '\0' && *q != '\0') {
      // A wildcard takes the whole element from path. A pattern component such as "#12" is no
      // wildcard and is compared character by character.
      if (atStart && IsWildcard(q) && *p == '#') {
         while (*p != '\0' && *p != '/') {
            if (n + 1 >= VMDB_PATH_SIZE) {
               return VMDB_E_INVALID_PATH;
            }
            res[n++] = *p++;
         }
         q += q[1] == '#' ? 2 : 1;
         atStart = false;
         continue;
      }
      if (*p != *q) {
         return VMDB_E_INVALID_ARG;
      }
      if (n + 1 >= VMDB_PATH_SIZE) {
         return VMDB_E_INVALID_PATH;
      }
      atStart = *p == '/';
      res[n++] = *p++;
      q++;
   }
   res[n] = '\0';
   memcpy(out, res, n + 1);
   return VMDB_S_OK;
}

// Compares component by component and succeeds once the pattern is used up, even if path goes on
// below it; exact tells the two cases apart. Pattern "/vm/#/" matches "/vm/#3/name" with exact
// false and "/vm/#3" with exact true. A path that ends first does not match, and both have to be
// absolute.
bool
VmdbPath_MatchPattern(const char *path, const char *pattern, bool *exact)
{
   if (exact != NULL) {
      *exact = false;
   }
   if (path == NULL || pattern == NULL || pattern[0] != '/' || path[0] != '/') {
      return false;
   }
   const char *p = path + 1;
   const char *q = pattern + 1;
   while (*q != '\0') {
      if (*p == '\0') {
         return false;
      }
      const char *qe = strchr(q, '/');
      size_t qlen = qe != NULL ? (size_t)(qe - q) : strlen(q);
      const char *pe = strchr(p, '/');
      size_t plen = pe != NULL ? (size_t)(pe - p) : strlen(p);
      bool wild = IsWildcard(q);
      // The lengths are compared too, so "vm" does not match "vmx".
      if (wild ? p[0] != '#' : (qlen != plen || strncmp(p, q, qlen) != 0)) {
         return false;
      }
      q += qlen + (qe != NULL ? 1 : 0);
      p += plen + (pe != NULL ? 1 : 0);
   }
   if (exact != NULL) {
      *exact = *p == '\0';
   }
   return true;
}

/* Start of the last component (trailing "/" ignored) and its length. */
static const char *
LastComponent(const char *path, size_t *len)
{
   size_t end = strlen(path);
   if (end > 0 && path[end - 1] == '/') {
      end--;
   }
   size_t start = end;
   while (start > 0 && path[start - 1] != '/') {
      start--;
   }
   *len = end - start;
   return path + start;
}

// Command instances count as well, since only the first "#" is tested.
bool
VmdbPath_IsArrayElement(const char *path)
{
   size_t len;
   const char *c = LastComponent(path, &len);
   return len > 0 && c[0] == '#';
}

bool
VmdbPath_IsCmdInstance(const char *path)
{
   size_t len;
   const char *c = LastComponent(path, &len);
   return len > 1 && c[0] == '#' && c[1] == '#';
}

// Returns a pointer into path, just behind the first "/##": for "/vm/##7/in" it points at "7/in",
// which VmdbPath_ParseIndex reads as 7.
const char *
VmdbPath_FindCmdInstance(const char *path)
{
   const char *s = strstr(path, "/##");
   return s != NULL ? s + 3 : NULL;
}

// Only a "#" at the start of a component counts, so "/a#1/" has no element.
bool
VmdbPath_HasNoElement(const char *path)
{
   if (path == NULL) {
      return true;
   }
   if (path[0] == '#') {
      return false;
   }
   return strstr(path, "/#") == NULL;
}

// Unlike VmdbPath_HasNoElement this accepts a concrete element such as "#12"; only a bare "#" or
// "##" component makes it false.
bool
VmdbPath_HasNoPattern(const char *path)
{
   for (const char *s = path; *s != '\0'; s++) {
      // The test for the start of path comes first so that s[-1] is not read in front of the
      // buffer.
      if ((s == path || s[-1] == '/') && IsWildcard(s)) {
         return false;
      }
   }
   return true;
}

VmdbResult
VmdbPath_SubtreeEnd(const char *path, char *out)
{
   size_t len = strlen(path);
   if (len == 0 || !PathPut(out, path, len)) {
      return VMDB_E_INVALID_PATH;
   }
   // '0' is the character right after '/', so "/a/b/" becomes "/a/b0", which in byte order sorts
   // after every path that starts with "/a/b/". This relies on path ending in "/", as the last
   // character is replaced whatever it is.
   out[len - 1] = '0';
   return VMDB_S_OK;
}

// Finds where path lies below the copy and names the same place below the source. Both links are
// resolved against path: for "/c/x/" with srcLink "/s" and copyLink "..", the roots are "/s/" and
// "/c/", the place is "x/", and out receives "/s/x/".
VmdbResult
VmdbPath_MapToTemplate(const char *srcLink, const char *copyLink, const char *path,
                       char *out)
{
   char root[VMDB_PATH_SIZE];
   char copyRoot[VMDB_PATH_SIZE];
   char place[VMDB_PATH_SIZE];

   if (VmdbPath_Join(path, srcLink, root) == NULL ||
       VmdbPath_Join(path, copyLink, copyRoot) == NULL ||
       VmdbPath_MakeRelative(path, copyRoot, place, false) != VMDB_S_OK ||
       VmdbPath_Join(root, place, out) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

bool
VmdbPath_IsPrefix(const char *a, const char *b)
{
   if (a == NULL || b == NULL) {
      return false;
   }
   size_t i = 0;
   while (a[i] != '\0' && a[i] == b[i]) {
      i++;
   }
   return a[i] == '\0' || a[i + 1] == '\0';
}

bool
VmdbPath_HasSuffix(const char *suffix, const char *path)
{
   size_t sl = strlen(suffix);
   size_t pl = strlen(path);
   // Works on characters, not components, so "ame/" is a suffix of "/name/". The length test comes
   // first to keep pl - sl from wrapping below zero.
   return sl <= pl && memcmp(path + pl - sl, suffix, sl) == 0;
}

// One trailing "/" on either side is ignored, so "/a" equals "/a/". NULL equals only NULL.
bool
VmdbPath_Equal(const char *a, const char *b)
{
   if (a == NULL || b == NULL) {
      return a == b;
   }
   size_t al = strlen(a);
   size_t bl = strlen(b);
   if (al > 0 && a[al - 1] == '/') {
      al--;
   }
   if (bl > 0 && b[bl - 1] == '/') {
      bl--;
   }
   return al == bl && memcmp(a, b, al) == 0;
}

// Hexadecimal without padding, so 26 becomes "1a"; VmdbPath_ParseIndex reads it back.
void
VmdbPath_FormatIndex(char out[VMDB_INDEX_SIZE], uint64_t value)
{
   snprintf(out, VMDB_INDEX_SIZE, "%" PRIx64, value);
}

// Reads the leading hexadecimal digits and stops at the first other character, so "1a/x" gives 26.
// NULL or text without a number gives 0, the same value as index 0.
uint64_t
VmdbPath_ParseIndex(const char *text)
{
   uint64_t v = 0;
   if (text == NULL || sscanf(text, "%" SCNx64, &v) != 1) {
      return 0;
   }
   return v;
}
