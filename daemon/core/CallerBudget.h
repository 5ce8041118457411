// What bus callers may make the daemon keep: texts of the configuration
// objects (user parameters, run-time values, added variables and their
// names), the favourites lists and the user keys' texts share one budget of
// bytes. It is chosen so that every state callers can reach fits the user
// configuration file (which reading refuses beyond its size), is read back
// at start-up unchanged and goes out on the bus in one message (the bus
// refuses larger ones and drops a connection that sends one).
//
// A text's cost is its size in the user file, where XML escapes a few
// characters into up to six bytes; on the bus it is never larger than that.
// The owners of the texts keep their share up to date on every change
// (move); a change that a caller asks for is checked first (take) and
// refused when it would grow the total beyond the budget.
#pragma once

#include <cstddef>
#include <string>

namespace CallerBudget {

// All texts together.
constexpr size_t scmBytes = 2u << 20;
// One value or one variable name.
constexpr size_t scmMaxText = 64u << 10;
// One favourite address.
constexpr size_t scmMaxAddress = 4u << 10;
// Entries of one favourites list.
constexpr size_t scmMaxFavourites = 1000;
// Variables added over the bus.
constexpr size_t scmMaxAddedVars = 1000;

// The bytes text takes in the user file.
size_t cost(const std::string& text);

// The total of all shares now.
size_t used();

// Moves a share from oldCost to newCost unless the total would then exceed
// scmBytes (a share that shrinks always moves). False: nothing changed.
bool take(size_t oldCost, size_t newCost);

// Moves a share without a check: changes that were checked as a whole
// before (a file read) or are the daemon's own.
void move(size_t oldCost, size_t newCost);

} // namespace CallerBudget
