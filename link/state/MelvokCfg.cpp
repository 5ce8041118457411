#include "state/MelvokCfg.h"

std::shared_ptr<MelvokCfg> MelvokCfg::cfg()
{
    static std::shared_ptr<MelvokCfg> instance(new MelvokCfg());
    return instance;
}

uint8_t MelvokCfg::getProtVersion() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return protVersion;
}

void MelvokCfg::setProtVersion(uint8_t version)
{
    std::lock_guard<std::mutex> lock(mutex);
    protVersion = version;
}

bool MelvokCfg::isAnimationEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return animationEnabled;
}

void MelvokCfg::setAnimationEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex);
    animationEnabled = enabled;
}

std::string MelvokCfg::getStatusText() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return statusText;
}

void MelvokCfg::setStatusText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    statusText = text;
}

uint8_t MelvokCfg::getStatusZr() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return statusZr;
}

void MelvokCfg::setStatusZr(uint8_t status)
{
    std::lock_guard<std::mutex> lock(mutex);
    statusZr = status;
}

std::string MelvokCfg::getIpAddrZr() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return ipAddrZr;
}

void MelvokCfg::setIpAddrZr(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex);
    ipAddrZr = address;
}

std::string MelvokCfg::getText3() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return text3;
}

void MelvokCfg::setText3(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    text3 = text;
}

std::string MelvokCfg::getText4() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return text4;
}

void MelvokCfg::setText4(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    text4 = text;
}
