/*
 * The query language: syntax errors and where they are reported, how
 * conditions group, and evaluation on a small tree.
 */

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmdbQuery.h"

namespace {

// Feeds query text to the parser and compares either the reported error code and byte offset or
// the resulting condition tree, which Render turns back into text. The evaluation tests then run
// queries against a small database that the fixture builds afresh for each test. A query object
// goes through alloc, parse, execute, repeated NextMatch and free, and Matches wraps that path
// into one string of joined element paths. Warnings that reach the installed hook collect in this
// string, where the dump tests read them; it keeps growing, so a test clears it before the call
// whose output it checks.
std::string gWarnings;

// Cuts each message at 2047 characters. LongChainsKeepExactResults expects more than 20000
// characters of closing parentheses intact, so a dump has to arrive in pieces that each fit the
// buffer.
void
CaptureWarning(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

/* A compact, fully parenthesised rendering of a condition tree. */
std::string
Render(const VmdbQueryNode *n)
{
   // A missing child shows up as "-" in the text, so a malformed tree fails the string comparison
   // instead of crashing the test.
   if (n == nullptr) {
      return "-";
   }
   std::string s;
   switch (n->kind) {
   case VMDB_QUERY_COMPARE: {
      // Indexed directly by the operator's enum value, so the order must follow the enum, and a
      // new operator needs an entry here.
      static const char *const ops[] = {"=", "<", ">", "!="};
      // Variables get a "$" and literals get single quotes, which lets a test tell the two apart:
      // the quoted word "$k" in a query still renders as $k, so it was parsed as a variable.
      auto operand = [](const VmdbQueryOperand &o) {
         return (o.kind == VMDB_QUERY_VARIABLE ? "$" : "'") + std::string(o.text) +
                (o.kind == VMDB_QUERY_VARIABLE ? "" : "'");
      };
      s = operand(n->u.compare.left) + ops[n->u.compare.op] + operand(n->u.compare.right);
      break;
   }
   // Each AND and OR node brings its own parentheses, so equal text means equal grouping. Each
   // level of the tree is a recursive call here; the tests with chains of thousands of terms check
   // the result code, the matches or the dump instead.
   case VMDB_QUERY_LOGICAL:
      s = "(" + Render(n->u.logical.left) +
          (n->u.logical.op == VMDB_QUERY_AND ? " AND " : " OR ") + Render(n->u.logical.right) +
          ")";
      break;
   case VMDB_QUERY_EXISTS:
      s = "EXISTS[" + std::string(n->u.exists.path) + ": " + Render(n->u.exists.where) + "]";
      break;
   }
   // Negation is a flag on a node and not a node of its own. It goes in front of whatever the node
   // renders to, so a negated AND gives !(...), and two NOTs in a row cancel out and leave no
   // mark.
   return n->negated ? "!" + s : s;
}

TEST(VmdbQueryParse, ErrorsAndTheirOffsets)
{
   // Offsets count bytes from 0 to the word that was refused: in "SELECT FROM a/#" the 7 bytes of
   // "SELECT " and the 5 of "FROM " put a/# at 12. When the text ends too early the offset is its
   // length, as 11 for "SELECT FROM". An unclosed quote is also reported at the end of the text,
   // but an unclosed parenthesis at the one that stays open: with two opened and one closed, that
   // is the outer one at 23.
   const struct {
      const char *text;
      VmdbQueryParseCode code;
      size_t offset;
   } cases[] = {
      {"", VMDB_QUERY_E_KEYWORD_EXPECTED, 0},
      {"SELECT $a/# WHERE $x = 1", VMDB_QUERY_E_KEYWORD_EXPECTED, 7},
      {"FROM $a/# WHERE $x = 1", VMDB_QUERY_E_WRONG_KEYWORD, 0},
      {"SELECT WHERE $a/# WHERE $x = 1", VMDB_QUERY_E_WRONG_KEYWORD, 7},
      {"SELECT FROM a/# WHERE $x = 1", VMDB_QUERY_E_DOLLAR_EXPECTED, 12},
      {"SELECT FROM", VMDB_QUERY_E_DOLLAR_EXPECTED, 11},
      {"SELECT FROM $a/# $x = 1", VMDB_QUERY_E_KEYWORD_EXPECTED, 17},
      {"SELECT FROM $a/# WHERE $x = \"open", VMDB_QUERY_E_UNCLOSED_QUOTE, 33},
      {"SELECT FROM $a/# WHERE $x = \"ends in \\", VMDB_QUERY_E_UNCLOSED_QUOTE, 38},
      {"SELECT FROM $a/# WHERE ($x = 1 AND ($y = 2)", VMDB_QUERY_E_UNCLOSED_PAREN, 23},
      {"SELECT FROM $a/# WHERE $x 1", VMDB_QUERY_E_KEYWORD_EXPECTED, 26},
      {"SELECT FROM $a/# WHERE $x", VMDB_QUERY_E_KEYWORD_EXPECTED, 25},
      {"SELECT FROM $a/# WHERE x = 1", VMDB_QUERY_E_VARIABLE_EXPECTED, 23},
      {"SELECT FROM $a/# WHERE = 1", VMDB_QUERY_E_VARIABLE_EXPECTED, 23},
      {"SELECT FROM $a/# WHERE ", VMDB_QUERY_E_VARIABLE_EXPECTED, 23},
      {"SELECT FROM $a/# WHERE ()", VMDB_QUERY_E_VARIABLE_EXPECTED, 24},
      {"SELECT FROM $a/# WHERE $x =", VMDB_QUERY_E_VARIABLE_EXPECTED, 27},
      {"SELECT FROM $a/# WHERE $x = 1 AND", VMDB_QUERY_E_VARIABLE_EXPECTED, 33},
      {"SELECT FROM $a/# WHERE AND $x = 1", VMDB_QUERY_E_NO_LEFT_CONDITION, 23},
      {"SELECT FROM $a/# WHERE or $x = 1", VMDB_QUERY_E_NO_LEFT_CONDITION, 23},
      {"SELECT FROM $a/# WHERE $x = 1 NOT $y = 2", VMDB_QUERY_E_NO_LEFT_CONDITION, 30},
      {"SELECT FROM $a/# WHERE $x = 1 AND FROM", VMDB_QUERY_E_WRONG_KEYWORD, 34},
      {"SELECT FROM $a/# WHERE EXISTS d/# WHERE $t = 1", VMDB_QUERY_E_DOLLAR_EXPECTED, 30},
      {"SELECT FROM $a/# WHERE EXISTS $d/# $t = 1", VMDB_QUERY_E_KEYWORD_EXPECTED, 35},
      {"SELECT FROM $a/# WHERE EXISTS $d/# AND $t = 1", VMDB_QUERY_E_WRONG_KEYWORD, 35},
      /* Two terms without AND or OR between them are refused. */
      {"SELECT FROM $a/# WHERE $x = 1 $y = 2", VMDB_QUERY_E_KEYWORD_EXPECTED, 30},
      {"SELECT FROM $a/# WHERE ($x = 1) ($y = 2)", VMDB_QUERY_E_KEYWORD_EXPECTED, 32},
   };
   for (const auto &c : cases) {
      VmdbQuery *q = VmdbQuery_Alloc();
      ASSERT_NE(nullptr, q);
      // The start values are ones no case expects, so a parser that returns failure without
      // filling in the error cannot pass, not even where the expected offset is 0.
      VmdbQueryParseError err = {VMDB_QUERY_OK, 999};
      EXPECT_EQ(VMDB_E_FAIL, VmdbQuery_Parse(q, c.text, &err)) << c.text;
      EXPECT_EQ(c.code, err.code) << c.text << ": " << VmdbQuery_ParseErrorText(err.code);
      EXPECT_EQ(c.offset, err.offset) << c.text;
      // After a failed parse there is no partial tree to be had, even when the error comes late in
      // the condition.
      EXPECT_EQ(nullptr, VmdbQuery_GetExpr(q)) << c.text;
      VmdbQuery_Free(q);
   }
}

TEST(VmdbQueryParse, Grouping)
{
   // AND and OR have no precedence over each other and group to the right: $a = 1 AND $b = 2 OR $c
   // = 3 is a AND (b OR c). NOT and EXISTS ... WHERE take everything that follows them in the
   // chain, so NOT $a = 1 AND $b = 2 negates the whole AND; parentheses are the way to limit
   // either. Keywords match in any case. Quoting a word does not stop it from being a variable,
   // operator or keyword, and an unknown escape such as \q ends the decoded text at that point.
   const struct {
      const char *text;
      const char *source;
      const char *tree;
   } cases[] = {
      {"SELECT FROM $a/# WHERE $x = 1", "a/#", "$x='1'"},
      {"select from $a/ where $x=1 and $y!=2 OR $z<3", "a/", "($x='1' AND ($y!='2' OR $z<'3'))"},
      {"SeLeCt FrOm $a WhErE $x>$y", "a", "$x>$y"},
      {"SELECT FROM $a/# WHERE $a = 1 AND $b = 2 OR $c = 3",
       "a/#", "($a='1' AND ($b='2' OR $c='3'))"},
      {"SELECT FROM $a/# WHERE ($a = 1 AND $b = 2) OR $c = 3",
       "a/#", "(($a='1' AND $b='2') OR $c='3')"},
      {"SELECT FROM $a/# WHERE NOT $a = 1 AND $b = 2", "a/#", "!($a='1' AND $b='2')"},
      {"SELECT FROM $a/# WHERE (NOT $a = 1) AND $b = 2", "a/#", "(!$a='1' AND $b='2')"},
      {"SELECT FROM $a/# WHERE NOT NOT $a = 1", "a/#", "$a='1'"},
      {"SELECT FROM $a/# WHERE $a = 1 AND NOT $b = 2", "a/#", "($a='1' AND !$b='2')"},
      {"SELECT FROM $v/# WHERE EXISTS $disk/# WHERE $type = cd AND $on = 1",
       "v/#", "EXISTS[disk/#: ($type='cd' AND $on='1')]"},
      {"SELECT FROM $v/# WHERE (EXISTS $disk/# WHERE $type = cd) AND $on = 1",
       "v/#", "(EXISTS[disk/#: $type='cd'] AND $on='1')"},
      {"SELECT FROM $v/# WHERE NOT exists $d/# where $t = 1", "v/#", "!EXISTS[d/#: $t='1']"},
      /* Quoting groups characters; escapes are decoded. */
      {"SELECT FROM $a/# WHERE $n = \"a (b) = c != <d>\"", "a/#", "$n='a (b) = c != <d>'"},
      {"SELECT FROM $a/# WHERE $n = \"q\\\"b\\\\t\\tn\\n\"", "a/#", "$n='q\"b\\t\tn\n'"},
      {"SELECT FROM $a/# WHERE $n = \"ab\\qcd\"", "a/#", "$n='ab'"},
      {"SELECT FROM $a/# WHERE $n = \"\"", "a/#", "$n=''"},
      {"SELECT FROM $a/# WHERE \"$n\" \"=\" 1 \"and\" $m = \"$k\"", "a/#", "($n='1' AND $m=$k)"},
      /* A "!" not followed by "=" is part of a word. */
      {"SELECT FROM $a/# WHERE $n!=x!y", "a/#", "$n!='x!y'"},
      /* A ")" that closes nothing ends the query. */
      {"SELECT FROM $a/# WHERE $x = 1) whatever (", "a/#", "$x='1'"},
   };
   for (const auto &c : cases) {
      VmdbQuery *q = VmdbQuery_Alloc();
      VmdbQueryParseError err;
      ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, c.text, &err))
         << c.text << ": error " << err.code << " at " << err.offset;
      // Parse fills in the error on success too; err has no start value here, so this check
      // depends on that.
      EXPECT_EQ(VMDB_QUERY_OK, err.code);
      EXPECT_STREQ(c.source, VmdbQuery_GetSourcePath(q)) << c.text;
      EXPECT_EQ(c.tree, Render(VmdbQuery_GetExpr(q))) << c.text;
      VmdbQuery_Free(q);
   }
}

