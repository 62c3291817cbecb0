/*
 * vmdbQuery.cpp --
 *
 *    The query language: a lexer with one token of push-back, a parser that
 *    builds the condition tree, and the evaluator that walks the elements of
 *    the source array with the context's current path.
 *
 *    A condition tree is right-deep along its AND/OR chains (a AND b OR c is
 *    a AND (b OR c)), and a chain is as long as the text allows, so every
 *    walk of the tree follows right sides in a loop; it recurses only into
 *    left sides, NOT and EXISTS, whose depth the parser bounds.
 *
 *    Everything here is plain malloc memory owned by the query.  A memory
 *    failure while parsing leaves a term absent, which the parser reports
 *    as a syntax error; the evaluator allocates only the values it reads
 *    and the match list.
 */

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbQuery.h"

typedef struct VmdbQueryMatch {
   struct VmdbQueryMatch *next;
   char *path;
} VmdbQueryMatch;

typedef struct VmdbQueryMatches {
   VmdbQueryMatch *head;
   VmdbQueryMatch *tail;
   VmdbQueryMatch *cursor;
} VmdbQueryMatches;

typedef struct VmdbQueryBody {
   char *sourcePath;
   VmdbQueryNode *root;
} VmdbQueryBody;

struct VmdbQuery {
   VmdbQueryMatches *matches;
   VmdbQueryBody *body;
};

/* Lexer. */

typedef enum TokKind {
   TOK_NONE,     // end of the text
   TOK_LPAREN,
   TOK_RPAREN,
   TOK_WORD,     // classified by its text: keyword, operator, variable, literal
} TokKind;

typedef struct Token {
   TokKind kind;
   char *text;   // TOK_WORD only
   size_t offset;
} Token;

typedef struct Lexer {
   char *text;
   size_t length;
   size_t pos;
   bool hasPushed;
   Token pushed;
} Lexer;

typedef enum WordClass {
   W_SELECT,
   W_FROM,
   W_WHERE,
   W_EXISTS,
   W_AND,
   W_OR,
   W_NOT,
   W_EQ,
   W_LT,
   W_GT,
   W_NE,
   W_VARIABLE,
   W_LITERAL,
} WordClass;

static const struct {
   const char *text;
   WordClass cls;
} kWords[] = {
   {"SELECT", W_SELECT}, {"FROM", W_FROM}, {"WHERE", W_WHERE}, {"EXISTS", W_EXISTS},
   {"and", W_AND},       {"or", W_OR},     {"not", W_NOT},     {"=", W_EQ},
   {"<", W_LT},          {">", W_GT},      {"!=", W_NE},
};

static WordClass
Classify(const char *text)
{
   for (size_t i = 0; i < sizeof kWords / sizeof kWords[0]; i++) {
      if (strcasecmp(text, kWords[i].text) == 0) {
         return kWords[i].cls;
      }
   }
   return text[0] == '$' ? W_VARIABLE : W_LITERAL;
}

static bool
IsKeyword(WordClass c)
{
   return c <= W_NOT;
}

static bool
IsOperator(WordClass c)
{
   return c >= W_EQ && c <= W_NE;
}

static void
TokenClear(Token *tok)
{
   free(tok->text);
   tok->text = NULL;
   tok->kind = TOK_NONE;
}

typedef struct Parser {
   Lexer lex;
   VmdbQueryParseError err;
   bool failed;
} Parser;

static void
FailText(Parser *p, VmdbQueryParseCode code, size_t offset, const char *text)
{
   if (!p->failed) {
      p->failed = true;
      p->err.code = code;
      p->err.offset = offset;
      p->err.text = text;
   }
}

static void
Fail(Parser *p, VmdbQueryParseCode code, size_t offset)
{
   FailText(p, code, offset, VmdbQuery_ParseErrorText(code));
}

#define QUERY_STR2(x) #x
#define QUERY_STR(x) QUERY_STR2(x)
static const char kTooDeep[] =
   "Condition nested more than " QUERY_STR(VMDB_QUERY_MAX_NESTING) " levels deep";

