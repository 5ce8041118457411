// The daemon's vocabulary of configuration-object names.
#pragma once

#include <cstddef>

// X-macro list of the names, in their fixed order.
#define TVX_PARAM_NAMES(X) \
    X(CfgPath) \
    X(CfgFile) \
    X(BrightDrv) \
    X(BklFileDrv) \
    X(MinBrightness) \
    X(BrightnessFactor) \
    X(ModulIDFile) \
    X(ScreenRotationPath) \
    X(TouchInversionPath) \
    X(TouchAxesSwapPath) \
    X(EnvPath) \
    X(VncCmd) \
    X(WebCmd) \
    X(CfgCmd) \
    X(TouchCalibCmd) \
    X(TouchKeyCalibCmd) \
    X(DispServerCmd) \
    X(User) \
    X(HomeDir) \
    X(HomeBtnSec) \
    X(MouseHomeSec) \
    X(EvDevTimeout) \
    X(KvrHomeBtn) \
    X(KvrHomeBtnPos) \
    X(KvrHomeBtnSupport) \
    X(KvrBadTouchKey) \
    X(KvrBadTouchKeyPos) \
    X(KvrBadTouchKeySupport) \
    X(KvrTouchKeyOffset) \
    X(KvrTouchKeySupport) \
    X(SharedMemName) \
    X(EmuKeyMsec) \
    X(GestureSupport) \
    X(GestureAreaSize) \
    X(GestureDeviation) \
    X(BeeperPath) \
    X(Unused) \
    X(CfgNtpCmd) \
    X(CfgTimeZoneCmd) \
    X(SerialDev) \
    X(SerialCycle) \
    X(HwapiCycle) \
    X(TavrixPluginPath) \
    X(HwapiMenuKey) \
    X(HWRevisionPath) \
    X(SerialNoPath) \
    X(DeviceIDPath) \
    X(ImgVersionPath) \
    X(TemperaturePaths) \
    X(TempMonCylce) \
    X(DBusUserSession) \
    X(DBusUserSessionFile) \
    X(BrowserCertService) \
    X(OpcUaService) \
    X(OpcUaNamespace) \
    X(OpcUaDeviceType) \
    X(BlVersionPath) \
    X(SetupOsVersionPath) \
    X(IsWaylandSys) \
    X(IsXServerSys) \
    X(UsbMonDevs) \
    X(UsbFilePaths) \
    X(EthDev) \
    X(MelvokApp) \
    X(DefaultValueOverrides) \
    X(EvDevMouseSupport) \
    X(TestLabMode) \
    X(TestLabApp) \
    X(IsHypervisorSys) \
    X(ModulID) \
    X(ShortModulID) \
    X(ImgBaseName) \
    X(SerialNo) \
    X(HWRev) \
    X(ImageVersion) \
    X(DeviceID) \
    X(BlVersion) \
    X(SetupOsVersion) \
    X(ActualScrRotation) \
    X(ImageSigned) \
    X(ScreenWidth) \
    X(ScreenHeight) \
    X(CurrentDispBrightness) \
    X(MaxTouchPoints) \
    X(Startmode) \
    X(Hostname) \
    X(Mode) \
    X(InternetAddress) \
    X(Subnetmask) \
    X(DefaultGateway) \
    X(ActivateDns) \
    X(DnsDefaultDomain) \
    X(DnsServer1) \
    X(DnsServer2) \
    X(DnsServer3) \
    X(GetDnsFromDhcp) \
    X(DnsFromDhcp) \
    X(Displaybrightness) \
    X(Screensaver) \
    X(Screensaverwaittime) \
    X(Screensavertype) \
    X(ScreenRotation) \
    X(GifOffsetX) \
    X(GifOffsetY) \
    X(GifDelayMs) \
    X(Buzzer) \
    X(ActivateBuzzer) \
    X(Buzzersource) \
    X(Buzzerfrequency) \
    X(Buzzerduration) \
    X(Buttonusage) \
    X(ActivateOpenService) \
    X(ButtonOverride) \
    X(ButtonOverrideValue) \
    X(USBmemoryshare) \
    X(USBmemshare) \
    X(Usermemoryshare) \
    X(Usermemshare) \
    X(PasswordCIFS) \
    X(PasswordCIFSEncrypt) \
    X(PasswordCIFSEncrypted) \
    X(GetUpdateServerFromDhcp) \
    X(UpdateServerFromDhcp) \
    X(UpdateServerType) \
    X(UpdateServerUser) \
    X(UpdateServerPassword) \
    X(PasswordUpdateServerEncrypt) \
    X(PasswordUpdateServerEncrypted) \
    X(UpdateServerAddress) \
    X(PasswordService) \
    X(PasswordServiceEncrypt) \
    X(PasswordServiceEncrypted) \
    X(SelectedFavoriteVNC) \
    X(RFBextension) \
    X(ActivateRFBext) \
    X(LocalScaling) \
    X(PasswordVNC) \
    X(PasswordVNCEncrypt) \
    X(PasswordVNCEncrypted) \
    X(ShowBootlogoVNC) \
    X(BgColorVNC) \
    X(SelectedFavoriteWeb) \
    X(BrowserVKeyboard) \
    X(ShowBootlogoWeb) \
    X(WebDeveloperMode) \
    X(WebDeveloperPort) \
    X(DisablePinchZoom) \
    X(EnableViewportOvrd) \
    X(ViewportOvrd) \
    X(ActivateNtpClient) \
    X(TimeZone) \
    X(ActivateDaylightSavingTime) \
    X(NtpServer1) \
    X(NtpServer2) \
    X(NtpServer3) \
    X(NtpServer4) \
    X(ActivateOpcUaServer) \
    X(OpcUaPort) \
    X(UserIdentifyToken) \
    X(OpcUaUsername) \
    X(OpcUaPassword) \
    X(ShowZrStatus) \
    X(UpdateSysStatus) \
    X(TestLabGUIMode) \
    X(TestLabUSB1Test) \
    X(TestLabUSB2Test) \
    X(TestLabETHTest1) \
    X(TestLabETHTest2) \
    X(TestLabETHTest1Addr) \
    X(TestLabETHTest2Addr) \
    X(TestLabStressTest) \
    X(TestLabMemTestSize) \
    X(MemTotal) \
    X(MemAvail) \
    X(CPUUsage) \
    X(NoCPUCores) \
    X(CPUCoreUsage) \
    X(NoTempSensors) \
    X(TempSensor) \
    X(UsbStatus)

