#include "core/CallerBudget.h"

#include <atomic>

namespace CallerBudget {

namespace {
std::atomic<size_t> gUsed[3]{};

std::atomic<size_t>& usedOf(PartE part) { return gUsed[static_cast<size_t>(part)]; }
} // namespace

static_assert(scmCommonBytes + 2 * scmAddedBytes <= scmBytes, "the parts together fit the budget");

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

size_t limit(PartE part) { return part == eCommon ? scmCommonBytes : scmAddedBytes; }

size_t used(PartE part) { return usedOf(part).load(); }

bool take(size_t oldCost, size_t newCost, PartE part)
{
    std::atomic<size_t>& total = usedOf(part);
    if (newCost <= oldCost) {
        total.fetch_sub(oldCost - newCost);
        return true;
    }
    const size_t grow = newCost - oldCost;
    const size_t size = limit(part);
    size_t cur = total.load();
    do {
        if (grow > size || cur > size - grow)
            return false;
    } while (!total.compare_exchange_weak(cur, cur + grow));
    return true;
}

void move(size_t oldCost, size_t newCost, PartE part)
{
    std::atomic<size_t>& total = usedOf(part);
    if (newCost >= oldCost)
        total.fetch_add(newCost - oldCost);
    else
        total.fetch_sub(oldCost - newCost);
}

} // namespace CallerBudget