static bool
IsWordStop(const char *s)
{
   return *s == '\0' || isspace((unsigned char)*s) || *s == '(' || *s == ')' || *s == '=' ||
          *s == '<' || *s == '>' || (s[0] == '!' && s[1] == '=');
}

/* A quoted string starting at the quote at `start`; false on error 0. */
static bool
LexQuoted(Parser *p, size_t start, Token *tok)
{
   Lexer *lex = &p->lex;
   char *out = (char *)malloc(lex->length - start + 1);
   if (out == NULL) {
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, start);
      return false;
   }
   size_t n = 0;
   size_t i = start + 1;
   for (;;) {
      if (i >= lex->length) {
         free(out);
         Fail(p, VMDB_QUERY_E_UNCLOSED_QUOTE, lex->length);
         return false;
      }
      char c = lex->text[i];
      if (c == '"') {
         i++;
         break;
      }
      if (c == '\\') {
         if (i + 1 >= lex->length) {
            free(out);
            Fail(p, VMDB_QUERY_E_UNCLOSED_QUOTE, lex->length);
            return false;
         }
         switch (lex->text[i + 1]) {
         case '"': c = '"'; break;
         case '\\': c = '\\'; break;
         case 'a': c = 7; break;
         case 'b': c = 8; break;
         case 'f': c = 12; break;
         case 'n': c = 10; break;
         case 'r': c = 13; break;
         case 't': c = 9; break;
         case 'v': c = 11; break;
         default: c = '\0'; break;   // ends the value here
         }
         i += 2;
      } else {
         i++;
      }
      out[n++] = c;
   }
   out[n] = '\0';
   lex->pos = i;
   tok->kind = TOK_WORD;
   tok->text = out;
   tok->offset = start;
   return true;
}

/* The next token into *tok (TOK_NONE at the end); false on a lexical error. */
static bool
LexNext(Parser *p, Token *tok)
{
   Lexer *lex = &p->lex;
   tok->text = NULL;
   if (lex->hasPushed) {
      *tok = lex->pushed;
      lex->hasPushed = false;
      lex->pushed.text = NULL;
      return true;
   }
   while (lex->pos < lex->length && isspace((unsigned char)lex->text[lex->pos])) {
      lex->pos++;
   }
   size_t start = lex->pos;
   tok->offset = start;
   if (start >= lex->length) {
      tok->kind = TOK_NONE;
      return true;
   }
   const char *s = lex->text + start;
   if (*s == '"') {
      return LexQuoted(p, start, tok);
   }
   if (*s == '(' || *s == ')') {
      tok->kind = *s == '(' ? TOK_LPAREN : TOK_RPAREN;
      lex->pos++;
      return true;
   }
   size_t len;
   if (*s == '=' || *s == '<' || *s == '>') {
      len = 1;
   } else if (s[0] == '!' && s[1] == '=') {
      len = 2;
   } else {
      len = 0;
      while (!IsWordStop(s + len)) {
         len++;
      }
   }
   tok->text = strndup(s, len);
   if (tok->text == NULL) {
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, start);
      return false;
   }
   tok->kind = TOK_WORD;
   lex->pos += len;
   return true;
}

static void
LexPushBack(Parser *p, Token *tok)
{
   p->lex.pushed = *tok;
   p->lex.hasPushed = true;
   tok->text = NULL;
}

/* Condition trees. */

static void
FreeNode(VmdbQueryNode *node)
{
   while (node != NULL) {
      VmdbQueryNode *next = NULL;
      switch (node->kind) {
      case VMDB_QUERY_LOGICAL:
         FreeNode(node->u.logical.left);
         next = node->u.logical.right;
         break;
      case VMDB_QUERY_COMPARE:
         free(node->u.compare.left.text);
         free(node->u.compare.right.text);
         break;
      case VMDB_QUERY_EXISTS:
         free(node->u.exists.path);
         FreeNode(node->u.exists.where);
         break;
      }
      free(node);
      node = next;
   }
}

