/*
 * snapshotFixture.h --
 *
 *    A machine directory in a temporary folder for the snapshot library's
 *    tests: the configuration "host1vm.ruk" and its "host1vm.rksd" are
 *    written by hand as text.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileBytes.h"
#include "panic.h"
#include "snapshot.h"
#include "snapshotConfig.h"

inline std::string
TextOf(const std::string &path)
{
   std::vector<uint8_t> bytes = ReadFileBytes(path);
   return std::string(bytes.begin(), bytes.end());
}

inline void
WriteText(const std::string &path, const std::string &text)
{
   ASSERT_TRUE(WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()))) << path;
}

/* Inode and modification time: a file replaced (renamed over) gets a new
 * inode, so an unchanged pair means the file was not rewritten. */
inline std::pair<ino_t, int64_t>
Identity(const std::string &path)
{
   struct stat st = {};
   stat(path.c_str(), &st);
   return {st.st_ino, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

inline std::string
ErrText(SnapshotError err)
{
   return std::to_string(err.type) + "/" + std::to_string(err.code) + " " +
          Snapshot_Err2String(err.type, err.code);
}

/* A string list's entries in list order. */
inline std::vector<std::string>
Strings(const SnapshotStringList *list)
{
   std::vector<std::string> out;
   for (; list != NULL; list = list->next) {
      out.push_back(list->string != NULL ? list->string : "(null)");
   }
   return out;
}

/* A child of `parent` with that uid and state file. */
inline SnapshotConfigNode *
AddSnapshot(SnapshotConfigNode *parent, int32_t uid, const char *filename)
{
   SnapshotConfigNode *node = SnapshotConfigNewNode(parent);
   node->uid = uid;
   node->filename = strdup(filename);
   return node;
}

inline void
AddDisk(SnapshotConfigNode *node, const std::string &fileName, const char *deviceNode = NULL,
        int32_t mode = SNAPSHOT_DISK_PERSISTENT)
{
   node->disks = static_cast<SnapshotConfigDisk *>(
      realloc(node->disks, (size_t)(node->numDisks + 1) * sizeof *node->disks));
   SnapshotConfigDisk *disk = &node->disks[node->numDisks++];
   *disk = {};
   disk->fileName = strdup(fileName.c_str());
   disk->node = deviceNode != NULL ? strdup(deviceNode) : NULL;
   disk->mode = mode;
}

class MachineDir : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (CommonState_Get() == NULL) {
         CommonState_Init();
      }
      char tmpl[] = "/tmp/snapshotTestXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      cfg = dir + "/host1vm.ruk";
      rksd = dir + "/host1vm.rksd";
   }
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(0, system(cmd.c_str()));
   }

   /* A configuration of version 8 with the extra lines given. */
   void WriteCfg(const std::string &extra = "")
   {
      WriteText(cfg, "config.version = \"8\"\n" + extra);
   }
   void Touch(const std::string &name) { WriteText(dir + "/" + name, "x"); }

   /* The record of the machine; the test fails when it cannot be read. */
   SnapshotConfigInfo *Open(SnapshotConfigAccess access, bool expand = false)
   {
      SnapshotConfigInfo *info = NULL;
      SnapshotError err = expand ? SnapshotConfigInfoGet(cfg.c_str(), access, &info)
                                 : SnapshotConfigInfoRead(cfg.c_str(), access, &info);
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      return info;
   }

   std::string dir, cfg, rksd;
};
