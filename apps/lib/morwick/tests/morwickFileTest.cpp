/*
 * The handles' XML settings file: its exact bytes, reading and writing
 * values and groups, the open-and-save round trip, safe saving, locks and
 * the bounds on what it reads.
 */

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "classlib/NodeLib/node.h"
#include "morwick/morwickFile.h"

namespace {

// The exact form a save has to produce: a line break before each element but none before a closing
// tag or at the end, and "<" in a value stored as a hexadecimal reference. Several tests also
// write it to disk as a ready-made valid file.
const char kExample[] =
   "<Morwick version=\"1\">\n<VM>\n<name type=\"string\">a&#x3C;b</name></VM></Morwick>";

// Each test has its own directory and opens its files through the helpers below. The tests release
// each MorwickFile themselves, as TearDown removes only what is on disk.
class MorwickFileTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      char pattern[] = "/tmp/morwickFileXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
   }
   void TearDown() override
   {
      std::string command = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(command.c_str()), 0);
   }

   // Only joins the names; neither the file nor directories in between are created.
   std::string Path(const std::string &name) const { return dir + "/" + name; }

   // A missing or unreadable file gives an empty string, so a comparison with expected text fails
   // instead of stopping the test.
   static std::string Read(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   // The stream closes when the function returns, so the bytes can be opened by the library right
   // after.
   static void Write(const std::string &path, const std::string &text)
   {
      std::ofstream out(path, std::ios::binary);
      out << text;
   }

   // The length is passed along, so the text need not end in a NUL. Callers often pass a literal,
   // whose temporary string is gone once the call ends, so the returned file must not point into
   // the text. The result is null when the text is refused.
   static MorwickFile *FromText(const std::string &text, OmnelError *error = nullptr)
   {
      MorwickFile *file = nullptr;
      OmnelError e = MorwickFile_OpenFromText("mem", text.data(), (int32_t)text.size(), &file,
                                              nullptr);
      if (error != nullptr) {
         *error = e;
      }
      return file;
   }

   static std::string GetString(MorwickFile *file, MorwickGroup *group, const char *name,
                                int32_t index = 0, OmnelError *error = nullptr)
   {
      char *text = nullptr;
      OmnelError e = MorwickFile_GetString(file, group, name, index, &text);
      if (error != nullptr) {
         *error = e;
      }
      std::string out = text != nullptr ? text : "<none>";
      free(text);
      return out;
   }

   /* Runs `body` in a child process (with the shared time bound) and
    * answers its exit code. */
   template <typename F>
   static int InChild(F body)
   {
      // The body's return value becomes the exit code through _exit, so the child runs none of the
      // parent's exit handlers. The answer 200 means that the child did not exit by itself, for
      // instance because a signal ended it; bodies keep to small codes so that the two do not mix.
      ChildResult result = RunInChild([&] { _exit(body()); });
      return result.exited ? result.status : 200;
   }

   std::string dir;
};