static VmdbQueryNode *
NewNode(Parser *p, VmdbQueryNodeKind kind, size_t offset)
{
   VmdbQueryNode *n = (VmdbQueryNode *)calloc(1, sizeof *n);
   if (n == NULL) {
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, offset);
      return NULL;
   }
   n->kind = kind;
   return n;
}

/*
 * Reads the next token and checks that it is the keyword `want`: error 4
 * when it is no keyword (or there is none), error 8 when another keyword.
 */
static bool
ExpectKeyword(Parser *p, WordClass want)
{
   Token tok;
   if (!LexNext(p, &tok)) {
      return false;
   }
   bool ok = false;
   if (tok.kind != TOK_WORD || !IsKeyword(Classify(tok.text))) {
      Fail(p, VMDB_QUERY_E_KEYWORD_EXPECTED, tok.offset);
   } else if (Classify(tok.text) != want) {
      Fail(p, VMDB_QUERY_E_WRONG_KEYWORD, tok.offset);
   } else {
      ok = true;
   }
   TokenClear(&tok);
   return ok;
}

/* A "$" path token (of FROM or EXISTS): a copy without the "$", or NULL. */
static char *
ExpectPath(Parser *p)
{
   Token tok;
   if (!LexNext(p, &tok)) {
      return NULL;
   }
   char *path = NULL;
   if (tok.kind != TOK_WORD || tok.text[0] != '$') {
      Fail(p, VMDB_QUERY_E_DOLLAR_EXPECTED, tok.offset);
   } else {
      path = strdup(tok.text + 1);
      if (path == NULL) {
         Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, tok.offset);
      }
   }
   TokenClear(&tok);
   return path;
}

static VmdbQueryNode *ParseCondition(Parser *p, unsigned depth);

/* A comparison whose left variable is `var` (taken over). */
static VmdbQueryNode *
ParseComparison(Parser *p, Token *var)
{
   Token opTok;
   Token rhs;
   VmdbQueryCompareOp op = VMDB_QUERY_EQ;
   VmdbQueryNode *n = NULL;

   if (!LexNext(p, &opTok)) {
      return NULL;
   }
   WordClass oc = opTok.kind == TOK_WORD ? Classify(opTok.text) : W_LITERAL;
   if (!IsOperator(oc)) {
      Fail(p, VMDB_QUERY_E_KEYWORD_EXPECTED, opTok.offset);
      TokenClear(&opTok);
      return NULL;
   }
   op = oc == W_EQ ? VMDB_QUERY_EQ : oc == W_LT ? VMDB_QUERY_LT
        : oc == W_GT ? VMDB_QUERY_GT : VMDB_QUERY_NE;
   TokenClear(&opTok);

   if (!LexNext(p, &rhs)) {
      return NULL;
   }
   if (rhs.kind != TOK_WORD) {
      /* The right side is missing: nothing, or a parenthesis. */
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, rhs.offset);
      return NULL;
   }
   n = NewNode(p, VMDB_QUERY_COMPARE, var->offset);
   if (n == NULL) {
      TokenClear(&rhs);
      return NULL;
   }
   n->u.compare.op = op;
   n->u.compare.left.kind = VMDB_QUERY_VARIABLE;
   n->u.compare.left.text = strdup(var->text + 1);
   if (rhs.text[0] == '$') {
      n->u.compare.right.kind = VMDB_QUERY_VARIABLE;
      n->u.compare.right.text = strdup(rhs.text + 1);
      TokenClear(&rhs);
   } else {
      n->u.compare.right.kind = VMDB_QUERY_LITERAL;
      n->u.compare.right.text = rhs.text;   // taken over
      rhs.text = NULL;
   }
   if (n->u.compare.left.text == NULL || n->u.compare.right.text == NULL) {
      FreeNode(n);
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, var->offset);
      return NULL;
   }
   return n;
}

/* The terms of one AND/OR chain, gathered before the tree is built. */
typedef struct Chain {
   VmdbQueryNode **terms;
   VmdbQueryLogicalOp *ops;   // ops[i] joins terms[i] and terms[i + 1]
   size_t count;
   size_t capacity;
} Chain;

