/*
 * standinUsers.cpp --
 *
 *    Salted password hashes for the stand-in host's users.
 */

#include "standinUsers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "escape.h"
#include "file.h"

namespace standinusers {

namespace {

const char kScheme[] = "pbkdf2-sha256";
// Only new lines get this count. A check uses the count stored in the line, so raising it leaves
// existing passwords valid.
const int kIterations = 10000;
// Bounds the work one line can demand of a check and keeps the parsed count within int.
const int kMaxIterations = 1000000;
// ParseLine demands exactly these two lengths, so changing either makes lines already in the file
// unparsable and their users unknown.
const size_t kSaltBytes = 16;
const size_t kHashBytes = 32;
const size_t kMaxFileBytes = 1 << 20;

struct Entry {
   std::string name;
   int iterations = 0;
   std::string salt;  // raw bytes
   std::string hash;  // raw bytes
};

// Writes the high digit first, so byte 0xa5 becomes "a5". The unsigned loop variable keeps bytes
// from 0x80 up from giving a negative index.
std::string
ToHex(const std::string &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
   }
   return out;
}

// Reverses ToHex: "a5" gives 10 * 16 + 5 = 165. An odd length or a non-hex digit fails, and may
// then leave part of the result in bytes.
bool
FromHex(const std::string &hex, std::string *bytes)
{
   if (hex.size() % 2 != 0) {
      return false;
   }
   bytes->clear();
   for (size_t i = 0; i < hex.size(); i += 2) {
      int high = Escape_HexDigitValue(static_cast<unsigned char>(hex[i]));
      int low = Escape_HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
      if (high < 0 || low < 0) {
         return false;
      }
      *bytes += static_cast<char>(high * 16 + low);
   }
   return true;
}

bool
Derive(const std::string &password, const std::string &salt, int iterations, std::string *hash)
{
   unsigned char out[kHashBytes];
   if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                         reinterpret_cast<const unsigned char *>(salt.data()),
                         static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out,
                         out) != 1) {
      return false;
   }
   hash->assign(reinterpret_cast<char *>(out), sizeof out);
   // Wipes the stack copy with a call the compiler will not drop, as it may a plain memset of a
   // buffer about to go out of scope.
   OPENSSL_cleanse(out, sizeof out);
   return true;
}

// Fills entry as it goes, so its contents count only when the result is true.
bool
ParseLine(const std::string &line, Entry *entry)
{
   std::vector<std::string> fields;
   std::stringstream stream(line);
   std::string field;
   while (std::getline(stream, field, ':')) {
      fields.push_back(field);
   }
   // getline yields no field after a final ':', so "::::" splits into four empty fields and is
   // refused here.
   if (fields.size() != 5 || fields[0].empty() || fields[1] != kScheme) {
      return false;
   }
   char *end = NULL;
   long iterations = strtol(fields[2].c_str(), &end, 10);
   // The check on end refuses trailing text such as "100x"; a number too large for long comes back
   // as LONG_MAX and fails the upper bound.
   if (fields[2].empty() || *end != '\0' || iterations < 1 || iterations > kMaxIterations) {
      return false;
   }
   entry->name = fields[0];
   entry->iterations = static_cast<int>(iterations);
   // These lengths are what let CheckPassword compare kHashBytes bytes without looking at the size
   // again.
   return FromHex(fields[3], &entry->salt) && entry->salt.size() == kSaltBytes &&
          FromHex(fields[4], &entry->hash) && entry->hash.size() == kHashBytes;
}

/* The file's lines; false when it cannot be read or is too large. */
bool
ReadLines(const std::string &path, std::vector<std::string> *lines)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (text.size() > kMaxFileBytes) {
      return false;
   }
   std::stringstream stream(text);
   std::string line;
   while (std::getline(stream, line)) {
      lines->push_back(line);
   }
   return true;
}

// The first line that parses and bears the name wins. Entry is reused from line to line, so after
// a failure it may hold another user's data.
bool
Find(const std::string &path, const std::string &name, Entry *entry)
{
   std::vector<std::string> lines;
   if (!ReadLines(path, &lines)) {
      return false;
   }
   for (const std::string &line : lines) {
      if (ParseLine(line, entry) && entry->name == name) {
         return true;
      }
   }
   return false;
}

} // namespace

bool
AddUser(const std::string &path, const std::string &name, const std::string &password,
        std::string *error)
{
   // A ':' would shift the fields and a line break would split the entry, letting a name forge a
   // line of its own.
   if (name.empty() || name.find_first_of(":\r\n") != std::string::npos) {
      *error = "a user name must be non-empty and hold no ':' or line break";
      return false;
   }
   unsigned char salt[kSaltBytes];
   if (RAND_bytes(salt, sizeof salt) != 1) {
      *error = "no random bytes for the salt";
      return false;
   }
   Entry entry;
   entry.salt.assign(reinterpret_cast<char *>(salt), sizeof salt);
   if (!Derive(password, entry.salt, kIterations, &entry.hash)) {
      *error = "the password hash failed";
      return false;
   }
   std::vector<std::string> lines;
   ReadLines(path, &lines);
   std::string text;
   for (const std::string &line : lines) {
      Entry other;
      // Drops only parsable lines of this name. Other users' lines and damaged ones are copied
      // back as they stand, and the new entry goes last.
      if (!(ParseLine(line, &other) && other.name == name)) {
         text += line + "\n";
      }
   }
   text += name + ":" + kScheme + ":" + std::to_string(kIterations) + ":" + ToHex(entry.salt) +
           ":" + ToHex(entry.hash) + "\n";
   if (File_ReplaceContents(path.c_str(), text.data(), text.size(), 0600) != FILE_REPLACE_OK) {
      *error = "cannot write " + path;
      return false;
   }
   return true;
}

bool
CheckPassword(const std::string &path, const std::string &name, const std::string &password)
{
   Entry entry;
   std::string hash;
   // The order matters: Find supplies the salt and count that Derive needs, and an unknown name
   // ends the check before any hashing.
   return Find(path, name, &entry) && Derive(password, entry.salt, entry.iterations, &hash) &&
          CRYPTO_memcmp(hash.data(), entry.hash.data(), kHashBytes) == 0;
}

bool
HasUser(const std::string &path, const std::string &name)
{
   Entry entry;
   return Find(path, name, &entry);
}

} // namespace standinusers
