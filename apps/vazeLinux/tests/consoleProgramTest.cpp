/*
 * The built console program from outside: the version request before
 * anything starts, the usage text of the usage errors, and the options
 * file's fatal errors, on the harness's Xvfb.
 */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "childProcess.h"
#include "guiSession.h"

namespace {

// Runs the built program as a child process and judges it by its exit status and by what it
// writes. Most tests go through RunConsole, which returns once the child's result is known. The
// password test starts its child itself, because it has to read the process listing while the
// program is still running. Tests that need a display or a directory for files start a
// guitest::Session first. The usage text is compared whole, so a changed blank or tab in it fails
// the test.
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
   // The program's own path goes in front as argv[0], so callers pass only the options.
   args.insert(args.begin(), CONSOLE_PROGRAM);
   return RunInChild([&args]() {
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      execv(CONSOLE_PROGRAM, argv.data());
      // Reached only when execv fails. _exit leaves without running the exit handlers the child
      // inherited from the test process.
      _exit(127);
   });
}

TEST(ConsoleProgram, VersionAloneStartsNothing)
{
   // No display at all: the lone "-v" opens none.
   std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
   // The child inherits this environment. The variable is put back right after the run, before the
   // checks, so that later tests find it again.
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
   // With "-v" in the file, "-o opts more" would print the version if the extra argument were
   // ignored; getting the usage text shows that it is refused.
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
   // The lone "-v" ends with this line on standard error; its absence shows that the version came
   // by the other path.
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
   // w0 to w98 are 99 words, one more than the splitter takes from a line.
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
      // Death by a signal counts as a stop too, not just a non-zero status.
      EXPECT_FALSE(r.exited && r.status == 0) << c.file;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.file << ": " << r.err;
   }
}

TEST(ConsoleProgram, OptionsFilesNamingOptionsFilesStopAtEightDeep)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   const std::string dir = guitest::Session::Dir();
   // chain-N names chain-N+1; the last of each chain asks for the version.
   auto chain = [&dir](const std::string &name, int files) {
      // For eight files the loop writes eight1 to eight7, each naming the next, and eight8 gets
      // the "-v" after it. The caller starts at the first file, so the version appears only if the
      // whole chain is followed.
      for (int i = 1; i < files; i++) {
         std::ofstream(dir + "/" + name + std::to_string(i))
            << "-o " << dir << "/" << name << std::to_string(i + 1) << "\n";
      }
      std::ofstream(dir + "/" + name + std::to_string(files)) << "-v\n";
      return dir + "/" + name + "1";
   };
   // This chain has no end of its own, so only the depth limit can stop it.
   std::ofstream(dir + "/self") << "-o " << dir << "/self\n";
   const struct {
      const char *name;
      std::string file;
      bool usage;
   } cases[] = {
      {"eight files", chain("eight", 8), false},
      {"nine files", chain("nine", 9), true},
      {"a file naming itself", dir + "/self", true},
   };
   for (const auto &c : cases) {
      ChildResult r = RunConsole({"-o", c.file});
      EXPECT_TRUE(r.exited && r.status == 0) << c.name << ": " << r.status << r.err;
      // Going too deep is a usage error, so the status is zero either way and only the output
      // tells the cases apart.
      EXPECT_EQ(c.usage ? kUsage : "Tamric Server Console e.x.p build-23869\n", r.out) << c.name;
   }
}

TEST(ConsoleProgram, OfTwoDisplayPairsTheLastWins)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   // No server answers on the first; the version from Init needs the toolkit
   // up on the second.
   const std::string good = ":" + std::to_string(guitest::Session::DisplayNumber());
   // "-x" is there because a lone "-v" opens no display and would succeed in either order of the
   // pairs.
   ChildResult r = RunConsole({"-display", ":4093", "-display", good, "-v", "-x"});
   EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
   EXPECT_EQ("Tamric Server Console e.x.p build-23869\n", r.out);
   r = RunConsole({"-display", good, "-display", ":4093", "-v", "-x"});
   EXPECT_FALSE(r.exited && r.status == 0) << "the first display was taken";
}

std::string
ReadAll(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   // Copies until the stream ends without asking for the size, which files under /proc report as
   // zero. A file that can't be opened gives an empty string.
   s << in.rdbuf();
   return s.str();
}

