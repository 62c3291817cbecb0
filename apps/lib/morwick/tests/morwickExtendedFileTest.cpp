/*
 * A VM's extended file, its client metadata and scripts, and working
 * copies committing them: what lands on disk, what an open keeps of a
 * file it cannot use, and the names and bounds callers are held to.
 */

#include <gtest/gtest.h>

#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickMetadata.h"
#include "morwick/morwickScript.h"
#include "morwick/morwickVM.h"
#include "morwick/morwickWorkingCopy.h"

namespace {

// Only the address of this variable is used: SetUp passes it as the current host and TearDown puts
// nullptr back, so no test reads or sets its value.
int hostStandIn;

// A file that cannot be opened reads as an empty string, just as an empty file does, so a test
// that has to tell the two apart also calls Exists or stat. Binary mode keeps the bytes exact for
// whole-file comparisons.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before the caller goes on. An existing file is cut to nothing first. A failed open passes
// silently, so the directory has to exist already.
void
WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path, std::ios::binary) << text;
}

// Any failure of stat counts as absent, also a directory on the way that may not be searched. A
// link is followed, so a dangling one counts as absent too.
bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Each test works in its own temporary directory holding one configuration, m1.ruk. The extended
// file m1.rukf is not written by SetUp, so the first Open of a test creates it unless the test
// puts something there beforehand. Handles live in a process-wide table, which is why TearDown
// empties it before the next test starts.
class ExtendedFile : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      MorwickHandles_SetCurrentHost(&hostStandIn);
      // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array
      // and not a pointer to a literal.
      char pattern[] = "/tmp/morwickExtXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
      config = dir + "/m1.ruk";
      extended = dir + "/m1.rukf";
      WriteFile(config, "config.version = \"8\"\n");
   }
   void TearDown() override
   {
      // The ids are collected first and released after the walk, so that the table does not change
      // under ForEach. The lambda captures nothing, because it has to convert to a plain function
      // pointer; the vector reaches it through the data argument.
      std::vector<MorwickHandle> live;
      MorwickHandleTable_ForEach(
         [](MorwickHandleState *h, void *data) {
            if (h->type != 0) {
               static_cast<std::vector<MorwickHandle> *>(data)->push_back(h->id);
            }
         },
         &live);
      for (MorwickHandle id : live) {
         // A test stopped by a failed ASSERT can leave several references on one handle, so
         // references are dropped until the count reads 0. A handle whose count is already 0 is
         // passed over.
         while (Morwick_GetHandleRefCount(id) > 0) {
            Omnel_ReleaseHandle(id);
         }
      }
      MorwickHandles_SetCurrentHost(nullptr);
      // Removing entries needs write and search permission on their directories, so chmod gives
      // these back before rm runs. The path needs no quotes, as mkdtemp adds only letters and
      // digits to the fixed prefix.
      std::string cmd = "chmod -R u+rwx " + dir + " && rm -rf " + dir;
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   /* The open's file steps: ready the file, then the handle over it. */
   OmnelError Open(MorwickHandle *vm, bool *created = nullptr)
   {
      MorwickFile *file = nullptr;
      bool made = false;
      OmnelError err = MorwickVM_ReadyExtendedFile(extended.c_str(), &file, &made);
      if (created != nullptr) {
         *created = made;
      }
      if (err != OMNEL_OK) {
         return err;
      }
      // The made flag goes along into the handle, and AnOldVersionRemovesOnlyAFileThisOpenMade
      // depends on it: it tells a file created by this open from one that was already there.
      err = MorwickVM_CreateHandle(nullptr, file, config.c_str(), 0, made, vm);
      // This drops the reference ReadyExtendedFile gave out, whether or not the handle was made.
      // The tests go on using the handle afterwards, so it cannot depend on this reference.
      MorwickFile_Release(file);
      return err;
   }

   // The reference is given back at once and the bare id returned, which works because the owner
   // keeps its metadata alive. The id may therefore be used only while the owner's handle is open,
   // and callers must not release it.
   MorwickHandle Metadata(MorwickHandle owner)
   {
      MorwickHandle id = 0;
      EXPECT_EQ(Morwick_GetMetadataHandle(owner, &id), OMNEL_OK);
      Omnel_ReleaseHandle(id);
      return id;
   }

   // Even a refused commit is expected to give a job, and the refusal is then read from that job:
   // Commit(vm) on a source handle returns MORWICK_E_NOT_EDITING_COPY this way. No callback is
   // passed, and the job has to be done by the time the call returns, so callers may look at the
   // disk right after.
   OmnelError Commit(MorwickHandle copy)
   {
      MorwickHandle job = Morwick_CommitWorkingCopy(copy, nullptr, nullptr);
      EXPECT_NE(job, 0);
      bool done = false;
      EXPECT_EQ(Morwick_JobIsDone(job, &done), OMNEL_OK);
      EXPECT_TRUE(done);
      OmnelError err = Morwick_JobGetResultError(job);
      Omnel_ReleaseHandle(job);
      return err;
   }

   std::string dir, config, extended;
};

