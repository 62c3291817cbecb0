/*
 * cryptoBudget.cpp --
 *
 *    The thread's round budget (cryptoPass2Key.h): how many PBKDF2 rounds
 *    the call now reading outside input may still spend.
 */

#include <stdint.h>

#include "cryptoInt.h"
#include "cryptoPass2Key.h"
#include "panic.h"
#include "runtimeHooks.h"

/*
 * Ten thousand derivations at the rounds texts are written with (1000), or
 * five at the most one text may ask for: a few seconds of work.
 */
#define BUDGET_DEFAULT_TOTAL_ROUNDS 10000000

namespace {

struct ThreadBudget {
   bool open;
   bool spent;          /* a derivation was refused; every later one is too */
   uint64_t left;
   uint64_t total;
};

thread_local ThreadBudget tBudget;

} // namespace

void
CryptoRoundBudget_Open(CryptoRoundBudget *budget)
{
   ASSERT(budget != NULL);
   budget->outermost = !tBudget.open;
   if (!budget->outermost) {
      return;   // a nested call spends its caller's budget
   }
   int32_t total = Preference_GetLong(BUDGET_DEFAULT_TOTAL_ROUNDS,
                                      "crypto.pass2key.maxTotalRounds");
   if (total <= 0) {
      total = BUDGET_DEFAULT_TOTAL_ROUNDS;
   }
   tBudget.open = true;
   tBudget.spent = false;
   tBudget.left = (uint64_t)total;
   tBudget.total = (uint64_t)total;
}

bool
CryptoRoundBudget_IsSpent(const CryptoRoundBudget *budget)
{
   ASSERT(budget != NULL && tBudget.open);
   return tBudget.spent;
}

void
CryptoRoundBudget_Close(CryptoRoundBudget *budget)
{
   ASSERT(budget != NULL && tBudget.open);
   if (budget->outermost) {
      tBudget = ThreadBudget{};
   }
}

bool
CryptoRoundBudgetDraw(int rounds)
{
   if (!tBudget.open || rounds < 1) {
      return true;   // uncounted, or refused by the algorithm itself
   }
   if (!tBudget.spent && (uint64_t)rounds <= tBudget.left) {
      tBudget.left -= (uint64_t)rounds;
      return true;
   }
   if (!tBudget.spent) {
      // Once per call: the rest of the call's derivations are refused quietly.
      Log("CryptoPass2Key: %d rounds refused: the call may spend %llu rounds in all "
          "(crypto.pass2key.maxTotalRounds)\n",
          rounds, (unsigned long long)tBudget.total);
      tBudget.spent = true;
   }
   return false;
}
