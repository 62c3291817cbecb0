/*
 * cmdLine.h --
 *
 *    ui::CmdLine: the console's command line and its options file, turned
 *    into the start-up settings of the application object.
 *
 *    Parsing, in order: a command line of exactly "-o FILE" is replaced by
 *    the first line of FILE (words split at blanks and tabs, a double-quoted
 *    word taken literally, a backslash keeping the character after it; at
 *    most 98 words, a line of at most 1997 characters and its line feed),
 *    which is parsed again from the start; files naming files are followed
 *    at most 8 deep.  Then "-geometry", "-display" and "--wm-name" pairs are
 *    taken out of the vector, then the getopt options
 *    "E:Gqs:vxXmpLSN:lh:P:u:w:", then every remaining argument is a
 *    configuration file.
 *
 *    Usage errors (a pair without its value, a geometry that parses to
 *    nothing, "-p", an unknown option or a missing value, options files
 *    nested too deep) print the usage text to standard output and exit with
 *    status 0; an options file that cannot be opened, has too long a line or
 *    too many words stops the program through Panic.
 *
 *    The password of "-w" is copied and its characters are blanked in the
 *    argument vector at once, so that no process listing shows it; it is
 *    never logged.
 *
 *    The vector given to Parse stays the caller's; vectors made from
 *    options files belong to the object and live as long as it does (the
 *    configuration files point into them).
 */
#pragma once

#include <string>
#include <vector>

namespace ui {

class CmdLine
{
public:
   /* Words of one options-file line at most; the 99th is refused. */
   static const int MAX_OPTIONS_WORDS = 98;
   /* Bytes of the line buffer: the line and its line feed fit in 1998. */
   static const int OPTIONS_LINE_SIZE = 2000;
   /* Options files naming options files, at most this deep. */
   static const int MAX_OPTIONS_DEPTH = 8;

   CmdLine();
   ~CmdLine();

   CmdLine(const CmdLine &) = delete;
   CmdLine &operator=(const CmdLine &) = delete;

   /* Parses `argc`/`argv`, which an options file replaces. */
   void Parse(int &argc, char **&argv);
   /* Reads the options file named by argv[2] and parses its line. */
   void ReadOptionsFile(int &argc, char **&argv);
   /* The usage text with argv[0], then exit(0). */
   [[noreturn]] static void Usage(const char *program);
   /* The words of one options-file line, as ReadOptionsFile splits it;
    * false past MAX_OPTIONS_WORDS. */
   static bool SplitOptionsLine(const char *line, std::vector<std::string> &words);

   /* "-geometry": the XParseGeometry mask and values. */
   int geometryMask;
   int x, y;
   unsigned width, height;
   std::string wmName;        // "--wm-name"
   int versionMode;           // "-v": 1
   bool powerOn;              // "-x"
   bool powerOnFullScreen;    // "-X"
   bool closeAtPowerOff;      // "-q"
   bool quickSwitch;          // "-m"
   bool listStockIds;         // "-L"
   bool localHost;            // "-l"
   bool hostGiven, userGiven, passwordGiven, portGiven;
   std::string host, user, password, port;
   bool securityContext;      // "-S"
   std::string mapName;       // "-N"
   bool mapNameGiven;
   /* "-E"/"-s" entries in command-line order, each as option and value;
    * as a NULL-terminated vector by RukArgs. */
   std::vector<std::string> rukArgs;
   std::vector<const char *> configFiles;

   /* The "-E"/"-s" entries as a NULL-terminated vector (valid while the
    * object is and rukArgs does not change). */
   const char *const *RukArgs();

private:
   void TakePairs(int &argc, char **argv);
   void ParseOptions(int argc, char **argv);

   int mDepth;
   std::vector<char **> mOwnedVectors;
   std::vector<char *> mOwnedWords;   // every word of those vectors
   std::vector<const char *> mRukArgv;
};

} // namespace ui
