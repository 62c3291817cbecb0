/*
 * The new-object wizard's model on the console's own host services: name
 * characters and lengths, the location following the name, its
 * normalisation, the existence answers for real directories and the
 * default-name search.
 */

#include "consoleHostFixture.h"
#include "wizardView.h"

#include <unistd.h>

#include "cui/hostSettings.h"
#include "cui/nameChars.h"
#include "cui/wizard/new.h"

namespace {

using wiztest::NewWizard;
using wiztest::Answer;

// The wizard is made and initialised in SetUp() over the test's own folder, so tests start at
// SetName() or SetLocation(). Two of them change the host first: one sets its edition, the other
// its default folder, and that one makes its own wizards.
class WizardNewTest : public hostfixture::ConsoleHostFixture
{
protected:
   std::unique_ptr<NewWizard> wizard;

   void SetUp() override
   {
      ConsoleHostFixture::SetUp();
      // Set before the wizard is made, because locations, relative paths and the default-name
      // search start from this folder.
      host->GetSettings()->SetDefaultVMPath(dir);
      wizard = std::make_unique<NewWizard>(host.get());
      // The suffix of the configuration file, the report for a failed name search (empty: none)
      // and the message for an object that exists already.
      wizard->SetFileInfo(".ruk", "", "That machine exists already");
      wizard->Init();
   }
   void TearDown() override
   {
      wizard.reset();
      ConsoleHostFixture::TearDown();
   }
   Answer Validate()
   {
      Answer a;
      wizard->Validate(a.Slot());
      EXPECT_TRUE(RunUntil([&] { return a.calls > 0; }));
      return a;
   }
   /* "web" validated while it is free, then again once its folder holds
    * its configuration file: the second answer. */
   Answer ValidateFreeThenTaken()
   {
      wizard->SetName("web");
      Answer fresh = Validate();
      // Without this check a wizard that refuses the name for another reason would look like one
      // that noticed the file.
      EXPECT_TRUE(fresh.ok) << fresh.message;
      MakeDir("web");
      Touch("web/web.ruk");
      return Validate();
   }
};

TEST(NameCharsTest, TheFirstForbiddenCharacterInTheSetsOrder)
{
   // Sixteen counts "<" and ">" twice, as both stand twice in the set. The disk set lacks ":" and
   // "/", so that full paths pass.
   EXPECT_EQ(16u, cui::invalidNameChars.size());
   EXPECT_EQ("!#%^&*><:;'\"<>/?", cui::invalidNameChars);
   EXPECT_EQ("!#%^&*><;'\"<>?", cui::invalidDiskNameChars);
   const struct Case {
      const char *name;
      const std::string *set;
      char bad;   // 0: allowed
   } cases[] = {
      {"web server", &cui::invalidNameChars, 0},
      {"a:b", &cui::invalidNameChars, ':'},
      {"what?/now", &cui::invalidNameChars, '/'},   // "/" precedes "?" in the set
      {"disk#1.rkdk", &cui::invalidDiskNameChars, '#'},
      {"/data/disks/x.rkdk", &cui::invalidDiskNameChars, 0},
      {"c:/disks/x.rkdk", &cui::invalidDiskNameChars, 0},
   };
   for (const Case &c : cases) {
      // Starts at 0 so that an allowed name, which has to leave it alone or clear it, compares
      // equal to the table's 0.
      char bad = 0;
      EXPECT_EQ(c.bad == 0, cui::CheckNameChars(c.name, *c.set, &bad)) << c.name;
      EXPECT_EQ(c.bad, bad) << c.name;
   }
}

TEST_F(WizardNewTest, ForbiddenCharactersAndTheNameLimit)
{
   wizard->SetName("a:b");
   Answer a = Validate();
   EXPECT_FALSE(a.ok);
   EXPECT_EQ("Invalid character ':' in name. The characters !#%^&*><:;'\"<>/? cannot be used",
             a.message);

   // The limit lies between 199 and 200 characters; it shows in the page's completeness, without a
   // validation.
   wizard->SetName(std::string(199, 'n'));
   EXPECT_TRUE(wizard->page->IsComplete());
   EXPECT_TRUE(wizard->IsComplete());
   wizard->SetName(std::string(200, 'n'));
   EXPECT_FALSE(wizard->page->IsComplete());
   // A name of spaces alone counts as no name.
   wizard->SetName("   ");
   EXPECT_FALSE(wizard->IsComplete());
}

TEST_F(WizardNewTest, TheLocationFollowsTheNameUntilTheUserEditsIt)
{
   wizard->SetName("web");
   EXPECT_EQ(dir + "/web", wizard->GetLocation());
   EXPECT_EQ(dir + "/web/web.ruk", wizard->GetCfgPath());
   wizard->SetName("web.ruk");
   // The suffix is added only when it is not there yet, while the folder takes the name exactly as
   // given.
   EXPECT_EQ(dir + "/web.ruk/web.ruk", wizard->GetCfgPath());   // no second suffix

   // This counts as the user's own choice, so the next SetName() leaves the location alone.
   wizard->SetLocation("/srv/machines");
   wizard->SetName("db");
   EXPECT_EQ("/srv/machines", wizard->GetLocation());
   wizard->SetName("auto", false);   // a name of the program's still moves it
   EXPECT_EQ(dir + "/auto", wizard->GetLocation());

   // A relative place is resolved against the default folder.
   wizard->SetLocation("relative/place");
   EXPECT_EQ(dir + "/relative/place", wizard->GetDirectory());
}

TEST_F(WizardNewTest, ALinuxLocationIsNormalisedAndReplaced)
{
   wizard->SetName("web");
   // Gives a doubled slash in front, another in the middle and three at the end; validation has to
   // reduce them and write the result back as the location.
   wizard->SetLocation("/" + dir + "//web///");
   Answer a = Validate();
   EXPECT_TRUE(a.ok) << a.message;
   EXPECT_EQ(dir + "/web", wizard->GetLocation());
}

TEST_F(WizardNewTest, TheDesktopHostsWritabilityAnswersForRealDirectories)
{
   /* The host's setup says which edition it is. */
   ASSERT_GE(Vmdb_Set(ctx, (kPath + "setup/product/type").c_str(), "atelier"), 0);
   // Makes sure the new type has reached the host, since the edition decides how the location is
   // checked and which message is given.
   ASSERT_EQ(cui::Host::PRODUCT_ATELIER, host->GetProductType());
   Answer taken = ValidateFreeThenTaken();
   EXPECT_FALSE(taken.ok);
   EXPECT_EQ("The path \"" + dir + "/web/web.ruk\" already exists. Please enter another path and "
             "try again",
             taken.message);

   // Root may write regardless of permission bits, so the refusal cannot be produced there.
   if (geteuid() != 0) {
      MakeDir("locked");
      ASSERT_EQ(0, chmod((dir + "/locked").c_str(), 0555));
      // "deep" does not exist; the message names "locked", the existing folder in which it would
      // have to be made.
      wizard->SetLocation(dir + "/locked/deep");
      Answer locked = Validate();
      // Write permission is given back before the checks, so the folder can be removed later
      // whatever they find.
      chmod((dir + "/locked").c_str(), 0755);
      EXPECT_FALSE(locked.ok);
      EXPECT_EQ("The path \"" + dir + "/locked\" cannot be written to. Please enter another path "
                "and try again",
                locked.message);
   }
}

TEST_F(WizardNewTest, AServerHostAnswersByStat)
{
   /* The console's own host services are a server edition. */
   ASSERT_EQ(cui::Host::PRODUCT_SERVER, host->GetProductType());
   Answer taken = ValidateFreeThenTaken();
   EXPECT_FALSE(taken.ok);
   // A server host gives the message passed to SetFileInfo(), where the desktop edition above
   // names the path.
   EXPECT_EQ("That machine exists already", taken.message);
}

TEST_F(WizardNewTest, TheDefaultNameSkipsTakenFolders)
{
   MakeDir("Other");
   MakeDir("Other 2");
   // The plain name comes first and the numbers start at 2: "Other" and "Other 2" are taken, which
   // leaves "Other 3".
   wizard->SetDefaultName("Other", "Other %d");
   EXPECT_FALSE(wizard->page->IsComplete());   // while the search runs
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetName().empty(); }));
   EXPECT_EQ("Other 3", wizard->GetName());
   EXPECT_TRUE(wizard->page->IsComplete());
   EXPECT_EQ(dir + "/Other 3", wizard->GetLocation());
}