TEST_F(MorwickFileTest, ExampleFileBytesAndReadingItBack)
{
   // Neither a nor a/b exists yet, so creating the file has to make both directories.
   std::string path = Path("a/b/c.ruk.xml");
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Create(path.c_str(), 3, &file), OMNEL_OK);
   struct stat info;
   ASSERT_EQ(stat(path.c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0600u);
   // Creating only claims the name with an empty file; the contents are written by the save
   // further down.
   EXPECT_EQ(info.st_size, 0);
   // The comma runs stat first and then reads the mode it filled in. Should stat fail, info still
   // describes the regular file from before and the check fails as well.
   EXPECT_TRUE(S_ISDIR((stat(Path("a/b").c_str(), &info), info.st_mode)));

   MorwickGroup *vm = nullptr;
   // A null parent means the root element, and index -1 appends.
   ASSERT_EQ(MorwickFile_AddGroup(file, nullptr, "VM", -1, &vm), OMNEL_OK);
   ASSERT_EQ(MorwickFile_SetString(file, vm, "name", 0, "a<b"), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   EXPECT_EQ(Read(path), kExample);
   MorwickFile_Release(file);

   MorwickFile *again = nullptr;
   MorwickFile *other = nullptr;
   // Creating never takes over an existing file, and the next check shows that the bytes were not
   // touched by the attempt.
   EXPECT_EQ(MorwickFile_Create(path.c_str(), 3, &other), OMNEL_E_FILE_ALREADY_EXISTS);
   EXPECT_EQ(Read(path), kExample);
   int32_t type = 0;
   ASSERT_EQ(MorwickFile_Open(path.c_str(), &again, &type), OMNEL_OK);
   // The saved bytes hold no type number, so the 3 given to Create is worked out again from the VM
   // group.
   EXPECT_EQ(type, 3);
   MorwickGroup *group = nullptr;
   // Names match in either case: "vm" finds VM here and "NAME" finds name below, while the file
   // keeps the spelling it was saved with.
   ASSERT_EQ(MorwickFile_GetGroup(again, nullptr, "vm", 0, &group), OMNEL_OK);
   EXPECT_EQ(GetString(again, group, "NAME"), "a<b");
   /* Saved unchanged, the bytes stay the same. */
   ASSERT_EQ(MorwickFile_Save(again), OMNEL_OK);
   EXPECT_EQ(Read(path), kExample);
   MorwickFile_Release(again);

   EXPECT_EQ(MorwickFile_Open(Path("none").c_str(), &again, nullptr), OMNEL_E_FILE_NOT_FOUND);
   EXPECT_EQ(MorwickFile_Open(nullptr, &again, nullptr), OMNEL_E_INVALID_ARG);
}

TEST_F(MorwickFileTest, OpeningAndReadingValues)
{
   // Integers skip leading blanks and stop at the first other character, so " 12abc" is 12. No
   // digits at all, or a value past 32 bits such as 2147483648, is an error that gives 0. An
   // element without a type can be read as a string, an integer or a group, but one marked integer
   // is refused as a string. References are decoded once: "&#x26;lt;" becomes "&lt;" and stays so.
   struct Case {
      const char *value;   /* the element as it stands in the VM group */
      const char *kind;    /* "string", "integer" or "group" */
      OmnelError result;
      const char *read;    /* string or decimal integer read */
   } cases[] = {
      {"<v type='integer'> 12abc</v>", "integer", OMNEL_OK, "12"},
      {"<v type='integer'>abc</v>", "integer", OMNEL_E_INVALID_XML, "0"},
      {"<v type='integer'>-2147483648</v>", "integer", OMNEL_OK, "-2147483648"},
      {"<v type='integer'>2147483648</v>", "integer", OMNEL_E_INVALID_XML, "0"},
      {"<v type='integer'>99999999999999999999</v>", "integer", OMNEL_E_INVALID_XML, "0"},
      {"<v type='integer'>7</v>", "string", OMNEL_E_TYPE_MISMATCH, "<none>"},
      {"<v type='STRING'>s</v>", "string", OMNEL_OK, "s"},
      {"<v>5</v>", "string", OMNEL_OK, "5"},
      {"<v>5</v>", "integer", OMNEL_OK, "5"},
      {"<v>5</v>", "group", OMNEL_OK, ""},
      {"<v type='string'/>", "string", OMNEL_OK, ""},
      /* References: hexadecimal of either case, decimal, named. */
      {"<v type='string'>&#x0a;&#x0A;&#65;&#x3c;&#x3C;&lt;&gt;&amp;&quot;&apos;</v>", "string",
       OMNEL_OK, "\n\nA<<<>&\"'"},
      {"<v type='string'>&#x26;lt;&#x26;#x3C;</v>", "string", OMNEL_OK, "&lt;&#x3C;"},
      {"<v type='string'><![CDATA[<&x]]></v>", "string", OMNEL_OK, "<&x"},
      {"<w>5</w>", "string", OMNEL_E_NOT_FOUND, "<none>"},
   };
   for (const Case &k : cases) {
      // The root is written in lower case and has no version, and both are accepted.
      std::string text = std::string("<?xml version='1.0'?>\n<morwick><VM>") + k.value +
                         "</VM></morwick>";
      MorwickFile *file = FromText(text);
      ASSERT_NE(file, nullptr) << k.value;
      MorwickGroup *vm = nullptr;
      ASSERT_EQ(MorwickFile_GetGroup(file, nullptr, "VM", 0, &vm), OMNEL_OK);
      std::string kind = k.kind;
      OmnelError result;
      std::string read;
      if (kind == "string") {
         read = GetString(file, vm, "v", 0, &result);
      } else if (kind == "integer") {
         // Starting from 1 shows that a failed read stores 0 and does not leave the variable as it
         // was.
         int32_t value = 1;
         result = MorwickFile_GetInteger(file, vm, "v", 0, &value);
         read = std::to_string(value);
      } else {
         MorwickGroup *group = nullptr;
         result = MorwickFile_GetGroup(file, vm, "v", 0, &group);
         read = group != nullptr ? "" : "<none>";
      }
      EXPECT_EQ(result, k.result) << k.value;
      EXPECT_EQ(read, k.read) << k.value;
      MorwickFile_Release(file);
   }

   // Version 0 is accepted, as is no version in the cases above, while 2 and a non-number are
   // refused. A root or first group with an unknown name is refused too, as are cut-off or wrongly
   // closed elements, a reference beyond the range of characters, and a document type with its own
   // entities.
   struct Bad {
      const char *text;
      OmnelError result;
   } bad[] = {
      {"<Morwick version='2'><VM/></Morwick>", OMNEL_E_INVALID_XML},
      {"<Morwick version='x'><VM/></Morwick>", OMNEL_E_INVALID_XML},
      {"<Morwick version='0'><batch/></Morwick>", OMNEL_OK},
      {"<Morwick><Other/></Morwick>", OMNEL_E_INVALID_XML},
      {"<Other><VM/></Other>", OMNEL_E_INVALID_XML},
      {"<Morwick><VM", OMNEL_E_INVALID_XML},
      {"<Morwick><VM></Morwick>", OMNEL_E_INVALID_XML},
      {"<Morwick><VM>&#x1FFFFFFFF;</VM></Morwick>", OMNEL_E_INVALID_XML},
      {"<!DOCTYPE x [<!ENTITY e 'boom'>]><Morwick><VM/></Morwick>", OMNEL_E_INVALID_XML},
   };
   for (const Bad &b : bad) {
      OmnelError error = 0;
      MorwickFile *file = FromText(b.text, &error);
      EXPECT_EQ(error, b.result) << b.text;
      EXPECT_EQ(file != nullptr, b.result == OMNEL_OK) << b.text;
      // Refused cases come here with a null file, so the release has to accept null.
      MorwickFile_Release(file);
   }
   MorwickFile *file = nullptr;
   // Text is needed and so is a length above zero: a valid pointer with length 0 is refused like a
   // null pointer with length 3.
   EXPECT_EQ(MorwickFile_OpenFromText(nullptr, "x", 0, &file, nullptr), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(MorwickFile_OpenFromText(nullptr, nullptr, 3, &file, nullptr), OMNEL_E_INVALID_ARG);
   /* A NUL inside a value could never be written back as it was read. */
   static const char withNul[] = "<Morwick version=\"2\"><VM><name type=\"string\">a\0b</name>"
                                 "</VM></Morwick>";
   // sizeof less one counts the NUL inside the text but not the one that ends the literal; strlen
   // would stop after the "a".
   EXPECT_EQ(MorwickFile_OpenFromText(nullptr, withNul, (int32_t)sizeof withNul - 1, &file, nullptr),
             OMNEL_E_INVALID_XML);
   EXPECT_EQ(file, nullptr);
   /* The same from a file on disk, which stays as it was. */
   std::string path = Path("nul.ruk.xml");
   std::string bytes(withNul, sizeof withNul - 1);
   Write(path, bytes);
   EXPECT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_E_INVALID_XML);
   EXPECT_EQ(file, nullptr);
   EXPECT_EQ(Read(path), bytes);
}

TEST_F(MorwickFileTest, EditingValuesGroupsAndLineBreaks)
{
   MorwickFile *file = nullptr;
   // Without a path the file exists in memory alone until MorwickFile_SetPath gives it a place
   // further down.
   ASSERT_EQ(MorwickFile_Create(nullptr, 3, &file), OMNEL_OK);
   MorwickGroup *vm = nullptr;
   ASSERT_EQ(MorwickFile_GetOrAddGroup(file, nullptr, "VM", &vm), OMNEL_OK);
   MorwickGroup *same = nullptr;
   ASSERT_EQ(MorwickFile_GetOrAddGroup(file, nullptr, "vm", &same), OMNEL_OK);
   // The second call, in other letter case, finds the first group and does not add another beside
   // it.
   EXPECT_EQ(same, vm);

   ASSERT_EQ(MorwickFile_SetString(file, vm, "k", -1, "one"), OMNEL_OK);
   /* Index 3 with only one such element appends. */
   ASSERT_EQ(MorwickFile_SetString(file, vm, "k", 3, "two"), OMNEL_OK);
   // There are now three elements named k: "one", "two" and the integer -7, at indexes 0, 1 and 2.
   ASSERT_EQ(MorwickFile_SetInteger(file, vm, "k", -1, -7), OMNEL_OK);
   EXPECT_EQ(MorwickFile_Count(file, vm, "K"), 3);
   ASSERT_EQ(MorwickFile_SetString(file, vm, "k", 1, "TWO"), OMNEL_OK);
   // Setting a value replaces one of the same type only; index 2 holds the integer, which stays -7
   // as read below.
   EXPECT_EQ(MorwickFile_SetString(file, vm, "k", 2, "x"), OMNEL_E_TYPE_MISMATCH);
   // Adding a group at an index needs an element there to go before. Index 3 of three elements is
   // therefore not found, while MorwickFile_SetString with an index past the end appends.
   EXPECT_EQ(MorwickFile_AddGroup(file, vm, "k", 3, nullptr), OMNEL_E_NOT_FOUND);
   EXPECT_EQ(GetString(file, vm, "k", 1), "TWO");
   int32_t value = 0;
   EXPECT_EQ(MorwickFile_GetInteger(file, vm, "k", 2, &value), OMNEL_OK);
   EXPECT_EQ(value, -7);
   /* A value is no group. */
   EXPECT_EQ(MorwickFile_SetString(file, MorwickFile_GetRoot(file)->GetFirstChild()->GetNextSibling()
                                             ->GetFirstChild()->GetNextSibling(),
                                   "x", -1, "y"),
             OMNEL_E_TYPE_MISMATCH);

   /* Removing the middle one of three leaves one line break between. */
   ASSERT_EQ(MorwickFile_RemoveAt(file, vm, "k", 1), OMNEL_OK);
   std::string path = Path("edit.ruk.xml");
   // A path can be given once, to a file that has none; the second attempt below is refused.
   ASSERT_EQ(MorwickFile_SetPath(file, path.c_str()), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   EXPECT_EQ(Read(path), "<Morwick version=\"1\">\n<VM>\n<k type=\"string\">one</k>\n"
                         "<k type=\"integer\">-7</k></VM></Morwick>");

   /* Adding a group before an element, then removing all of a name. */
   ASSERT_EQ(MorwickFile_AddGroup(file, vm, "g", -1, nullptr), OMNEL_OK);
   ASSERT_EQ(MorwickFile_AddGroup(file, vm, "k", 0, nullptr), OMNEL_OK);
   // By now three elements of two kinds share the name k: the new group in front, the string "one"
   // and the integer. They all go, with their line breaks, and only g is left.
   ASSERT_EQ(MorwickFile_RemoveAll(file, vm, "k"), OMNEL_OK);
   EXPECT_EQ(MorwickFile_Count(file, vm, "k"), 0);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   EXPECT_EQ(Read(path), "<Morwick version=\"1\">\n<VM>\n<g/></VM></Morwick>");
   EXPECT_EQ(MorwickFile_SetPath(file, Path("other").c_str()), OMNEL_E_FAIL);

   /* A copy is independent of its source. */
   MorwickFile *copy = nullptr;
   // The copy starts with type 0 and takes over type 3 along with the contents.
   ASSERT_EQ(MorwickFile_Create(nullptr, 0, &copy), OMNEL_OK);
   ASSERT_EQ(MorwickFile_CopyFrom(copy, file), OMNEL_OK);
   EXPECT_EQ(copy->handleType, 3);
   ASSERT_EQ(MorwickFile_SetString(copy, nullptr, "only", -1, "here"), OMNEL_OK);
   EXPECT_EQ(MorwickFile_Count(file, nullptr, "only"), 0);

   // This removes the file from the disk and clears the path, but the object stays in memory and
   // still needs its release.
   ASSERT_EQ(MorwickFile_DeleteFile(file), OMNEL_OK);
   EXPECT_EQ(access(path.c_str(), F_OK), -1);
   EXPECT_EQ(MorwickFile_GetPath(file), nullptr);
   MorwickFile_Release(copy);
   MorwickFile_Release(file);
}

TEST_F(MorwickFileTest, NamesThatWouldNotReadBackAreRefused)
{
   std::string path = Path("names.ruk.xml");
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Create(path.c_str(), 3, &file), OMNEL_OK);
   MorwickGroup *vm = nullptr;
   ASSERT_EQ(MorwickFile_AddGroup(file, nullptr, "VM", -1, &vm), OMNEL_OK);
   // Blanks, colons, dots, slashes, angle brackets, letters outside ASCII and the empty name are
   // refused, by values and groups alike.
   for (const char *name : {"has space", "pre:fix", "", "a.b", "a/b", "<x>", "é"}) {
      EXPECT_EQ(MorwickFile_SetString(file, vm, name, -1, "v"), OMNEL_E_INVALID_ARG) << name;
      EXPECT_EQ(MorwickFile_AddGroup(file, vm, name, -1, nullptr), OMNEL_E_INVALID_ARG) << name;
   }
   EXPECT_EQ(MorwickFile_SetString(file, vm, nullptr, -1, "v"), OMNEL_E_INVALID_ARG);
   // Letters, digits, underscore, hyphen and percent are accepted. The file is then saved and
   // opened again, to show that the library reads back a name it lets through.
   ASSERT_EQ(MorwickFile_SetString(file, vm, "ok_name-1%", -1, "v"), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   MorwickFile_Release(file);
   ASSERT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_OK);
   // The root's first child is the line break before the group, so the VM group is its next
   // sibling.
   EXPECT_EQ(GetString(file, MorwickFile_GetRoot(file)->GetFirstChild()->GetNextSibling(),
                       "OK_NAME-1%"),
             "v");
   MorwickFile_Release(file);
}

TEST_F(MorwickFileTest, EveryByteSurvivesRepeatedOpenAndSave)
{
   // A fixed seed gives the same values on each run, so a failure can be repeated.
   std::mt19937 random(22185);
   for (int round = 0; round < 20; round++) {
      std::string path = Path("round" + std::to_string(round) + ".ruk.xml");
      MorwickFile *file = nullptr;
      ASSERT_EQ(MorwickFile_Create(path.c_str(), 3, &file), OMNEL_OK);
      MorwickGroup *vm = nullptr;
      ASSERT_EQ(MorwickFile_AddGroup(file, nullptr, "VM", -1, &vm), OMNEL_OK);
      std::vector<std::pair<std::string, std::string>> values;
      int groups = 1 + (int)(random() % 4);
      for (int g = 0; g < groups; g++) {
         MorwickGroup *group = nullptr;
         std::string groupName = "g" + std::to_string(g);
         ASSERT_EQ(MorwickFile_AddGroup(file, vm, groupName.c_str(), -1, &group), OMNEL_OK);
         for (int v = 0; v < 5; v++) {
            std::string value;
            size_t length = random() % 40;
            for (size_t i = 0; i < length; i++) {
               // Bytes run from 1 to 255. Zero is left out because values are passed as C strings
               // and would end there.
               value += (char)(1 + random() % 255);
            }
            if (v % 2 == 0) {
               // Values 0, 2 and 4 get text that looks like a stored "<". It has to come back as
               // these six characters, so the ampersand must be encoded on saving. Adding 1 to the
               // size allows a place at the end and avoids a division by zero for an empty value.
               value.insert(random() % (value.size() + 1), "&#x3C;");
            }
            std::string name = "v" + std::to_string(v);
            ASSERT_EQ(MorwickFile_SetString(file, group, name.c_str(), -1, value.c_str()), OMNEL_OK);
            // The key joins group and value name, as in "g0/v3", and the reading loop splits it
            // again at the slash.
            values.emplace_back(groupName + "/" + name, value);
         }
      }
      /* Every byte, 1 to 255, once more in a value of its own. */
      std::string all;
      for (int b = 1; b < 256; b++) {
         all += (char)b;
      }
      ASSERT_EQ(MorwickFile_SetString(file, vm, "all", -1, all.c_str()), OMNEL_OK);
      ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
      MorwickFile_Release(file);
      // The bytes of the first save are the measure for both cycles: the first opens this file,
      // the second opens what the first cycle saved.
      std::string first = Read(path);

      for (int cycle = 0; cycle < 2; cycle++) {
         ASSERT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_OK) << round;
         ASSERT_EQ(MorwickFile_GetGroup(file, nullptr, "VM", 0, &vm), OMNEL_OK);
         EXPECT_EQ(GetString(file, vm, "all"), all);
         for (const auto &entry : values) {
            std::string groupName = entry.first.substr(0, entry.first.find('/'));
            std::string name = entry.first.substr(entry.first.find('/') + 1);
            MorwickGroup *group = nullptr;
            ASSERT_EQ(MorwickFile_GetGroup(file, vm, groupName.c_str(), 0, &group), OMNEL_OK);
            EXPECT_EQ(GetString(file, group, name.c_str()), entry.second) << entry.first;
         }
         ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
         MorwickFile_Release(file);
         EXPECT_EQ(Read(path), first) << "cycle " << cycle;
      }
   }
}

