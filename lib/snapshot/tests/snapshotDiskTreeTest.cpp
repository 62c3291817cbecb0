/*
 * snapshotDiskTreeTest.cpp --
 *
 *    Disk trees of real chains: a base shared by branches, one file
 *    claimed twice, linked clones ending at their sentinels, parent links
 *    repaired along the search path only to the content they were made
 *    over.
 */

#include <functional>

#include "diskLibMaintain.h"
#include "logCapture.h"
#include "snapshotDiskFixture.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"

namespace {

// Holds one opened configuration, the disk tree built from it and the record of a missing file.
// Tests edit the snapshot records in memory, build the tree over real disk files and compare it as
// one line of text. Records and tree nodes point at each other, so a tree is valid only as long as
// the records it was built from.
class DiskTree : public DiskMachine {
protected:
   void SetUp() override
   {
      // The directory and the disk library come first, then the configuration file that Open
      // reads. A failed assertion here keeps the test body from running, so the tests use info
      // without checking it.
      DiskMachine::SetUp();
      WriteCfg();
      info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
      ASSERT_NE(nullptr, info);
   }
   void TearDown() override
   {
      // The tree goes before info because its nodes point into info's records. A test that frees
      // its tree itself sets the pointer to NULL, or this call would free it a second time.
      SnapshotDiskTreeFree(tree);
      SnapshotConfigInfoFree(info);
      if (missing.fileName != NULL) {
         free(missing.fileName);
      }
      DiskMachine::TearDown();
   }

   // The options come by value, so callers can pass the shared kDefault and still have the
   // result's missing file land in the fixture.
   SnapshotError Build(SnapshotDiskTreeOptions options)
   {
      options.missing = &missing;
      return SnapshotDiskTreeBuild(info, &options, &tree);
   }

