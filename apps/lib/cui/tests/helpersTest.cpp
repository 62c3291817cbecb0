/*
 * The model's small helpers: the completion-slot adapters, path splitting
 * and formatting.
 */

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cui/cui.h"
#include "vmdbxx/error.h"

namespace {

// Drives the helpers directly with literal inputs. A Report stands behind the completion slot, and
// its call count shows that an adapter reports once for each event, or not at all when the slot is
// empty or blocked.
struct Report {
   int calls = 0;
   bool cancelled = false;
   std::string text;
   void operator()(bool c, const cui::Error &e)
   {
      calls++;
      cancelled = c;
      text = e.what();
   }
};

TEST(CuiAdapters, DatabaseErrorsReachTheCompletionSlot)
{
   // Codes -48 and -57 must arrive as cancelled and the others as plain failures, with the text
   // unchanged in either case.
   const struct {
      int code;
      bool cancelled;
   } cases[] = {{-48, true}, {-57, true}, {-44, false}, {-20, false}, {-1, false}};
   for (const auto &c : cases) {
      Report r;
      cui::CompletionSlot done = sigc::mem_fun(r, &Report::operator());
      cui::MakeErrorSlot(done)(vmdb::Error(c.code, "text of the failure"));
      EXPECT_EQ(1, r.calls) << c.code;
      EXPECT_EQ(c.cancelled, r.cancelled) << c.code;
      EXPECT_EQ("text of the failure", r.text);
   }
}

TEST(CuiAdapters, CancelReportsAndEmptyOrBlockedSlots)
{
   Report r;
   cui::CompletionSlot done = sigc::mem_fun(r, &Report::operator());
   cui::ReportCancelled(done);
   EXPECT_EQ(1, r.calls);
   EXPECT_TRUE(r.cancelled);
   EXPECT_EQ("Operation cancelled.", r.text);
   cui::MakeCancelSlot(done)();
   EXPECT_EQ(2, r.calls);

   /* Empty and blocked slots are never called, and nothing breaks. */
   cui::CompletionSlot empty;
   cui::ReportCancelled(empty);
   cui::MakeErrorSlot(empty)(vmdb::Error(-48));
   // Blocking comes after the two counted reports, so the count must stay at 2 through the three
   // attempts that follow.
   done.block();
   cui::ReportCancelled(done);
   cui::MakeErrorSlot(done)(vmdb::Error(-44));
   cui::MakeCancelSlot(done)();
   EXPECT_EQ(2, r.calls);
}

TEST(CuiPaths, SplitAndBaseNames)
{
   // A file directly below the root has an empty directory, just like a bare name. Stripping
   // removes only the last extension, so a.b.ruk becomes a.b and .ruk becomes empty.
   const struct {
      const char *path, *dir, *base, *stripped;
   } cases[] = {
      {"/vm/a.ruk", "/vm", "a.ruk", "a"},
      {"a.ruk", "", "a.ruk", "a"},
      {"/a.ruk", "", "a.ruk", "a"},
      {"/vm/", "/vm", "", ""},
      {"/vm/a.b.ruk", "/vm", "a.b.ruk", "a.b"},
      {"/vm/noext", "/vm", "noext", "noext"},
      {"/vm/.ruk", "/vm", ".ruk", ""},
      {"", "", "", ""},
   };
   for (const auto &c : cases) {
      // The old values show that both outputs are overwritten even when the result is empty.
      std::string dir = "old", base = "old";
      cui::SplitPath(c.path, &dir, &base);
      EXPECT_EQ(c.dir, dir) << c.path;
      EXPECT_EQ(c.base, base) << c.path;
      EXPECT_EQ(c.dir, cui::GetDirName(c.path));
      EXPECT_EQ(c.base, cui::GetBaseName(c.path, false));
      EXPECT_EQ(c.stripped, cui::GetBaseName(c.path, true)) << c.path;
   }
   std::string only;
   cui::SplitPath("/vm/a.ruk", nullptr, &only);
   EXPECT_EQ("a.ruk", only);
}

TEST(CuiFormat, KeepsEveryFormattedByte)
{
   EXPECT_EQ("Unable to open alice's machine: 3", cui::Format("Unable to open %s: %d",
                                                              "alice's machine", 3));
   // The zero becomes a NUL inside the text, so the length has to come from the formatted count
   // and not from a search for the terminator.
   std::string withNul = cui::Format("a%cb", 0);
   EXPECT_EQ(3u, withNul.size());
   EXPECT_EQ(std::string("a\0b", 3), withNul);
}

} // namespace
