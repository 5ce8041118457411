#include "input/KeyEventThread.h"

#include "config/DevConfig.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SClientHwOps.h"
#include "services/ServiceCtrl.h"

#include <chrono>
#include <limits>

KeyEventThread::KeyEventThread() = default;

KeyEventThread::~KeyEventThread()
{
    // A hold in progress ends now (its release is reported) and is waited
    // for; a finished one is reaped.
    stopThread();
}

void KeyEventThread::Init(const KeyBase* key, uint64_t msec)
{
    auto hw = SettingsDB::getInstance()->getServiceCtrl()->getService(Service::eClientHwOps);
    LOG_DEBUG << "KeyEventThread: Init!\n";
    std::shared_ptr<TouchKey> copy;
    if (key && key->isType(0)) {
        copy = std::make_shared<TouchKey>();
        static_cast<KeyBase&>(*copy) = *key;
    } else {
        LOG_ERROR << "KeyEventThread: This isn't implemented yet!\n";
    }
    std::lock_guard<std::mutex> lk(dataMtx);
    mpClientHwOps = std::move(hw);
    if (copy)
        mpKey = std::move(copy);
    mHoldMsec = msec;
}

void KeyEventThread::Run()
{
    std::shared_ptr<TouchKey> key;
    std::shared_ptr<Service::ServiceBase> service;
    uint64_t msec = 0;
    {
        std::lock_guard<std::mutex> lk(dataMtx);
        key = mpKey;
        service = mpClientHwOps;
        msec = mHoldMsec;
    }
    // Not running any more however Run ends.
    struct Done {
        KeyEventThread* t;
        ~Done() { t->clearRunning(); }
    } done{this};
    auto* hw = dynamic_cast<Service::SClientHwOps*>(service.get());
    if (!key || !hw)
        return;
    hw->setKey(key->keyPos, true);
    // The hold time is taken as a signed count: EmuKeyMsec 0 or negative
    // (widened to a huge unsigned number) holds for no time.
    const auto signedMsec = static_cast<int64_t>(msec);
    constexpr int64_t maxMsec = std::numeric_limits<int64_t>::max() / 1000000;
    if (signedMsec > 0)
        sleepFor(std::chrono::milliseconds(signedMsec < maxMsec ? signedMsec : maxMsec));
    hw->setKey(key->keyPos, false);
}
