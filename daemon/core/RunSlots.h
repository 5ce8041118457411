// Places for programs that bus callers have the daemon run at once, in two
// parts: root's, and all other callers' together. A caller other than root
// never takes a place of root's part.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

class RunSlots {
public:
    // Held while the program waits or runs; the place is free again when
    // the last copy is released.
    using Hold = std::shared_ptr<void>;

    RunSlots(size_t rootPart, size_t othersPart) : state(std::make_shared<State>(rootPart, othersPart)) {}

    // A place of the caller's part; null when that part is full.
    Hold take(bool root)
    {
        std::lock_guard<std::mutex> lk(state->mtx);
        size_t& used = root ? state->rootUsed : state->othersUsed;
        if (used >= (root ? state->rootPart : state->othersPart))
            return nullptr;
        ++used;
        std::shared_ptr<State> s = state;
        return Hold(s.get(), [s, root](void*) {
            std::lock_guard<std::mutex> l(s->mtx);
            --(root ? s->rootUsed : s->othersUsed);
        });
    }

    // Places of that part held now.
    size_t taken(bool root) const
    {
        std::lock_guard<std::mutex> lk(state->mtx);
        return root ? state->rootUsed : state->othersUsed;
    }

    size_t part(bool root) const { return root ? state->rootPart : state->othersPart; }

private:
    // Shared with the holds, which may outlive this object.
    struct State {
        State(size_t root, size_t others) : rootPart(root), othersPart(others) {}
        const size_t rootPart;
        const size_t othersPart;
        std::mutex mtx;
        size_t rootUsed = 0;
        size_t othersUsed = 0;
    };
    std::shared_ptr<State> state;
};
