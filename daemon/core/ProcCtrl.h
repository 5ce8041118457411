// Starts and stops the panel's applications and tools.
#pragma once

// Application kinds; Startmode 0 to 4 maps onto the first five.
enum AppsE : unsigned char {
    eServiceApp = 0,
    eVncApp = 1,
    eWebApp = 2,
    eLinkUnit = 3,
    eTestLabApp = 4,
    eTouchCalib = 5,
    eCfgNtp = 6,
    eCfgTimeZone = 7,
    eTouchKeyCalib = 8,
};

// How the parent follows a started child.
enum ProcAttrE : unsigned char {
    eWait = 0,
    eRestart = 1,
    eConfigEvent = 2,
    eDetach = 3,
    eCalibResult = 4,
};

class ProcCtrl {
public:
    ProcCtrl() = default;
    virtual ~ProcCtrl() = default;
};
