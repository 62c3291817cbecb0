/*
 * vmdbQuery.h --
 *
 *    The query language of the tree database: selects the elements of an
 *    array whose subtrees satisfy a condition.
 *
 *       SELECT FROM $val/item/# WHERE ($type = "vm" AND $present = 1)
 *
 *    A query is parsed once into a condition tree and evaluated on any
 *    context; the matches are the absolute paths of the selected elements,
 *    in the database's child order, each at most once per evaluation.
 *
 *    Grammar (keywords and operators in any case):
 *       query     := SELECT FROM $path WHERE cond
 *       cond      := term [ (AND | OR) cond ] | NOT cond
 *       term      := ( cond ) | EXISTS $path WHERE cond | $var op operand
 *       op        := = | < | > | !=
 *       operand   := $var | word | "quoted text"
 *    AND and OR have one precedence and group to the right (a AND b OR c is
 *    a AND (b OR c)); NOT, and the WHERE of EXISTS, take everything up to
 *    the closing parenthesis or the end.  The last component of a source
 *    path is ignored: $val/item/# walks the children of val/item.  Variables
 *    are read relative to the element under test; "=" and "!=" compare
 *    text, "<" and ">" compare 32-bit integers (a text without leading
 *    digits counts as 0).  Reads go through the context, so a context that
 *    carries a user sees only what the security policy lets it read.
 *
 *    Query text may come from a peer (the filter of a query command), so
 *    every step is bounded: parentheses, NOT and EXISTS nest at most
 *    VMDB_QUERY_MAX_NESTING deep (deeper text is refused as a bad term, the
 *    error's text naming the limit); AND/OR chains are parsed, evaluated and
 *    freed in loops, not by recursion; and one execution visits at most
 *    "vmdb.query.maxSteps" condition nodes and elements (default
 *    VMDB_QUERY_DEFAULT_MAX_STEPS), else it stops with VMDB_E_TIMEOUT.
 *
 *    Ownership: a query owns its copies of the text, its condition tree and
 *    its matches; VmdbQuery_Free releases them all.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vmdb.h"

/* Parentheses, NOT and EXISTS nested deeper than this are refused. */
#define VMDB_QUERY_MAX_NESTING 64
/* The work budget of one execution, and the preference that changes it. */
#define VMDB_QUERY_DEFAULT_MAX_STEPS 1000000
#define VMDB_QUERY_MAX_STEPS_KEY "vmdb.query.maxSteps"

typedef enum VmdbQueryNodeKind {
   VMDB_QUERY_LOGICAL = 0,
   VMDB_QUERY_COMPARE = 1,
   VMDB_QUERY_EXISTS = 2,
} VmdbQueryNodeKind;

typedef enum VmdbQueryLogicalOp {
   VMDB_QUERY_AND = 0,
   VMDB_QUERY_OR = 1,
} VmdbQueryLogicalOp;

typedef enum VmdbQueryCompareOp {
   VMDB_QUERY_EQ = 0,
   VMDB_QUERY_LT = 1,
   VMDB_QUERY_GT = 2,
   VMDB_QUERY_NE = 3,
} VmdbQueryCompareOp;

typedef enum VmdbQueryOperandKind {
   VMDB_QUERY_LITERAL = 0,
   VMDB_QUERY_VARIABLE = 1,
} VmdbQueryOperandKind;

typedef struct VmdbQueryOperand {
   VmdbQueryOperandKind kind;
   char *text;   // a variable's path, without its "$"
} VmdbQueryOperand;

/* One node of a condition tree (read-only for callers). */
typedef struct VmdbQueryNode {
   VmdbQueryNodeKind kind;
   uint8_t negated;
   union {
      struct {
         struct VmdbQueryNode *left;
         struct VmdbQueryNode *right;
         VmdbQueryLogicalOp op;
      } logical;
      struct {
         VmdbQueryCompareOp op;
         VmdbQueryOperand left;
         VmdbQueryOperand right;
      } compare;
      struct {
         char *path;   // without its "$"
         struct VmdbQueryNode *where;
      } exists;
   } u;
} VmdbQueryNode;

