// Parameter ids: the numbers by which configuration objects are addressed
// over the bus. Compared as signed 32-bit integers; unsigned on the bus.
#pragma once

#include <cstdint>

enum ParamE : int32_t {
    // Registered by the platform plug-in.
    eDefaultHostname = 113,
    eLinkRuntimeText = 116,
    eActualScrRotation = 141,

    // Run-time values.
    eScreenWidth = 117,
    eScreenHeight = 118,
    eMaxTouchPoints = 121,
    eCurrentDispBrightness = 142,

    // Daemon-configuration values with fixed ids.
    eOpcUaNamespace = 132,
    eOpcUaDeviceType = 133,

    // Diagnostic values.
    eMemTotal = 150,
    eMemAvail = 151,
    eUsbStatusBase = 152,
    eCPUUsage = 160,
    eNoCPUCores = 161,
    eCPUCoreUsageBase = 162,
    eNoTempSensors = 170,
    eTempSensorBase = 171,
};

inline ParamE toParamE(int32_t v) { return static_cast<ParamE>(v); }