TEST_F(MorwickFileTest, LoadedValuesAreSavedInStoredForm)
{
   /* Named entities, references of both forms, quotes and a control byte
    * as another writer may have left them, and text beside a child
    * element; the saved file holds the stored form, which reads back the
    * same. */
   std::string path = Path("forms.ruk.xml");
   // Element a is marked as a string, b has no type, and c holds text on both sides of a child
   // element.
   Write(path, "<Morwick><VM>\n<a type=\"string\">&lt;x&gt; &quot;q&quot; &#x41;&#65;&#x3c;</a>"
               "\n<b>t\x13&apos;</b>\n<c>u&gt;<m/>\x13</c></VM></Morwick>");
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   MorwickFile_Release(file);
   // In a, each reference is rewritten: "<" and ">" become hexadecimal references, quotes and the
   // letter A become plain characters. In c, which has a child, "&gt;" stays as it was. The
   // control byte is kept as it is, and no version is added to the root.
   const std::string saved = "<Morwick><VM>\n<a type=\"string\">&#x3C;x&#x3E; \"q\" AA&#x3C;</a>"
                             "\n<b>t\x13'</b>\n<c>u&gt;<m/>\x13</c></VM></Morwick>";
   EXPECT_EQ(Read(path), saved);
   ASSERT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_OK);
   MorwickGroup *vm = nullptr;
   ASSERT_EQ(MorwickFile_GetGroup(file, nullptr, "VM", 0, &vm), OMNEL_OK);
   EXPECT_EQ(GetString(file, vm, "a"), "<x> \"q\" AA<");
   EXPECT_EQ(GetString(file, vm, "b"), "t\x13'");
   // Text on both sides of the child is joined into one value.
   EXPECT_EQ(GetString(file, vm, "c"), "u>\x13");
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   // The stored form is stable: saving it once more changes nothing.
   EXPECT_EQ(Read(path), saved);
   MorwickFile_Release(file);
}

