#include "config/FavList.h"

#include "core/CallerBudget.h"
#include "core/ChangeStamp.h"
#include "core/SettingsDB.h"

#include <algorithm>
#include <limits>

namespace {

// Removes the first entry with the address; the entries after it move one
// position down. False when no entry has it.
bool removeFirst(std::vector<FavT>& favs, const std::string& url, FavT* removed = nullptr)
{
    auto it = std::find_if(favs.begin(), favs.end(), [&](const FavT& f) { return f.url == url; });
    if (it == favs.end())
        return false;
    if (removed)
        *removed = *it;
    it = favs.erase(it);
    for (; it != favs.end(); ++it)
        --it->pos;
    return true;
}

} // namespace

FavList::FavList(bool counted) : counted(counted) {}

FavList::~FavList()
{
    const size_t none[2] = {};
    setBytesLocked(none);
}

void FavList::setBytesLocked(const size_t next[2])
{
    for (CallerBudget::PartE part : {CallerBudget::eCommonByRoot, CallerBudget::eCommonByOthers}) {
        size_t& now = partBytes[slot(part)];
        if (counted)
            CallerBudget::move(now, next[slot(part)], part);
        now = next[slot(part)];
    }
}

void FavList::reindexLocked()
{
    urls.clear();
    size_t n[2] = {};
    partEntries[0] = partEntries[1] = 0;
    for (const FavT& f : favs) {
        urls.insert(f.url);
        n[slot(f.part)] += CallerBudget::cost(f.url);
        ++partEntries[slot(f.part)];
    }
    setBytesLocked(n);
}

void FavList::wholeChangedLocked(uint64_t at)
{
    stamp = std::max(stamp, at);
    wholeStamp = at;
    // An add or a remove after it is made again by a reading asked for
    // before it (see replaceSince): those before it no longer count.
    while (!edits.empty() && edits.front().stamp <= at) {
        editBytes -= edits.front().url.size();
        edits.pop_front();
    }
    editsFrom = std::max(editsFrom, at);
}

void FavList::editedLocked(bool add, const std::string& url, CallerBudget::PartE part)
{
    stamp = ChangeStamp::next();
    if (!ChangeStamp::readingsWait()) {
        // No reading asked for before this change waits, and one asked for
        // later has a higher stamp: none needs it, nor those before it.
        edits.clear();
        editBytes = 0;
        editsFrom = stamp;
        return;
    }
    edits.push_back(Edit{stamp, add, url, part});
    editBytes += url.size();
    while (edits.size() > scmMaxKeptEdits || editBytes > scmMaxKeptEditBytes) {
        // A reading asked for before this one leaves the list as it is.
        editsFrom = edits.front().stamp;
        editBytes -= edits.front().url.size();
        edits.pop_front();
    }
}

void FavList::changedOnceLocked()
{
    stamp = ChangeStamp::next();
    edits.clear();
    editBytes = 0;
    editsFrom = stamp;
}

bool FavList::changedSince(uint64_t since) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return stamp > since;
}

void FavList::clear()
{
    std::lock_guard<std::mutex> lk(mtx);
    favs.clear();
    reindexLocked();
    wholeChangedLocked(ChangeStamp::next());
}

std::vector<FavT> FavList::getFavs() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return favs;
}

size_t FavList::size() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return favs.size();
}

size_t FavList::bytes() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return partBytes[0] + partBytes[1];
}

size_t FavList::bytes(CallerBudget::PartE part) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return partBytes[slot(part)];
}

size_t FavList::entries(CallerBudget::PartE part) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return partEntries[slot(part)];
}

std::string FavList::getItem(uint64_t pos) const
{
    std::lock_guard<std::mutex> lk(mtx);
    for (const FavT& f : favs)
        if (f.pos == pos)
            return f.url;
    return std::string();
}

void FavList::sortFavs()
{
    std::lock_guard<std::mutex> lk(mtx);
    std::stable_sort(favs.begin(), favs.end(), [](const FavT& a, const FavT& b) { return a.pos < b.pos; });
    changedOnceLocked();
}

bool FavList::isDuplicate(const std::string& url) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return urls.count(url) != 0;
}

bool FavList::isNewLocked(const std::string& url) const { return !url.empty() && urls.count(url) == 0; }