   /* "name(owner)[children]" from the root's children down; the owner is
    * the snapshot's uid, "cur" for the current state, "-" for none. */
   std::string Render(SnapshotDiskTreeNode *node) const
   {
      std::string text;
      // Siblings are walked in list order and children by recursion, so the text pins the order of
      // branches as well as their shape. Each level starts with an empty text, which puts the
      // space between siblings and not before the first.
      for (; node != NULL; node = node->nextSibling) {
         char *base = NULL;
         File_GetPathName(node->fileName, NULL, &base);
         text += text.empty() ? "" : " ";
         text += base;
         free(base);
         text += "(";
         // The NULL test must precede the uid. The current state is recognised by its address, not
         // by a number.
         text += node->snapshot == NULL            ? "-"
                 : node->snapshot == info->currentState ? "cur"
                                                        : std::to_string(node->snapshot->uid);
         text += ")";
         if (node->firstChild != NULL) {
            text += "[" + Render(node->firstChild) + "]";
         }
      }
      return text;
   }
   std::string Rendered() const { return tree != NULL ? Render(tree->firstChild) : "<none>"; }

   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotMissingFile missing = {};
};

// The values go by position, so a change in the order of the struct's fields changes their
// meaning. Build replaces the NULL.
const SnapshotDiskTreeOptions kDefault = {true, true, false, false, NULL};

TEST_F(DiskTree, BranchesShareTheirBaseAndKnowTheirOwners)
{
   // A child must carry the content id of its parent, hence the returned ids are passed on. The
   // files form base -> b1 -> b3 and base -> b2, with b1 naming the base relatively and b2 by full
   // path; both must end at one node.
   uint32_t base = MakeBase("base.rkdk");
   uint32_t b1 = MakeChild("b1.rkdk", "base.rkdk", base);
   MakeChild("b2.rkdk", Path("base.rkdk"), base);
   MakeChild("b3.rkdk", "b1.rkdk", b1);
   MakeBase("scratch.rkdk");

   // The records nest s1 -> s2 -> s3 and own base, b1 and b3, while the current state sits on the
   // other branch, b2. This lets the owners be told apart from the parents.
   SnapshotConfigNode *s1 = AddSnapshot(info->root, 1, "host1vm-Snapshot1.rksn");
   AddDisk(s1, Path("base.rkdk"), "scsi0:0");
   SnapshotConfigNode *s2 = AddSnapshot(s1, 2, "host1vm-Snapshot2.rksn");
   // Another path to the same file is the same node.
   AddDisk(s2, dir + "/./b1.rkdk", "scsi0:0");
   SnapshotConfigNode *s3 = AddSnapshot(s2, 3, "host1vm-Snapshot3.rksn");
   AddDisk(s3, Path("b3.rkdk"), "scsi0:0");
   AddDisk(info->currentState, Path("b2.rkdk"), "scsi0:0");
   // An independent disk gets no node here: its record's diskTreeNode stays NULL and a search by
   // its path finds nothing.
   AddDisk(info->currentState, Path("scratch.rkdk"), "scsi0:1",
           SNAPSHOT_DISK_INDEPENDENT_PERSISTENT);

   SnapshotError err = SnapshotDiskTreeGet(info, &tree);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   // The current state is added first, so its branch comes first.
   EXPECT_EQ("base.rkdk(1)[b2.rkdk(cur) b1.rkdk(2)[b3.rkdk(3)]]", Rendered());
   SnapshotDiskTreeNode *baseNode = tree->firstChild;
   EXPECT_EQ(baseNode, s1->disks[0].diskTreeNode);
   EXPECT_EQ(baseNode->firstChild, info->currentState->disks[0].diskTreeNode);
   EXPECT_EQ(nullptr, info->currentState->disks[1].diskTreeNode);
   // The doubled slash makes the path differ as text from the one recorded, so the search has to
   // match the file and not the string.
   EXPECT_EQ(baseNode, SnapshotDiskTreeFind(tree, (dir + "//base.rkdk").c_str()));
   EXPECT_EQ(nullptr, SnapshotDiskTreeFind(tree, Path("scratch.rkdk").c_str()));

   // A base only parents the records' disks: it has no owner.
   SnapshotDiskTreeFree(tree);
   tree = NULL;
   // The record owns its file name, so the old string is freed and a heap copy put in its place.
   // Moving s1 to b1 and s2 to b3 leaves base.rkdk named by no record; it is reached through the
   // parent links of b1 and b2.
   free(s1->disks[0].fileName);
   s1->disks[0].fileName = strdup(Path("b1.rkdk").c_str());
   free(s2->disks[0].fileName);
   s2->disks[0].fileName = strdup(Path("b3.rkdk").c_str());
   free(s3->disks[0].fileName);
   free(s3->disks[0].node);
   // With its strings freed, the record must count no disks, or the next build and the final free
   // would touch them.
   s3->numDisks = 0;
   err = SnapshotDiskTreeGet(info, &tree);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ("base.rkdk(-)[b2.rkdk(cur) b1.rkdk(1)[b3.rkdk(2)]]", Rendered());
   int nodes = 0;
   // Returning success keeps the walk going. The four files base, b1, b2 and b3 and the root make
   // 5.
   SnapshotDiskTreeForEach(
      tree,
      [](SnapshotDiskTreeNode *, void *data) {
         ++*static_cast<int *>(data);
         return SnapshotMakeSuccess();
      },
      &nodes);
   EXPECT_EQ(5, nodes);   // the root too
}

TEST_F(DiskTree, OneFileClaimedByTwoRecords)
{
   MakeBase("shared.rkdk");
   // Two persistent claims are an error. Independent disks may be claimed twice: when kept they
   // share one node, owned by the current state because it is added first; when skipped the build
   // succeeds with an empty tree.
   struct Case {
      const char *name;
      int32_t mode;
      bool skipIndependent;
      uint32_t error;
      const char *tree;
   } cases[] = {
      {"persistent twice", SNAPSHOT_DISK_PERSISTENT, true, SNAPSHOT_ERR_DUPLICATEDISK, "<none>"},
      {"independent, kept", SNAPSHOT_DISK_INDEPENDENT_PERSISTENT, false, SNAPSHOT_ERR_SUCCESS,
       "shared.rkdk(cur)"},
      {"independent, skipped", SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT, true,
       SNAPSHOT_ERR_SUCCESS, ""},
   };
   for (const Case &c : cases) {
      // Every case starts from fresh records, as AddDisk would otherwise add to those of the case
      // before. The root stays, so its child pointer is cleared after the free.
      SnapshotConfigFreeNodes(info->root->firstChild);
      info->root->firstChild = NULL;
      SnapshotConfigFreeNodes(info->currentState);
      info->currentState = static_cast<SnapshotConfigNode *>(calloc(1, sizeof(SnapshotConfigNode)));
      info->currentState->filename = strdup("currentState");
      AddDisk(info->currentState, Path("shared.rkdk"), "scsi0:0", c.mode);
      SnapshotConfigNode *s1 = AddSnapshot(info->root, 1, "host1vm-Snapshot1.rksn");
      AddDisk(s1, dir + "/./shared.rkdk", "scsi0:0", c.mode);

      SnapshotDiskTreeOptions options = kDefault;
      options.skipIndependent = c.skipIndependent;
      SnapshotError err = Build(options);
      EXPECT_EQ(c.error, err.type) << c.name << ": " << ErrText(err);
      EXPECT_EQ(c.tree, Rendered()) << c.name;
      if (c.error == SNAPSHOT_ERR_DUPLICATEDISK) {
         // The path reported is that of the second claim, spelled as s1 has it, since the current
         // state took the file first.
         EXPECT_STREQ((dir + "/./shared.rkdk").c_str(), missing.fileName) << c.name;
      }
      SnapshotDiskTreeFree(tree);
      tree = NULL;
   }
}

TEST_F(DiskTree, LinkedCloneEndsAtItsSentinel)
{
   ASSERT_EQ(0, mkdir((dir + "/other").c_str(), 0755));
   // The foreign parent exists and its content id fits, so its absence from the first tree is due
   // to the sentinel and not to a broken link.
   uint32_t theirs = MakeBase("other/theirs.rkdk");
   MakeChild("mine-cl1.rkdk", Path("other/theirs.rkdk"), theirs);
   AddDisk(info->currentState, Path("mine-cl1.rkdk"), "scsi0:0");
   // The sentinel is a base name while the disk's record holds a full path; the two must still
   // match.
   SnapshotStringList_Add(&info->sentinels, "mine-cl1.rkdk");

   SnapshotError err = Build(kDefault);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ("mine-cl1.rkdk(cur)", Rendered());
   SnapshotDiskTreeFree(tree);
   tree = NULL;

   // The other machine's disk is reached only when sentinels do not count.
   SnapshotDiskTreeOptions options = kDefault;
   options.skipSentinels = false;
   err = Build(options);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ("theirs.rkdk(-)[mine-cl1.rkdk(cur)]", Rendered());
}

TEST_F(DiskTree, MovedParentIsFoundAlongTheSearchPathOnlyWithItsContent)
{
   ASSERT_EQ(0, mkdir((dir + "/store").c_str(), 0755));
   free(info->fileSearchPath);
   // The base lies in store alone, so neither a hint as written nor the machine's own directory
   // leads to it.
   info->fileSearchPath = strdup(".;store");
   struct Case {
      const char *name;
      const char *hint;
      bool sameContent;
      bool ignoreErrors;
      uint32_t error;
      const char *tree;
      const char *log;
   } cases[] = {
      {"drive letter, same content", "C:\\vms\\host1vm\\base.rkdk", true, false,
       SNAPSHOT_ERR_SUCCESS, "base.rkdk(-)[child.rkdk(cur)]", "stripped to base.rkdk."},
      {"full path, same content", "/gone/host1vm/base.rkdk", true, false, SNAPSHOT_ERR_SUCCESS,
       "base.rkdk(-)[child.rkdk(cur)]", "stripped to base.rkdk."},
      {"other content", "/gone/host1vm/base.rkdk", false, false, SNAPSHOT_ERR_NOTFOUND,
       "<none>", "its content differs"},
      {"other content, ignored", "C:\\vms\\base.rkdk", false, true, SNAPSHOT_ERR_SUCCESS,
       "child.rkdk(cur)", "Couldn't find base.rkdk, parent of"},
   };
   for (const Case &c : cases) {
      uint32_t cid = MakeBase("store/base.rkdk");
      // Flipping the lowest bit gives an id that is sure to differ from the base's, so the file
      // found has the right name but the wrong content.
      MakeChild("child.rkdk", c.hint, c.sameContent ? cid : cid ^ 1);
      std::string before = TextOf(Path("child.rkdk"));
      AddDisk(info->currentState, Path("child.rkdk"), "scsi0:0");

      LogCapture log;
      SnapshotDiskTreeOptions options = kDefault;
      options.ignoreErrors = c.ignoreErrors;
      SnapshotError err = Build(options);
      EXPECT_EQ(c.error, err.type) << c.name << ": " << ErrText(err);
      EXPECT_EQ(c.tree, Rendered()) << c.name;
      EXPECT_NE(std::string::npos, log.Log().find(c.log)) << c.name << "\n" << log.Log();
      std::string after = TextOf(Path("child.rkdk"));
      // A parent that fits has its full path written into the child's descriptor. One that does
      // not leaves the descriptor byte for byte as it was, even when errors are ignored and the
      // build succeeds; the stripped name is then still reported as missing.
      if (c.sameContent) {
         EXPECT_NE(std::string::npos,
                   after.find("parentFileNameHint=\"" + Path("store/base.rkdk") + "\""))
            << c.name << "\n" << after;
      } else {
         EXPECT_EQ(before, after) << c.name;
         EXPECT_STREQ("base.rkdk", missing.fileName) << c.name;
      }
      SnapshotDiskTreeFree(tree);
      tree = NULL;
      // The current state is reused, so its disk is dropped and the next case fills slot 0 again.
      // The base is removed because each case creates its own; the child is simply written over.
      free(info->currentState->disks[0].fileName);
      free(info->currentState->disks[0].node);
      info->currentState->numDisks = 0;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Unlink(Path("store/base.rkdk").c_str(), NULL));
   }
}

