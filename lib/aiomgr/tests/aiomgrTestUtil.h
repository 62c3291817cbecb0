/*
 * aiomgrTestUtil.h --
 *
 *    What the manager's tests share: a scratch directory, the log and
 *    warning lines kept, and a manager started and stopped around each
 *    test.
 */
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "aiomgr.h"
#include "logCapture.h"

namespace aiomgrtest {

class ManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/aiomgrtest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      capture = std::make_unique<LogCapture>();
      ASSERT_TRUE(AIOMgr_Init());
      running = true;
   }

   void TearDown() override
   {
      if (running) {
         AIOMgr_Exit();
      }
      capture.reset();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   /* Stops the manager now, so a test can read the statistics lines. */
   void Exit()
   {
      AIOMgr_Exit();
      running = false;
   }

   std::string Path(const char *name) const { return dir + "/" + name; }

   /* A file of `size` bytes, byte i holding i % 251. */
   std::string MakeFile(const char *name, size_t size)
   {
      std::string path = Path(name);
      FILE *f = fopen(path.c_str(), "w");
      EXPECT_NE(nullptr, f);
      for (size_t i = 0; i < size; i++) {
         fputc((int)(i % 251), f);
      }
      fclose(f);
      return path;
   }

   std::string dir;
   bool running = false;
   std::unique_ptr<LogCapture> capture;
};

/* What a completion callback received. */
struct Completion {
   int calls = 0;
   uint32_t tag = 0;
   uint64_t bytes = 0;
   AIOMgrError result = 0xFFFFFFFF;

   static void Done(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result)
   {
      auto *c = static_cast<Completion *>(data);
      c->calls++;
      c->tag = tag;
      c->bytes = bytes;
      c->result = result;
   }
};

}  // namespace aiomgrtest