TEST(VmdbQueryParse, ReparseReplacesAndFailureClears)
{
   VmdbQuery *q = VmdbQuery_Alloc();
   std::string text = "SELECT FROM $a/# WHERE $x = 1";
   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, text.c_str(), nullptr));
   // The new content has the same length and so lands in the buffer that was handed to the parser.
   // A query still pointing into it would render z's below.
   text.assign(text.size(), 'z');   // the query keeps its own copy
   EXPECT_EQ("$x='1'", Render(VmdbQuery_GetExpr(q)));
   // One object can be parsed repeatedly. This text lacks a condition, and its failure must also
   // drop the source path and tree of the earlier, successful parse.
   EXPECT_EQ(VMDB_E_FAIL, VmdbQuery_Parse(q, "SELECT FROM $a WHERE", nullptr));
   EXPECT_EQ(nullptr, VmdbQuery_GetExpr(q));
   EXPECT_EQ(nullptr, VmdbQuery_GetSourcePath(q));
   VmdbQuery_Free(q);
   VmdbQuery_Free(nullptr);
}

TEST(VmdbQueryParse, DumpExpr)
{
   RuntimeHooks hooks = {};
   hooks.warningV = CaptureWarning;
   RuntimeHooks_Install(&hooks);
   gWarnings.clear();
   VmdbQuery *q = VmdbQuery_Alloc();
   ASSERT_EQ(VMDB_S_OK,
             VmdbQuery_Parse(q, "SELECT FROM $a/# WHERE NOT $x < 1 OR EXISTS $d/# WHERE $t != cd",
                             nullptr));
   VmdbQuery_DumpExpr(VmdbQuery_GetExpr(q));
   // The leading NOT stands before the outer parenthesis because it covers the whole OR. Names
   // print without their "$", and the spacing is part of the expected text: two spaces after a
   // variable, one after a literal, one at the very end.
   EXPECT_EQ("NOT ( ( x  < 1 ) OR ( EXISTS d/#  WHERE ( t  != cd ) ) ) ", gWarnings);
   VmdbQuery_Free(q);
   RuntimeHooks_Reset();
}