TEST_F(DiskTree, PrintInfoShowsTheRecordAndTheDiskTree)
{
   uint32_t base = MakeBase("base.rkdk");
   MakeChild("base-000001.rkdk", "base.rkdk", base);
   // Snapshot_PrintInfo opens the configuration by path, so the disk has to be in the file itself;
   // records added to info would not be seen.
   WriteCfg("scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
            "scsi0:0.deviceType = \"scsi-hardDisk\"\nscsi0:0.fileName = \"base-000001.rkdk\"\n");
   LogCapture log;
   SnapshotError err = Snapshot_PrintInfo(cfg.c_str());
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   const std::string &w = log.Warnings();
   for (const char *line : {"Info for ", "vmName = host1vm\n", "numDisks = 1\n", "Disk #0\n",
                            "\tnode = scsi0:0\n", "\tmode = persistent\n", "Tree\n",
                            "Filename                      \tSnapshot            \tchild"}) {
      EXPECT_NE(std::string::npos, w.find(line)) << line << "\n" << w;
   }
   // Two disk lines: the parent owned by nobody, the child by the current state.
   EXPECT_NE(std::string::npos, w.find("\tNone                \t")) << w;
   // The owner column is padded to 20 characters, so "currentState" is followed by 8 spaces before
   // the tab.
   EXPECT_NE(std::string::npos, w.find("\tcurrentState        \t")) << w;

   WriteText(cfg, "config.version = \"6\"\n");
   EXPECT_EQ(SNAPSHOT_ERR_VERSION, Snapshot_PrintInfo(cfg.c_str()).type);
   EXPECT_NE(std::string::npos, log.Warnings().find("Snapshot_PrintInfo: 9\n"));
}