TEST_F(ExtendedFile, PathsDerivedFromTheConfiguration)
{
   // A ".ruk" ending becomes ".rukf", a name without an ending gets ".rukf" appended, and a
   // doubled slash is reduced to one.
   const struct {
      const char *config;
      const char *extended;
   } cases[] = {
      {"/vms/a/m1.ruk", "/vms/a/m1.rukf"},
      {"/vms/a/m1", "/vms/a/m1.rukf"},
      {"/vms//a/m1.ruk", "/vms/a/m1.rukf"},
   };
   for (const auto &c : cases) {
      char *path = nullptr;
      ASSERT_EQ(MorwickVM_ExtendedPathForConfig(c.config, &path), OMNEL_OK) << c.config;
      EXPECT_STREQ(path, c.extended);
      free(path);
   }
   char *path = nullptr;
   // The first path is a slash and 505 letters, 506 bytes, and with the five of ".rukf" it comes
   // to 511, which is accepted. The second keeps all 506 letters after the slash and comes to 512,
   // which is refused.
   std::string fits(506, 'a'); /* + ".rukf" = 511 bytes */
   ASSERT_EQ(MorwickVM_ExtendedPathForConfig(("/" + fits.substr(1)).c_str(), &path), OMNEL_OK);
   free(path);
   // Cleared after the free, so that the later check for nullptr shows the refused call stored no
   // path instead of finding the old pointer.
   path = nullptr;
   EXPECT_EQ(MorwickVM_ExtendedPathForConfig(("/" + fits).c_str(), &path), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(path, nullptr);
   EXPECT_EQ(MorwickVM_ConfigPathForExtended("/t/team.rukf", &path), OMNEL_OK);
   EXPECT_STREQ(path, "/t/team.ruk");
   free(path);
}

TEST_F(ExtendedFile, NewFileHoldsIdNameAndMetadataAndIsKeptByTheNextOpen)
{
   MorwickHandle vm = 0;
   bool created = false;
   ASSERT_EQ(Open(&vm, &created), OMNEL_OK);
   EXPECT_TRUE(created);
   std::string text = ReadFile(extended);
   EXPECT_NE(text.find("<VMId type=\"string\">"), std::string::npos) << text;
   EXPECT_NE(text.find("<rukPathName type=\"string\">m1.ruk</rukPathName>"), std::string::npos);
   EXPECT_NE(text.find("<ClientMetaData>"), std::string::npos);
   EXPECT_TRUE(Exists(dir + "/scripts"));

   char *value = nullptr;
   // The arguments after the handle are pairs of property id and destination, ended by a 0. The
   // compiler cannot check them, so the destination type has to fit the property: char * for text,
   // which the caller frees, and int32_t for numbers.
   ASSERT_EQ(Morwick_GetProperties(vm, 100, &value, 0), OMNEL_OK);
   EXPECT_EQ(std::string(value), extended);
   free(value);
   ASSERT_EQ(Morwick_GetProperties(vm, 103, &value, 0), OMNEL_OK);
   // The configuration is kept by file name alone, while properties 100 and 127 both give the
   // extended file with its full path.
   EXPECT_STREQ(value, "m1.ruk");
   free(value);
   ASSERT_EQ(Morwick_GetProperties(vm, 127, &value, 0), OMNEL_OK);
   EXPECT_EQ(std::string(value), extended);
   free(value);
   int32_t power = 0;
   ASSERT_EQ(Morwick_GetProperties(vm, 129, &power, 0), OMNEL_OK);
   EXPECT_EQ(power, 0x2);
   Omnel_ReleaseHandle(vm);

   /* A second open loads the same file: same bytes, nothing made. */
   ASSERT_EQ(Open(&vm, &created), OMNEL_OK);
   EXPECT_FALSE(created);
   // Equal bytes also mean that the VMId written by the first open was not replaced by a new one.
   EXPECT_EQ(ReadFile(extended), text);
   Omnel_ReleaseHandle(vm);
}

TEST_F(ExtendedFile, AFileTheOpenCannotUseIsNeverLost)
{
   /* Not a settings file: kept aside, a new one made. */
   WriteFile(extended, "<<not xml");
   MorwickHandle vm = 0;
   bool created = false;
   ASSERT_EQ(Open(&vm, &created), OMNEL_OK);
   EXPECT_TRUE(created);
   EXPECT_EQ(ReadFile(extended + ".corrupt"), "<<not xml");
   EXPECT_NE(ReadFile(extended).find("VMId"), std::string::npos);
   Omnel_ReleaseHandle(vm);

   /* A second corrupt file does not replace the first one kept. */
   WriteFile(extended, "again");
   ASSERT_EQ(Open(&vm, &created), OMNEL_OK);
   EXPECT_EQ(ReadFile(extended + ".corrupt"), "<<not xml");
   // The first free name is taken: ".corrupt" is in use from the step before, so this file goes to
   // ".corrupt1".
   EXPECT_EQ(ReadFile(extended + ".corrupt1"), "again");
   Omnel_ReleaseHandle(vm);

   /* Unreadable (here a directory in its place): the open fails, the
    * thing stays. */
   ASSERT_EQ(unlink(extended.c_str()), 0);
   ASSERT_EQ(mkdir(extended.c_str(), 0700), 0);
   EXPECT_EQ(Open(&vm), OMNEL_E_FILE_ERROR);
   struct stat st;
   ASSERT_EQ(stat(extended.c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   ASSERT_EQ(rmdir(extended.c_str()), 0);

   /* A settings file of another kind is refused and kept. */
   WriteFile(extended, "<Morwick version=\"1\">\n<VMScript></VMScript></Morwick>");
   // This text parses, unlike the two before it, but its group is VMScript where a VM is needed.
   // That gives an error instead of a fresh file, and the original keeps its name.
   EXPECT_EQ(Open(&vm), OMNEL_E_INCORRECT_FILE_TYPE);
   EXPECT_EQ(ReadFile(extended), "<Morwick version=\"1\">\n<VMScript></VMScript></Morwick>");
}

TEST_F(ExtendedFile, AFileThatMayNotBeReadFailsTheOpenWith13)
{
   const char kText[] = "<Morwick version=\"1\">\n<VM></VM></Morwick>";
   WriteFile(extended, kText);
   // mkdtemp makes the directory with mode 0700, which would stop the child's other user before it
   // reached the file. With 0755 the file's own mode is what refuses the read.
   ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
   ASSERT_EQ(chmod(extended.c_str(), 0), 0);
   /* Root reads anything: the open runs as another user. */
   ChildResult child = RunInChild([&] {
      // The order matters: groups and group id have to change while the process is still root,
      // since setuid gives up the right to do so. When the tests do not run as root nothing is
      // switched, because mode 0 keeps the owner out as well.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                             setuid(65534) != 0)) {
         // Exit code 20 marks a child that could not change user, apart from the 10 that marks a
         // wrong answer from the open.
         _exit(20);
      }
      MorwickFile *file = nullptr;
      bool created = false;
      OmnelError err = MorwickVM_ReadyExtendedFile(extended.c_str(), &file, &created);
      _exit(err == OMNEL_E_FILE_ACCESS_ERROR && file == nullptr && !created ? 0 : 10);
   });
   EXPECT_TRUE(child.exited) << child.err;
   EXPECT_EQ(child.status, 0) << child.err;
   /* Neither replaced nor renamed aside. */
   struct stat st;
   ASSERT_EQ(stat(extended.c_str(), &st), 0);
   // The mode is checked before it is changed below: a file made anew in this place would hardly
   // have mode 0.
   EXPECT_EQ(st.st_mode & 0777, 0u);
   // Without this, ReadFile would give an empty string for any user but root and the comparison
   // below would fail.
   ASSERT_EQ(chmod(extended.c_str(), 0600), 0);
   EXPECT_EQ(ReadFile(extended), kText);
   EXPECT_NE(stat((extended + ".corrupt").c_str(), &st), 0);
}

// The refusal returns the same error both times; only the disk shows the difference. In the first
// half the open made the file, so refusing removes it. In the second half an earlier open made it,
// so it has to stay byte for byte.
TEST_F(ExtendedFile, AnOldVersionRemovesOnlyAFileThisOpenMade)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, &data);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(MorwickVM_RefuseOldVersion(h, (MorwickVMRecord *)data),
             OMNEL_E_NOT_SUPPORTED_FOR_VM_VERSION);
   EXPECT_FALSE(Exists(extended));
   Omnel_ReleaseHandle(vm);

   ASSERT_EQ(Open(&vm), OMNEL_OK);
   // Opening and releasing once leaves a file on disk, so the next Open finds it there and passes
   // false for made.
   Omnel_ReleaseHandle(vm);
   std::string kept = ReadFile(extended);
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, &data);
   EXPECT_EQ(MorwickVM_RefuseOldVersion(h, (MorwickVMRecord *)data),
             OMNEL_E_NOT_SUPPORTED_FOR_VM_VERSION);
   Omnel_ReleaseHandle(vm);
   EXPECT_EQ(ReadFile(extended), kept);
}