TEST_F(MorwickFileTest, AFailedSaveLeavesTheOldFileWhole)
{
   std::string path = Path("safe.ruk.xml");
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Create(path.c_str(), 3, &file), OMNEL_OK);
   ASSERT_EQ(MorwickFile_SetString(file, nullptr, "VM", -1, "first"), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   // Differs from the 0600 a new file gets, so the mode check at the end shows that a save carries
   // the old mode over.
   chmod(path.c_str(), 0640);
   std::string before = Read(path);
   // The change is made in memory only. With 500 letters in the value, the new contents are longer
   // than the highest limit tried, so each save in the loop has to run out of room.
   ASSERT_EQ(MorwickFile_SetString(file, nullptr, "VM", 0, std::string(500, 'x').c_str()),
             OMNEL_OK);

   // The limits stop the write at different points: before the first byte, inside the first tag,
   // at the length of the old file, and late in the long value.
   for (rlim_t limit : {(rlim_t)0, (rlim_t)10, (rlim_t)before.size(), (rlim_t)400}) {
      /* The child may write only `limit` bytes to any file. */
      int code = InChild([&] {
         // Going over the limit raises a signal that would end the process; with the signal
         // ignored, the write returns an error that the save can report.
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit r = {limit, limit};
         // Set in the child alone, so the parent can still save after the loop. Code 2 marks a
         // limit that could not be set, apart from the 1 for a wrong result.
         if (setrlimit(RLIMIT_FSIZE, &r) != 0) {
            return 2;
         }
         return MorwickFile_Save(file) == OMNEL_E_FAIL ? 0 : 1;
      });
      EXPECT_EQ(code, 0) << limit;
      EXPECT_EQ(Read(path), before) << limit;
   }
   /* No temporary file is left behind. */
   std::string command = "test $(ls -A '" + dir + "' | wc -l) -eq 1";
   // The -A lists hidden names as well, so a temporary file starting with a dot would be counted;
   // the one entry is the settings file itself.
   EXPECT_EQ(system(command.c_str()), 0);

   // The failed saves took place in children, so this object still holds the unsaved change and
   // writes it now.
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   struct stat info;
   ASSERT_EQ(stat(path.c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0640u);
   EXPECT_NE(Read(path), before);
   MorwickFile_Release(file);
}

TEST_F(MorwickFileTest, SavingThroughALinkReplacesItsTarget)
{
   std::string target = Path("real.ruk.xml");
   std::string link = Path("link.ruk.xml");
   Write(target, kExample);
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Open(link.c_str(), &file, nullptr), OMNEL_OK);
   MorwickGroup *vm = nullptr;
   ASSERT_EQ(MorwickFile_GetGroup(file, nullptr, "VM", 0, &vm), OMNEL_OK);
   ASSERT_EQ(MorwickFile_SetString(file, vm, "name", 0, "host2.example"), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Save(file), OMNEL_OK);
   MorwickFile_Release(file);
   struct stat info;
   // lstat looks at the link itself. A save that renamed its new file onto the opened path would
   // have left a regular file here and the old contents in the target.
   ASSERT_EQ(lstat(link.c_str(), &info), 0);
   EXPECT_TRUE(S_ISLNK(info.st_mode));
   EXPECT_EQ(Read(target),
             "<Morwick version=\"1\">\n<VM>\n<name type=\"string\">host2.example</name></VM></Morwick>");
}