/* Syntax errors: the code and the byte offset of the token at fault. */
typedef enum VmdbQueryParseCode {
   VMDB_QUERY_OK = -1,                  // nothing went wrong
   VMDB_QUERY_E_UNCLOSED_QUOTE = 0,     // offset: just past the end
   VMDB_QUERY_E_UNCLOSED_PAREN = 2,     // offset of the "("
   VMDB_QUERY_E_KEYWORD_EXPECTED = 4,   // also: no operator after a variable
   VMDB_QUERY_E_DOLLAR_EXPECTED = 6,    // path of FROM or EXISTS
   VMDB_QUERY_E_WRONG_KEYWORD = 8,
   VMDB_QUERY_E_VARIABLE_EXPECTED = 9,  // also: an empty condition
   VMDB_QUERY_E_NO_LEFT_CONDITION = 11, // AND/OR first, NOT after a condition
} VmdbQueryParseCode;

typedef struct VmdbQueryParseError {
   VmdbQueryParseCode code;
   size_t offset;
   const char *text;   // static English text of the fault (the limit, when one was passed)
} VmdbQueryParseError;

/* Evaluation errors: which step failed, and on what path. */
typedef enum VmdbQueryEvalKind {
   VMDB_QUERY_EVAL_OK = -1,
   VMDB_QUERY_EVAL_SOURCE = 0,     // resolving or entering a FROM/EXISTS path
   VMDB_QUERY_EVAL_VARIABLE = 1,   // reading a variable
   VMDB_QUERY_EVAL_CURPATH = 2,    // saving or restoring the current path
   VMDB_QUERY_EVAL_BUDGET = 3,     // the work budget ran out (path: the walk under way)
} VmdbQueryEvalKind;

typedef struct VmdbQueryEvalError {
   VmdbQueryEvalKind kind;
   char path[VMDB_PATH_SIZE];
} VmdbQueryEvalError;

typedef struct VmdbQuery VmdbQuery;

/* A new empty query, or NULL when memory runs out.  Free with VmdbQuery_Free. */
VmdbQuery *VmdbQuery_Alloc(void);
void VmdbQuery_Free(VmdbQuery *query);

/*
 * Parses `text` (copied) into the query's body, replacing any earlier one.
 * 0 on success; -1 on a syntax error (`error`, when given, says where) or
 * when memory runs out.  A query whose parse failed has no body.
 */
VmdbResult VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryParseError *error);

/*
 * Evaluates a parsed query on `ctx` and replaces the match list.  Returns
 * the first failing context operation's (negative) result, with `error`
 * filled when given, or a non-negative value; VMDB_E_INVALID_ARG when the
 * query has no body; VMDB_E_TIMEOUT (kind VMDB_QUERY_EVAL_BUDGET) when the
 * work budget ran out.  The current path is unchanged after a success; after
 * a failure it is wherever the failure happened.
 */
VmdbResult VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryEvalError *error);
/* The budget of one execution: the preference, or its default when unset or not positive. */
int32_t VmdbQuery_GetMaxSteps(void);

/*
 * Copies the match under the cursor (at most VMDB_PATH_SIZE bytes with its
 * NUL) into `buf` and advances: 0; with no (further) match an empty string
 * and 1, until the query is executed again.
 */
int VmdbQuery_NextMatch(VmdbQuery *query, char *buf);

/* The condition tree of a parsed query, or NULL. */
const VmdbQueryNode *VmdbQuery_GetExpr(const VmdbQuery *query);
/* The source path of a parsed query (without "$"), or NULL. */
const char *VmdbQuery_GetSourcePath(const VmdbQuery *query);

/* Diagnostics: writes a condition tree to the log as warning lines. */
void VmdbQuery_DumpExpr(const VmdbQueryNode *node);

/* The English text of a syntax error code; never NULL. */
const char *VmdbQuery_ParseErrorText(VmdbQueryParseCode code);