/* ---- Working copies ---- */

TEST_F(ExtendedFile, OneWorkingCopyAtATimeAndOnlyCopiesCommit)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   MorwickHandle copy = 0, second = 0;
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   EXPECT_TRUE(Morwick_IsTemporaryHandle(copy));
   // A handle has at most one open working copy, and a copy cannot be copied in turn. Both
   // refusals have their own error code, so a caller can tell them apart.
   EXPECT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &second), RUKI_HANDLE_WORKING_COPY_EXISTS);
   EXPECT_EQ(Morwick_CreateWorkingCopy(copy, 0, 0, &second), MORWICK_E_COPY_OF_COPY);
   EXPECT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, nullptr), OMNEL_E_INVALID_ARG);
   // Morwick_GetWorkingCopy and Morwick_GetSourceHandle each return a reference of the caller's
   // own, hence the release after each. With no copy open the first returns 0.
   MorwickHandle got = Morwick_GetWorkingCopy(vm);
   EXPECT_EQ(got, copy);
   Omnel_ReleaseHandle(got);
   got = Morwick_GetSourceHandle(copy);
   EXPECT_EQ(got, vm);
   Omnel_ReleaseHandle(got);

   /* Committing the source handle itself is no edit. */
   EXPECT_EQ(Commit(vm), MORWICK_E_NOT_EDITING_COPY);
   EXPECT_EQ(Morwick_CloseWorkingCopy(vm), MORWICK_E_NOT_EDITING_COPY);

   // Closing and releasing are separate steps: closing ends the edit, so the source can be copied
   // again, and releasing gives back the caller's reference to the copy.
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   EXPECT_EQ(Morwick_GetWorkingCopy(vm), 0);
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   Omnel_ReleaseHandle(vm);
}