static bool
ChainAdd(Parser *p, Chain *c, VmdbQueryNode *term, size_t offset)
{
   if (c->count == c->capacity) {
      size_t cap = c->capacity == 0 ? 8 : c->capacity * 2;
      VmdbQueryNode **terms = (VmdbQueryNode **)realloc(c->terms, cap * sizeof *terms);
      if (terms != NULL) {
         c->terms = terms;
      }
      VmdbQueryLogicalOp *ops = (VmdbQueryLogicalOp *)realloc(c->ops, cap * sizeof *ops);
      if (ops != NULL) {
         c->ops = ops;
      }
      if (terms == NULL || ops == NULL) {
         FreeNode(term);
         Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, offset);
         return false;
      }
      c->capacity = cap;
   }
   c->terms[c->count++] = term;
   return true;
}

/*
 * Joins the chain from its end, so that it groups to the right; the terms
 * are taken over (and freed on failure).
 */
static VmdbQueryNode *
ChainBuild(Parser *p, Chain *c)
{
   VmdbQueryNode *cur = NULL;
   size_t i = c->count;
   if (!p->failed && i > 0) {
      cur = c->terms[--i];
      while (i > 0) {
         VmdbQueryNode *n = NewNode(p, VMDB_QUERY_LOGICAL, 0);
         if (n == NULL) {
            break;
         }
         i--;
         n->u.logical.left = c->terms[i];
         n->u.logical.right = cur;
         n->u.logical.op = c->ops[i];
         cur = n;
      }
   }
   if (p->failed) {
      FreeNode(cur);
      cur = NULL;
   }
   while (i > 0) {
      FreeNode(c->terms[--i]);
   }
   free(c->terms);
   free(c->ops);
   return cur;
}

/*
 * One condition, up to the end of the text or a ")" that closes nothing
 * here (pushed back for the caller).  AND and OR join the terms of a chain;
 * NOT and the WHERE of EXISTS take the whole rest, which makes them group to
 * the right.  `depth` counts the parentheses, NOT and EXISTS around it.
 */
static VmdbQueryNode *
ParseCondition(Parser *p, unsigned depth)
{
   Chain chain = {};
   bool wantTerm = true;   // at the start, or after AND / OR
   size_t endOffset = p->lex.length;

   while (!p->failed) {
      Token tok;
      if (!LexNext(p, &tok)) {
         break;
      }
      if (tok.kind == TOK_NONE) {
         endOffset = tok.offset;
         break;
      }
      if (tok.kind == TOK_RPAREN) {
         endOffset = tok.offset;
         LexPushBack(p, &tok);
         break;
      }
      /*
       * Two terms with nothing between them ($a = 1 $b = 2) would leave
       * only the later one standing: report it rather than guess.
       */
      WordClass wc = tok.kind == TOK_WORD ? Classify(tok.text) : W_LITERAL;
      bool startsTerm = tok.kind == TOK_LPAREN || wc == W_EXISTS || !IsKeyword(wc);
      if (!wantTerm && startsTerm) {
         Fail(p, VMDB_QUERY_E_KEYWORD_EXPECTED, tok.offset);
         TokenClear(&tok);
         break;
      }
      bool nests = tok.kind == TOK_LPAREN || wc == W_NOT || wc == W_EXISTS;
      if (nests && wantTerm && depth >= VMDB_QUERY_MAX_NESTING) {
         FailText(p, VMDB_QUERY_E_VARIABLE_EXPECTED, tok.offset, kTooDeep);
         TokenClear(&tok);
         break;
      }

      VmdbQueryNode *term = NULL;
      if (tok.kind == TOK_LPAREN) {
         size_t open = tok.offset;
         term = ParseCondition(p, depth + 1);
         if (!p->failed) {
            Token close;
            if (LexNext(p, &close)) {
               if (close.kind != TOK_RPAREN) {
                  Fail(p, VMDB_QUERY_E_UNCLOSED_PAREN, open);
               }
               TokenClear(&close);
            }
         }
      } else if (wc == W_AND || wc == W_OR) {
         if (wantTerm) {
            Fail(p, VMDB_QUERY_E_NO_LEFT_CONDITION, tok.offset);
         } else {
            chain.ops[chain.count - 1] = wc == W_AND ? VMDB_QUERY_AND : VMDB_QUERY_OR;
            wantTerm = true;
         }
      } else if (wc == W_NOT) {
         if (!wantTerm) {
            Fail(p, VMDB_QUERY_E_NO_LEFT_CONDITION, tok.offset);
         } else {
            term = ParseCondition(p, depth + 1);
            if (term != NULL) {
               term->negated ^= 1;
            }
         }
      } else if (wc == W_EXISTS) {
         char *path = ExpectPath(p);
         if (path != NULL && ExpectKeyword(p, W_WHERE)) {
            VmdbQueryNode *where = ParseCondition(p, depth + 1);
            term = p->failed ? NULL : NewNode(p, VMDB_QUERY_EXISTS, tok.offset);
            if (term == NULL) {
               FreeNode(where);
            } else {
               term->u.exists.path = path;
               term->u.exists.where = where;
               path = NULL;
            }
         }
         free(path);
      } else if (IsKeyword(wc)) {
         Fail(p, VMDB_QUERY_E_WRONG_KEYWORD, tok.offset);
      } else if (wc != W_VARIABLE) {
         Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, tok.offset);
      } else {
         term = ParseComparison(p, &tok);
      }
      if (p->failed) {
         FreeNode(term);
      } else if (term != NULL && ChainAdd(p, &chain, term, tok.offset)) {
         wantTerm = false;
      }
      TokenClear(&tok);
   }

   if (!p->failed && wantTerm) {
      Fail(p, VMDB_QUERY_E_VARIABLE_EXPECTED, endOffset);
   }
   return ChainBuild(p, &chain);
}