TEST_F(WizardNewTest, AFailedSearchRetriesFromTheRootWithItsMessageOrTakesThePlainDefault)
{
   /* The default folder cannot be listed. */
   const std::string missing = dir + "/not-made";
   host->GetSettings()->SetDefaultVMPath(missing);
   {
      NewWizard w(host.get());
      // The report is filled with the folder and the reason. Having one also makes the wizard
      // search again from "/", which becomes the default location.
      w.SetFileInfo(".ruk", "@&!*@*@(msg.test.wizard.fallback)Cannot look in %s: %s", "exists");
      w.Init();
      w.SetDefaultName("Other", "Other %d");
      ASSERT_TRUE(RunUntil([&] { return !w.GetName().empty(); }));
      ASSERT_EQ(1u, w.Errors().size());
      EXPECT_EQ(0u, w.Errors()[0].find("Cannot look in " + missing + ": ")) << w.Errors()[0];
      EXPECT_EQ("/", w.GetDefaultLocation());
      EXPECT_EQ("Other", w.GetName());   // nothing of that name in "/"
   }
   {
      NewWizard w(host.get());
      w.SetFileInfo(".ruk", "", "exists");   // a clone's or team's: no report
      w.Init();
      w.SetDefaultName("Other", "Other %d");
      ASSERT_TRUE(RunUntil([&] { return !w.GetName().empty(); }));
      EXPECT_TRUE(w.Errors().empty());
      EXPECT_EQ("Other", w.GetName());
      // With no report there is no second search: the folder stays as it was and the name is taken
      // unchecked.
      EXPECT_EQ(missing, w.GetDefaultLocation());
      EXPECT_TRUE(w.page->IsComplete());
   }
}

} // namespace