// Passed by address as callback data, so it has to outlive the registration; the tests keep it on
// the stack beside the handles it watches.
struct EventCount {
   MorwickHandle handle;
   int changed;
};

// The counts are read right after the call that should raise the event, so the tests rely on
// callbacks having run before that call returns.
void
CountChanged(MorwickHandle, uint32_t type, MorwickHandle, void *data)
{
   if (type == OMNEL_EVENT_HANDLE_CHANGED) {
      static_cast<EventCount *>(data)->changed++;
   }
}

TEST_F(ExtendedFile, MetadataReachesTheFileOnlyThroughACommit)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   MorwickHandle meta = Metadata(vm);
   // The metadata of a source handle is read-only to callers; the same call on the copy's metadata
   // succeeds below.
   EXPECT_EQ(MorwickMetadata_SetAttribute(meta, "owner", "ops"), OMNEL_E_FAIL);

   EventCount onVm = {vm, 0}, onCopy = {0, 0}, onCopyMeta = {0, 0};
   ASSERT_EQ(Morwick_AddEventCallback(vm, OMNEL_EVENT_HANDLE_CHANGED, CountChanged, &onVm),
             OMNEL_OK);
   MorwickHandle copy = 0;
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   MorwickHandle copyMeta = Metadata(copy);
   // The copy has metadata of its own, which is what keeps its edits from showing through the
   // source before a commit.
   ASSERT_NE(copyMeta, meta);
   ASSERT_EQ(Morwick_AddEventCallback(copy, OMNEL_EVENT_HANDLE_CHANGED, CountChanged, &onCopy),
             OMNEL_OK);
   ASSERT_EQ(Morwick_AddEventCallback(copyMeta, OMNEL_EVENT_HANDLE_CHANGED, CountChanged,
                                      &onCopyMeta),
             OMNEL_OK);

   ASSERT_EQ(MorwickMetadata_SetAttribute(copyMeta, "owner", "ops <team>"), OMNEL_OK);
   EXPECT_EQ(onCopyMeta.changed, 1);
   // One change on the metadata is reported on the metadata handle and again on the copy that owns
   // it, so each count goes to 1.
   EXPECT_EQ(onCopy.changed, 1);
   ASSERT_EQ(MorwickMetadata_AppendAttribute(copyMeta, "owner", "!"), OMNEL_OK);
   EXPECT_EQ(onCopyMeta.changed, 1); /* appending raises nothing */
   EXPECT_EQ(MorwickMetadata_AppendAttribute(copyMeta, "none", "!"), OMNEL_E_NOT_FOUND);
   // The null text is read back as an empty string, and the result keeps its low 32 bits:
   // 0x100000003 is read back as 3.
   ASSERT_EQ(MorwickMetadata_AddHistoryEvent(copyMeta, 4, nullptr, 10, 20, 0x100000003ull),
             OMNEL_OK);
   EXPECT_EQ(ReadFile(extended).find("owner"), std::string::npos);

   ASSERT_EQ(Commit(copy), OMNEL_OK);
   // The commit raises one event on the source and one on the copy. The copy's count goes from 1
   // to 2, since the append and the history event added nothing to it.
   EXPECT_EQ(onVm.changed, 1);
   EXPECT_EQ(onCopy.changed, 2);
   std::string text = ReadFile(extended);
   EXPECT_NE(text.find("<owner type=\"string\">ops &#x3C;team&#x3E;!</owner>"), std::string::npos)
      << text;
   /* The source handle's metadata reads what was committed. */
   char *value = nullptr;
   // The id was fetched before the commit and is still valid: the commit brings new contents into
   // the source's existing metadata instead of giving it a new handle.
   ASSERT_EQ(MorwickMetadata_GetAttribute(meta, "owner", &value), OMNEL_OK);
   EXPECT_STREQ(value, "ops <team>!");
   free(value);
   int32_t type = 0, start = 0, stop = 0, result = 0;
   ASSERT_EQ(MorwickMetadata_GetHistoryEvent(meta, 0, &type, &value, &start, &stop, &result),
             OMNEL_OK);
   EXPECT_EQ(type, 4);
   EXPECT_STREQ(value, "");
   EXPECT_EQ(start, 10);
   EXPECT_EQ(stop, 20);
   EXPECT_EQ(result, 3);
   free(value);
   // Index 1 is one past the single stored event. Outputs the caller does not want may be null.
   EXPECT_EQ(MorwickMetadata_GetHistoryEvent(meta, 1, &type, nullptr, nullptr, nullptr, nullptr),
             OMNEL_E_NOT_FOUND);
   /* Its lock was let go: another thread's read goes through. */
   int32_t count = -1;
   // Joining in the same statement makes sure count is written before it is read and that the
   // captured locals outlive the thread. A lock still held by this thread would keep the join from
   // returning.
   std::thread([&] { EXPECT_EQ(MorwickMetadata_GetNumHistoryEvents(meta, &count), OMNEL_OK); })
      .join();
   EXPECT_EQ(count, 1);

   /* A copy closed without commit leaves the file as it was. */
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   // The id from Metadata needs no release of its own; it is used and dropped while the copy is
   // still open.
   ASSERT_EQ(MorwickMetadata_RemoveAttribute(Metadata(copy), "owner"), OMNEL_OK);
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   EXPECT_EQ(ReadFile(extended), text);

   /* Morwick_SaveHandle commits a copy of the handle as it is. */
   ASSERT_EQ(Morwick_SaveHandle(vm), OMNEL_OK);
   EXPECT_EQ(ReadFile(extended), text);
   // The working copy that the save made for itself is closed again, so a caller can open one
   // afterwards.
   EXPECT_EQ(Morwick_GetWorkingCopy(vm), 0);
   Omnel_ReleaseHandle(vm);
}