/* Queries. */

static void
FreeMatches(VmdbQueryMatches *m)
{
   if (m == NULL) {
      return;
   }
   VmdbQueryMatch *e = m->head;
   while (e != NULL) {
      VmdbQueryMatch *next = e->next;
      free(e->path);
      free(e);
      e = next;
   }
   free(m);
}

static void
FreeBody(VmdbQueryBody *body)
{
   if (body != NULL) {
      free(body->sourcePath);
      FreeNode(body->root);
      free(body);
   }
}

VmdbQuery *
VmdbQuery_Alloc(void)
{
   return (VmdbQuery *)calloc(1, sizeof(VmdbQuery));
}

void
VmdbQuery_Free(VmdbQuery *query)
{
   if (query != NULL) {
      FreeMatches(query->matches);
      FreeBody(query->body);
      free(query);
   }
}

VmdbResult
VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryParseError *error)
{
   Parser p = {};
   p.err.code = VMDB_QUERY_OK;
   p.err.text = VmdbQuery_ParseErrorText(VMDB_QUERY_OK);
   FreeBody(query->body);
   query->body = NULL;

   p.lex.length = strlen(text);
   p.lex.text = strndup(text, p.lex.length);
   if (p.lex.text == NULL) {
      if (error != NULL) {
         *error = p.err;
      }
      return VMDB_E_FAIL;
   }

   VmdbQueryBody *body = NULL;
   char *source = NULL;
   VmdbQueryNode *root = NULL;
   if (ExpectKeyword(&p, W_SELECT) && ExpectKeyword(&p, W_FROM)) {
      source = ExpectPath(&p);
      if (source != NULL && ExpectKeyword(&p, W_WHERE)) {
         /* A ")" that closes nothing ends the query; what follows is not read. */
         root = ParseCondition(&p, 0);
      }
   }
   if (!p.failed) {
      body = (VmdbQueryBody *)calloc(1, sizeof *body);
      if (body == NULL) {
         Fail(&p, VMDB_QUERY_E_VARIABLE_EXPECTED, 0);
      }
   }
   if (p.lex.hasPushed) {
      TokenClear(&p.lex.pushed);
   }
   free(p.lex.text);
   if (error != NULL) {
      *error = p.err;
   }
   if (p.failed) {
      free(source);
      FreeNode(root);
      return VMDB_E_FAIL;
   }
   body->sourcePath = source;
   body->root = root;
   query->body = body;
   return VMDB_S_OK;
}