/* Text from a peer: nesting is refused past the limit, chains are not recursion. */
TEST(VmdbQueryParse, NestingIsBoundedAndChainsAreLoops)
{
   auto repeat = [](const std::string &s, int n) {
      std::string out;
      for (int i = 0; i < n; i++) {
         out += s;
      }
      return out;
   };
   const std::string head = "SELECT FROM $a/# WHERE ";   // 23 bytes
   // The expected offsets are worked out from the limit. The item with zero-based index limit is
   // the first one refused, so its offset is the 23 bytes of head plus limit times the item's
   // width: 1 for "(", 4 for "NOT " and 16 for "EXISTS $a WHERE ".
   const int limit = VMDB_QUERY_MAX_NESTING;
   const struct {
      const char *name;
      std::string where;
      // Zero is free to mark success because the text before the condition already takes 23 bytes,
      // so no refusal in these cases can be at 0.
      size_t offset;   // 0: parses
   } cases[] = {
      {"parentheses at the limit", repeat("(", limit) + "$x = 1" + repeat(")", limit), 0},
      {"one parenthesis more", repeat("(", limit + 1) + "$x = 1" + repeat(")", limit + 1),
       23 + limit},
      {"100000 NOTs", repeat("NOT ", 100000) + "$x = 1", 23 + 4 * limit},
      {"100000 open parentheses", repeat("(", 100000), 23 + limit},
      {"nested EXISTS", repeat("EXISTS $a WHERE ", 200) + "$x = 1", 23 + 16 * limit},
      {"AND chain of 30000 terms", repeat("$x = 1 AND ", 29999) + "$x = 1", 0},
      {"OR chain with a NOT in each term", repeat("(NOT $x = 1) OR ", 29999) + "$x = 1", 0},
   };
   for (const auto &c : cases) {
      VmdbQuery *q = VmdbQuery_Alloc();
      VmdbQueryParseError err;
      VmdbResult res = VmdbQuery_Parse(q, (head + c.where).c_str(), &err);
      if (c.offset == 0) {
         EXPECT_EQ(VMDB_S_OK, res) << c.name << ": " << err.text;
      } else {
         EXPECT_EQ(VMDB_E_FAIL, res) << c.name;
         // Nesting that is too deep shares its code with a missing variable. What sets it apart is
         // the error text, which names the limit.
         EXPECT_EQ(VMDB_QUERY_E_VARIABLE_EXPECTED, err.code) << c.name;
         EXPECT_EQ(c.offset, err.offset) << c.name;
         EXPECT_NE(nullptr, strstr(err.text, std::to_string(limit).c_str())) << err.text;
      }
      VmdbQuery_Free(q);
   }
}

