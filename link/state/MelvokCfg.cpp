/*
 * Gives the process one shared state object whose fields are read and written one at a time under
 * a single mutex. Each call locks for itself, so two getters in a row may see values from before
 * and after another thread's write.
 */
#include "state/MelvokCfg.h"

std::shared_ptr<MelvokCfg> MelvokCfg::cfg()
{
    // new is used because std::make_shared cannot reach the private constructor.
    static std::shared_ptr<MelvokCfg> instance(new MelvokCfg());
    return instance;
}

uint8_t MelvokCfg::getProtVersion() const { return locked(protVersion); }

void MelvokCfg::setProtVersion(uint8_t version) { setLocked(protVersion, version); }

bool MelvokCfg::isAnimationEnabled() const { return locked(animationEnabled); }

void MelvokCfg::setAnimationEnabled(bool enabled) { setLocked(animationEnabled, enabled); }

// Returns a copy, which stays valid when another thread sets the text.
std::string MelvokCfg::getStatusText() const { return locked(statusText); }

void MelvokCfg::setStatusText(const std::string& text) { setLocked(statusText, text); }

uint8_t MelvokCfg::getStatusZr() const { return locked(statusZr); }

void MelvokCfg::setStatusZr(uint8_t status) { setLocked(statusZr, status); }

std::string MelvokCfg::getIpAddrZr() const { return locked(ipAddrZr); }

void MelvokCfg::setIpAddrZr(const std::string& address) { setLocked(ipAddrZr, address); }

std::string MelvokCfg::getText3() const { return locked(text3); }

void MelvokCfg::setText3(const std::string& text) { setLocked(text3, text); }

std::string MelvokCfg::getText4() const { return locked(text4); }

void MelvokCfg::setText4(const std::string& text) { setLocked(text4, text); }
