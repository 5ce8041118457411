#include "core/CallerBudget.h"

#include <mutex>

namespace CallerBudget {

namespace {
constexpr size_t kParts = 4;
// The common parts are checked together: one lock for all counts.
std::mutex gMtx;
size_t gUsed[kParts]{}; // under gMtx

size_t& usedOf(PartE part) { return gUsed[static_cast<size_t>(part)]; }

// Whether part has room for grow more bytes and, for a common part, the
// common texts together for commonGrow more.
bool fitsLocked(PartE part, size_t grow, size_t commonGrow)
{
    const size_t size = limit(part);
    const size_t now = usedOf(part);
    if (grow > size || now > size - grow)
        return false;
    if (!isCommon(part))
        return true;
    const size_t common = usedOf(eCommonByRoot) + usedOf(eCommonByOthers);
    return commonGrow <= scmCommonBytes && common <= scmCommonBytes - commonGrow;
}

bool fitsLocked(PartE part, size_t grow) { return fitsLocked(part, grow, grow); }

void moveLocked(size_t oldCost, size_t newCost, PartE part)
{
    size_t& total = usedOf(part);
    total = total - oldCost + newCost;
}
} // namespace

static_assert(scmCommonBytes + 2 * scmAddedBytes <= scmBytes, "the parts together fit the budget");
static_assert(scmOthersCommonBytes < scmCommonBytes, "root keeps a part of the common texts");

size_t cost(const std::string& text)
{
    size_t n = text.size();
    for (char c : text) {
        switch (c) {
        case '"':
        case '\'':
            n += 5; // &quot; &apos;
            break;
        case '&':
        case '\r':
            n += 4; // &amp; &#13;
            break;
        case '<':
        case '>':
            n += 3; // &lt; &gt;
            break;
        default:
            break;
        }
    }
    return n;
}

size_t limit(PartE part)
{
    switch (part) {
    case eCommonByRoot: return scmCommonBytes;
    case eCommonByOthers: return scmOthersCommonBytes;
    case eAddedByRoot:
    case eAddedByOthers: break;
    }
    return scmAddedBytes;
}

size_t used(PartE part)
{
    std::lock_guard<std::mutex> lk(gMtx);
    return usedOf(part);
}

size_t usedCommon()
{
    std::lock_guard<std::mutex> lk(gMtx);
    return usedOf(eCommonByRoot) + usedOf(eCommonByOthers);
}

size_t usedAll()
{
    std::lock_guard<std::mutex> lk(gMtx);
    size_t n = 0;
    for (size_t u : gUsed)
        n += u;
    return n;
}

bool take(size_t oldCost, size_t newCost, PartE part)
{
    std::lock_guard<std::mutex> lk(gMtx);
    if (newCost > oldCost && !fitsLocked(part, newCost - oldCost))
        return false;
    moveLocked(oldCost, newCost, part);
    return true;
}

bool transfer(size_t oldCost, PartE from, size_t newCost, PartE to)
{
    if (from == to)
        return take(oldCost, newCost, to);
    std::lock_guard<std::mutex> lk(gMtx);
    const bool common = isCommon(from) && isCommon(to);
    // Root's common part holds at most what the common texts may: a share
    // that leaves the others' part for it without growing fits whatever
    // the counts say (they may stand beyond while a reading is installed).
    const bool fits = common && to == eCommonByRoot && newCost <= oldCost
                          ? true
                          : fitsLocked(to, newCost, common ? (newCost > oldCost ? newCost - oldCost : 0) : newCost);
    if (!fits)
        return false;
    moveLocked(oldCost, 0, from);
    moveLocked(0, newCost, to);
    return true;
}

bool holdFreeing(size_t grow, PartE part, size_t freed)
{
    std::lock_guard<std::mutex> lk(gMtx);
    if (!fitsLocked(part, grow, grow > freed ? grow - freed : 0))
        return false;
    moveLocked(0, grow, part);
    return true;
}

void move(size_t oldCost, size_t newCost, PartE part)
{
    std::lock_guard<std::mutex> lk(gMtx);
    moveLocked(oldCost, newCost, part);
}

bool commonFits(size_t byRoot, size_t byOthers, bool othersBounded)
{
    if (othersBounded && byOthers > scmOthersCommonBytes)
        return false;
    return byRoot <= scmCommonBytes && byOthers <= scmCommonBytes - byRoot;
}

} // namespace CallerBudget