/*
 * A small tree:
 *    /item/#/{type, n, kind (one-of a|b), kind/a/x, disk/#/{type, on}}
 */
class VmdbQueryEval : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   // The schema is declared before the context is made and the values are set. The table lists
   // each parent ahead of its children, and the loop declares the nodes in that order.
   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.warningV = CaptureWarning;
      RuntimeHooks_Install(&hooks);
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      const struct {
         const char *path;
         uintptr_t type;
      } decls[] = {
         {"item", VMDB_TYPE_NONE},
         {"item/#", VMDB_TYPE_NONE},
         {"item/#/type", VMDB_TYPE_STR},
         {"item/#/n", VMDB_TYPE_STR},
         {"item/#/kind", VMDB_TYPE_ONEOF},
         {"item/#/kind/a", VMDB_TYPE_NONE},
         {"item/#/kind/a/x", VMDB_TYPE_STR},
         {"item/#/kind/b", VMDB_TYPE_NONE},
         {"item/#/disk", VMDB_TYPE_NONE},
         {"item/#/disk/#", VMDB_TYPE_NONE},
         {"item/#/disk/#/type", VMDB_TYPE_STR},
         {"item/#/disk/#/on", VMDB_TYPE_BOOL},
      };
      for (const auto &d : decls) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", d.path, 7, 0, 0, d.type, nullptr))
            << d.path;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
      /* #1, #2 and #10: the walk gives them in byte order #1, #10, #2. */
      const char *const sets[][2] = {
         {"/item/#1/type", "vm"},   {"/item/#1/n", "9"},     {"/item/#1/kind", "a"},
         {"/item/#1/kind/a/x", "p"},
         {"/item/#1/disk/#1/type", "cd"}, {"/item/#1/disk/#1/on", "0"},
         {"/item/#1/disk/#2/type", "hd"}, {"/item/#1/disk/#2/on", "1"},
         {"/item/#10/type", "team"}, {"/item/#10/n", "10"},   {"/item/#10/kind", "a"},
         {"/item/#10/kind/a/x", "q"},
         {"/item/#2/type", "vm"},   {"/item/#2/n", "abc"},   {"/item/#2/kind", "a"},
         {"/item/#2/kind/a/x", "p"},
         {"/item/#2/disk/#1/type", "cd"}, {"/item/#2/disk/#1/on", "1"},
      };
      // The values go in as one commit. In the table, kind comes before kind/a/x, so branch a is
      // already chosen when x is set. Item #10 gets no disks, which the EXISTS and empty array
      // cases rely on.
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      for (const auto &s : sets) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, s[0], s[1])) << s[0];
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   }

   void TearDown() override
   {
      // The context was allocated from the database, so it goes first.
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      RuntimeHooks_Reset();
   }

   /* The matches of `text` on ctx, joined with " "; fails the test on an error. */
   std::string Matches(const std::string &text, VmdbResult expect = VMDB_S_OK)
   {
      VmdbQuery *q = VmdbQuery_Alloc();
      VmdbQueryParseError perr;
      VmdbQueryEvalError eerr;
      std::string out;
      // These checks are EXPECT because ASSERT returns without a value and cannot be used in a
      // function that returns a string. The query is therefore executed and freed even when a
      // check fails.
      EXPECT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, text.c_str(), &perr)) << text;
      VmdbResult res = VmdbQuery_Execute(q, ctx, &eerr);
      EXPECT_EQ(expect, res) << text << ": " << eerr.path;
      char buf[VMDB_PATH_SIZE];
      // NextMatch returns 0 for each path it delivers and 1 once the list is used up.
      while (VmdbQuery_NextMatch(q, buf) == 0) {
         out += out.empty() ? "" : " ";
         out += buf;
      }
      VmdbQuery_Free(q);
      return out;
   }
};