TEST_F(MorwickFileTest, AWriteLockKeepsOtherProcessesOut)
{
   std::string path = Path("locked.ruk.xml");
   Write(path, kExample);
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_OK);
   ASSERT_EQ(MorwickFile_Lock(file, true), OMNEL_OK);
   // Asking again through the same file object is refused as well; the lock is not counted.
   EXPECT_EQ(MorwickFile_Lock(file, true), OMNEL_E_FILE_ALREADY_LOCKED);
   EXPECT_TRUE(MorwickFile_IsLocked(file, true));

   int code = InChild([&] {
      MorwickFile *mine = nullptr;
      // Opening and reading still work while another process holds the write lock; only taking a
      // lock is refused.
      if (MorwickFile_Open(path.c_str(), &mine, nullptr) != OMNEL_OK) {
         return 10;
      }
      // Each check has a bit of its own, so the exit code names those that failed: 1 for the write
      // lock, 2 for the read lock, 4 for the lock not being seen. For example, 6 means the last
      // two.
      int result = 0;
      result |= MorwickFile_Lock(mine, true) == OMNEL_E_FILE_ALREADY_LOCKED ? 0 : 1;
      result |= MorwickFile_Lock(mine, false) == OMNEL_E_FILE_ALREADY_LOCKED ? 0 : 2;
      result |= MorwickFile_IsLocked(mine, false) ? 0 : 4;
      return result;
   });
   EXPECT_EQ(code, 0);

   // The result is false here, where the lock is let go; the child below treats true as a failure.
   EXPECT_FALSE(MorwickFile_Unlock(file, true));
   code = InChild([&] {
      MorwickFile *mine = nullptr;
      if (MorwickFile_Open(path.c_str(), &mine, nullptr) != OMNEL_OK) {
         return 10;
      }
      // The same request that was refused before now succeeds, so the parent's unlock has reached
      // other processes.
      int result = MorwickFile_Lock(mine, true) == OMNEL_OK ? 0 : 1;
      result |= MorwickFile_Unlock(mine, true) ? 2 : 0;
      return result;
   });
   EXPECT_EQ(code, 0);
   MorwickFile_Release(file);
}

