// The held emulated key: a one-shot thread that reports one touch key as
// pressed, keeps it pressed for a fixed time and reports it released, through
// the client-hardware service (shared memory and the KeyActivity signal).
// The input reader prepares it at each of its starts (Init) and starts it
// on a short press of the home key; while a hold runs, a further start does
// nothing.
//
// The thread stays joinable: a finished hold is reaped by the next start,
// and the destructor ends a hold in progress (its release is still
// reported) and waits for the thread. Init may run while a hold is in
// progress; the hold keeps the key and the service it began with.
#pragma once

#include "core/ThreadBase.h"

#include <cstdint>
#include <memory>
#include <mutex>

class KeyBase;
class TouchKey;
namespace Service {
class ServiceBase;
}

class KeyEventThread : public ThreadBase {
public:
    KeyEventThread();
    ~KeyEventThread() override;

    // Takes the client-hardware service, a copy of key (a touch key; for
    // another kind the earlier copy stays, with an error line) and the hold
    // time in milliseconds.
    void Init(const KeyBase* key, uint64_t msec);
    void Run() override;

private:
    std::mutex dataMtx; // guards the three below
    std::shared_ptr<TouchKey> mpKey;
    std::shared_ptr<Service::ServiceBase> mpClientHwOps;
    uint64_t mHoldMsec = 0;
};