TEST_F(VmdbQueryEval, Conditions)
{
   // = and != compare text, case included, while < and > compare the leading integer: " 12xyz"
   // counts as 12, so 9, 10 and "abc" as 0 are all below it. An EXISTS condition must hold within
   // one disk: #1 has a cd that is off and an hd that is on, so asking for a cd that is on finds
   // just #2. In NOT $type = vm AND $n = 9 the negation covers both terms, which leaves everything
   // but #1.
   const struct {
      const char *where;
      const char *matches;
   } cases[] = {
      {"$type = vm", "/item/#1/ /item/#2/"},
      {"$type != vm", "/item/#10/"},
      {"$type = VM", ""},
      {"$n < 10", "/item/#1/ /item/#2/"},   // 9 < 10; 10 is not; "abc" counts as 0
      {"$n > 9", "/item/#10/"},
      {"$n < 0", ""},
      {"$n > -1", "/item/#1/ /item/#10/ /item/#2/"},
      {"$n < \" 12xyz\"", "/item/#1/ /item/#10/ /item/#2/"},
      {"$n < 99999999999", "/item/#1/ /item/#10/ /item/#2/"},   // clamps, no wrap
      {"$n > -99999999999", "/item/#1/ /item/#10/ /item/#2/"},
      {"$kind/a/x = $kind/a/x", "/item/#1/ /item/#10/ /item/#2/"},
      {"$type = vm AND $n = abc OR $n = 9", "/item/#1/ /item/#2/"},
      {"$n = 10 OR $type = vm AND $n = 9", "/item/#1/ /item/#10/"},
      {"NOT $type = vm AND $n = 9", "/item/#10/ /item/#2/"},
      {"EXISTS $disk/# WHERE $type = cd", "/item/#1/ /item/#2/"},
      {"EXISTS $disk/# WHERE $type = cd AND $on = 1", "/item/#2/"},
      {"(EXISTS $disk/# WHERE $type = cd) AND $n = 9", "/item/#1/"},
      {"NOT EXISTS $disk/# WHERE $on = 1", "/item/#10/"},
      /* Negations met on the way down an AND/OR chain. */
      {"$type = vm AND NOT $n = abc AND $type = vm", "/item/#1/"},
      {"$n = 9 OR NOT $type = vm OR $n = abc", "/item/#1/ /item/#10/"},
      {"NOT NOT $type = vm AND $n = 9", "/item/#1/"},
      {"NOT $type = vm AND NOT $n = abc", "/item/#10/ /item/#2/"},
   };
   for (const auto &c : cases) {
      std::string text = std::string("SELECT FROM $item/# WHERE ") + c.where;
      EXPECT_EQ(c.matches, Matches(text)) << c.where;
   }
}

