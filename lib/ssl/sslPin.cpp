/*
 * sslPin.cpp --
 *
 *    The user's pin file: which certificate (by SHA-256 fingerprint) the
 *    user accepted for each host that the CA store cannot vouch for.
 *
 *    The file is outside input: a line that does not parse is logged and
 *    skipped, never trusted.  Updates rewrite the whole file through a new
 *    file in the same directory and a rename, so a crash leaves either the
 *    old or the new file, never half of one.
 */

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <process.h>
#else
#include <pwd.h>
#endif

#include "runtimeHooks.h"
#include "sslInt.h"
#include "util.h"

namespace {

std::mutex gPinLock;

const char kAlgorithm[] = "sha256";

struct PinLine {
   std::string text;   // the line as read, without its newline
   std::string host;   // empty for comments, blank and malformed lines
};

bool
IsFingerprint(const std::string &text)
{
   // 32 pairs of upper-case hex digits joined by ':'.
   if (text.size() != 32 * 3 - 1) {
      return false;
   }
   for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      if (i % 3 == 2) {
         if (c != ':') {
            return false;
         }
      } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
         return false;
      }
   }
   return true;
}

/* The next line without its newline; false at the end of the file. */
bool
ReadLine(FILE *f, std::string *text)
{
   text->clear();
   int c;
   while ((c = getc(f)) != EOF && c != '\n') {
      text->push_back((char)c);
   }
   return c != EOF || !text->empty();
}

/* Reads every line; false when the file exists but cannot be read. */
bool
ReadPins(const char *pinFile, std::vector<PinLine> *lines, std::vector<std::string> *fps)
{
   FILE *f = fopen(pinFile, "r");
   if (f == NULL) {
      if (errno == ENOENT) {
         return true;
      }
      Log("SSL: cannot read pin file %s: %s\n", pinFile, strerror(errno));
      return false;
   }
   std::string text;
   int number = 0;
   while (ReadLine(f, &text)) {
      number++;
      PinLine line{text, ""};
      std::string fp;
      if (!text.empty() && text[0] != '#') {
         size_t a = text.find(' ');
         size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
         if (b != std::string::npos && a > 0 && text.compare(a + 1, b - a - 1, kAlgorithm) == 0 &&
             IsFingerprint(text.substr(b + 1)) && SSLPinIsUsableHost(text.substr(0, a).c_str())) {
            line.host = text.substr(0, a);
            fp = text.substr(b + 1);
         } else {
            Log("SSL: ignoring malformed line %d of %s\n", number, pinFile);
         }
      }
      lines->push_back(line);
      fps->push_back(fp);
   }
   fclose(f);
   return true;
}

bool
MakeParentDirectory(const char *path)
{
   std::string dir(path);
   size_t slash = dir.rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return true;
   }
   dir.resize(slash);
#ifdef _WIN32
   int made = _mkdir(dir.c_str());
#else
   int made = mkdir(dir.c_str(), 0700);
#endif
   if (made == 0 || errno == EEXIST) {
      return true;
   }
   Log("SSL: cannot create directory %s: %s\n", dir.c_str(), strerror(errno));
   return false;
}

} // namespace

bool
SSLPinIsUsableHost(const char *host)
{
   if (host == NULL || *host == '\0' || strlen(host) > 255) {
      return false;
   }
   for (const char *p = host; *p != '\0'; p++) {
      if ((unsigned char)*p <= ' ' || *p == 0x7f || *p == '#') {
         return false;
      }
   }
   return true;
}

char *
SSLPinDefaultFile(void)
{
#ifdef _WIN32
   const char *home = getenv("USERPROFILE");
   if (home != NULL && *home == '\0') {
      home = NULL;
   }
#else
   const char *home = getenv("HOME");
   if (home == NULL || *home == '\0') {
      struct passwd *pw = getpwuid(getuid());
      home = pw == NULL ? NULL : pw->pw_dir;
   }
#endif
   if (home == NULL) {
      return NULL;
   }
   std::string path = std::string(home) + "/.tamric/sslPinnedHosts";
   return UTIL_STRDUP(path.c_str());
}

char *
SSLPinLookup(const char *pinFile, const char *host)
{
   std::lock_guard<std::mutex> guard(gPinLock);
   std::vector<PinLine> lines;
   std::vector<std::string> fps;
   if (!ReadPins(pinFile, &lines, &fps)) {
      return NULL;
   }
   for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].host == host) {
         return UTIL_STRDUP(fps[i].c_str());
      }
   }
   return NULL;
}

bool
SSLPinStore(const char *pinFile, const char *host, const char *fingerprint)
{
   if (!SSLPinIsUsableHost(host) || !IsFingerprint(fingerprint)) {
      return false;
   }
   std::lock_guard<std::mutex> guard(gPinLock);
   std::vector<PinLine> lines;
   std::vector<std::string> fps;
   if (!ReadPins(pinFile, &lines, &fps) || !MakeParentDirectory(pinFile)) {
      return false;
   }
   std::string content;
   for (const PinLine &line : lines) {
      if (line.host != host) {
         content += line.text + "\n";
      }
   }
   content += std::string(host) + " " + kAlgorithm + " " + fingerprint + "\n";

   std::string tmp = std::string(pinFile) + ".new-" + std::to_string(getpid());
#ifdef _WIN32
   const int openFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
#else
   const int openFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#endif
   int fd = open(tmp.c_str(), openFlags, 0600);
   if (fd < 0 && errno == EEXIST) {
      // Left over by a process of the same id that died mid-write.
      unlink(tmp.c_str());
      fd = open(tmp.c_str(), openFlags, 0600);
   }
   if (fd < 0) {
      Log("SSL: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
      return false;
   }
   const char *p = content.data();
   size_t left = content.size();
   bool ok = true;
   while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = false;
         break;
      }
      p += n;
      left -= (size_t)n;
   }
#ifdef _WIN32
   ok = _commit(fd) == 0 && ok;
   ok = close(fd) == 0 && ok;
   // Windows' rename does not replace; MoveFileEx does, in one step.
   ok = ok && MoveFileExA(tmp.c_str(), pinFile, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
   if (!ok) {
#else
   ok = fsync(fd) == 0 && ok;
   ok = close(fd) == 0 && ok;
   if (!ok || rename(tmp.c_str(), pinFile) != 0) {
#endif
      Log("SSL: cannot write pin file %s: %s\n", pinFile, strerror(errno));
      unlink(tmp.c_str());
      return false;
   }
   return true;
}