TEST_F(ExtendedFile, MaxEventsBoundsTheHistory)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   /* Adds with MaxEvents set first (-1: left unset): what stays. */
   const struct {
      // The event types count up from 0, so the oldest type left shows what was dropped. Unset,
      // three adds keep types 1 and 2, a bound of two. With 5, six adds drop type 0 and keep 1 to
      // 5. With 0 nothing is kept.
      int32_t maxEvents;
      int adds;
      int32_t kept;
      int32_t oldest; /* event type of the oldest kept, -1 none */
   } adding[] = {
      {-1, 3, 2, 1},
      {5, 6, 5, 1},
      {0, 2, 0, -1},
   };
   for (const auto &c : adding) {
      SCOPED_TRACE(c.maxEvents);
      MorwickHandle copy = 0;
      // Each case edits a fresh copy and closes it without a commit, so the MaxEvents it set does
      // not carry over into the next case.
      ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
      MorwickHandle meta = Metadata(copy);
      if (c.maxEvents >= 0) {
         ASSERT_EQ(Morwick_SetProperties(meta, 2600, c.maxEvents, 0), OMNEL_OK);
      }
      for (int i = 0; i < c.adds; i++) {
         ASSERT_EQ(MorwickMetadata_AddHistoryEvent(meta, i, "e", 0, 0, 0), OMNEL_OK);
      }
      int32_t count = -1, type = -1;
      ASSERT_EQ(MorwickMetadata_GetNumHistoryEvents(meta, &count), OMNEL_OK);
      EXPECT_EQ(count, c.kept);
      (void)MorwickMetadata_GetHistoryEvent(meta, 0, &type, nullptr, nullptr, nullptr, nullptr);
      // With an empty history the read above finds nothing, and type keeps the -1 it started with,
      // the value the table gives for none.
      EXPECT_EQ(type, c.oldest);
      ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
      Omnel_ReleaseHandle(copy);
   }

   /* Lowering MaxEvents over five stored events drops the oldest. */
   MorwickHandle copy = 0;
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   MorwickHandle meta = Metadata(copy);
   ASSERT_EQ(Morwick_SetProperties(meta, 2600, 5, 0), OMNEL_OK);
   for (int i = 0; i < 5; i++) {
      ASSERT_EQ(MorwickMetadata_AddHistoryEvent(meta, i, "e", 0, 0, 0), OMNEL_OK);
   }
   const struct {
      int32_t maxEvents;
      OmnelError result;
      int32_t kept;
   } lowering[] = {{3, OMNEL_OK, 3}, {-7, OMNEL_E_INVALID_PROPERTY_VALUE, 3}, {0, OMNEL_OK, 0}};
   // The cases run in order on the same copy: 3 cuts five events to three, -7 is refused and
   // leaves those three alone, and 0 then empties the list.
   for (const auto &c : lowering) {
      int32_t count = -1;
      EXPECT_EQ(Morwick_SetProperties(meta, 2600, c.maxEvents, 0), c.result) << c.maxEvents;
      ASSERT_EQ(MorwickMetadata_GetNumHistoryEvents(meta, &count), OMNEL_OK);
      EXPECT_EQ(count, c.kept) << c.maxEvents;
   }
   int32_t maxEvents = -1;
   ASSERT_EQ(Morwick_GetProperties(meta, 2600, &maxEvents, 0), OMNEL_OK);
   EXPECT_EQ(maxEvents, 0);
   ASSERT_EQ(Commit(copy), OMNEL_OK);
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   // A bound of 0 is written out as a value, since leaving the element out would mean the unset
   // case, which keeps two events.
   EXPECT_NE(ReadFile(extended).find("<MaxEvents type=\"integer\">0</MaxEvents>"),
             std::string::npos);
   Omnel_ReleaseHandle(vm);
}

