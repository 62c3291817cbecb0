/*
 * windowsClassesWin32Test.cpp --
 *
 *    The class library's Windows classes under Wine: the mutex between two
 *    threads, thread-local slots, file readers and writers on real files, a
 *    writer meeting a full disk, the standard streams of a child started
 *    without standard handles, and the system error text.
 */

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "classlib/IO/files.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/ThreadLib/mutex.h"
#include "classlib/ThreadLib/threadLocal.h"
#include "classlib/Windows/nullReader.h"
#include "classlib/Windows/nullWriter.h"
#include "classlib/Windows/systemErrorText.h"
#include "classlib/Windows/windowsNames.h"
#include "classlib/Windows/windowsWriter.h"
#include "classlib/exceptions.h"

namespace {

using namespace zel;

// Passed to the child process that one of the tests starts from this same program. The constructor
// below looks for it on the command line.
const char kWriteOption[] = "--write-standard-output";
const DWORD kGenerousMs = 60 * 1000;

/* The child's role: write through the standard output and tell by its
 * status whether that was a NullWriter (0) and nothing failed. */
struct WriteWhenAsked {
   // Runs for the global object declared with this type, so before main and before any test.
   // Without the option it returns at once and the program goes on as a normal test run.
   WriteWhenAsked()
   {
      if (strstr(GetCommandLineA(), kWriteOption) == NULL) {
         return;
      }
      try {
         IO::Writer *out = IO::GetStandardOutput();
         out->Write("lost", 4);
         out->Flush();
         out->Close();
         // Ends the process here, so the child never reaches the tests. Status 0 means a
         // NullWriter, 2 another kind of writer, and 3, below, that something was thrown. The
         // writer is still examined after Close, which does not delete it.
         TerminateProcess(GetCurrentProcess(),
                          dynamic_cast<IO::NullWriter *>(out) != nullptr ? 0 : 2);
      } catch (...) {
         TerminateProcess(GetCurrentProcess(), 3);
      }
   }
} writeWhenAsked;

// The process id in the name keeps two test runs at the same time from using one file. The path
// from GetTempPathA already ends in a backslash.
std::string
TempFile(const char *name)
{
   char dir[MAX_PATH + 1];
   GetTempPathA(sizeof dir, dir);
   return std::string(dir) + std::to_string(GetCurrentProcessId()) + "-" + name;
}

// Takes over the exception: the text is copied first, then the object is deleted, so the caller
// must not touch e afterwards.
std::string
MessageOf(Throwable *e)
{
   std::string text = e->GetMessage();
   delete e;
   return text;
}

TEST(WindowsMutexTest, HeldElsewhereIsRefusedAtOnceAndCheckLockKnows)
{
   ThreadLib::Mutex *mutex = ThreadLib::CreateMutex();
   try {
      mutex->CheckLock();
      ADD_FAILURE() << "an unlocked mutex passed CheckLock";
   } catch (RuntimeException *e) {
      EXPECT_EQ("CheckLock", MessageOf(e));
   }
   mutex->Lock();
   mutex->Lock();   // recursive, as the Win32 object is
   mutex->CheckLock();
   // Starts as true so that the refusal has to come from TryLock. Each thread is joined before the
   // variable is read.
   bool other = true;
   std::thread([&] { other = mutex->TryLock(); }).join();
   EXPECT_FALSE(other);
   // Two locks were taken, so this brings the count from 2 to 1 and the mutex stays held.
   mutex->Unlock();
   std::thread([&] { other = mutex->TryLock(); }).join();
   EXPECT_FALSE(other);   // one lock still held
   mutex->Unlock();
   // This thread gets the mutex and has to unlock it itself, because a lock belongs to the thread
   // that took it and the mutex is deleted below.
   std::thread([&] {
      other = mutex->TryLock();
      if (other) {
         mutex->Unlock();
      }
   }).join();
   EXPECT_TRUE(other);
   String name;
   mutex->ToString(name);
   EXPECT_NE(nullptr, strstr(name.GetData(), "WindowsMutex")) << name.GetData();
   delete mutex;
}

TEST(ThreadLocalWin32Test, EachThreadSeesItsOwnValue)
{
   ThreadLib::_ThreadLocal *slot = ThreadLib::CreateThreadLocal();
   int mine = 1, theirs = 2;
   slot->Set(&mine);
   // A non-null start value, so the null found later shows that the other thread's slot was empty.
   void *seen = &mine;
   std::thread([&] {
      seen = slot->Get();
      slot->Set(&theirs);
   }).join();
   EXPECT_EQ(nullptr, seen);
   EXPECT_EQ(&mine, slot->Get());
   delete slot;
}

TEST(WindowsFilesTest, WrittenBytesReadBackAndTheEndIsMinusOne)
{
   std::string path = TempFile("settings.xml");
   IO::Writer *writer = IO::OpenFileWriter(path.c_str());
   EXPECT_STREQ(path.c_str(), writer->GetName());
   EXPECT_EQ(5, writer->Write("<vm/>", 5));
   writer->Close();
   writer->Close();   // a second close does nothing
   delete writer;

   IO::Reader *reader = IO::OpenFileReader(path.c_str());
   char buf[16];
   // Read returns what is there, 5 bytes, although the buffer has room for 16. It adds no
   // terminator, so the length is given when the text is compared.
   EXPECT_EQ(5, reader->Read(buf, sizeof buf));
   EXPECT_EQ(std::string("<vm/>"), std::string(buf, 5));
   EXPECT_EQ(-1, reader->Read(buf, sizeof buf));
   String name;
   reader->ToString(name);
   EXPECT_NE(nullptr, strstr(name.GetData(), "ReaderImpl")) << name.GetData();
   // The reader goes before the file does, since Windows can refuse to delete a file that is still
   // open.
   delete reader;
   DeleteFileA(path.c_str());

   try {
      // The file was deleted just above, so the open has to throw. The delete is reached only if
      // it wrongly succeeds.
      delete IO::OpenFileReader(path.c_str());
      ADD_FAILURE() << "a missing file was opened";
   } catch (IO::IOException *e) {
      EXPECT_FALSE(MessageOf(e).empty());
   }
}

/* A disk that takes at most three bytes a call and is full after ten. */
std::string gDisk;

int __stdcall
SmallFullDisk(void *, const void *bytes, unsigned long count, unsigned long *written, void *)
{
   // Takes the smallest of the request, three bytes and the room left. Eight bytes go in as 3, 3
   // and 2; of the next five, two fit and the call after that takes 0.
   unsigned long n = std::min<unsigned long>({count, 3, (unsigned long)(10 - gDisk.size())});
   gDisk.append((const char *)bytes, n);
   *written = n;
   // Reports success even when nothing was taken, so a full disk shows only as a count of 0. A
   // writer that looked at the result alone would repeat the call forever.
   return TRUE;
}

TEST(WindowsFilesTest, ShortWritesGoOnAndAFullDiskThrowsWithoutLosingBytes)
{
   std::string path = TempFile("full.xml");
   IO::Writer *writer = IO::OpenFileWriter(path.c_str());
   gDisk.clear();
   // The function is set for the class, not for this writer, so it must be reset before other
   // tests write real files.
   IO::WindowsWriter::SetWriteFileForTest(SmallFullDisk);
   EXPECT_EQ(8, writer->Write("abcdefgh", 8));
   EXPECT_EQ("abcdefgh", gDisk);
   try {
      writer->Write("ijklm", 5);
      ADD_FAILURE() << "a full disk was not reported";
   } catch (IO::IOException *e) {
      EXPECT_FALSE(MessageOf(e).empty());
   }
   IO::WindowsWriter::SetWriteFileForTest(nullptr);
   // The second write threw, but the two bytes that still fitted, i and j, were written before it
   // did.
   EXPECT_EQ("abcdefghij", gDisk);   // everything the disk took, in order
   delete writer;
   DeleteFileA(path.c_str());
}

/* A disk that refuses every call, as a device that is gone does. */
int __stdcall
RefusingDisk(void *, const void *, unsigned long, unsigned long *written, void *)
{
   *written = 0;
   // The last error belongs to the calling thread. It is set right before the refusal, so that the
   // writer finds this code when it asks for the text.
   SetLastError(ERROR_DEV_NOT_EXIST);
   return FALSE;
}

TEST(WindowsFilesTest, AWriteTheSystemRefusesThrowsWithTheSystemsText)
{
   std::string path = TempFile("gone.xml");
   IO::Writer *writer = IO::OpenFileWriter(path.c_str());
   String expected;
   // The expected text is produced from the same error code, so the comparison holds in whatever
   // language the system answers.
   SetLastError(ERROR_DEV_NOT_EXIST);
   SystemErrorText(expected);
   IO::WindowsWriter::SetWriteFileForTest(RefusingDisk);
   try {
      writer->Write("abc", 3);
      ADD_FAILURE() << "a refused write was not reported";
   } catch (IO::IOException *e) {
      EXPECT_EQ(std::string(expected.GetData()), MessageOf(e));
   }
   IO::WindowsWriter::SetWriteFileForTest(nullptr);
   delete writer;
   DeleteFileA(path.c_str());
}

TEST(WindowsFilesTest, AChildWithoutStandardHandlesWritesIntoNothing)
{
   // The child is this same test program, started with the option that makes it write and exit
   // before any test runs.
   char self[MAX_PATH + 1];
   GetModuleFileNameA(NULL, self, sizeof self);
   // The quotes keep a path with spaces together as one argument.
   std::string command = std::string("\"") + self + "\" " + kWriteOption;
   STARTUPINFOA startup = {};
   startup.cb = sizeof startup;
   startup.dwFlags = STARTF_USESTDHANDLES;   // all three left null
   PROCESS_INFORMATION info = {};
   // DETACHED_PROCESS keeps the child off the parent's console and no handles are inherited, so it
   // has no standard output to find. The command line parameter is not const, hence data().
   ASSERT_TRUE(CreateProcessA(NULL, command.data(), NULL, NULL, FALSE, DETACHED_PROCESS, NULL,
                              NULL, &startup, &info));
   // The exit status is meaningful only once the child has ended; a child that hangs fails the
   // test after a minute.
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, kGenerousMs));
   // A value the child does not use, so a failed query cannot pass for success.
   DWORD status = 1;
   GetExitCodeProcess(info.hProcess, &status);
   EXPECT_EQ(0u, status);
   CloseHandle(info.hThread);
   CloseHandle(info.hProcess);

   IO::NullReader nothing;
   char buf[4];
   EXPECT_EQ(-1, nothing.Read(buf, sizeof buf));
}

TEST(SystemErrorTextTest, TheSystemsTextOrTheCode)
{
   String text;
   SetLastError(ERROR_FILE_NOT_FOUND);
   SystemErrorText(text);
   EXPECT_NE(0, text.GetLength());
   // File not found is error 2, so this is the fallback text that would appear if the system's own
   // text were not used.
   EXPECT_EQ(nullptr, strstr(text.GetData(), "Error 00000002")) << text.GetData();
   // SystemErrorText reads the thread's last error, so the code is set directly before the call.
   // The fallback prints it as eight hex digits and replaces the text from the first call.
   SetLastError(0x20001234);   // a customer code: the system has no text
   SystemErrorText(text);
   EXPECT_STREQ("Error 20001234", text.GetData());
}

}  // namespace
