/*
 * cmdLine.cpp --
 *
 *    The console's command line and options file.
 */

#include "cmdLine.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "panic.h"

namespace ui {

// Turns an argument vector into the settings held by a CmdLine object. Parse either hands over to
// ReadOptionsFile, which builds a new vector from a file's first line and calls Parse again, or
// runs TakePairs and then ParseOptions on the vector it has. TakePairs has to come first, because
// getopt would read "-geometry" as a cluster of single letters and end in Usage. Configuration
// file names are kept as pointers into the final vector, so that vector must outlive their use.
static const char USAGE_TEXT[] =
   "Usage: %s [OPTION ...] [--] [configuration file(s)]\n"
   "\n"
   "where OPTIONS are:\n"
   "       -v              \t Print program version\n"
   "       -L              \t Display the list of registered stock IDs\n"
   "       -x              \t Power on when a virtual machine is opened\n"
   "       -X              \t Same as -x, also go to full screen mode\n"
   "       -q              \t Close virtual machine at power off\n"
   "       -s NAME=VALUE   \t Set variable NAME to VALUE\n"
   "       -m              \t Automatically start in Quick Switch mode\n"
   " Remote connection:\n"
   "       -l              \t Connect to the local host\n"
   "       -h hostname     \t Host\n"
   "       -P port         \t Port on host\n"
   "       -u username     \t User name\n"
   "       -w password     \t Password for remote connections\n";

static const char OPTION_STRING[] = "E:Gqs:vxXmpLSN:lh:P:u:w:";

/* Bytes of the buffer an "-E"/"-s" entry is formatted into. */
static const size_t ENTRY_SIZE = 1024;

CmdLine::CmdLine()
   : geometryMask(0),
     x(0),
     y(0),
     width(0),
     height(0),
     versionMode(0),
     powerOn(false),
     powerOnFullScreen(false),
     closeAtPowerOff(false),
     quickSwitch(false),
     listStockIds(false),
     localHost(false),
     hostGiven(false),
     userGiven(false),
     passwordGiven(false),
     portGiven(false),
     securityContext(false),
     mapNameGiven(false),
     mDepth(0)
{
}

CmdLine::~CmdLine()
{
   // The password leaves memory with the object.
   if (!password.empty()) {
      // Through volatile the writes stay, though the compiler can see that the string is about to
      // be destroyed.
      volatile char *p = &password[0];
      for (size_t i = 0; i < password.size(); i++) {
         p[i] = '\0';
      }
   }
   // The words by their own list: taking pairs out and getopt's reordering
   // leave a vector holding fewer of them, in another order.
   for (char *w : mOwnedWords) {
      free(w);
   }
   for (char **v : mOwnedVectors) {
      free(v);
   }
}

void
CmdLine::Usage(const char *program)
{
   printf(USAGE_TEXT, program);
   fflush(stdout);
   exit(0);
}

const char *const *
CmdLine::RukArgs()
{
   // Rebuilt on each call, because the entries point into the strings of rukArgs; a vector
   // returned earlier must not be used after a new call.
   mRukArgv.clear();
   for (const std::string &a : rukArgs) {
      mRukArgv.push_back(a.c_str());
   }
   mRukArgv.push_back(nullptr);
   return mRukArgv.data();
}

void
CmdLine::Parse(int &argc, char **&argv)
{
   // 1. A command line of "-o FILE" alone stands for the file's line.
   if (argc == 3 && strcmp(argv[1], "-o") == 0) {
      ReadOptionsFile(argc, argv);
      return;
   }
   TakePairs(argc, argv);
   // An "-o" among other options is not followed: getopt does not know the letter, and parsing
   // ends in Usage.
   ParseOptions(argc, argv);
}

/* "-geometry", "-display" and "--wm-name" with their values leave the vector. */
void
CmdLine::TakePairs(int &argc, char **argv)
{
   int i = 1;
   while (i < argc) {
      const char *word = argv[i];
      const bool geometry = strcmp(word, "-geometry") == 0;
      const bool display = strcmp(word, "-display") == 0;
      const bool wm = strcmp(word, "--wm-name") == 0;
      if (!geometry && !display && !wm) {
         i++;
         continue;
      }
      if (i + 1 >= argc) {
         Usage(argv[0]);
      }
      const char *value = argv[i + 1];
      if (geometry) {
         int gx = 0, gy = 0;
         unsigned gw = 0, gh = 0;
         // Parts absent from the string keep their zero and have no bit in the mask: "800x600"
         // gives the width and height bits with x and y left at 0. A later "-geometry" replaces
         // the whole set, not just the parts it names.
         int mask = XParseGeometry(value, &gx, &gy, &gw, &gh);
         if (mask == 0) {
            Usage(argv[0]);
         }
         geometryMask = mask;
         x = gx;
         y = gy;
         width = gw;
         height = gh;
      } else if (display) {
         setenv("DISPLAY", value, 1);
      } else {
         wmName = value;
      }
      // The tail, its terminating NULL included, moves down two places.
      memmove(&argv[i], &argv[i + 2], (size_t)(argc - i - 1) * sizeof argv[0]);
      // The index stays where it is, since the next unread word has just moved into its place. The
      // caller's argc shrinks too, so getopt does not see the two stale slots at the end.
      argc -= 2;
   }
}

/* One "-E" or "-s" entry: the option and its value, each cut to 1023 bytes. */
static std::string
FormatEntry(const char *fmt, const char *value)
{
   char buf[ENTRY_SIZE];
   snprintf(buf, sizeof buf, fmt, value);
   return buf;
}

void
CmdLine::ParseOptions(int argc, char **argv)
{
   optind = 0;   // a full restart of getopt, also for an options file's vector
   int c;
   while ((c = getopt(argc, argv, OPTION_STRING)) != -1) {
      switch (c) {
      case 'E':
      case 's': {
         char opt[2] = {(char)c, '\0'};
         rukArgs.push_back(FormatEntry("-%s", opt));
         rukArgs.push_back(FormatEntry("%s", optarg));
         break;
      }
      case 'G':
         break;
      case 'q':
         closeAtPowerOff = true;
         break;
      case 'v':
         versionMode = 1;
         break;
      case 'x':
         powerOn = true;
         break;
      case 'X':
         powerOn = true;
         powerOnFullScreen = true;
         break;
      case 'm':
         quickSwitch = true;
         break;
      case 'L':
         listStockIds = true;
         break;
      case 'S':
         securityContext = true;
         break;
      case 'N':
         mapName = optarg;
         mapNameGiven = true;
         break;
      case 'l':
         localHost = true;
         break;
      case 'h':
         host = optarg;
         hostGiven = true;
         break;
      case 'P':
         port = optarg;
         portGiven = true;
         break;
      case 'u':
         user = optarg;
         userGiven = true;
         break;
      case 'w':
         // The copy must come before the blanking, which overwrites the characters optarg points
         // at.
         password = optarg;
         passwordGiven = true;
         // No process listing shows it from here on.
         memset(optarg, ' ', strlen(optarg));
         break;
      default:   // "-p", an unknown option, a missing value
         Usage(argv[0]);
      }
   }
   // Unless POSIXLY_CORRECT is set, GNU getopt has moved the other words behind optind, so "a.cfg
   // -x b.cfg" yields both files in that order.
   for (int i = optind; i < argc; i++) {
      configFiles.push_back(argv[i]);
   }
}

bool
CmdLine::SplitOptionsLine(const char *line, std::vector<std::string> &words)
{
   const char *p = line;
   for (;;) {
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      if (*p == '\0' || *p == '\n') {
         return true;
      }
      // Tested only once another word has begun, so blanks after the 98th word do no harm.
      if ((int)words.size() == MAX_OPTIONS_WORDS) {
         return false;
      }
      std::string word;
      if (*p == '"') {
         // Literal up to the next quote or the end of the line.
         p++;
         while (*p != '\0' && *p != '\n' && *p != '"') {
            word += *p++;
         }
         if (*p == '"') {
            p++;
         }
      } else {
         while (*p != '\0' && *p != '\n' && *p != ' ' && *p != '\t') {
            if (*p == '\\') {
               p++;
               if (*p == '\0' || *p == '\n') {
                  break;   // a backslash at the very end is dropped
               }
            }
            // After a backslash this takes the next character as it stands, be it a blank, a quote
            // or another backslash.
            word += *p++;
         }
      }
      words.push_back(word);
   }
}

void
CmdLine::ReadOptionsFile(int &argc, char **&argv)
{
   const char *program = argv[0];
   const char *file = argv[2];
   // Counts the files read in the object's life and is not lowered on return: the eighth is still
   // read, the ninth ends in Usage. This also ends the recursion of a file that names itself.
   if (++mDepth > MAX_OPTIONS_DEPTH) {
      Usage(program);
   }
   FILE *f = fopen(file, "r");
   if (f == nullptr) {
      Panic("%s: Cannot open command line options file \"%s\": %s\n", program, file,
            strerror(errno));
   }
   char line[OPTIONS_LINE_SIZE];
   if (fgets(line, sizeof line, f) == nullptr) {
      // An empty file counts as an empty line and leaves a vector of the program name alone.
      line[0] = '\0';
   }
   fclose(f);
   // A full buffer may hold a line cut short, so 1999 characters are refused even if the line
   // ended just there.
   if (strlen(line) == OPTIONS_LINE_SIZE - 1) {
      Panic("%s: Line too long in file %s\n", program, file);
   }
   std::vector<std::string> words;
   if (!SplitOptionsLine(line, words)) {
      Panic("%s: Too many arguments in options file %s\n", program, file);
   }
   // Two slots more than the words: the program name in front and the terminating NULL, which
   // calloc supplies. Three words take five slots.
   char **vec = static_cast<char **>(calloc(words.size() + 2, sizeof(char *)));
   if (vec == nullptr) {
      Panic("ReadOptionsFile: out of memory\n");
   }
   mOwnedVectors.push_back(vec);
   vec[0] = strdup(program);
   // Noted here, before Parse can drop or reorder the vector's entries.
   mOwnedWords.push_back(vec[0]);
   for (size_t i = 0; i < words.size(); i++) {
      vec[i + 1] = strdup(words[i].c_str());
      mOwnedWords.push_back(vec[i + 1]);
   }
   argc = (int)words.size() + 1;
   argv = vec;
   Parse(argc, argv);
}

} // namespace ui
