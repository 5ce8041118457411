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
// refused when it would grow its part beyond the part's size.
//
// The budget has three parts. Variables added over the bus are never
// removed, so their names and values have parts of their own, one for what
// root adds and sets and one for what every other caller does: a full part
// of added variables refuses only further added variables and their values,
// never a parameter, a favourite, a user key or an import, and callers
// other than root never refuse one of root's. The parts together are the
// budget.
#pragma once

#include <cstddef>
#include <string>

namespace CallerBudget {

enum PartE : int {
    eCommon = 0,        // parameters, run-time values, favourites, the user keys' texts
    eAddedByRoot = 1,   // added variables: names root added, values root set last
    eAddedByOthers = 2, // the same of every other caller
};

// All texts together.
constexpr size_t scmBytes = 2u << 20;
// Each part of added variables.
constexpr size_t scmAddedBytes = 256u << 10;
// The rest.
constexpr size_t scmCommonBytes = scmBytes - 2 * scmAddedBytes;
// One value or one variable name.
constexpr size_t scmMaxText = 64u << 10;
// One favourite address.
constexpr size_t scmMaxAddress = 4u << 10;
// Entries of one favourites list.
constexpr size_t scmMaxFavourites = 1000;
// Variables added over the bus: as many by root as by all other callers
// together.
constexpr size_t scmMaxAddedVars = 1000;

// The bytes text takes in the user file.
size_t cost(const std::string& text);

// The size of a part.
size_t limit(PartE part);

// The total of all shares in a part now.
size_t used(PartE part = eCommon);

// Moves a share from oldCost to newCost unless the part's total would then
// exceed its size (a share that shrinks always moves). False: nothing
// changed.
bool take(size_t oldCost, size_t newCost, PartE part = eCommon);

// Moves a share without a check: changes that were checked as a whole
// before (a file read) or are the daemon's own.
void move(size_t oldCost, size_t newCost, PartE part = eCommon);

// The part of an added variable's name or value that the caller pays from.
inline PartE addedPart(bool byRoot) { return byRoot ? eAddedByRoot : eAddedByOthers; }

} // namespace CallerBudget
