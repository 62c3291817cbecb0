/*
 * cnxAuthdProto.cpp --
 *
 *    The client side of the authentication service's line protocol:
 *    numbered replies, the banner and its offers, the login, the commands
 *    that pick the service, tickets, and the password scramble.
 */

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cnxInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

// Matched from the first character of the banner, reply code included, so a service that greets
// with any other wording fails the version check even when its numbers would fit.
const char kBannerPrefix[] = "220 Tamric Authentication Daemon Version ";
const unsigned kClientMajor = 1;
// The highest minor version accepted, not the only one: CnxAuthdCheckBanner takes any minor up to
// this value but wants the major to be equal.
const unsigned kClientMinor = 10;
/*
 * The scramble key both ends share when no setting names another.  The
 * scramble only keeps the password from being read at a glance: logins
 * are sent inside SSL (see CnxAuthdLogin), which is what protects them.
 */
const char kDefaultScrambleKey[CNX_SCRAMBLE_KEY_LEN + 1] = "T4mr!cKy";

// The padding sign '=' is left out on purpose. Cnx_ScramblePassword pads its input to whole groups
// of three bytes, so text it produced never needs one, and Cnx_UnscramblePassword refuses text
// that has it.
const char kBase64Alphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/*
 * The number at the start of a reply line and what follows it: true with
 * the value and the separator when 1 to 9 digits are followed by a space
 * or a hyphen.
 */
bool
ParseCode(const char *line, int *code, bool *more)
{
   int value = 0;
   int digits = 0;
   while (line[digits] >= '0' && line[digits] <= '9') {
      // A tenth digit ends the parse before it is added. Nine digits give at most 999999999, which
      // fits in an int, so the sum cannot overflow.
      if (digits == 9) {
         return false;
      }
      value = value * 10 + (line[digits] - '0');
      digits++;
   }
   // For example, "220-Hello" gives 220 with more set, "220 Hello" gives 220 with more clear, and
   // "220" alone is refused. The outputs are written only on success.
   if (digits == 0 || (line[digits] != ' ' && line[digits] != '-')) {
      return false;
   }
   *code = value;
   *more = line[digits] == '-';
   return true;
}

// Wipes before freeing, so the text does not linger in the heap. explicit_bzero is used because a
// plain memset just before free may be optimised away. NULL is accepted, which lets CnxAuthdLogin
// call this whether or not it scrambled.
void
FreeSecret(char *text)
{
   if (text != NULL) {
      explicit_bzero(text, strlen(text));
      free(text);
   }
}

bool
StartsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Closes with the reply's text, its codes removed. */
void
CloseStripped(CnxConnection *cnx, int code, char *reply)
{
   // Strips in place, so the caller's reply buffer is changed and must not be tested for its code
   // prefix afterwards.
   CnxAuthdStripCodes(reply);
   CnxAuthdClose(cnx, code, reply);
}

/* The replies that CONNECT and START share; false when the reply is none of them. */
bool
CloseOnVMFailure(CnxConnection *cnx, int reply, char *text)
{
   // The first three codes pass on the service's own words; 552 and 553 replace them with fixed
   // text. On false nothing has been closed and the text is untouched, so the caller still has to
   // deal with the reply.
   switch (reply) {
   case 550: CloseStripped(cnx, CNXERR_ACCESS, text); return true;
   case 551: CloseStripped(cnx, CNXERR_CONFIG, text); return true;
   case 511: CloseStripped(cnx, CNXERR_UNEXPECTED, text); return true;
   case 552:
      CnxAuthdClose(cnx, CNXERR_IN_USE, "Check to see if it is running in a Local Console.");
      return true;
   case 553:
      CnxAuthdClose(cnx, CNXERR_CONFIG, "Virtual machine config file does not exist.");
      return true;
   }
   return false;
}

