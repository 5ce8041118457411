// libdurnak: passes key, LED and temperature states to the real-time side
// through a named POSIX shared memory object (layout in DurnakLayout.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class Durnak {
public:
    Durnak();
    virtual ~Durnak();
    Durnak(const Durnak&) = delete;
    Durnak& operator=(const Durnak&) = delete;

    // Opens the shared memory object `name` ("/" is put in front when
    // missing). create: make it when missing and start from a cleared state
    // (the writer's side); otherwise attach to an existing one. size: bytes of
    // the object; smaller than the layout fails. A second Init replaces the
    // first. False on failure; the setters then do nothing.
    bool Init(bool create, const std::string& name, unsigned size);

    bool setKeyCount(uint8_t count);
    bool setLedCount(uint8_t count);
    // 16 words.
    bool setLedMatrix(uint16_t* matrix);
    // Any key number is kept as the last change; positions below 128 also
    // in the key bits.
    bool setKey(uint64_t key, bool pressed);
    bool setTempCount(uint8_t count);
    // Indexes from 32 on are refused.
    bool setTemp(uint64_t index, int32_t value);

    bool isOpen() const;

private:
    void close();
    template <typename F> bool change(F f);

    mutable std::mutex mtx;
    int fd = -1;
    void* mem = nullptr;
    size_t memSize = 0;
};
