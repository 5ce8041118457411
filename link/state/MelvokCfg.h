// The link state: what the runtime reported and what the idle screen is to
// show. Written by the request handlers and the hand-over of the
// configuration, read by the status service's property getters on their own
// thread; every access is under the object's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class MelvokCfg {
public:
    static constexpr const char* scmWaitingText = "Waiting for configuration...";

    virtual ~MelvokCfg() = default;
    MelvokCfg(const MelvokCfg&) = delete;
    MelvokCfg& operator=(const MelvokCfg&) = delete;

    // The one object of the process, created on the first call (from any thread).
    static std::shared_ptr<MelvokCfg> cfg();

    uint8_t getProtVersion() const;
    void setProtVersion(uint8_t version);
    bool isAnimationEnabled() const;
    void setAnimationEnabled(bool enabled);
    std::string getStatusText() const;
    void setStatusText(const std::string& text);
    uint8_t getStatusZr() const;
    void setStatusZr(uint8_t status);
    std::string getIpAddrZr() const;
    void setIpAddrZr(const std::string& address);
    std::string getText3() const;
    void setText3(const std::string& text);
    std::string getText4() const;
    void setText4(const std::string& text);

private:
    MelvokCfg() = default;

    template <typename T> T locked(const T& field) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }
    template <typename T> void setLocked(T& field, const T& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        field = value;
    }

    mutable std::mutex mutex;
    uint8_t protVersion = 0;
    bool animationEnabled = true;
    std::string statusText = scmWaitingText;
    uint8_t statusZr = 0;
    std::string ipAddrZr;
    std::string text3;
    std::string text4;
};
