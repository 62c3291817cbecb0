/*
 * Message catalogs: localized texts reach the user while the log keeps the
 * English ones, a catalog text whose conversions differ from the English
 * text's is never used as a format, and locale names cannot leave the
 * messages directory.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

#include "dictTestUtil.h"
#include "msg.h"

using namespace dicttest;

namespace {

// Global because the preference hook is a plain function and cannot reach the fixture's members.
std::string gLibDir;

// Redirects only "libdir" to the test's directory; other path preferences get a copy of their
// default.
char *
LibDirOnly(const char *defaultValue, const char *name)
{
   return strdup(std::string(name) == "libdir" ? gLibDir.c_str() : defaultValue);
}

// Points the library directory at the temporary one, so catalogs are looked up under
// dir/messages/<locale>.
class MsgCatalogTest : public TempDirTest {
protected:
   void SetUp() override
   {
      // The base class goes first because it provides dir, which is copied into gLibDir below.
      TempDirTest::SetUp();
      saved = *RuntimeHooks_Get();
      gLibDir = dir;
      RuntimeHooks hooks = {};
      hooks.prefGetPathName = LibDirOnly;
      RuntimeHooks_Install(&hooks);
   }
   void TearDown() override
   {
      // The locale is dropped while the test's hooks are still installed, and the base class comes
      // last because the directory belongs to it.
      Msg_SetLocale(NULL, NULL);
      RuntimeHooks_Install(&saved);
      TempDirTest::TearDown();
   }

   /* Writes a catalog for `locale` of the module "tamric". */
   void Catalog(const std::string &locale, const std::string &text)
   {
      std::string d = dir + "/messages/" + locale;
      // An ASSERT in a helper returns only from the helper. The calling test goes on and fails
      // later, where it uses the catalog.
      ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
      WriteFile(d + "/tamric.vmsg", text);
   }

   RuntimeHooks saved;
};

TEST_F(MsgCatalogTest, UserSeesTheCatalogTextAndTheLogTheEnglishOne)
{
   Catalog("fr", "msg.test.hello = \"Bonjour %s\"\n");
   // The result is heap memory that the caller frees.
   char *path = MsgCatalogPath("fr", "tamric", "vmsg");
   EXPECT_EQ(std::string(path), dir + "/messages/fr/tamric.vmsg");
   free(path);

   ASSERT_TRUE(Msg_SetLocale("fr", "tamric"));
   EXPECT_STREQ(Msg_GetLocale(), "fr");
   LogCapture log;
   // A localizable message is the marker, an identifier in parentheses and then the English text.
   // The identifier finds the catalog entry, and the English text is both the fallback and what
   // the log records.
   Msg_Post(MSG_INFO, "@&!*@*@(msg.test.hello)Hello %s", "Ann");
   ASSERT_EQ(Posts().size(), 1u);
   EXPECT_EQ(Posts()[0].text, "Bonjour Ann");
   EXPECT_NE(log.Text().find("[msg.test.hello] Hello Ann"), std::string::npos) << log.Text();
   EXPECT_NE(log.Text().find("[localized] Bonjour Ann"), std::string::npos) << log.Text();

   // Texts the catalog does not know stay English.
   char *other = Msg_GetString("@&!*@*@(msg.test.other)Other");
   EXPECT_STREQ(other, "Other");
   free(other);

   // A NULL locale goes back to English, even for an identifier that was translated a moment ago.
   ASSERT_TRUE(Msg_SetLocale(NULL, "tamric"));
   EXPECT_EQ(Msg_GetLocale(), nullptr);
   char *hello = Msg_Format("@&!*@*@(msg.test.hello)Hello %s", "Bob");
   EXPECT_STREQ(hello, "Hello Bob");
   free(hello);
}

TEST_F(MsgCatalogTest, CatalogTextMustTakeTheSameArguments)
{
   // What counts is the type each conversion takes, not its letter: %d and %i match, as do %5.2f
   // and %g, while %ld does not match %d. Also refused are a different number of arguments, '*'
   // since it takes an extra int, %n, numbered arguments and unknown conversions.
   struct Case {
      const char *english;
      const char *translated;
      bool used;
   } cases[] = {
      {"%s has %d", "%s a %i", true},
      {"%5.2f%%", "%g %%", true},
      {"%lu items", "%lx objets", true},
      {"no arguments", "aucun", true},
      {"%s", "%d", false},
      {"%s", "%s %s", false},
      {"%s %s", "%s", false},
      {"%d", "%ld", false},
      {"%d", "%*d", false},
      {"%s", "%n%s", false},
      {"%s %d", "%2$d %1$s", false},
      {"%s", "%y", false},
   };
   std::string text;
   int i = 0;
   for (const Case &c : cases) {
      // The twelve cases become entries c0 to c11 of one file. The counter restarts before the
      // second loop so that it builds the same identifiers.
      text += "msg.test.c" + std::to_string(i++) + " = \"" + c.translated + "\"\n";
   }
   std::string path = Path("cases.vmsg");
   WriteFile(path, text);
   ASSERT_TRUE(Msg_LoadMessageFile("xx", path.c_str()));
   i = 0;
   for (const Case &c : cases) {
      std::string message = "@&!*@*@(msg.test.c" + std::to_string(i++) + ")" + c.english;
      std::string shown = MsgLocalize(message.c_str(), false, NULL);
      // The texts are compared as formats and never expanded, so the mismatched ones are not used
      // with arguments here.
      EXPECT_EQ(shown, c.used ? c.translated : c.english) << c.english << " / " << c.translated;
   }
}

