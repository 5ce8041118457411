// A list of favourite addresses (remote-display or web).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One favourite: its address and its position, counted from 1.
struct FavT {
    std::string url;
    uint64_t pos = 0;

    bool operator==(const FavT& o) const { return url == o.url && pos == o.pos; }
};

// The bus thread reads and edits the lists while the main loop may refill
// them from the file, so every operation locks and the getters return
// copies. The order of the entries is the order in which they are published
// and written; pos is the key for sorting and for getItem. Positions are
// contiguous when the entries came from addFav; entries read from the file
// keep the numbers of their IDs, which may have gaps.
class FavList {
public:
    FavList() = default;
    virtual ~FavList();

    FavList(const FavList&) = delete;
    FavList& operator=(const FavList&) = delete;

    void clear();
    // The entries in list order.
    std::vector<FavT> getFavs() const;
    size_t size() const;
    // The address of the first entry at that position; empty when none.
    std::string getItem(uint64_t pos) const;
    // Sorts by position; entries of equal position keep their order.
    void sortFavs();
    // An entry has exactly this address (letter case counts).
    bool isDuplicate(const std::string& url) const;
    // Appends the address at the next position (entries + 1); empty and
    // duplicate addresses are ignored.
    void addFav(const std::string& url);
    // As addFav, but only while the list holds fewer than maxEntries
    // entries: false when the address would have been appended but the
    // list is full (nothing changes then), else true.
    bool addFavBounded(const std::string& url, size_t maxEntries);
    // Appends the address at the given position; empty and duplicate
    // addresses are ignored.
    void addItem(const std::string& url, uint64_t pos);
    // Removes the first entry with this address; the entries after it move
    // one position down. An empty or absent address changes nothing.
    void removeFav(const std::string& url);
    // Replaces the whole content by the given entries at once, so readers
    // see either the old or the new list.
    void replaceAll(std::vector<FavT> entries);

private:
    bool isDuplicateLocked(const std::string& url) const;

    mutable std::mutex mtx;
    std::vector<FavT> favs;
};
