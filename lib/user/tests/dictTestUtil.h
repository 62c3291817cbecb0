/*
 * dictTestUtil.h --
 *
 *    What the dictionary, preference and catalog tests share: a temporary
 *    directory with whole-file reads and writes, and a message backend that
 *    records posts and answers questions.
 */
#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace dicttest {

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

inline bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* Names in a directory, "." and ".." left out. */
std::vector<std::string> ListDir(const std::string &dir);

struct Post {
   int severity;
   std::string text;
};

/* Posts land in Posts(); questions get Answer(). */
std::vector<Post> &Posts();
int &Answer();
int &Questions();
void InstallRecordingBackend();

/* Everything Log writes while it is alive. */
class LogCapture {
public:
   LogCapture();
   ~LogCapture();
   const std::string &Text() const;
};

class TempDirTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;
   std::string Path(const std::string &name) const { return dir + "/" + name; }
   std::string dir;
};

} // namespace dicttest
