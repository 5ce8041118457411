// The order of changes of the user configuration in memory: one counter for
// the whole process, which only grows, stamps every change of a user
// parameter, of a favourites list and of the user key and LED lists,
// whoever makes it (a bus caller, the daemon, a reading of the file).
//
// A reading of the user configuration that a bus call asks for (a reload,
// a reset, an import) runs later, on the file service's worker, behind the
// work queued before it. Its effect must be the one it would have had when
// the daemon took the call: the call takes a stamp of its own then
// (Since), and the reading leaves alone what was changed after it, which
// keeps what the later call set. What the reading changes carries the
// reading's stamp: a reading asked for before it, which the worker may run
// after it (root's jobs go first), leaves that alone too, and one asked
// for after it takes it for an earlier change. A reading of the daemon's
// own (start-up, the main loop's re-reads) applies everything
// (scmEverything) and stamps its changes as made now.
#pragma once

#include <cstdint>
#include <limits>

namespace ChangeStamp {

// The value of a reading that applies everything: no change is later.
constexpr uint64_t scmEverything = std::numeric_limits<uint64_t>::max();

// A new change's stamp, larger than every one before.
uint64_t next();
// The stamp of a change that a reading asked for at since makes: since
// itself, or a new one for a reading that applies everything.
uint64_t ofReading(uint64_t since);
// The stamp of the latest change (0 before the first).
uint64_t now();
// Whether a reading taken with Since waits to be applied: while one does,
// the owners of relative changes (adding to and removing from a list) keep
// them so that the reading can apply them again on top of what it reads.
bool readingsWait();

// The moment a reading was asked for, held while the reading waits. An
// empty one (made by default) stands for a reading that applies
// everything and is not counted as waiting.
class Since {
public:
    Since() = default;
    ~Since();
    Since(Since&& o) noexcept;
    Since& operator=(Since&& o) noexcept;
    Since(const Since&) = delete;
    Since& operator=(const Since&) = delete;

    // Counts a reading as waiting, then takes a new stamp: a change that
    // does not find it waiting has a lower one.
    static Since take();

    // A later call that the same reading answers (an identical request
    // joined to it): the reading's effect is that of the later call (a new
    // stamp).
    void raise();
    uint64_t value() const { return taken ? at : scmEverything; }

private:
    void release();

    bool taken = false;
    uint64_t at = 0;
};

} // namespace ChangeStamp