TEST_F(MorwickFileTest, OversizedAndDeeplyNestedInputIsRefused)
{
   std::string deep = "<Morwick><VM>";
   // This makes about 300 kB of opening tags, far below the size limit tried next. The call has to
   // return an error and not use up the stack on 100000 levels.
   for (int i = 0; i < 100000; i++) {
      deep += "<g>";
   }
   OmnelError error = 0;
   EXPECT_EQ(FromText(deep, &error), nullptr);
   EXPECT_EQ(error, OMNEL_E_INVALID_XML);

   std::string path = Path("big.ruk.xml");
   Write(path, kExample);
   // truncate lengthens the file here, filling it with zero bytes to one byte over 16 MiB.
   ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
   MorwickFile *file = nullptr;
   EXPECT_EQ(MorwickFile_Open(path.c_str(), &file, nullptr), OMNEL_E_INVALID_XML);
   EXPECT_EQ(file, nullptr);
}

TEST_F(MorwickFileTest, AccessChecksAndLookups)
{
   std::string path = Path("access.ruk.xml");
   MorwickFile *file = nullptr;
   ASSERT_EQ(MorwickFile_Create(path.c_str(), 10, &file), OMNEL_OK);
   EXPECT_EQ(MorwickFile_CheckAccess(file, 1 | 2), OMNEL_OK);
   // A null path passes the check instead of counting as a missing file.
   EXPECT_TRUE(MorwickFile_AccessOk(nullptr, 2));
   unlink(path.c_str());
   EXPECT_EQ(MorwickFile_CheckAccess(file, 1), OMNEL_E_FILE_NOT_FOUND);
   // The save does not create the file again when it was removed behind the object's back; it
   // reports it as not found.
   EXPECT_EQ(MorwickFile_Save(file), OMNEL_E_FILE_NOT_FOUND);
   MorwickFile_Release(file);

   // The entry with a null name ends the table. The value 3 stands twice, and looking up its name
   // gives the first entry, "vm", not "alias".
   const MorwickFileNameValue table[] = {{"vm", 3}, {"team", 4}, {"alias", 3}, {nullptr, 0}};
   int32_t value = 0;
   EXPECT_TRUE(MorwickFile_LookupValue("TEAM", table, &value));
   EXPECT_EQ(value, 4);
   EXPECT_FALSE(MorwickFile_LookupValue("x", table, &value));
   char *name = nullptr;
   EXPECT_TRUE(MorwickFile_LookupName(3, table, &name));
   EXPECT_STREQ(name, "vm");
   // The name is handed out as a copy that the caller frees, not as a pointer into the table.
   free(name);
}

} // namespace