const VmdbQueryNode *
VmdbQuery_GetExpr(const VmdbQuery *query)
{
   return query->body != NULL ? query->body->root : NULL;
}

const char *
VmdbQuery_GetSourcePath(const VmdbQuery *query)
{
   return query->body != NULL ? query->body->sourcePath : NULL;
}

/* Evaluation. */

typedef struct EvalState {
   VmdbCtx *ctx;
   VmdbQueryEvalError *err;
   VmdbQueryMatches *collect;   // NULL: stop at the first match
   int64_t *stepsLeft;          // shared by the nested walks of one execution
   const char *source;          // the walk under way, for the budget's error
} EvalState;

/* Takes one step of the budget; false (error filled) when none is left. */
static bool
EvalStep(EvalState *ev)
{
   if (*ev->stepsLeft <= 0) {
      if (ev->err != NULL && ev->err->kind == VMDB_QUERY_EVAL_OK) {
         ev->err->kind = VMDB_QUERY_EVAL_BUDGET;
         Str_Snprintf(ev->err->path, sizeof ev->err->path, "%s", ev->source);
      }
      return false;
   }
   (*ev->stepsLeft)--;
   return true;
}

static void
EvalFail(EvalState *ev, VmdbQueryEvalKind kind, const char *path)
{
   if (ev->err != NULL) {
      ev->err->kind = kind;
      /* Query text may hold longer paths than a buffer: cut, never stop. */
      Str_Snprintf(ev->err->path, sizeof ev->err->path, "%s", path != NULL ? path : "");
   }
}

/* Base-10 conversion clamped to 32 bits; no digits give 0. */
static int32_t
ToInt32(const char *s)
{
   long v = strtol(s, NULL, 10);
   if (v > INT32_MAX) {
      return INT32_MAX;
   }
   if (v < INT32_MIN) {
      return INT32_MIN;
   }
   return (int32_t)v;
}

/* The operand's text: a literal, or the value read at a variable's path. */
static VmdbResult
OperandValue(EvalState *ev, const VmdbQueryOperand *o, char **value)
{
   *value = NULL;
   if (o->kind == VMDB_QUERY_LITERAL) {
      return VMDB_S_OK;
   }
   VmdbResult res = Vmdb_AllocGet(ev->ctx, NULL, o->text, value);
   if (res < 0) {
      EvalFail(ev, VMDB_QUERY_EVAL_VARIABLE, o->text);
   }
   return res;
}

static VmdbResult Select(EvalState *ev, const char *source, const VmdbQueryNode *cond,
                         bool *matched);

/* A comparison: 1 true, 0 false, negative on failure. */
static VmdbResult
EvalCompare(EvalState *ev, const VmdbQueryNode *node)
{
   char *lv;
   char *rv;
   VmdbResult res = OperandValue(ev, &node->u.compare.left, &lv);
   if (res < 0) {
      return res;
   }
   res = OperandValue(ev, &node->u.compare.right, &rv);
   if (res < 0) {
      free(lv);
      return res;
   }
   const char *l = node->u.compare.left.kind == VMDB_QUERY_LITERAL ? node->u.compare.left.text
                   : lv != NULL ? lv : "";
   const char *r = node->u.compare.right.kind == VMDB_QUERY_LITERAL
                   ? node->u.compare.right.text : rv != NULL ? rv : "";
   switch (node->u.compare.op) {
   case VMDB_QUERY_EQ: res = strcmp(l, r) == 0; break;
   case VMDB_QUERY_NE: res = strcmp(l, r) != 0; break;
   case VMDB_QUERY_LT: res = ToInt32(l) < ToInt32(r); break;
   case VMDB_QUERY_GT: res = ToInt32(l) > ToInt32(r); break;
   }
   free(lv);
   free(rv);
   return res;
}

/*
 * 1 true, 0 false, negative on failure.  A logical node whose left side
 * does not decide it has the value of its right side, negated as the node
 * says: the loop goes down the right side and keeps the negations to apply.
 */
