// Ids of the system daemon's parameters that the link daemon reads and
// writes over the daemon's bus service (sent as "u").
#pragma once

#include <cstdint>

enum ParamE : uint32_t {
    eStartmode = 0,
    eHostname = 1,
    eMode = 2,
    eInternetAddress = 3,
    eSubnetmask = 4,
    eDefaultGateway = 5,
    eActivateDns = 6,
    eDnsDefaultDomain = 7,
    eDnsFromDhcp = 8,
    eDnsServer1 = 9,
    eDnsServer2 = 10,
    eDnsServer3 = 11,
    eScreenRotation = 24,
    eGifOffsetX = 25,
    eGifOffsetY = 26,
    eGifDelayMs = 27,
    eUpdateServerType = 61,
    eUpdateServerAddress = 66,
    eSelectedFavoriteVNC = 80,
    eShowBootlogoVNC = 86,
    eSelectedFavoriteWeb = 90,
    eShowBootlogoWeb = 92,
    eTimeZone = 101,
    eActivateDaylightSavingTime = 102,
    eLinkRuntimeText = 116,
    eCurrentDispBrightness = 142,
    eMemTotal = 150,
    eMemAvail = 151,
    eCPUUsage = 160,
    eNoCPUCores = 161,
    eCPUCoreUsageBase = 162,
    eNoTempSensors = 170,
    eTempSensorBase = 171,
    eShowZrStatus = 200,
    eUpdateSysStatus = 201,
};
