/*
 * syncWaitQWin32Test.cpp --
 *
 *    The Windows wait queue: anonymous within a process, and named across
 *    two processes sharing the record in a file mapping (the second
 *    process is this program, started with --tamric-wake=<mapping>).
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>

#include "sync.h"

namespace {

constexpr char kWakeOption[] = "--tamric-wake=";
constexpr DWORD kGenerousMs = 60000;

bool
IsSet(void *handle)
{
   return WaitForSingleObject((HANDLE)handle, 0) == WAIT_OBJECT_0;
}

/* The record shared by the two processes. */
class SharedQueue {
public:
   explicit SharedQueue(const std::string &name, bool create) : mappingName(name)
   {
      mapping = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                            sizeof(SyncWaitQ), name.c_str())
                       : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
      if (mapping != NULL) {
         wq = (SyncWaitQ *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SyncWaitQ));
      }
   }
   ~SharedQueue()
   {
      if (wq != NULL) {
         UnmapViewOfFile(wq);
      }
      if (mapping != NULL) {
         CloseHandle(mapping);
      }
   }
   std::string mappingName;
   HANDLE mapping = NULL;
   SyncWaitQ *wq = NULL;
};

/* The waking process: wakes the shared queue and ends. */
struct WakeWhenAsked {
   WakeWhenAsked()
   {
      const char *option = strstr(GetCommandLineA(), kWakeOption);
      if (option == NULL) {
         return;
      }
      std::string name = option + strlen(kWakeOption);
      SharedQueue shared(name.substr(0, name.find(' ')), false);
      ExitProcess(shared.wq != NULL && SyncWaitQ_WakeUp(shared.wq) ? 0 : 1);
   }
} wakeWhenAsked;

DWORD
RunWaker(const std::string &mappingName)
{
   char self[MAX_PATH + 1];
   GetModuleFileNameA(NULL, self, sizeof self);
   std::string command = std::string("\"") + self + "\" " + kWakeOption + mappingName;
   STARTUPINFOA startup = {};
   startup.cb = sizeof startup;
   PROCESS_INFORMATION process = {};
   if (!CreateProcessA(NULL, command.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                       &process)) {
      return 99;
   }
   WaitForSingleObject(process.hProcess, INFINITE);
   DWORD status = 98;
   GetExitCodeProcess(process.hProcess, &status);
   CloseHandle(process.hProcess);
   CloseHandle(process.hThread);
   return status;
}

TEST(SyncWaitQWin32Test, NamedQueueIsWokenFromAnotherProcess)
{
   char unique[64];
   snprintf(unique, sizeof unique, "tamric-wq-test-%lu", GetCurrentProcessId());
   SharedQueue shared(std::string(unique) + "-record", true);
   ASSERT_NE(nullptr, shared.wq);
   ASSERT_TRUE(SyncWaitQ_Init(shared.wq, unique));

   void *before = SyncWaitQ_Add(shared.wq);
   ASSERT_NE(SYNC_WAITQ_NO_HANDLE, before);
   EXPECT_FALSE(IsSet(before));
   ASSERT_EQ(0u, RunWaker(shared.mappingName));
   EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject((HANDLE)before, kGenerousMs));
   EXPECT_EQ(1, shared.wq->sequence);

   // A sleeper after the wake-up waits for the next one.
   void *after = SyncWaitQ_Add(shared.wq);
   EXPECT_FALSE(IsSet(after));
   char name[SYNC_WAITQ_NAME_SIZE + 40];
   SyncWaitQ_EventName(shared.wq, 1, name, sizeof name);
   EXPECT_EQ(std::string(unique) + ".1", name);

   EXPECT_TRUE(SyncWaitQ_Remove(shared.wq, before));
   EXPECT_TRUE(SyncWaitQ_Remove(shared.wq, after));
   SyncWaitQ_Destroy(shared.wq);
}

TEST(SyncWaitQWin32Test, AnonymousQueueGenerations)
{
   SyncWaitQ wq;
   ASSERT_TRUE(SyncWaitQ_Init(&wq, NULL));
   // No sleeper since the last wake-up: nothing to do.
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_EQ(0, wq.sequence);

   void *first = SyncWaitQ_Add(&wq);
   void *second = SyncWaitQ_Add(&wq);
   EXPECT_FALSE(IsSet(first));
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_TRUE(IsSet(first));    // every sleeper registered before it
   EXPECT_TRUE(IsSet(second));
   void *third = SyncWaitQ_Add(&wq);
   EXPECT_FALSE(IsSet(third));

   for (void *h : {first, second, third}) {
      EXPECT_TRUE(SyncWaitQ_Remove(&wq, h));
   }
   SyncWaitQ_Destroy(&wq);
   EXPECT_FALSE(SyncWaitQ_Remove(&wq, NULL));   // no longer initialised
}

} // namespace