TEST_F(MsgCatalogTest, LocaleNamesStayInsideTheMessagesDirectory)
{
   Catalog("de", "msg.test.hi = \"Hallo\"\n");
   // A working locale is loaded first, so that each refusal below can be shown to leave it in
   // force.
   ASSERT_TRUE(Msg_SetLocale("de", "tamric"));
   ASSERT_EQ(mkdir(Path("outside").c_str(), 0700), 0);
   // A real catalog lies where "../outside" would lead, so a refusal cannot be explained by a
   // missing file.
   WriteFile(Path("outside/tamric.vmsg"), "msg.test.hi = \"escaped\"\n");

   const char *bad[] = {"../outside", "..", ".", ".hidden", "de/../../outside", "", "a b"};
   for (const char *locale : bad) {
      EXPECT_FALSE(Msg_SetLocale(locale, "tamric")) << locale;
      // The path is valid here, which leaves the locale name as the only reason to refuse.
      EXPECT_FALSE(Msg_LoadMessageFile(locale, Path("outside/tamric.vmsg").c_str())) << locale;
      EXPECT_STREQ(Msg_GetLocale(), "de") << locale;
   }
   char *hi = Msg_GetString("@&!*@*@(msg.test.hi)Hi");
   EXPECT_STREQ(hi, "Hallo");
   free(hi);

   // Dots, '@', '-' and '_' are allowed inside a name; the list above shows that a leading dot is
   // not.
   for (const char *locale : {"en_US.UTF-8", "sr@latin", "zh-Hant", "C"}) {
      Catalog(locale, "msg.test.hi = \"ok\"\n");
      EXPECT_TRUE(Msg_SetLocale(locale, "tamric")) << locale;
   }
}

TEST_F(MsgCatalogTest, MissingCatalogKeepsTheOldOne)
{
   Catalog("de", "msg.test.hi = \"Hallo\"\n");
   ASSERT_TRUE(Msg_SetLocale("de", "tamric"));
   {
      // Captures the log only for the failed switch; the block ends the capture before the later
      // checks.
      LogCapture log;
      EXPECT_FALSE(Msg_SetLocale("fr", "tamric"));
      EXPECT_NE(log.Text().find("Cannot load message dictionary \"" + dir +
                                "/messages/fr/tamric.vmsg\"."),
                std::string::npos) << log.Text();
   }
   EXPECT_FALSE(Msg_Present()) << "the reason went to the log";
   EXPECT_STREQ(Msg_GetLocale(), "de");
   EXPECT_FALSE(Msg_LoadMessageFile("de", NULL));

   // A second file adds to the catalog.
   std::string extra = Path("extra.vmsg");
   WriteFile(extra, "msg.test.bye = \"Tschuess\"\n");
   // Loading for the locale already in use merges the files: the entry from the first one must
   // still be found.
   ASSERT_TRUE(Msg_LoadMessageFile("de", extra.c_str()));
   char *hi = Msg_GetString("@&!*@*@(msg.test.hi)Hi");
   char *bye = Msg_GetString("@&!*@*@(msg.test.bye)Bye");
   EXPECT_STREQ(hi, "Hallo");
   EXPECT_STREQ(bye, "Tschuess");
   free(hi);
   free(bye);
}

TEST_F(MsgCatalogTest, CompareAnswerUsesTheLocalizedLabel)
{
   static const char *const buttons[] = {"@&!*@*@(button.yes)Yes", "Plain", NULL};
   // Answers are compared without regard to case, and a label without a marker, such as "Plain",
   // is compared as it stands.
   EXPECT_TRUE(Msg_CompareAnswer(buttons, 0, "YES"));
   EXPECT_FALSE(Msg_CompareAnswer(buttons, 0, "No"));
   EXPECT_TRUE(Msg_CompareAnswer(buttons, 1, "plain"));
   Catalog("de", "button.yes = \"Ja\"\n");
   ASSERT_TRUE(Msg_SetLocale("de", "tamric"));
   EXPECT_TRUE(Msg_CompareAnswer(buttons, 0, "ja"));
   // Once a translation is in use, the English label is no longer accepted.
   EXPECT_FALSE(Msg_CompareAnswer(buttons, 0, "Yes"));
}

} // namespace
