/*
 * uuid.cpp --
 *
 *    Host identifier, created identifiers and the text forms.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "hostinfo.h"
#include "panic.h"
#include "random.h"
#include "runtimeHooks.h"
#include "sha1.h"
#include "smbios.h"
#include "str.h"
#include "util.h"
#include "uuid.h"

// Converts identifiers between 16 raw bytes and text, and creates new ones by hashing. Creation
// starts from the host identifier, which is worked out once per process and kept as text in
// gHostUUID. Location identifiers hash that text with a path, so the same host and path give the
// same result; the others also mix in the time and random bytes. The first one or two digest bytes
// are then overwritten with type marks, which UUID_IsType reads back. Returned strings are heap
// copies that the caller frees.
static const char kSpaceFormat[] = "%02x %02x %02x %02x %02x %02x %02x %02x-"
                                   "%02x %02x %02x %02x %02x %02x %02x %02x";

bool
UUID_ParseString(uint8_t uuid[UUID_SIZE], const char *text)
{
   // Values are read into wide integers first, so "1ff" is seen as 0x1ff and refused rather than
   // cut to 0xff. The output array is written only once all 16 have passed, so a failed parse
   // leaves it unchanged.
   unsigned v[UUID_SIZE];
   if (text == NULL ||
       sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x", &v[0], &v[1], &v[2],
              &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
              &v[14], &v[15]) != UUID_SIZE) {
      return false;
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      if (v[i] > 0xFF) {
         return false;
      }
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      uuid[i] = (uint8_t)v[i];
   }
   return true;
}

static void
Format(const uint8_t u[UUID_SIZE], char out[UUID_STRING_SIZE])
{
   Str_Snprintf(out, UUID_STRING_SIZE, kSpaceFormat, u[0], u[1], u[2], u[3], u[4], u[5], u[6],
                u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

char *
UUID_FormatString(const uint8_t uuid[UUID_SIZE])
{
   char text[UUID_STRING_SIZE];
   Format(uuid, text);
   return UTIL_STRDUP(text);
}

char *
UUID_ToDashedString(const char *text, char *buf, size_t size)
{
   uint8_t u[UUID_SIZE];
   if (!UUID_ParseString(u, text) || buf == NULL || size == 0) {
      return NULL;
   }
   char dashed[UUID_DASHED_STRING_SIZE];
   snprintf(dashed, sizeof dashed,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
            u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
            u[15]);
   // The full form has 36 characters; with size 10, the first 9 are kept and the terminator takes
   // the tenth byte.
   size_t n = strlen(dashed) < size - 1 ? strlen(dashed) : size - 1;   // cut to the buffer
   memcpy(buf, dashed, n);
   buf[n] = '\0';
   return buf;
}

/* ---------------------------------------------------------------------
 * The host identifier.
 */

static std::once_flag gHostOnce;
static char gHostUUID[UUID_STRING_SIZE];

// Runs under call_once, so later readers of gHostUUID need no lock.
static void
ComputeHostUUID(void)
{
   uint8_t u[SMBIOS_UUID_SIZE];
   if (Preference_GetBool(true, "uuid.getHostUuid") && SMBIOS_GetSystemUUID(u)) {
      Format(u, gHostUUID);
      return;
   }
   // The cast to 32 bits drops any sign extension of the long, which keeps the result at eight
   // digits. This short form can't be parsed as an identifier, but it is hashed as text, so either
   // form serves.
   Str_Snprintf(gHostUUID, sizeof gHostUUID, "%08lx", (unsigned long)(uint32_t)gethostid());
}

char *
UUID_GetHostUUID(void)
{
   std::call_once(gHostOnce, ComputeHostUUID);
   return UTIL_STRDUP(gHostUUID);
}

/* ---------------------------------------------------------------------
 * Created identifiers.
 */

static void
HashHost(SHA1_CTX *sha)
{
   char *host = UUID_GetHostUUID();
   SHA1Init(sha);
   SHA1Update(sha, host, strlen(host));
   free(host);
}

// Returns NULL when no random bytes can be had. With typeBytes 1, the second digest byte stays as
// hashed and the argument for it is ignored.
static char *
CreateUnique(uint8_t first, int typeBytes, uint8_t second)
{
   uint8_t noise[16];
   if (!Random_Crypto(sizeof noise, noise)) {
      Warning("UUID: the random source failed.\n");
      return NULL;
   }
   SHA1_CTX sha;
   HashHost(&sha);
   VmTimeType now;
   Hostinfo_GetTimeOfDay(&now);
   SHA1Update(&sha, &now, sizeof now);
   SHA1Update(&sha, noise, sizeof noise);
   uint8_t digest[SHA1_HASH_LEN];
   SHA1Final(digest, &sha);
   digest[0] = first;
   if (typeBytes > 1) {
      digest[1] = second;
   }
   // Only the first 16 of the 20 digest bytes go into the text.
   return UUID_FormatString(digest);
}

char *
UUID_CreateRandom(void)
{
   return CreateUnique('R', 1, 0);
}

char *
UUID_CreateTagged(uint8_t tag)
{
   return CreateUnique('P', 2, tag);
}

char *
UUID_CreateLocation(const char *path, bool canonicalize)
{
   char *canonical = NULL;
   if (canonicalize) {
      canonical = Util_GetCanonicalPath(path);
      if (canonical != NULL) {
         Log("UUID: canonical path is %s\n", canonical);
      } else {
         Log("UUID: couldn't get canonical path\n");
      }
   }
   // A failed canonicalization falls back to the path as given, so two spellings of one file can
   // then yield different identifiers.
   const char *used = canonical != NULL ? canonical : path;
   SHA1_CTX sha;
   HashHost(&sha);
   SHA1Update(&sha, used, strlen(used));
   uint8_t digest[SHA1_HASH_LEN];
   SHA1Final(digest, &sha);
   free(canonical);
   digest[0] = 'V';
   digest[1] = 'M';
   char *text = UUID_FormatString(digest);
   Log("UUID: location-UUID is %s\n", text);
   return text;
}

bool
UUID_IsType(const uint8_t uuid[UUID_SIZE], UUIDType type)
{
   switch (type) {
   case UUID_TYPE_LOCATION:
      return uuid[0] == 'V' && uuid[1] == 'M';
   case UUID_TYPE_RANDOM:
      return uuid[0] == 'R';
   case UUID_TYPE_TAGGED:
      return uuid[0] == 'P';
   default:
      NOT_REACHED();
   }
}

// UUID_CreateTagged(7) gives bytes 0x50 0x07 at the front, which match tag 7 and no other.
bool
UUID_IsTagged(const uint8_t uuid[UUID_SIZE], uint8_t tag)
{
   return UUID_IsType(uuid, UUID_TYPE_TAGGED) && uuid[1] == tag;
}