/* Takes the ticket out of a "630 Ticket <ticket>,<host>,<port>" reply. */
bool
ParseTicket(CnxConnection *cnx, const char *reply)
{
   ASSERT(!cnx->hasTicket);
   // The caller must have matched this prefix already, since the pointer skips its length
   // unchecked. With "630 Ticket abc,host1,902" the ticket is "abc", the host "host1" and the port
   // 902.
   const char *p = reply + strlen("630 Ticket ");
   const char *comma1 = strchr(p, ',');
   const char *comma2 = comma1 != NULL ? strchr(comma1 + 1, ',') : NULL;
   // Both commas must be there, and two in a row mean an empty host, which is refused.
   if (comma2 == NULL || comma2 == comma1 + 1) {
      return false;
   }
   const char *portText = comma2 + 1;
   char *end;
   // strtol reports overflow only through errno and leaves it alone on success, so an old value
   // has to be cleared first.
   errno = 0;
   long port = strtol(portText, &end, 10);
   // The port must run to the end of the reply. A further comma, trailing text or a second reply
   // line therefore makes the whole ticket invalid.
   if (end == portText || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
      return false;
   }
   // Nothing is stored in the connection until every check has passed, so a refused reply leaves
   // the ticket as it was. The two copies belong to the connection and are released by
   // CnxFreeTicket.
   cnx->ticket.ticket = Util_SafeStrndup(p, comma1 - p);
   cnx->ticket.host = Util_SafeStrndup(comma1 + 1, comma2 - comma1 - 1);
   cnx->ticket.port = (int)port;
   cnx->hasTicket = 1;
   return true;
}

} // namespace

bool
CnxIsLineSafe(const char *text)
{
   return text == NULL || strpbrk(text, "\r\n") == NULL;
}

// Leaves the fields empty, so a second call does no harm. The ticket text is wiped and the host
// merely freed. The connection's hasTicket flag is outside this struct and is not reset here.
void
CnxFreeTicket(CnxTicket *ticket)
{
   FreeSecret(ticket->ticket);
   free(ticket->host);
   ticket->ticket = NULL;
   ticket->host = NULL;
   ticket->port = 0;
}

bool
CnxAuthdSendLine(CnxConnection *cnx, const char *fmt, ...)
{
   if (!CnxIsOpen(cnx) || cnx->cnxFd < 0) {
      CnxSetError(cnx, CNXERR_NOT_OPEN, NULL);
      return false;
   }
   // Holds the longest text plus CR, LF and the terminator. The formatting below is limited to
   // CNX_SEND_TEXT_MAX + 1 bytes, which keeps two bytes free for the line ending.
   char line[CNX_SEND_TEXT_MAX + 3];
   va_list args;
   va_start(args, fmt);
   int len = Str_Vsnprintf(line, CNX_SEND_TEXT_MAX + 1, fmt, args);
   va_end(args);
   bool ok;
   /*
    * The texts in a line come from callers: a line break would let them add
    * lines of their own, and a cut would change what the service is asked.
    */
   if (len < 0) {
      CnxAuthdClose(cnx, CNXERR_PARAMS, "Request too long for the authentication service");
      ok = false;
   } else if (!CnxIsLineSafe(line)) {
      CnxAuthdClose(cnx, CNXERR_PARAMS, "Invalid character (line break) in connection parameters");
      ok = false;
   } else {
      ok = CnxAuthdWriteStringCRLF(cnx, line, sizeof line);
   }
   // The line may hold a password from CnxAuthdLogin, so the stack copy is wiped on the refused
   // paths as well as after sending.
   explicit_bzero(line, sizeof line);
   return ok;
}

