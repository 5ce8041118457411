#include "core/CallerBudget.h"

#include <atomic>

namespace CallerBudget {

namespace {
std::atomic<size_t> gUsed{0};
} // namespace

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

size_t used() { return gUsed.load(); }

bool take(size_t oldCost, size_t newCost)
{
    if (newCost <= oldCost) {
        gUsed.fetch_sub(oldCost - newCost);
        return true;
    }
    const size_t grow = newCost - oldCost;
    size_t cur = gUsed.load();
    do {
        if (grow > scmBytes || cur > scmBytes - grow)
            return false;
    } while (!gUsed.compare_exchange_weak(cur, cur + grow));
    return true;
}

void move(size_t oldCost, size_t newCost)
{
    if (newCost >= oldCost)
        gUsed.fetch_add(newCost - oldCost);
    else
        gUsed.fetch_sub(oldCost - newCost);
}

} // namespace CallerBudget