/* ---- Scripts ---- */

TEST_F(ExtendedFile, ScriptsDirectoryLoadsScriptsAndPlainFiles)
{
   ASSERT_EQ(mkdir((dir + "/scripts").c_str(), 0700), 0);
   // The subdirectory is there to be skipped: the count below is 2, for a.xml and b.rkac.
   ASSERT_EQ(mkdir((dir + "/scripts/sub").c_str(), 0700), 0);
   WriteFile(dir + "/scripts/b.rkac", "run b\n");
   MorwickHandle made = 0;
   ASSERT_EQ(MorwickScript_Create(0, (dir + "/scripts/a.xml").c_str(), 0, &made), OMNEL_OK);
   Omnel_ReleaseHandle(made);
   // With its one reference released the script's handle is gone, so the open below has to load
   // a.xml from the disk.
   EXPECT_FALSE(Morwick_IsValidHandle(made));

   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   int32_t count = 0;
   ASSERT_EQ(MorwickScript_GetNumScripts(vm, &count), OMNEL_OK);
   ASSERT_EQ(count, 2);
   // The order in which the directory lists its files is not fixed, so the loop knows the plain
   // file by its text and not by its index.
   bool sawPlain = false;
   for (int32_t i = 0; i < count; i++) {
      MorwickHandle s = 0;
      ASSERT_EQ(MorwickScript_GetScript(vm, i, &s), OMNEL_OK);
      char *code = nullptr, *language = nullptr;
      ASSERT_EQ(Morwick_GetProperties(s, 2802, &code, 2800, &language, 0), OMNEL_OK);
      EXPECT_STREQ(language, "vmRun");
      if (std::string(code) == "run b\n") {
         sawPlain = true;
      } else {
         EXPECT_STREQ(code, "");
      }
      free(code);
      free(language);
      Omnel_ReleaseHandle(s);
   }
   EXPECT_TRUE(sawPlain);
   // The last valid index is count - 1. The index is refused even though no destination is given.
   EXPECT_EQ(MorwickScript_GetScript(vm, count, nullptr), OMNEL_E_NOT_FOUND);
   Omnel_ReleaseHandle(vm);
}