namespace {

/* Closes with error 12: the reply cannot be read as one. */
int
Malformed(CnxConnection *cnx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Closes first and records the error afterwards, so the message set here is the last one recorded.
// The return value is always 0, the failure value of CnxAuthdReadReply, which lets that function
// return this call directly.
int
Malformed(CnxConnection *cnx, const char *fmt, ...)
{
   CnxAuthdClose(cnx, 0, NULL);
   va_list args;
   va_start(args, fmt);
   CnxSetErrorV(cnx, CNXERR_MALFORMED, fmt, args);
   va_end(args);
   return 0;
}

/*
 * The lines of a reply that did not fit the caller's buffer: the first is
 * logged with the text kept so far, the rest only counted, and one line
 * sums them up when the reply ends (however it ends).
 */
struct Discarded {
   int lines = 0;
   size_t bytes = 0;

   void Add(const char *kept, size_t len)
   {
      if (lines == 0) {
         Warning("Buffer full, discarding the rest of the data\n");
         Warning("buffer: %s\n", kept);
      }
      lines++;
      bytes += len;
   }
   // Runs on each way out of CnxAuthdReadReply, which is how the summary is logged even when a
   // later line turns out to be malformed.
   ~Discarded()
   {
      if (lines > 0) {
         Warning("discarded: %d lines, %llu bytes\n", lines, (unsigned long long)bytes);
      }
   }
};

} // namespace

// Reads lines until one has a space after its code, and returns that code, or 0 on failure.
// Accepted codes lie between 100 and 999, so 0 cannot be mistaken for one. A multi-line reply
// looks like "200-one", "    two", "200 three": the indented line carries no code and cannot end
// the reply. The buffer gets the lines joined by newlines with their codes still on, and may hold
// part of a reply after a failure.
int
CnxAuthdReadReply(CnxConnection *cnx, char *buf, size_t size)
{
   ASSERT(size > 0);
   buf[0] = '\0';
   if (cnx->cnxFd < 0) {
      CnxSetError(cnx, CNXERR_NOT_OPEN, NULL);
      return 0;
   }
   char line[CNX_LINE_SIZE];
   // Negative means that no first line has been read yet; after that it holds the code which the
   // later numbered lines must repeat.
   int code = -1;
   bool more = true;
   size_t used = 0;
   int lines = 0;
   size_t total = 0;
   Discarded discarded;
   CnxAnswerBudget budget;
   // Set up once, outside the loop, and handed to each line read, so one budget spans the whole
   // reply and is not renewed per line.
   CnxAnswerBudgetInit(&budget);
   while (more) {
      if (lines == CNX_REPLY_MAX_LINES) {
         return Malformed(cnx, "Response from tamric-authd too long: more than %d lines.",
                          CNX_REPLY_MAX_LINES);
      }
      if (!CnxAuthdReadLine(cnx, line, sizeof line, &budget)) {
         return 0;
      }
      size_t len = strlen(line);
      lines++;
      // The two extra bytes stand for the line ending, which is not part of the text that was
      // read.
      total += len + 2;
      if (total > CNX_REPLY_MAX_BYTES) {
         return Malformed(cnx, "Response from tamric-authd too long: more than %d bytes.",
                          CNX_REPLY_MAX_BYTES);
      }
      // A code and its separator already take four characters, so a shorter line cannot be valid,
      // whether first or later.
      if (len <= 3) {
         return Malformed(cnx, "Badly formed response from tamric-authd: '%s'", line);
      }
      if (code < 0) {
         if (!ParseCode(line, &code, &more) || code < 100 || code > 999) {
            return Malformed(cnx, "Badly formed response from tamric-authd: '%s'", line);
         }
      } else if (strncmp(line, "    ", 4) == 0) {
         more = true;
      } else {
         int next;
         if (!ParseCode(line, &next, &more)) {
            return Malformed(cnx, "Badly formed response from tamric-authd: '%s'", line);
         }
         if (next != code) {
            return Malformed(cnx,
                             "Error code mismatch in multi-line tamric-authd response. First "
                             "line error code %d, next line %d.", code, next);
         }
      }
      // Once one line has been dropped, later ones are dropped too, even if they would fit;
      // otherwise the kept text would have a hole in the middle. used stays below size, so the
      // subtraction cannot wrap, and the comparison leaves room for the terminator. With size 10
      // and used 5, a line of 4 fits and one of 5 does not.
      if (discarded.lines == 0 && len <= size - used - 1) {
         memcpy(buf + used, line, len + 1);
         used += len;
         // The newline is added only if a terminator still fits behind it. When it does not, the
         // buffer is full and the next line, at least four characters long, is discarded anyway.
         if (more && used + 1 < size) {
            buf[used++] = '\n';
            buf[used] = '\0';
         }
      } else {
         discarded.Add(buf, len);
      }
   }
   return code;
}

// Records an error on refusal but does not close the connection; that is left to the caller.
bool
CnxAuthdCheckBanner(CnxConnection *cnx, const char *banner)
{
   // A service that turns the connection away (too busy, say) greets with
   // another code and says why: the user gets its words, not a version
   // complaint.
   if (strlen(banner) >= 4 && isdigit((unsigned char)banner[0]) &&
       isdigit((unsigned char)banner[1]) && isdigit((unsigned char)banner[2]) &&
       banner[3] == ' ' && strncmp(banner, "220", 3) != 0) {
      CnxSetError(cnx, CNXERR_VERSION, "tamric-authd refused the connection: %s", banner);
      return false;
   }
   unsigned major = 0;
   unsigned minor = 0;
   const char *version = strstr(banner, "Version ");
   const char *versionText = "";
   if (version != NULL) {
      versionText = version + strlen("Version ");
      // sscanf may fill in major and then fail on minor, as with "1" alone, so both are reset. A
      // major of 0 then fails the comparison below. Text after the two numbers is ignored here.
      if (sscanf(versionText, "%u.%u", &major, &minor) != 2) {
         major = 0;
         minor = 0;
      }
   }
   // Versions compare as numbers, not text: 1.9 and 1.10 pass, while 1.11 and 2.0 are refused.
   if (StartsWith(banner, kBannerPrefix) && major == kClientMajor && minor <= kClientMinor) {
      return true;
   }
   CnxSetError(cnx, CNXERR_VERSION,
               "tamric-authd version (%s) does not match that of client (%u.%u)", versionText,
               kClientMajor, kClientMinor);
   return false;
}

// Sends USER, then the password if the service asks for it, and returns true only on reply 230 or
// when the credentials kind needs no login here. The failures found here close the connection with
// an error.
bool
CnxAuthdLogin(CnxParams *params, CnxConnection *cnx)
{
   // These kinds send nothing, so the connection goes on to the service command without a login.
   if (params->credKind == CNX_CRED_NONE || params->credKind == CNX_CRED_PROXY) {
      return true;
   }
   if (params->credKind != CNX_CRED_USER || params->user == NULL) {
      CnxAuthdClose(cnx, CNXERR_PARAMS, "Must specify username and password");
      return false;
   }
   if (cnx->remote && !cnx->useSSL && !CnxAllowClearTextLogin()) {
      // Neither PASS nor the reversible XPAS may cross the network unencrypted.
      Warning("CNX: %s offers no SSL; the login is not sent in clear text\n",
              cnx->peerName != NULL ? cnx->peerName : "the server");
      CnxAuthdClose(cnx, CNXERR_ACCESS,
                    "The server does not offer SSL: the login was not sent in clear text");
      return false;
   }
   const char *password = params->password != NULL ? params->password : "";
   char *scrambled = NULL;
   bool scramble = params->scramble;
   if (scramble) {
      char key[CNX_SCRAMBLE_KEY_LEN + 1];
      Cnx_GetScrambleKey(key);
      scrambled = Cnx_ScramblePassword(password, key);
      if (scrambled == NULL) {
         scramble = false;
      }
   }

   char reply[CNX_LINE_SIZE];
   bool ok = false;
   // The name is passed as an argument, not as part of the format, so a percent sign in it is sent
   // unchanged.
   if (CnxAuthdSendLine(cnx, "%s%s", "USER ", params->user)) {
      int code = CnxAuthdReadReply(cnx, reply, sizeof reply);
      // 331 asks for the password. If the service answers USER with 230 straight away, the login
      // counts as done and no password is sent.
      if (code == 331) {
         bool sent = scramble ? CnxAuthdSendLine(cnx, "%s%s", "XPAS ", scrambled)
                              : CnxAuthdSendLine(cnx, "%s%s", "PASS ", password);
         // 0 stands for a send or read that failed. The chain below does not close again for it,
         // which keeps the error already recorded.
         code = sent ? CnxAuthdReadReply(cnx, reply, sizeof reply) : 0;
      }
      if (code == 230) {
         ok = true;
      } else if (code == 530) {
         CnxAuthdClose(cnx, CNXERR_ACCESS, "Login (username/password) incorrect");
      } else if (code != 0) {
         CnxAuthdClose(cnx, CNXERR_UNEXPECTED, reply);
      } else {
         NOT_TESTED();
      }
   }
   FreeSecret(scrambled);
   return ok;
}

// Sends the one command that params->command selects and judges its reply. True means that the
// service is connected, or for a virtual machine that a ticket was stored instead; callers tell
// the two apart by cnx->hasTicket.
bool
CnxAuthdSendCommand(CnxParams *params, CnxConnection *cnx)
{
   char reply[CNX_LINE_SIZE];
   int code;
   switch (params->command) {
   case CNX_CMD_GLOBAL:
      // The reply is read only if the command went out. A code of 0 returns without another close,
      // because the failed call has dealt with the error; the other commands follow the same
      // pattern.
      if (!CnxAuthdSendLine(cnx, "%s%s", "GLOBAL ", params->service) ||
          (code = CnxAuthdReadReply(cnx, reply, sizeof reply)) == 0) {
         return false;
      }
      if (code == 200 && StartsWith(reply, "200 Connect ")) {
         return true;
      }
      CnxAuthdClose(cnx, code == 550 ? CNXERR_ACCESS : CNXERR_UNEXPECTED, reply);
      return false;

   case CNX_CMD_VM:
      if (!CnxAuthdSendLine(cnx, "%s%s %s", params->start ? "CONNECT " : "CONNECT_NOSTART ",
                            params->cfgPath, params->service) ||
          (code = CnxAuthdReadReply(cnx, reply, sizeof reply)) == 0) {
         return false;
      }
      if (code == 200) {
         if (StartsWith(reply, "200 Connect ")) {
            return true;
         }
         CnxAuthdClose(cnx, CNXERR_UNEXPECTED, reply);
         return false;
      }
      if (code == 630) {
         // The hasTicket test has to come before ParseTicket, which asserts that no ticket is
         // held. A second ticket on the same connection is thus reported as an unexpected reply
         // and does not overwrite, and leak, the first.
         if (StartsWith(reply, "630 Ticket ") && !cnx->hasTicket && ParseTicket(cnx, reply)) {
            return true;
         }
         CnxAuthdClose(cnx, CNXERR_UNEXPECTED, reply);
         return false;
      }
      if (code == 513) {
         CnxAuthdClose(cnx, CNXERR_VERSION, "Error creating ticket.");
         return false;
      }
      // The shared codes are tried first; whatever they do not cover closes as unexpected, so each
      // path to the return below has closed the connection.
      if (!CloseOnVMFailure(cnx, code, reply)) {
         CloseStripped(cnx, CNXERR_UNEXPECTED, reply);
      }
      return false;

   case CNX_CMD_AGENT:
      if (!CnxAuthdSendLine(cnx, "%s%s", "CONNECT_ZPRA ", params->service) ||
          (code = CnxAuthdReadReply(cnx, reply, sizeof reply)) == 0) {
         return false;
      }
      if (code == 200 && StartsWith(reply, "200 Connect ")) {
         return true;
      }
      // 500 is reported as a version error for this command alone; in the others it falls under
      // unexpected replies.
      CnxAuthdClose(cnx,
                    code == 550   ? CNXERR_ACCESS
                    : code == 500 ? CNXERR_VERSION
                                  : CNXERR_UNEXPECTED,
                    reply);
      return false;

   case CNX_CMD_PROXY:
      if (!CnxAuthdSendLine(cnx, "%s%s", "PROXY ", params->service) ||
          (code = CnxAuthdReadReply(cnx, reply, sizeof reply)) == 0) {
         return false;
      }
      // The code alone decides here, whereas the other commands also check the words that follow
      // 200.
      if (code == 200) {
         return true;
      }
      CnxAuthdClose(cnx, CNXERR_UNEXPECTED, reply);
      return false;
   }
   // A command value that matches no case sends nothing and counts as success.
   return true;
}

bool
CnxAuthdStartVM(CnxParams *params, bool wait, CnxConnection *cnx)
{
   if (!CnxAuthdSendLine(cnx, "%s%s", params->debug ? "STARTDEBUG " : "START ",
                         params->cfgPath)) {
      return false;
   }
   if (wait) {
      return CnxAuthdWaitStart(cnx, NULL);
   }
   // The reply to START is still unread at this point. CnxAuthdWaitStart has to run before another
   // reply is read on this connection, or that reader would take the START reply for its own.
   cnx->pendingStart = CnxAuthdWaitStart;
   return true;
}

// Reads the reply that CnxAuthdStartVM left outstanding, either at once or later through
// pendingStart. clientData is not used; it is there so that the function fits the callback field.
bool
CnxAuthdWaitStart(CnxConnection *cnx, void *clientData)
{
   char reply[CNX_LINE_SIZE];
   int code = CnxAuthdReadReply(cnx, reply, sizeof reply);
   if (code == 0) {
      return false;
   }
   if (code == 200 && StartsWith(reply, "200 Start ")) {
      return true;
   }
   if (!CloseOnVMFailure(cnx, code, reply)) {
      CloseStripped(cnx, CNXERR_UNEXPECTED, reply);
   }
   return false;
}

// Works in place on each line: "550-No\n550 access" becomes "No\naccess". Four characters cover
// the code with its separator and also the indent of a continuation line. A line shorter than four
// is kept whole.
void
CnxAuthdStripCodes(char *text)
{
   char *out = text;
   char *line = text;
   while (*line != '\0') {
      char *nl = strchr(line, '\n');
      size_t len = nl != NULL ? (size_t)(nl - line) : strlen(line);
      size_t skip = len >= 4 ? 4 : 0;
      // The output never gets ahead of the input, since each line only shrinks, but the two ranges
      // can overlap, which memcpy does not allow.
      memmove(out, line + skip, len - skip);
      out += len - skip;
      if (nl == NULL) {
         break;
      }
      *out++ = '\n';
      line = nl + 1;
   }
   *out = '\0';
}

/* Scramble. */

void
Cnx_GetScrambleKey(char key[CNX_SCRAMBLE_KEY_LEN + 1])
{
   char *setting = Preference_GetString(NULL, "authd.scrambleKey");
   // The length is checked before the loop looks at single characters, so the index stays inside
   // the setting.
   bool usable = setting != NULL && strlen(setting) == CNX_SCRAMBLE_KEY_LEN;
   for (int i = 0; usable && i < CNX_SCRAMBLE_KEY_LEN; i++) {
      usable = setting[i] >= 0x20 && setting[i] <= 0x7e;
   }
   // Only a setting that exists but cannot be used is worth a warning; a missing one takes the
   // built-in key silently.
   if (setting != NULL && !usable) {
      Warning("CNX: authd.scrambleKey must be %d printable ASCII characters; using the "
              "built-in key\n", CNX_SCRAMBLE_KEY_LEN);
   }
   memcpy(key, usable ? setting : kDefaultScrambleKey, CNX_SCRAMBLE_KEY_LEN);
   key[CNX_SCRAMBLE_KEY_LEN] = '\0';
   if (setting != NULL) {
      explicit_bzero(setting, strlen(setting));
      free(setting);
   }
}

// XORs the password with the repeated key and encodes the result as Base64. The caller owns the
// returned text and should wipe it as well as free it; NULL means that memory or the encoding
// failed. The key must not be empty, because its length is used as a divisor.
char *
Cnx_ScramblePassword(const char *password, const char *key)
{
   size_t len = strlen(password);
   size_t keyLen = strlen(key);
   ASSERT(keyLen > 0);
   // Rounds up to a multiple of three so that the Base64 text has no padding. A password of 4
   // bytes becomes 6, filled with zeros, and gives 8 characters; the buffer sizes below follow
   // from this.
   size_t n = (len + 2) / 3 * 3;
   uint8_t *bytes = static_cast<uint8_t *>(calloc(n + 1, 1));
   char *text = static_cast<char *>(malloc(n / 3 * 4 + 1));
   if (bytes == NULL || text == NULL) {
      free(bytes);
      free(text);
      return NULL;
   }
   memcpy(bytes, password, len);
   for (size_t i = 0; i < n; i++) {
      // Adding 128 flips the top bit of the key byte. With key byte 'A' (0x41) the mask is 0xC1,
      // so 'a' (0x61) becomes 0xA0. The zero fill is masked too. Cnx_UnscramblePassword must use
      // the same formula, as XOR with the same mask restores the byte.
      bytes[i] ^= (uint8_t)(((uint8_t)key[i % keyLen] + 128) % 256);
   }
   size_t outLen = 0;
   bool ok = Base64_Encode(bytes, n, text, n / 3 * 4 + 1, &outLen);
   explicit_bzero(bytes, n);
   free(bytes);
   if (!ok) {
      free(text);
      return NULL;
   }
   text[outLen] = '\0';
   return text;
}

char *
Cnx_UnscramblePassword(const char *text, const char *key)
{
   size_t len = strlen(text);
   size_t keyLen = strlen(key);
   ASSERT(keyLen > 0);
   // Whole groups of four from the plain alphabet are required, so the decoded size is exactly
   // three quarters of the length and can be checked below.
   if (len % 4 != 0 || strspn(text, kBase64Alphabet) != len) {
      return NULL;
   }
   size_t n = len / 4 * 3;
   uint8_t *bytes = static_cast<uint8_t *>(calloc(n + 1, 1));
   if (bytes == NULL) {
      return NULL;
   }
   size_t got = 0;
   if (!Base64_Decode(text, bytes, n + 1, &got) || got != n) {
      free(bytes);
      return NULL;
   }
   for (size_t i = 0; i < n; i++) {
      bytes[i] ^= (uint8_t)(((uint8_t)key[i % keyLen] + 128) % 256);
   }
   bytes[n] = '\0';
   // The zero fill added before scrambling comes back as zeros, so strdup stops at the real end of
   // the password. The working copy is wiped, and the caller owns the result.
   char *password = strdup(reinterpret_cast<char *>(bytes));
   explicit_bzero(bytes, n);
   free(bytes);
   return password;
}

/* Banner offers. */

int
Cnx_ParseDisplayProtocols(const char *text)
{
   // Only text from the marker onwards is searched, so protocol names earlier in the banner do not
   // count. With no marker, or with no known name after it, the answer is IPC; the result is
   // therefore never 0.
   const char *marker = strstr(text, "DUZDisplayProtocol:");
   if (marker == NULL) {
      return CNX_DISPLAY_IPC;
   }
   int flags = 0;
   if (strstr(marker, "IPC") != NULL) {
      flags |= CNX_DISPLAY_IPC;
   }
   if (strstr(marker, "VNC") != NULL) {
      flags |= CNX_DISPLAY_VNC;
   }
   return flags != 0 ? flags : CNX_DISPLAY_IPC;
}

bool
Cnx_HasSoapProtocol(const char *text)
{
   return strstr(text, "ServerDaemonProtocol:SOAP") != NULL;
}

// Writes the form that Cnx_ParseDisplayProtocols reads. Both flags give "DUZDisplayProtocol:IPC
// VNC " with its trailing space, 28 bytes with the terminator. A smaller buffer cuts the text but
// still ends it properly. With no flags only the marker is written, which reads back as IPC.
void
Cnx_FormatDisplayProtocols(int flags, char *buf, size_t size)
{
   if (size == 0) {
      return;
   }
   buf[0] = '\0';
   // strncat takes the number of characters to add and then writes a terminator beyond them, hence
   // size - 1 here and the remaining room in the calls below.
   strncat(buf, "DUZDisplayProtocol:", size - 1);
   if (flags & CNX_DISPLAY_IPC) {
      strncat(buf, "IPC ", size - 1 - strlen(buf));
   }
   if (flags & CNX_DISPLAY_VNC) {
      strncat(buf, "VNC ", size - 1 - strlen(buf));
   }
}