TEST(ConsoleProgram, PasswordIsBlankedInTheProcessListingAndNeverLogged)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   const std::string home = guitest::Session::Dir() + "/home";
   const std::string log = guitest::Session::Dir() + "/console.log";
   mkdir((home + "/.tamric").c_str(), 0700);
   // The preferences name the log file, so the test knows where to look; they must be written
   // before the program starts.
   std::ofstream(home + "/.tamric/preferences") << "ui.log.filename = \"" << log << "\"\n";
   int errPipe[2];
   ASSERT_EQ(0, pipe(errPipe));
   const char secret[] = "s3cretPw";
   pid_t pid = StartChild([&secret, &errPipe]() {
      dup2(errPipe[1], STDERR_FILENO);
      close(errPipe[0]);
      char *args[] = {(char *)CONSOLE_PROGRAM, (char *)"-u", (char *)"alice",
                      (char *)"-w", (char *)secret, (char *)"-geometry", (char *)"400x300",
                      nullptr};
      execv(CONSOLE_PROGRAM, args);
      return 127;
   });
   ASSERT_GT(pid, 0);
   // The parent's copy of the write end has to go, or reading would never see the end of the pipe
   // after the child exits.
   close(errPipe[1]);
   // Standard error until `done` holds or it ends, within the bound.
   std::string err;
   // Returns true as soon as `done` holds, and false on end of file, an error or the time limit.
   // What was read stays in `err` in each case, and a later call appends to it.
   auto readErr = [&err, &errPipe](const std::function<bool()> &done) {
      const int64_t deadline = MonotonicMs() + 60000;
      while (!done()) {
         struct pollfd p = {errPipe[0], POLLIN, 0};
         // Worked out again on each round, so the 60 seconds bound the whole call and not each
         // single read.
         int64_t left = deadline - MonotonicMs();
         if (left <= 0 || poll(&p, 1, (int)left) <= 0) {
            return false;
         }
         char buf[4096];
         ssize_t n = read(errPipe[0], buf, sizeof buf);
         if (n <= 0) {
            return false;
         }
         err.append(buf, (size_t)n);
      }
      return true;
   };
   // Up when the loop is entered; by then the vector has been parsed.
   ASSERT_TRUE(readErr([&err] { return err.find("Entering event loop") != std::string::npos; }))
      << err;
   const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
   // Read while the child runs, since the listing shows its argument memory as it is now and is
   // empty once the process has ended.
   const std::string listed = ReadAll(cmdline);
   // Each '\0' is added as a single character, because inside a literal it would end the text. The
   // password's place holds eight blanks, one for each of its characters. The geometry pair is
   // left out, as only the start of the listing is compared.
   std::string expected = std::string(CONSOLE_PROGRAM) + '\0' + "-u" + '\0' + "alice" + '\0' +
                          "-w" + '\0' + std::string(strlen(secret), ' ') + '\0';
   EXPECT_EQ(0u, listed.find(expected)) << listed;
   EXPECT_EQ(std::string::npos, listed.find(secret));
   kill(pid, SIGINT);
   // Keeps emptying the pipe so the program can't block on a write while it shuts down, and
   // gathers its last output for the search below.
   readErr([] { return false; });   // to its end
   close(errPipe[0]);
   EXPECT_EQ(0, WaitChild(pid, 60000));
   const std::string written = ReadAll(log);
   // Shows that the log was really written; without that, not finding the password in it would
   // prove nothing.
   EXPECT_NE(std::string::npos, written.find("Log for Tamric Server Console"));
   EXPECT_EQ(std::string::npos, written.find(secret)) << "the password reached the log";
   EXPECT_EQ(std::string::npos, err.find(secret)) << "the password reached stderr";
}

} // namespace

/* "-N" takes the path of a memory map; a bare name is refused at start-up. */
TEST(ConsoleProgram, AMemoryMapNameThatIsNoPathStopsTheProgram)
{
   guitest::SessionOptions options;
   options.toolkit = false;
   ASSERT_TRUE(guitest::Session::Start(options));
   ChildResult r = RunConsole({"-N", "consoleMap"});
   // A program that hangs does not exit with zero either, so the time limit is ruled out on its
   // own.
   EXPECT_FALSE(r.timedOut);
   EXPECT_FALSE(r.exited && r.status == 0);
   EXPECT_NE(std::string::npos, r.err.find("Invalid memory map name")) << r.err;
}
