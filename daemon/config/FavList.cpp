#include "config/FavList.h"

#include "core/CallerBudget.h"
#include "core/SettingsDB.h"

#include <algorithm>
#include <limits>

FavList::FavList(bool counted) : counted(counted) {}

FavList::~FavList()
{
    if (counted)
        CallerBudget::move(totalBytes, 0);
}

void FavList::setBytesLocked(size_t next)
{
    if (counted)
        CallerBudget::move(totalBytes, next);
    totalBytes = next;
}

void FavList::reindexLocked()
{
    urls.clear();
    size_t n = 0;
    for (const FavT& f : favs) {
        urls.insert(f.url);
        n += CallerBudget::cost(f.url);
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
    return totalBytes;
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

void FavList::appendLocked(const std::string& url, uint64_t pos, size_t cost)
{
    favs.push_back(FavT{url, pos});
    urls.insert(url);
    totalBytes += cost;
}

void FavList::appendCountedLocked(const std::string& url, uint64_t pos)
{
    const size_t cost = CallerBudget::cost(url);
    if (counted)
        CallerBudget::move(0, cost);
    appendLocked(url, pos, cost);
}

void FavList::addFav(const std::string& url)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (isNewLocked(url))
        appendCountedLocked(url, favs.size() + 1);
}

FavList::AddE FavList::addFavBounded(const std::string& url, size_t maxEntries)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url))
        return AddE::eIgnored;
    if (favs.size() >= maxEntries)
        return AddE::eFull;
    const size_t cost = CallerBudget::cost(url);
    if (counted && !CallerBudget::take(0, cost))
        return AddE::eOverBudget;
    appendLocked(url, favs.size() + 1, cost);
    return AddE::eAdded;
}

bool FavList::addItem(const std::string& url, uint64_t pos)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!isNewLocked(url))
        return false;
    appendCountedLocked(url, pos);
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
    setBytesLocked(totalBytes - CallerBudget::cost(url));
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