TEST_F(VmdbQueryEval, SourcePathLastComponentIsIgnored)
{
   const char *const all = "/item/#1/ /item/#10/ /item/#2/";
   // The condition $n = $n holds for any element that has n, so the result is simply what the
   // source walks. The last component is dropped whether it is # or x, and the walk covers the
   // children of what remains.
   for (const char *src : {"$item/#", "$item/#/", "$item/x", "$/item/#"}) {
      EXPECT_EQ(all, Matches(std::string("SELECT FROM ") + src + " WHERE $n = $n")) << src;
   }
   // With $x as the source nothing is left after dropping the last component, so the walk covers
   // the children of the current path itself.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/item/"));
   EXPECT_EQ(all, Matches("SELECT FROM $x WHERE $n = $n"));
   EXPECT_EQ("/item/#1/disk/#1/ /item/#1/disk/#2/",
             Matches("SELECT FROM $#1/disk/# WHERE $type = $type"));
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ("/item/", cur) << "a successful query leaves the current path alone";
   /* An element's empty array has nothing to walk. */
   EXPECT_EQ("", Matches("SELECT FROM $#10/disk/# WHERE $type = $type"));
}

TEST_F(VmdbQueryEval, VariableMissingInOneElementFailsTheQuery)
{
   // Switching the one-of to b takes kind/a/x away from #2 while #1 and #10 keep theirs. The query
   // does not skip #2 as a non-match; the entire execution fails, and the error names the variable
   // as written, without the "$".
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/item/#2/kind", "b"));
   VmdbQuery *q = VmdbQuery_Alloc();
   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, "SELECT FROM $item/# WHERE $kind/a/x = p", nullptr));
   VmdbQueryEvalError err;
   EXPECT_EQ(VMDB_E_ONE_OF, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_VARIABLE, err.kind);
   EXPECT_STREQ("kind/a/x", err.path);
   VmdbQuery_Free(q);

   /* Undeclared everywhere: fails as well. */
   EXPECT_EQ("", Matches("SELECT FROM $item/# WHERE $nope = 1", VMDB_E_NOT_FOUND));
}