TEST_F(ExtendedFile, ScriptNamesAreOneComponentAndOwnersOwnTheirLists)
{
   MorwickHandle vm = 0;
   ASSERT_EQ(Open(&vm), OMNEL_OK);
   for (const char *name : {"", "../x.xml", "a/b.xml", ".", "..", "/etc/x.xml"}) {
      // Starting from 7 shows that a refused call sets the output to 0 and does not leave a stale
      // value behind.
      MorwickHandle s = 7;
      EXPECT_EQ(MorwickScript_AddToOwner(vm, name, 0, &s), OMNEL_E_INVALID_ARG) << name;
      EXPECT_EQ(s, 0);
   }
   EXPECT_EQ(MorwickScript_AddToOwner(vm, nullptr, 0, nullptr), OMNEL_E_INVALID_ARG);
   // From the scripts directory, "../x.xml" would land here, in the virtual machine's own
   // directory.
   EXPECT_FALSE(Exists(dir + "/x.xml"));
   EXPECT_EQ(MorwickScript_AddToOwner(vm, std::string(600, 'n').c_str(), 0, nullptr),
             OMNEL_E_INVALID_ARG);
   /* A plain script needs its file. */
   EXPECT_EQ(MorwickScript_AddToOwner(vm, "missing.rkac", MORWICK_SCRIPT_PLAIN, nullptr),
             OMNEL_E_FILE_ERROR);
   EXPECT_FALSE(Exists(dir + "/scripts/missing.rkac"));

   MorwickHandle s = 0;
   // Only the whole names "." and ".." are refused; a name that merely starts with dots is an
   // ordinary file name.
   ASSERT_EQ(MorwickScript_AddToOwner(vm, "..a.xml", 0, &s), OMNEL_OK);
   EXPECT_TRUE(Exists(dir + "/scripts/..a.xml"));

   /* Another machine's list does not hold it. */
   std::string otherConfig = dir + "/other/m2.ruk";
   ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
   WriteFile(otherConfig, "config.version = \"8\"\n");
   MorwickFile *file = nullptr;
   bool created = false;
   // The second machine is put together by hand, since Open works on the fixture's own paths. The
   // steps are the same, with the file reference released after the handle is made.
   ASSERT_EQ(MorwickVM_ReadyExtendedFile((dir + "/other/m2.rukf").c_str(), &file, &created),
             OMNEL_OK);
   MorwickHandle other = 0;
   ASSERT_EQ(MorwickVM_CreateHandle(nullptr, file, otherConfig.c_str(), 0, created, &other),
             OMNEL_OK);
   MorwickFile_Release(file);
   EXPECT_EQ(MorwickScript_RemoveFromOwner(other, s), OMNEL_E_FAIL);
   // A script handle has no script list. The handle's type is reported even though the count
   // pointer is null.
   EXPECT_EQ(MorwickScript_GetNumScripts(s, nullptr), OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE);

   ASSERT_EQ(MorwickScript_RemoveFromOwner(vm, s), OMNEL_OK);
   // Removing a script from its owner deletes the file at once, although the test still holds the
   // script's handle.
   EXPECT_FALSE(Exists(dir + "/scripts/..a.xml"));
   Omnel_ReleaseHandle(s);
   Omnel_ReleaseHandle(other);
   Omnel_ReleaseHandle(vm);
}

