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
// Each text counts in the part of the caller who set it last; the daemon's
// own changes leave a share in its part. Callers other than root never
// refuse one of root's calls:
//   - parameters, run-time values, favourites and the user keys' texts
//     (the common texts) count in root's part or in the part of all other
//     callers. The others' part holds at most half of the common texts'
//     size; root's takes what the others leave, so that root always has
//     the other half. What the user file brings counts in the others' part
//     (the file does not say who set a text), so that a state saved and
//     read back never gives the others more than they held; an import
//     counts in the part of the caller who asked for it.
//   - variables added over the bus are never removed, so their names and
//     values have parts of their own, one for what root adds and sets and
//     one for what every other caller does: a full part of added variables
//     refuses only further added variables and their values.
// The parts together are the budget.
#pragma once

#include <cstddef>
#include <string>

namespace CallerBudget {

enum PartE : int {
    eCommonByRoot = 0,   // the common texts root (or the daemon) set last
    eAddedByRoot = 1,    // added variables: names root added, values root set last
    eAddedByOthers = 2,  // the same of every other caller
    eCommonByOthers = 3, // the common texts every other caller set last, and what the user file brings
};

// All texts together.
constexpr size_t scmBytes = 2u << 20;
// Each part of added variables.
constexpr size_t scmAddedBytes = 256u << 10;
// The rest: the common texts, both parts together.
constexpr size_t scmCommonBytes = scmBytes - 2 * scmAddedBytes;
// The common texts of callers other than root at most.
constexpr size_t scmOthersCommonBytes = scmCommonBytes / 2;
// One value or one variable name.
constexpr size_t scmMaxText = 64u << 10;
// One favourite address.
constexpr size_t scmMaxAddress = 4u << 10;
// Entries of one favourites list: the others' entries at most half of
// them, root's what the others leave (as with the common texts' bytes).
constexpr size_t scmMaxFavourites = 1000;
constexpr size_t scmOthersMaxFavourites = scmMaxFavourites / 2;
// Variables added over the bus: as many by root as by all other callers
// together.
constexpr size_t scmMaxAddedVars = 1000;

// The bytes text takes in the user file.
size_t cost(const std::string& text);

// The most a part may hold: for root's common part, the common texts of
// both parts together.
size_t limit(PartE part);

// The total of all shares in a part now.
size_t used(PartE part);
// Both common parts together.
size_t usedCommon();
// Every part together.
size_t usedAll();

// Moves a share from oldCost to newCost in a part unless that would exceed
// the part's size (for a common part: also the common texts' size, both
// parts together). A share that shrinks always moves. False: nothing
// changed.
bool take(size_t oldCost, size_t newCost, PartE part);

// Moves a share of oldCost in part from to newCost in part to (a text that
// another caller sets last), checked with the old share freed: the part to
// must have room for the new share, and where both parts are common, the
// common texts together only for what the new share adds to the old. A
// share that moves into root's common part without growing always moves
// (in the same part: as take). False: nothing changed.
bool transfer(size_t oldCost, PartE from, size_t newCost, PartE to);

// As take(0, grow, part) for room held ahead of a change that frees freed
// bytes of the other common part as it is made (a reading that replaces
// texts): the common texts together are checked for grow less freed.
bool holdFreeing(size_t grow, PartE part, size_t freed);

// Moves a share without a check: changes that were checked as a whole
// before (a file read) or are the daemon's own.
void move(size_t oldCost, size_t newCost, PartE part);

// Whether common texts of byRoot bytes in root's part and byOthers in the
// others' part fit, the others' part checked as well when its size counts
// (a change of theirs).
bool commonFits(size_t byRoot, size_t byOthers, bool othersBounded);

// The part a caller's common text goes to.
inline PartE commonPart(bool byRoot) { return byRoot ? eCommonByRoot : eCommonByOthers; }
// The part of an added variable's name or value that the caller pays from.
inline PartE addedPart(bool byRoot) { return byRoot ? eAddedByRoot : eAddedByOthers; }
inline bool isCommon(PartE part) { return part == eCommonByRoot || part == eCommonByOthers; }

} // namespace CallerBudget
