// A list of favourite addresses (remote-display or web).
#pragma once

#include "core/CallerBudget.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// One favourite: its address and its position, counted from 1; in a
// counted list, the part of the callers' budget its address counts in (of
// the caller who added it, or of the reading that brought it).
struct FavT {
    std::string url;
    uint64_t pos = 0;
    CallerBudget::PartE part = CallerBudget::eCommonByRoot;

    bool operator==(const FavT& o) const { return url == o.url && pos == o.pos; }
};

// The bus thread reads and edits the lists while the main loop may refill
// them from the file, so every operation locks and the getters return
// copies. The order of the entries is the order in which they are published
// and written; pos is the key for sorting and for getItem. Positions are
// contiguous when the entries came from addFav; entries read from the file
// keep the numbers of their IDs, which may have gaps.
//
// A counted list keeps its addresses' share of the callers' budget
// (CallerBudget) up to date, each in its entry's part; a list built aside
// while a file is read is not counted until its entries are installed in a
// counted one.
//
// Every change is stamped (ChangeStamp): a reading of the user file that a
// bus call asked for earlier installs what it read as at that moment
// (replaceSince). An add or a remove is a change also when the list held
// the address already (or did not): what it asked for holds after that
// reading too. While such a reading waits, the adds and removes are kept
// (scmMaxKeptEdits of them, scmMaxKeptEditBytes of addresses; beyond, the
// oldest go) so that it can make them again on top of what it read.
class FavList {
public:
    // What addFavBounded did.
    enum class AddE { eAdded, eIgnored, eFull, eOthersFull, eOverBudget };
    // What replaceSince did.
    enum class InstallE { eReplaced, eMadeAgain, eKept };

    static constexpr size_t scmMaxKeptEdits = CallerBudget::scmMaxFavourites;
    static constexpr size_t scmMaxKeptEditBytes = 256u << 10;

    explicit FavList(bool counted = true);
    virtual ~FavList();

    FavList(const FavList&) = delete;
    FavList& operator=(const FavList&) = delete;

    void clear();
    // The entries in list order.
    std::vector<FavT> getFavs() const;
    size_t size() const;
    // The addresses' cost in the user file (CallerBudget::cost), all together.
    size_t bytes() const;
    // The same of the entries that count in part.
    size_t bytes(CallerBudget::PartE part) const;
    // The entries that count in part.
    size_t entries(CallerBudget::PartE part) const;
    // The address of the first entry at that position; empty when none.
    std::string getItem(uint64_t pos) const;
    // Sorts by position; entries of equal position keep their order.
    void sortFavs();
    // An entry has exactly this address (letter case counts).
    bool isDuplicate(const std::string& url) const;
    // Appends the address at the next position (entries + 1); empty and
    // duplicate addresses are ignored. The daemon's own: root's part.
    void addFav(const std::string& url);
    // As addFav for an address a bus caller gives, counted in part (the
    // caller's): nothing changes when the list already holds
    // CallerBudget::scmMaxFavourites entries (eFull), when part is the
    // others' and holds scmOthersMaxFavourites of them (eOthersFull), or
    // when the address would grow that part of the callers' budget beyond
    // its size (eOverBudget). The others' entries thus never refuse root's
    // while root holds fewer than the others may not take.
    AddE addFavBounded(const std::string& url, CallerBudget::PartE part);
    // Appends the address at the given position, counted in part; empty
    // and duplicate addresses are ignored. False when it was ignored.
    bool addItem(const std::string& url, uint64_t pos, CallerBudget::PartE part = CallerBudget::eCommonByRoot);
    // Removes the first entry with this address; the entries after it move
    // one position down. An empty or absent address changes nothing.
    void removeFav(const std::string& url);
    // Replaces the whole content by the given entries at once, so readers
    // see either the old or the new list. The entries hold no address twice
    // (as a list built with addItem); each counts in its own part.
    void replaceAll(std::vector<FavT> entries);
    // As replaceAll, for a reading asked for at since (ChangeStamp): the
    // list then holds what one call at a time gives, the entries and then
    // the adds and removes made after since, in their order (within the
    // limits of scmMaxFavourites entries, the others' scmOthersMaxFavourites,
    // eMadeAgain). Left as it is (eKept) when the whole list was replaced
    // after since (a later reading, a reset), which holds those adds and
    // removes already, or when they were not all kept.
    InstallE replaceSince(std::vector<FavT> entries, uint64_t since);
    // The list was changed after since.
    bool changedSince(uint64_t since) const;

private:
    // An add or a remove of a caller, kept for a reading asked for before it.
    struct Edit {
        uint64_t stamp;
        bool add;
        std::string url;
        CallerBudget::PartE part;
    };
    // Under mtx: not empty and not in the list yet.
    bool isNewLocked(const std::string& url) const;
    // Under mtx: appends; its cost has been counted in the budget already.
    void appendLocked(const std::string& url, uint64_t pos, CallerBudget::PartE part, size_t cost);
    // Under mtx: appends and counts its cost (the daemon's own additions and
    // readings, checked before).
    void appendCountedLocked(const std::string& url, uint64_t pos, CallerBudget::PartE part);
    // Under mtx: the index and the byte totals follow favs.
    void reindexLocked();
    // Under mtx: stamps a change of the whole list at stamp (a reading's
    // own, or a new one): what came before it no longer counts.
    void wholeChangedLocked(uint64_t at);
    // Under mtx: stamps an add or a remove, kept while a reading waits.
    void editedLocked(bool add, const std::string& url, CallerBudget::PartE part);
    // Under mtx: stamps a change that is not made again (an entry at a
    // position of its own, a sort): a reading asked for before it leaves
    // the list as it is.
    void changedOnceLocked();
    void setBytesLocked(const size_t next[2]);
    static size_t slot(CallerBudget::PartE part) { return part == CallerBudget::eCommonByOthers ? 1 : 0; }

    const bool counted;
    mutable std::mutex mtx;
    std::vector<FavT> favs;
    std::unordered_set<std::string> urls;
    size_t partBytes[2] = {};   // root's, the others'
    size_t partEntries[2] = {}; // the same

    uint64_t stamp = 0;      // of the latest change
    uint64_t wholeStamp = 0; // of the latest change of the whole list
    std::deque<Edit> edits;  // adds and removes after wholeStamp, while a reading waits
    uint64_t editsFrom = 0;  // every edit stamped after this one is in edits
    size_t editBytes = 0;    // their addresses
};