namespace ParamNames {

// The four level names come first in the shared list.
// Constant-initialised, so they are usable while static objects are built.
inline constexpr char debug[] = "debug";
// An array rather than a pointer: it decays to const char* when passed on, while sizeof still
// counts the terminating zero, so sizeof(info) is 5 for 4 characters. constexpr alone would give
// internal linkage and thus a separate copy in each source file that includes this header; inline
// makes them share one definition.
inline constexpr char info[] = "info";
// The level names are not part of the X-macro, so their text is spelled a second time in the array
// of all names below. A change here must be repeated there, or the constant and the listed name
// would differ.
inline constexpr char warning[] = "warning";
// This constant and the element of the array below with the same text need not share an address,
// since merging equal literals is left to the compiler. Compare names by content, not by pointer.
inline constexpr char error[] = "error";

// The identifier and its text come from one token and so cannot drift apart: X(CfgPath) becomes
// inline constexpr char CfgPath[] = "CfgPath". The # operator takes the token as spelled, but the
// plain n is macro-expanded; if a header included earlier defined a macro of the same name, the
// declared identifier would change while the text stayed.
#define TVX_PARAM_NAME_DECL(n) inline constexpr char n[] = #n;
// One declaration results per list entry, and each ends with the semicolon inside the helper
// macro, so none follows here. A name entered twice in the list is a redefinition and stops the
// build, as does an entry called debug, info, warning, error, all or count, which this namespace
// already uses.
TVX_PARAM_NAMES(TVX_PARAM_NAME_DECL)
#undef TVX_PARAM_NAME_DECL

// All names in order: the level names, then the names above.
#define TVX_PARAM_NAME_STR(n) #n,
inline constexpr const char* all[] = {"debug", "info", "warning", "error", TVX_PARAM_NAMES(TVX_PARAM_NAME_STR)};
#undef TVX_PARAM_NAME_STR
// Valid indexes into the array run from 0 to count - 1. The level names are included: debug is at
// 0, CfgPath at 4 and CfgFile at 5. A name added to the list raises the count by itself, and one
// inserted in the middle shifts the index of those behind it. The division works only while the
// operand is a real array; on a pointer it would give 1.
inline constexpr size_t count = sizeof(all) / sizeof(all[0]);

} // namespace ParamNames