TEST_F(DiskTree, CreateRequestsOfCopiesAndChildren)
{
   MakeBase("sparse.rkdk");
   std::string flat = Path("flat.rkdk");
   DiskLibCreateParam create = {};
   create.createType = DISK_CREATETYPE_MONOLITHIC_FLAT;
   create.adapterType = DISK_ADAPTER_IDE;
   create.fileName = flat.c_str();
   create.capacity = kCapacity;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&create, NULL, NULL));
   struct Case {
      const char *disk;
      uint32_t createType;
      uint64_t grainSize;
   } cases[] = {
      {"sparse.rkdk", DISK_CREATETYPE_MONOLITHIC_SPARSE, 128},
      {"flat.rkdk", DISK_CREATETYPE_MONOLITHIC_FLAT, 0},
   };
   std::string target = Path("copy.rkdk");
   for (const Case &c : cases) {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(c.disk).c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h));
      DiskLibCreateParam params;
      // The filler shows that the call sets the fields itself: a NULL encryption or a zero adapter
      // cannot be left over from the caller.
      memset(&params, 0xAB, sizeof params);
      EXPECT_EQ(DISKLIBERR_SUCCESS, SnapshotCloneCreateParams(h, target.c_str(), &params));
      DiskLib_Close(h);
      EXPECT_EQ(c.createType, params.createType) << c.disk;
      EXPECT_EQ(c.grainSize, params.grainSize) << c.disk;
      EXPECT_EQ(kCapacity, params.capacity) << c.disk;
      // This compares pointers, not text: the request borrows the caller's string, so target must
      // outlive params.
      EXPECT_EQ(target.c_str(), params.fileName) << c.disk;
      EXPECT_EQ(nullptr, params.encryption) << c.disk;
      // A copy's request leaves the adapter at 0, unlike a child's below, and keeps the source's
      // create type: flat stays flat, with grain size 0.
      EXPECT_EQ(0u, params.adapterType) << c.disk;
   }

   // A child's request keeps the adapter; a flat disk's child is sparse.
   struct ChildCase {
      const char *disk;
      uint32_t adapter;
   } children[] = {
      {"sparse.rkdk", DISK_ADAPTER_LSILOGIC},
      {"flat.rkdk", DISK_ADAPTER_IDE},
   };
   for (const ChildCase &c : children) {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                DiskLib_Open(Path(c.disk).c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &h));
      DiskLibCreateParam params;
      memset(&params, 0xAB, sizeof params);
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateParamFromDisk(h, target.c_str(), &params));
      // Encryption is asked of the open handle, so this has to come before the close.
      EXPECT_FALSE(DiskLib_IsEncrypted(h)) << c.disk;
      DiskLib_Close(h);
      EXPECT_EQ((uint32_t)DISK_CREATETYPE_MONOLITHIC_SPARSE, params.createType) << c.disk;
      EXPECT_EQ(128u, params.grainSize) << c.disk;
      EXPECT_EQ(kCapacity, params.capacity) << c.disk;
      EXPECT_EQ(c.adapter, params.adapterType) << c.disk;
      EXPECT_EQ(nullptr, params.encryption) << c.disk;
   }
   EXPECT_FALSE(DiskLib_IsEncrypted(NULL));
}

}  // namespace
