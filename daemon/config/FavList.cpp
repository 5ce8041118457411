#include "config/FavList.h"

#include "core/SettingsDB.h"

#include <algorithm>
#include <limits>

FavList::~FavList() = default;

void FavList::clear()
{
    std::lock_guard<std::mutex> lk(mtx);
    favs.clear();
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

bool FavList::isDuplicateLocked(const std::string& url) const
{
    return std::any_of(favs.begin(), favs.end(), [&](const FavT& f) { return f.url == url; });
}

bool FavList::isDuplicate(const std::string& url) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return isDuplicateLocked(url);
}

void FavList::addFav(const std::string& url) { addFavBounded(url, std::numeric_limits<size_t>::max()); }

bool FavList::addFavBounded(const std::string& url, size_t maxEntries)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty() || isDuplicateLocked(url))
        return true;
    if (favs.size() >= maxEntries)
        return false;
    favs.push_back(FavT{url, static_cast<uint64_t>(favs.size()) + 1});
    return true;
}

void FavList::addItem(const std::string& url, uint64_t pos)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty() || isDuplicateLocked(url))
        return;
    favs.push_back(FavT{url, pos});
}

void FavList::removeFav(const std::string& url)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (url.empty())
        return;
    auto it = std::find_if(favs.begin(), favs.end(), [&](const FavT& f) { return f.url == url; });
    if (it == favs.end())
        return;
    it = favs.erase(it);
    for (; it != favs.end(); ++it)
        --it->pos;
}

void FavList::replaceAll(std::vector<FavT> entries)
{
    std::lock_guard<std::mutex> lk(mtx);
    favs.swap(entries);
}

std::shared_ptr<FavList> SettingsDB::makeFavList() { return std::make_shared<FavList>(); }