static VmdbResult
EvalNode(EvalState *ev, const VmdbQueryNode *node)
{
   int flip = 0;
   for (;;) {
      if (node == NULL) {
         return 1 ^ flip;
      }
      if (!EvalStep(ev)) {
         return VMDB_E_TIMEOUT;
      }
      VmdbResult res;
      switch (node->kind) {
      case VMDB_QUERY_COMPARE:
         res = EvalCompare(ev, node);
         break;
      case VMDB_QUERY_LOGICAL:
         res = EvalNode(ev, node->u.logical.left);
         if (res < 0) {
            return res;
         }
         if ((node->u.logical.op == VMDB_QUERY_AND) == (res != 0)) {
            flip ^= node->negated;
            node = node->u.logical.right;
            continue;
         }
         break;
      case VMDB_QUERY_EXISTS: {
         bool matched = false;
         EvalState inner = {ev->ctx, ev->err, NULL, ev->stepsLeft, node->u.exists.path};
         res = Select(&inner, node->u.exists.path, node->u.exists.where, &matched);
         if (res < 0) {
            return res;
         }
         res = matched;
         break;
      }
      default:
         return VMDB_E_INVALID_ARG;
      }
      if (res < 0) {
         return res;
      }
      return (res != 0) ^ node->negated ^ flip;
   }
}

static bool
AppendMatch(VmdbQueryMatches *m, const char *path)
{
   VmdbQueryMatch *e = (VmdbQueryMatch *)calloc(1, sizeof *e);
   if (e == NULL || (e->path = strdup(path)) == NULL) {
      free(e);
      return false;
   }
   if (m->tail != NULL) {
      m->tail->next = e;
   } else {
      m->head = e;
      m->cursor = e;
   }
   m->tail = e;
   return true;
}

/*
 * Walks the children of the source path's parent, relative to the current
 * path, and tests each against `cond`: collects the matches, or (without
 * a match list) stops at the first one.  The saved current path is put
 * back on every way out but an error inside the walk.
 */
static VmdbResult
Select(EvalState *ev, const char *source, const VmdbQueryNode *cond, bool *matched)
{
   VmdbCtx *ctx = ev->ctx;
   char saved[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   char child[VMDB_PATH_SIZE];
   char next[VMDB_PATH_SIZE];
   *matched = false;

   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      EvalFail(ev, VMDB_QUERY_EVAL_CURPATH, NULL);
      return res;
   }
   res = Vmdb_GetParent(ctx, source, parent);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, parent);
   }
   if (res < 0) {
      EvalFail(ev, VMDB_QUERY_EVAL_SOURCE, source);
      return res;
   }

   Str_Strcpy(child, "#", sizeof child);
   for (;;) {
      res = Vmdb_GetNextSibling(ctx, child, next);
      if (res < 0) {
         EvalFail(ev, VMDB_QUERY_EVAL_SOURCE, source);
         return res;
      }
      if (res != VMDB_S_OK) {
         break;   // no further element
      }
      Str_Strcpy(child, next, sizeof child);
      if (!EvalStep(ev)) {
         return VMDB_E_TIMEOUT;
      }
      res = Vmdb_SetCurrentPath(ctx, child);
      if (res < 0) {
         EvalFail(ev, VMDB_QUERY_EVAL_SOURCE, source);
         return res;
      }
      res = EvalNode(ev, cond);
      if (res < 0) {
         return res;
      }
      if (res > 0) {
         if (ev->collect == NULL) {
            *matched = true;
            break;
         }
         char abs[VMDB_PATH_SIZE];
         Vmdb_GetCurrentPath(ctx, abs);
         if (!AppendMatch(ev->collect, abs)) {
            return VMDB_E_MEMORY;
         }
         *matched = true;
      }
      res = Vmdb_SetCurrentPath(ctx, "..");
      if (res < 0) {
         EvalFail(ev, VMDB_QUERY_EVAL_CURPATH, NULL);
         return res;
      }
   }

   res = Vmdb_SetCurrentPath(ctx, saved);
   if (res < 0) {
      EvalFail(ev, VMDB_QUERY_EVAL_CURPATH, saved);
      return res;
   }
   return VMDB_S_OK;
}

