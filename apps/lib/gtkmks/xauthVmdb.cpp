/*
 * xauthVmdb.cpp --
 *
 *    The X authority hand-off.  The remote-display peer opens the user's
 *    display with exactly the entry published here, so it is the one the
 *    authority library itself would pick for the display in use.
 */
#include "gtkmks/xauthVmdb.h"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "util.h"
#include "vmdbPath.h"

namespace {

// These are the X authority library's FamilyWild and FamilyLocal. With the wildcard, an entry's
// address is not compared, so the display number decides the match.
const unsigned short FAMILY_WILDCARD = 65535;
const unsigned short FAMILY_LOCAL = 256;
const char *const AUTH_NAMES[] = {"XDM-AUTHORIZATION-1", "MIT-MAGIC-COOKIE-1"};
// Lengths without the terminating null, in the order of AUTH_NAMES; both arrays and the count 2
// passed in FindBest must change together.
const int AUTH_NAME_LENGTHS[] = {19, 18};

struct XAuthToken {
   char *type;
   unsigned int length;
   char *data;
};

// Set after a lookup even when it found nothing, so a null token with this true means "no entry"
// and is not searched for again.
bool looked = false;
XAuthToken *token = NULL;

// Copies at most size - 1 bytes and terminates the result, cutting longer input silently. The size
// must be at least 1, or size - 1 wraps around.
void
CopyBounded(char *out, size_t size, const char *from, size_t length)
{
   if (length >= size) {
      length = size - 1;
   }
   memcpy(out, from, length);
   out[length] = '\0';
}

XAuthToken *
FindBest(void)
{
   const char *name = XDisplayName(NULL);
   XAuthVmdbAddress address;
   XAuthVmdb_GuessAddress(name, &address);
   Log("XAuth Display Guess: '%s' - '%s:%s'\n", name, address.host, address.number);

   Xauth *entry = XauGetBestAuthByAddr(address.family, (unsigned short)strlen(address.host),
                                       address.host, (unsigned short)strlen(address.number),
                                       address.number, 2, const_cast<char **>(AUTH_NAMES),
                                       AUTH_NAME_LENGTHS);
   if (entry == NULL) {
      return NULL;
   }
   XAuthToken *found = (XAuthToken *)Util_SafeMalloc(sizeof *found);
   found->type = (char *)Util_SafeMalloc(entry->name_length + 1u);
   memcpy(found->type, entry->name, entry->name_length);
   found->type[entry->name_length] = '\0';
   found->length = entry->data_length;
   // The extra byte keeps the request above zero for an empty cookie. The data may contain zero
   // bytes, so its length, not a terminator, marks the end.
   found->data = (char *)Util_SafeMalloc(entry->data_length + 1u);
   memcpy(found->data, entry->data, entry->data_length);
   Log("XAuth AuthType Guess: '%s'\n", found->type);
   /* The library's copy of the cookie goes as well. */
   explicit_bzero(entry->data, entry->data_length);
   XauDisposeAuth(entry);
   return found;
}

int
AddToken(VmdbCtx *ctx, const XAuthToken *t)
{
   /* Type and length only: the data is the cookie. */
   Log("XAuth add token '%s'/%u\n", t->type, t->length);
   char element[VMDB_PATH_SIZE];
   VmdbResult ret = Vmdb_NewArrayIndex(ctx, "view/auth/#", element);
   if (ret < 0) {
      return ret;
   }
   ret = Vmdb_SetCurrentPath(ctx, element);
   if (ret < 0) {
      return ret;
   }
   ret = Vmdb_Set(ctx, "type", t->type);
   if (ret >= 0) {
      ret = Vmdb_SetBinary(ctx, "data", t->data, t->length);
   }
   // Climbs back over the three levels "view", "auth" and the index, also when a set failed,
   // because the caller's path must be unchanged. A failure here outranks an earlier one in the
   // result.
   VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../..");
   return back < 0 ? back : ret;
}

} // namespace

// For example, ":0.0" gives an empty host, number "0" and the wildcard family, while
// "localhost:10.0" gives number "10" with this machine's own name and the local family.
void
XAuthVmdb_GuessAddress(const char *displayName, XAuthVmdbAddress *address)
{
   address->family = FAMILY_WILDCARD;
   address->host[0] = '\0';
   address->number[0] = '\0';
   if (displayName == NULL) {
      return;
   }
   const char *colon = strchr(displayName, ':');
   if (colon == NULL) {
      CopyBounded(address->host, sizeof address->host, displayName, strlen(displayName));
   } else {
      CopyBounded(address->host, sizeof address->host, displayName,
                  (size_t)(colon - displayName));
      const char *number = colon + 1;
      const char *dot = strchr(number, '.');
      CopyBounded(address->number, sizeof address->number, number,
                  dot != NULL ? (size_t)(dot - number) : strlen(number));
   }
   if (strcmp(address->host, "unix") == 0) {
      address->host[0] = '\0';
   } else if (strcmp(address->host, "localhost") == 0) {
      char local[256];
      if (gethostname(local, 255) == 0) {
         local[255] = '\0';
         CopyBounded(address->host, sizeof address->host, local, strlen(local));
         address->family = FAMILY_LOCAL;
      }
   }
}

bool
XAuthVmdb_Store(VmdbCtx *ctx)
{
   if (!looked) {
      token = FindBest();
      looked = true;
   }
   // Done before the token is tested, so an entry from an earlier store goes away even when there
   // is nothing to publish now.
   if (Vmdb_Unset(ctx, "view/auth") < 0) {
      return false;
   }
   if (token != NULL) {
      AddToken(ctx, token);   // the peer may still manage without it
   }
   return true;
}

void
XAuthVmdb_Forget(void)
{
   if (token != NULL) {
      // Wiped before the free, with a call that is not optimised away as a plain memset of dying
      // memory may be.
      explicit_bzero(token->data, token->length);
      free(token->data);
      free(token->type);
      free(token);
      token = NULL;
   }
   looked = false;
}
