#include "config/FavList.h"

#include "core/CallerBudget.h"
#include "core/SettingsDB.h"

#include <algorithm>
#include <limits>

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

void FavList::clear()
{
    std::lock_guard<std::mutex> lk(mtx);
    favs.clear();
    reindexLocked();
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
    if (isNewLocked(url))
        appendCountedLocked(url, favs.size() + 1, CallerBudget::eCommonByRoot);
}

FavList::AddE FavList::addFavBounded(const std::string& url, CallerBudget::PartE part)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url))
        return AddE::eIgnored;
    if (favs.size() >= CallerBudget::scmMaxFavourites)
        return AddE::eFull;
    if (slot(part) == slot(CallerBudget::eCommonByOthers) &&
        partEntries[slot(part)] >= CallerBudget::scmOthersMaxFavourites)
        return AddE::eOthersFull;
    const size_t cost = CallerBudget::cost(url);
    if (counted && !CallerBudget::take(0, cost, part))
        return AddE::eOverBudget;
    appendLocked(url, favs.size() + 1, part, cost);
    return AddE::eAdded;
}

bool FavList::addItem(const std::string& url, uint64_t pos, CallerBudget::PartE part)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url))
        return false;
    appendCountedLocked(url, pos, part);
    return true;
}

void FavList::removeFav(const std::string& url)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty() || urls.erase(url) == 0)
        return;
    auto it = std::find_if(favs.begin(), favs.end(), [&](const FavT& f) { return f.url == url; });
    if (it == favs.end())
        return;
    size_t next[2] = {partBytes[0], partBytes[1]};
    next[slot(it->part)] -= CallerBudget::cost(url);
    setBytesLocked(next);
    --partEntries[slot(it->part)];
    it = favs.erase(it);
    for (; it != favs.end(); ++it)
        --it->pos;
}

void FavList::replaceAll(std::vector<FavT> entries)
{
    std::lock_guard<std::mutex> lk(mtx);
    favs.swap(entries);
    reindexLocked();
}

std::shared_ptr<FavList> SettingsDB::makeFavList() { return std::make_shared<FavList>(); }