void FavList::appendLocked(const std::string& url, uint64_t pos, CallerBudget::PartE part, size_t cost)
{
    favs.push_back(FavT{url, pos, part});
    urls.insert(url);
    partBytes[slot(part)] += cost;
    ++partEntries[slot(part)];
}

void FavList::appendCountedLocked(const std::string& url, uint64_t pos, CallerBudget::PartE part)
{
    const size_t cost = CallerBudget::cost(url);
    if (counted)
        CallerBudget::move(0, cost, part);
    appendLocked(url, pos, part, cost);
}

void FavList::addFav(const std::string& url)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty())
        return;
    if (isNewLocked(url))
        appendCountedLocked(url, favs.size() + 1, CallerBudget::eCommonByRoot);
    editedLocked(true, url, CallerBudget::eCommonByRoot);
}

FavList::AddE FavList::addFavBounded(const std::string& url, CallerBudget::PartE part)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url)) {
        if (!url.empty())
            editedLocked(true, url, part);
        return AddE::eIgnored;
    }
    if (favs.size() >= CallerBudget::scmMaxFavourites)
        return AddE::eFull;
    if (slot(part) == slot(CallerBudget::eCommonByOthers) &&
        partEntries[slot(part)] >= CallerBudget::scmOthersMaxFavourites)
        return AddE::eOthersFull;
    const size_t cost = CallerBudget::cost(url);
    if (counted && !CallerBudget::take(0, cost, part))
        return AddE::eOverBudget;
    appendLocked(url, favs.size() + 1, part, cost);
    editedLocked(true, url, part);
    return AddE::eAdded;
}

bool FavList::addItem(const std::string& url, uint64_t pos, CallerBudget::PartE part)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url))
        return false;
    appendCountedLocked(url, pos, part);
    changedOnceLocked();
    return true;
}

void FavList::removeFav(const std::string& url)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty())
        return;
    editedLocked(false, url, CallerBudget::eCommonByRoot);
    FavT gone;
    if (urls.erase(url) == 0 || !removeFirst(favs, url, &gone))
        return;
    size_t next[2] = {partBytes[0], partBytes[1]};
    next[slot(gone.part)] -= CallerBudget::cost(url);
    setBytesLocked(next);
    --partEntries[slot(gone.part)];
}

void FavList::replaceAll(std::vector<FavT> entries) { replaceSince(std::move(entries), ChangeStamp::scmEverything); }

FavList::InstallE FavList::replaceSince(std::vector<FavT> entries, uint64_t since)
{
    std::lock_guard<std::mutex> lk(mtx);
    InstallE done = InstallE::eReplaced;
    if (stamp > since) {
        // Changed after the reading was asked for. A later change of the
        // whole list holds what came after it already; without every add
        // and remove after since, the list stays as those made it.
        if (wholeStamp > since || editsFrom > since)
            return InstallE::eKept;
        // Otherwise the reading's entries come first, then those adds and
        // removes, as one call at a time made them (an add within the
        // lists' limits).
        std::unordered_set<std::string> in;
        size_t others = 0;
        for (const FavT& f : entries) {
            in.insert(f.url);
            others += slot(f.part);
        }
        for (const Edit& e : edits) {
            if (e.stamp <= since)
                continue;
            if (!e.add) {
                FavT gone;
                if (in.erase(e.url) != 0 && removeFirst(entries, e.url, &gone))
                    others -= slot(gone.part);
                continue;
            }
            const bool othersFull = slot(e.part) != 0 && others >= CallerBudget::scmOthersMaxFavourites;
            if (in.count(e.url) != 0 || entries.size() >= CallerBudget::scmMaxFavourites || othersFull)
                continue;
            entries.push_back(FavT{e.url, entries.size() + 1, e.part});
            in.insert(e.url);
            others += slot(e.part);
        }
        done = InstallE::eMadeAgain;
    }
    favs.swap(entries);
    reindexLocked();
    // The reading's own stamp: a reading asked for before it leaves the
    // list alone, one asked for after it takes this for an earlier change.
    // The adds and removes made again stay after it.
    wholeChangedLocked(done == InstallE::eMadeAgain ? since : ChangeStamp::ofReading(since));
    return done;
}

std::shared_ptr<FavList> SettingsDB::makeFavList() { return std::make_shared<FavList>(); }