VmdbResult
VmdbQuery_Execute(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryEvalError *error)
{
   if (error != NULL) {
      error->kind = VMDB_QUERY_EVAL_OK;
      error->path[0] = '\0';
   }
   if (query->body == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   FreeMatches(query->matches);
   query->matches = (VmdbQueryMatches *)calloc(1, sizeof *query->matches);
   if (query->matches == NULL) {
      return VMDB_E_MEMORY;
   }
   int64_t stepsLeft = VmdbQuery_GetMaxSteps();
   EvalState ev = {ctx, error, query->matches, &stepsLeft, query->body->sourcePath};
   bool matched;
   return Select(&ev, query->body->sourcePath, query->body->root, &matched);
}

int32_t
VmdbQuery_GetMaxSteps(void)
{
   int32_t steps = Preference_GetLong(VMDB_QUERY_DEFAULT_MAX_STEPS, VMDB_QUERY_MAX_STEPS_KEY);
   return steps > 0 ? steps : VMDB_QUERY_DEFAULT_MAX_STEPS;
}

int
VmdbQuery_NextMatch(VmdbQuery *query, char *buf)
{
   VmdbQueryMatches *m = query->matches;
   if (m == NULL || m->cursor == NULL) {
      buf[0] = '\0';
      return 1;
   }
   Str_Strcpy(buf, m->cursor->path, VMDB_PATH_SIZE);
   m->cursor = m->cursor->next;
   return 0;
}

/* Diagnostics. */

void
VmdbQuery_DumpExpr(const VmdbQueryNode *node)
{
   static const char *const kOps[] = {" = ", " < ", " > ", " != "};
   unsigned closes = 0;   // the ") " of the logical nodes on the right spine
   while (node != NULL) {
      if (node->kind != VMDB_QUERY_LOGICAL && node->kind != VMDB_QUERY_COMPARE &&
          node->kind != VMDB_QUERY_EXISTS) {
         Warning(") ");
         break;
      }
      if (node->negated) {
         Warning("NOT ");
      }
      Warning("( ");
      closes++;
      const VmdbQueryNode *next = NULL;
      switch (node->kind) {
      case VMDB_QUERY_COMPARE:
         Warning("%s ", node->u.compare.left.text);
         Warning("%s", kOps[node->u.compare.op & 3]);
         Warning("%s ", node->u.compare.right.text);
         break;
      case VMDB_QUERY_LOGICAL:
         VmdbQuery_DumpExpr(node->u.logical.left);
         Warning(node->u.logical.op == VMDB_QUERY_AND ? "AND " : "OR ");
         next = node->u.logical.right;
         break;
      case VMDB_QUERY_EXISTS:
         Warning("EXISTS ");
         Warning("%s ", node->u.exists.path);
         Warning(" WHERE ");
         VmdbQuery_DumpExpr(node->u.exists.where);
         break;
      }
      node = next;
   }
   while (closes-- > 0) {
      Warning(") ");
   }
}

const char *
VmdbQuery_ParseErrorText(VmdbQueryParseCode code)
{
   switch (code) {
   case VMDB_QUERY_OK: return "No error";
   case VMDB_QUERY_E_UNCLOSED_QUOTE: return "Quoted string not closed";
   case VMDB_QUERY_E_UNCLOSED_PAREN: return "Parenthesis not closed";
   case VMDB_QUERY_E_KEYWORD_EXPECTED: return "Keyword or operator expected";
   case VMDB_QUERY_E_DOLLAR_EXPECTED: return "Path must begin with $";
   case VMDB_QUERY_E_WRONG_KEYWORD: return "Keyword not allowed here";
   case VMDB_QUERY_E_VARIABLE_EXPECTED: return "Condition must begin with a $ variable";
   case VMDB_QUERY_E_NO_LEFT_CONDITION: return "Operator without a condition on its left";
   }
   return "Unknown query error";
}