TEST_F(VmdbQueryEval, SourceThatCannotBeEntered)
{
   VmdbQuery *q = VmdbQuery_Alloc();
   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, "SELECT FROM $nowhere/# WHERE $a = 1", nullptr));
   VmdbQueryEvalError err;
   // Results below zero are failures and zero or above is success, so this accepts any failure
   // code; the error kind and path pin down the cause. The path is the source that failed, which
   // for the second query is the one inside EXISTS.
   EXPECT_GT(0, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_SOURCE, err.kind);
   EXPECT_STREQ("nowhere/#", err.path);
   ASSERT_EQ(VMDB_S_OK,
             VmdbQuery_Parse(q, "SELECT FROM $item/# WHERE EXISTS $nope/# WHERE $a = 1", nullptr));
   EXPECT_GT(0, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_SOURCE, err.kind);
   EXPECT_STREQ("nope/#", err.path);
   VmdbQuery_Free(q);
}

/* Query text can name paths longer than any path buffer: an error, never a stop. */
TEST_F(VmdbQueryEval, OverlongPathsFailCleanly)
{
   std::string longName(400, 'v');
   VmdbQuery *q = VmdbQuery_Alloc();
   VmdbQueryEvalError err;
   // The parser accepts the long name; its length matters first when the query is executed.
   ASSERT_EQ(VMDB_S_OK,
             VmdbQuery_Parse(q, ("SELECT FROM $item/# WHERE $" + longName + " = 1").c_str(), nullptr));
   EXPECT_GT(0, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_VARIABLE, err.kind);
   // The reported path is cut to fit its buffer, with one byte kept for the terminator.
   EXPECT_EQ(longName.substr(0, VMDB_PATH_SIZE - 1), err.path);
   ASSERT_EQ(VMDB_S_OK,
             VmdbQuery_Parse(q, ("SELECT FROM $" + longName + "/# WHERE $a = 1").c_str(), nullptr));
   EXPECT_GT(0, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_SOURCE, err.kind);
   VmdbQuery_Free(q);
}

