// An in-memory localStorage for Node tests of code that uses it: the budgeted storage of the
// page tests, without a budget.

import { BudgetStorage, installBudgetStorage } from '../kits/budgetStorage';

export { BudgetStorage as MemoryStorage };

/** Gives globalThis a fresh localStorage; returns it. */
export function installMemoryStorage(): BudgetStorage {
  return installBudgetStorage('localStorage');
}
