/*
 * The built console program from outside: the version request before
 * anything starts, the usage text of the usage errors, and the options
 * file's fatal errors, on the harness's Xvfb.
 */

#include <fstream>
#include <string>
#include <vector>

#include "childProcess.h"
#include "guiSession.h"

namespace {

const char kUsage[] =
   "Usage: " CONSOLE_PROGRAM " [OPTION ...] [--] [configuration file(s)]\n"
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

ChildResult
RunConsole(std::vector<std::string> args)
{
   args.insert(args.begin(), CONSOLE_PROGRAM);
   return RunInChild([&args]() {
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      execv(CONSOLE_PROGRAM, argv.data());
      _exit(127);
   });
}

TEST(ConsoleProgram, VersionAloneStartsNothing)
{
   // No display at all: the lone "-v" opens none.
   std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
   unsetenv("DISPLAY");
   ChildResult r = RunConsole({"-v"});
   if (!display.empty()) {
      setenv("DISPLAY", display.c_str(), 1);
   }
   EXPECT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ("Tamric Server Console e.x.p build-23869\n", r.out);
   EXPECT_EQ("UI: Wrapper: Normal exit\n", r.err);
}

TEST(ConsoleProgram, UsageErrorsPrintTheUsageTextAndExitWithZero)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   const std::string opts = guitest::Session::Dir() + "/opts";
   std::ofstream(opts) << "-v\n";
   const struct {
      const char *name;
      std::vector<std::string> args;
   } cases[] = {
      {"-p", {"-p"}},
      {"unknown option", {"-k"}},
      {"bad geometry", {"-geometry", "nonsense"}},
      {"-geometry without value", {"-geometry"}},
      {"-o with one more argument", {"-o", opts, "more"}},
   };
   for (const auto &c : cases) {
      ChildResult r = RunConsole(c.args);
      EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.status;
      EXPECT_EQ(kUsage, r.out) << c.name;
   }
   // "-v" with another option prints from the application object.
   ChildResult r = RunConsole({"-v", "-x"});
   EXPECT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ("Tamric Server Console e.x.p build-23869\n", r.out);
   EXPECT_EQ(std::string::npos, r.err.find("Normal exit")) << r.err;
   // An options file alone is the command line.
   r = RunConsole({"-o", opts});
   EXPECT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ("Tamric Server Console e.x.p build-23869\n", r.out);
}

TEST(ConsoleProgram, BadOptionsFilesStopTheProgram)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   const std::string dir = guitest::Session::Dir();
   std::ofstream(dir + "/long") << std::string(1998, 'a') << "\n";
   std::string many;
   for (int i = 0; i < 99; i++) {
      many += "w" + std::to_string(i) + " ";
   }
   std::ofstream(dir + "/many") << many << "\n";
   const struct {
      const char *file;
      const char *message;
   } cases[] = {
      {"missing", "Cannot open command line options file"},
      {"long", "Line too long in file"},
      {"many", "Too many arguments in options file"},
   };
   for (const auto &c : cases) {
      ChildResult r = RunConsole({"-o", dir + "/" + c.file});
      EXPECT_FALSE(r.exited && r.status == 0) << c.file;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.file << ": " << r.err;
   }
}

} // namespace