TEST_F(VmdbQueryEval, MatchCursor)
{
   VmdbQuery *q = VmdbQuery_Alloc();
   // The old content shows that NextMatch writes an empty string when it has nothing to deliver,
   // instead of leaving the buffer alone.
   char buf[VMDB_PATH_SIZE] = "junk";
   EXPECT_EQ(1, VmdbQuery_NextMatch(q, buf)) << "never executed";
   EXPECT_STREQ("", buf);
   EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbQuery_Execute(q, ctx, nullptr)) << "never parsed";

   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, "SELECT FROM $item/# WHERE $type = team", nullptr));
   ASSERT_LE(0, VmdbQuery_Execute(q, ctx, nullptr));
   EXPECT_EQ(0, VmdbQuery_NextMatch(q, buf));
   EXPECT_STREQ("/item/#10/", buf);
   // The end of the list is stable: further calls keep returning 1 and keep clearing the buffer.
   for (int i = 0; i < 3; i++) {
      strcpy(buf, "junk");
      EXPECT_EQ(1, VmdbQuery_NextMatch(q, buf));
      EXPECT_STREQ("", buf);
   }
   /* A new execution starts a new list, seeing the tree as it is now. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/item/#3/type", "team"));
   ASSERT_LE(0, VmdbQuery_Execute(q, ctx, nullptr));
   EXPECT_EQ(0, VmdbQuery_NextMatch(q, buf));
   EXPECT_STREQ("/item/#10/", buf);
   EXPECT_EQ(0, VmdbQuery_NextMatch(q, buf));
   EXPECT_STREQ("/item/#3/", buf);
   EXPECT_EQ(1, VmdbQuery_NextMatch(q, buf));
   VmdbQuery_Free(q);
}

TEST_F(VmdbQueryEval, LongChainsKeepExactResults)
{
   std::string andChain;
   std::string orChain;
   // Each added AND term is true for #1 and #2, and each added OR term is false for all three
   // items, so the last term decides. In the negated query NOT covers the entire chain, leaving
   // the one item that is not a vm.
   for (int i = 0; i < 10000; i++) {
      andChain += "$type = vm AND ";
      orChain += "$n = none OR ";
   }
   EXPECT_EQ("/item/#1/", Matches("SELECT FROM $item/# WHERE " + andChain + "$n = 9"));
   EXPECT_EQ("/item/#1/", Matches("SELECT FROM $item/# WHERE " + orChain + "$n = 9"));
   EXPECT_EQ("/item/#10/", Matches("SELECT FROM $item/# WHERE NOT " + orChain + "$type = vm"));

   VmdbQuery *q = VmdbQuery_Alloc();
   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, ("SELECT FROM $item/# WHERE " + andChain +
                                            "$n = 9").c_str(), nullptr));
   gWarnings.clear();
   VmdbQuery_DumpExpr(VmdbQuery_GetExpr(q));
   // Position 0 means the dump starts with this text: each AND opens its parenthesis before its
   // left term, and the rest of the chain nests on the right.
   EXPECT_EQ(0u, gWarnings.find("( ( type  = vm ) AND ( ( type  = vm ) AND "));
   std::string tail = "( n  = 9 ) ";
   // 10001 terms make 10000 AND nodes, and all of them close after the last term.
   for (int i = 0; i < 10000; i++) {
      tail += ") ";
   }
   // Has to stop the test when the dump is too short, because the unsigned subtraction below would
   // wrap around.
   ASSERT_GE(gWarnings.size(), tail.size());
   EXPECT_EQ(tail, gWarnings.substr(gWarnings.size() - tail.size()));
   VmdbQuery_Free(q);
}

// Zero means no setting, and StepsPref then passes on the caller's default. Other values go
// through unchanged, negative ones too, so rejecting those is left to VmdbQuery_GetMaxSteps.
int32_t gMaxSteps;

int32_t
StepsPref(int32_t def, const char *name)
{
   return strcmp(name, VMDB_QUERY_MAX_STEPS_KEY) == 0 && gMaxSteps != 0 ? gMaxSteps : def;
}

/* Nested EXISTS over the siblings multiplies the work by their count per level. */
TEST_F(VmdbQueryEval, WorkBudgetEndsAnExecution)
{
   EXPECT_EQ(VMDB_QUERY_DEFAULT_MAX_STEPS, VmdbQuery_GetMaxSteps());
   RuntimeHooks hooks = {};
   hooks.prefGetLong = StepsPref;
   RuntimeHooks_Install(&hooks);
   gMaxSteps = 5000;
   EXPECT_EQ(5000, VmdbQuery_GetMaxSteps());

   std::string nested;
   // Each level walks the three items again, so 20 levels would come to 3^20, about 3.5 billion
   // visits. No item has the type none, so no EXISTS can end early on a match, and the 5000 steps
   // run out.
   for (int i = 0; i < 20; i++) {
      nested += "EXISTS $../# WHERE ";
   }
   VmdbQuery *q = VmdbQuery_Alloc();
   ASSERT_EQ(VMDB_S_OK, VmdbQuery_Parse(q, ("SELECT FROM $item/# WHERE " + nested +
                                            "$type = none").c_str(), nullptr));
   VmdbQueryEvalError err;
   EXPECT_EQ(VMDB_E_TIMEOUT, VmdbQuery_Execute(q, ctx, &err));
   EXPECT_EQ(VMDB_QUERY_EVAL_BUDGET, err.kind);
   EXPECT_STREQ("../#", err.path);
   VmdbQuery_Free(q);

   /* Ordinary queries fit the same budget with their exact results. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/"));
   // From an item, ../# walks all the items including itself. #1 has n = 9, so the EXISTS is true
   // for each of them and the type alone picks #1 and #2.
   EXPECT_EQ("/item/#1/ /item/#2/",
             Matches("SELECT FROM $item/# WHERE (EXISTS $../# WHERE $n = 9) AND $type = vm"));
   gMaxSteps = -3;   // not a budget: the default holds
   EXPECT_EQ(VMDB_QUERY_DEFAULT_MAX_STEPS, VmdbQuery_GetMaxSteps());
   // The variable outlives the test, so it goes back to meaning no setting.
   gMaxSteps = 0;
}

TEST_F(VmdbQueryEval, SeesTheOpenTransaction)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/item/#1/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/item/#5/type", "vm"));
   // A query reads through its context and so sees changes that are not committed yet: #1 is gone
   // and #5 is there. Ending the transaction with false afterwards discards both.
   EXPECT_EQ("/item/#2/ /item/#5/", Matches("SELECT FROM $item/# WHERE $type = vm"));
   Vmdb_EndTransaction(ctx, false);
}

}  // namespace