TEST_F(ExtendedFile, PlainScriptCommitReplacesItsFileOrFindsItGone)
{
   ASSERT_EQ(mkdir((dir + "/scripts").c_str(), 0700), 0);
   std::string plain = dir + "/scripts/p.rkac";
   // Longer than the text committed next, so leftover bytes would show if the commit wrote over
   // the start of the file without shortening it.
   WriteFile(plain, "a long first version\n");
   MorwickHandle s = 0;
   ASSERT_EQ(MorwickScript_Create(0, plain.c_str(), MORWICK_SCRIPT_PLAIN, &s), OMNEL_OK);

   MorwickHandle copy = 0;
   ASSERT_EQ(Morwick_CreateWorkingCopy(s, 0, 0, &copy), OMNEL_OK);
   ASSERT_EQ(Morwick_SetProperties(copy, 2802, "short", 0), OMNEL_OK);
   ASSERT_EQ(Commit(copy), OMNEL_OK);
   EXPECT_EQ(ReadFile(plain), "short");
   char *code = nullptr;
   ASSERT_EQ(Morwick_GetProperties(s, 2802, &code, 0), OMNEL_OK);
   EXPECT_STREQ(code, "short");
   free(code);
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);

   ASSERT_EQ(Morwick_CreateWorkingCopy(s, 0, 0, &copy), OMNEL_OK);
   ASSERT_EQ(Morwick_SetProperties(copy, 2802, "again", 0), OMNEL_OK);
   // The file goes away between the edit and the commit. The commit has to fail and must not bring
   // the file back.
   ASSERT_EQ(unlink(plain.c_str()), 0);
   EXPECT_EQ(Commit(copy), OMNEL_E_FILE_ERROR);
   EXPECT_FALSE(Exists(plain));
   ASSERT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   Omnel_ReleaseHandle(s);
}

TEST_F(ExtendedFile, DeletingTheScriptsDirectoryKeepsForeignFiles)
{
   std::string scripts = dir + "/scripts";
   ASSERT_EQ(mkdir(scripts.c_str(), 0700), 0);
   // The upper-case ending shows that endings are matched in either case. None of these files
   // holds XML, so deletion goes by name and not by contents.
   for (const char *name : {"x.XML", "y.rkac", "z.txt"}) {
      WriteFile(scripts + "/" + name, "t");
   }
   // The argument is the directory that contains scripts, not scripts itself. With z.txt left
   // inside, the directory stays too; once that is gone, the second call removes it.
   MorwickScript_DeleteDirectory(dir.c_str());
   EXPECT_FALSE(Exists(scripts + "/x.XML"));
   EXPECT_FALSE(Exists(scripts + "/y.rkac"));
   EXPECT_TRUE(Exists(scripts + "/z.txt"));
   ASSERT_EQ(unlink((scripts + "/z.txt").c_str()), 0);
   MorwickScript_DeleteDirectory(dir.c_str());
   EXPECT_FALSE(Exists(scripts));
}

} // namespace
