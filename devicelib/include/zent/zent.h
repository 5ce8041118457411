/* libzent: access to the device's system controller and the operator panels
 * behind it.
 *
 * Every operation exists twice: ZentX<Op> takes a connection handle from
 * ZentXOpen as its first argument, Zent<Op> works on the library's default
 * connection, opened when the library is loaded. Both return 1 for success
 * and 0 for failure; a failure sets errno and is kept as the connection's last
 * error (process-wide when there is no usable connection), which
 * ZentXGetLastError / ZentGetLastError return as an errno value.
 *
 * Byte-sized and boolean values cross the interface as one byte or as an
 * unsigned 32-bit word, as library setting 0 says (ZentSetLibConfig); texts
 * are written only while setting 1 is 1.
 *
 * Different handles may be used from different threads; one handle must not
 * be used by two threads at once.
 */
#ifndef ZENT_ZENT_H
#define ZENT_ZENT_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the calls by which a program reads and changes values of a controller, its system
   modules and the modules of its panels. Many value calls share one shape: a numeric id chooses
   the value, module or panel numbers say where, and an untyped pointer with a byte count receives
   or supplies the data. The caller therefore has to know which type belongs to an id. The macro
   keeps a function exported even when the library is built with hidden symbols. */
#define ZENT_API __attribute__((visibility("default")))

/* Progress of a file transfer in percent; returning false cancels it. */
typedef bool (*TransferCallback)(uint32_t percent, void* user);

/* Connections and library settings */
ZENT_API int ZentXOpen(void** handle);
/* Takes the handle itself, not its address as the open call does, so the caller's variable still
   holds the old pointer afterwards and must not be used again. */
ZENT_API int ZentXClose(void* handle);
/* Returns the error number itself, so the usual test for 1 as success does not apply here. */
ZENT_API uint32_t ZentXGetLastError(void* handle);
/* Copy errno or this value before further library or stdio calls if it is needed later;
   zent_device_type.c saves errno before it prints. */
ZENT_API uint32_t ZentGetLastError(void);
ZENT_API int ZentXSetLibConfig(void* handle, uint32_t id, const void* value, uint32_t size);
/* Changing setting 0 changes how many bytes later calls store for byte-sized results, so it has to
   agree with the buffers of all code that uses the affected connection. */
ZENT_API int ZentSetLibConfig(uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentXGetLibConfig(void* handle, uint32_t id, void* value, uint32_t size);
/* Lets code that did not choose the settings find out the width in force before it passes buffers
   to calls without a size argument. */
ZENT_API int ZentGetLibConfig(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetDeviceType(void* handle, uint32_t* type);
/* The output is always a 32-bit word, as its pointer type shows. zent_values.c also uses this call
   as a first test of whether a controller can be reached. */
ZENT_API int ZentGetDeviceType(uint32_t* type);
ZENT_API int ZentXGetLastValue(void* handle, uint32_t id, void* value, uint32_t size);
/* Gives details that an errno value cannot carry. After a failed download zent_firmware.c reads id
   0 as the stage and id 1 as a detail, four bytes each; it reads id 0 after a successful one too. */
ZENT_API int ZentGetLastValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXDebug(void* handle, void* data, uint32_t size);
ZENT_API int ZentDebug(void* data, uint32_t size);
ZENT_API int ZentXIoControl(void* handle, uint32_t request, void* argument, uint32_t inSize, void* out,
                            uint32_t outSize, void* returned);
/* Input and output have separate buffers and separate sizes. The argument pointer is not const, so
   the signature does not promise that the input stays unchanged. */
ZENT_API int ZentIoControl(uint32_t request, void* argument, uint32_t inSize, void* out, uint32_t outSize,
                           void* returned);

/* Raw controller access: sizes 1 or 4, commands of at most 16 (256) bytes */
ZENT_API int ZentXReadVloxRegister(void* handle, uint32_t reg, void* value, uint32_t size);
/* The size must match the object behind the pointer: zent_device_type.c reads register 40 into a
   uint8_t with size 1, while size 4 would need a four-byte object. */
ZENT_API int ZentReadVloxRegister(uint32_t reg, void* value, uint32_t size);
ZENT_API int ZentXWriteVloxRegister(void* handle, uint32_t reg, const void* value, uint32_t size);
ZENT_API int ZentWriteVloxRegister(uint32_t reg, const void* value, uint32_t size);
ZENT_API int ZentXReadVloxPanelRegister(void* handle, uint32_t reg, void* value, uint32_t size);
/* Has no panel argument, unlike the panel-module calls further down, so the caller cannot name a
   panel here. */
ZENT_API int ZentReadVloxPanelRegister(uint32_t reg, void* value, uint32_t size);
ZENT_API int ZentXWriteVloxPanelRegister(void* handle, uint32_t reg, const void* value, uint32_t size);
ZENT_API int ZentWriteVloxPanelRegister(uint32_t reg, const void* value, uint32_t size);
ZENT_API int ZentXReadVloxCommand(void* handle, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* data,
                                  uint32_t length, uint32_t timeoutMs);
/* The command is 8 bits and the index 16 bits wide, and C narrows larger arguments silently: a
   command of 0x1FF would arrive as 0xFF. The length is in bytes and the timeout in milliseconds. */
ZENT_API int ZentReadVloxCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* data,
                                 uint32_t length, uint32_t timeoutMs);
ZENT_API int ZentXReadVloxCommand256(void* handle, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                     void* data, uint32_t length, uint32_t timeoutMs);
/* Same parameters as the shorter form, so the length decides between them: 16 bytes fit either
   call, 17 need this one. */
ZENT_API int ZentReadVloxCommand256(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* data,
                                    uint32_t length, uint32_t timeoutMs);
ZENT_API int ZentXWriteVloxCommand(void* handle, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                   const void* data, uint32_t length, uint32_t timeoutMs);
/* The data is const here, so a constant table can be sent without a cast; the read form needs
   writable memory of at least the given length. */
ZENT_API int ZentWriteVloxCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                  uint32_t length, uint32_t timeoutMs);
ZENT_API int ZentXWriteVloxCommand256(void* handle, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                      const void* data, uint32_t length, uint32_t timeoutMs);
ZENT_API int ZentWriteVloxCommand256(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                     uint32_t length, uint32_t timeoutMs);

/* Firmware image files */
ZENT_API int ZentXUploadFile(void* handle, const char* path, uint32_t target, TransferCallback callback, void* user);
/* Upload means from the device into a file, so the path names the output. zent_firmware.c relies
   on this when it uploads a target and compares the resulting file with the image it sent before. */
ZENT_API int ZentUploadFile(const char* path, uint32_t target, TransferCallback callback, void* user);
ZENT_API int ZentXUploadModuleFile(void* handle, const char* path, uint32_t target, uint8_t module,
                                   TransferCallback callback, void* user);
/* The target comes before the module number. Both are plain integers, so swapped arguments compile
   and address something else. */
ZENT_API int ZentUploadModuleFile(const char* path, uint32_t target, uint8_t module, TransferCallback callback,
                                  void* user);
ZENT_API int ZentXUploadPanelModuleFile(void* handle, const char* path, uint32_t target, uint8_t panel,
                                        uint8_t module, TransferCallback callback, void* user);
/* The order is target, panel, module, while the value calls put the panel right after the id. In
   zent_firmware.c the arguments 0, panel, 1 mean target 0 and module 1 of that panel. */
ZENT_API int ZentUploadPanelModuleFile(const char* path, uint32_t target, uint8_t panel, uint8_t module,
                                       TransferCallback callback, void* user);
ZENT_API int ZentXDownloadFile(void* handle, const char* path, uint32_t target, TransferCallback callback,
                               void* user);
/* Download is the direction towards the device: the file is the input and must exist beforehand.
   The user pointer is handed to the callback as it is, so what it points to must stay alive during
   the transfer. */
ZENT_API int ZentDownloadFile(const char* path, uint32_t target, TransferCallback callback, void* user);
ZENT_API int ZentXDownloadModuleFile(void* handle, const char* path, uint32_t target, uint8_t module,
                                     TransferCallback callback, void* user);
ZENT_API int ZentDownloadModuleFile(const char* path, uint32_t target, uint8_t module, TransferCallback callback,
                                    void* user);
ZENT_API int ZentXDownloadPanelModuleFile(void* handle, const char* path, uint32_t target, uint8_t panel,
                                          uint8_t module, TransferCallback callback, void* user);
/* On failure the last error gives the cause and the last values 0 and 1 tell more about it; read
   them before starting another operation on the same connection. */
ZENT_API int ZentDownloadPanelModuleFile(const char* path, uint32_t target, uint8_t panel, uint8_t module,
                                         TransferCallback callback, void* user);

/* Reset, power and update mode */
ZENT_API int ZentXRebootFpga(void* handle, uint32_t target);
ZENT_API int ZentRebootFpga(uint32_t target);
ZENT_API int ZentXRebootPanelModuleFpga(void* handle, uint8_t panel, uint8_t module);
/* Panel and module are both bytes next to each other, so the compiler cannot notice when they are
   swapped. */
ZENT_API int ZentRebootPanelModuleFpga(uint8_t panel, uint8_t module);
ZENT_API int ZentXShutdownUps(void* handle, uint32_t value);
ZENT_API int ZentShutdownUps(uint32_t value);
ZENT_API int ZentXCPUReset(void* handle);
ZENT_API int ZentCPUReset(void);
ZENT_API int ZentXSetUpdateMode(void* handle, uint8_t mode);
ZENT_API int ZentSetUpdateMode(uint8_t mode);
ZENT_API int ZentXGetUpdateMode(void* handle, void* mode);
/* No size is passed, so the width of the result follows library setting 0. A uint8_t, as
   zent_values.c passes, suits the one-byte setting; with 32-bit words the same call needs a
   four-byte object. The same holds for the other untyped outputs without a size. */
ZENT_API int ZentGetUpdateMode(void* mode);
ZENT_API int ZentXEnableTi(void* handle, uint8_t enable, uint32_t value);
ZENT_API int ZentEnableTi(uint8_t enable, uint32_t value);

/* Keys and LEDs */
ZENT_API int ZentXGetKeyCount(void* handle, void* count);
ZENT_API int ZentGetKeyCount(void* count);
ZENT_API int ZentXGetKeyMatrix(void* handle, void* matrix, uint32_t size);
/* The size counts bytes of the caller's buffer, and the untyped pointer leaves the layout of the
   matrix to the caller's knowledge. */
ZENT_API int ZentGetKeyMatrix(void* matrix, uint32_t size);
ZENT_API int ZentXGetKey(void* handle, uint8_t key, void* state);
ZENT_API int ZentGetKey(uint8_t key, void* state);
ZENT_API int ZentXGetKeySwitches(void* handle, void* switches, uint32_t size);
ZENT_API int ZentGetKeySwitches(void* switches, uint32_t size);
ZENT_API int ZentXGetKeyLayer(void* handle, void* layer);
ZENT_API int ZentGetKeyLayer(void* layer);
ZENT_API int ZentXSetKeyLayer(void* handle, uint8_t layer);
ZENT_API int ZentSetKeyLayer(uint8_t layer);
ZENT_API int ZentXGetKeyLayerMode(void* handle, void* mode);
ZENT_API int ZentGetKeyLayerMode(void* mode);
ZENT_API int ZentXEnableKeys(void* handle, uint8_t enable);
ZENT_API int ZentEnableKeys(uint8_t enable);
ZENT_API int ZentXAreKeysEnabled(void* handle, void* enabled);
ZENT_API int ZentAreKeysEnabled(void* enabled);
ZENT_API int ZentXGetKeyCfgValue(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetKeyCfgValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetKeyCfgState(void* handle, void* state);
ZENT_API int ZentGetKeyCfgState(void* state);
ZENT_API int ZentXDeleteKeyCfgFile(void* handle);
ZENT_API int ZentDeleteKeyCfgFile(void);
ZENT_API int ZentXWaitForTouchEvent(void* handle);
/* There is no timeout and no output, so the result only tells success from failure. A thread that
   waits here occupies its connection; other threads need handles of their own meanwhile. */
ZENT_API int ZentWaitForTouchEvent(void);
ZENT_API int ZentXGetLedCount(void* handle, void* count);
ZENT_API int ZentGetLedCount(void* count);
ZENT_API int ZentXGetLedMatrix(void* handle, uint8_t matrix, void* leds, uint32_t size);
ZENT_API int ZentGetLedMatrix(uint8_t matrix, void* leds, uint32_t size);
ZENT_API int ZentXSetLedMatrix(void* handle, uint8_t matrix, const void* leds, uint32_t size);
ZENT_API int ZentSetLedMatrix(uint8_t matrix, const void* leds, uint32_t size);
ZENT_API int ZentXGetLed(void* handle, uint8_t led, uint8_t index, void* state);
/* Both numbers are bytes: the LED comes first, the index second. The state has no size argument,
   so its width follows setting 0. */
ZENT_API int ZentGetLed(uint8_t led, uint8_t index, void* state);
ZENT_API int ZentXSetLed(void* handle, uint8_t led, uint8_t index, uint8_t state);
ZENT_API int ZentSetLed(uint8_t led, uint8_t index, uint8_t state);

/* Display, panel selection and panel lock */
ZENT_API int ZentXGetDisplayBrightness(void* handle, void* brightness);
ZENT_API int ZentGetDisplayBrightness(void* brightness);
ZENT_API int ZentXSetDisplayBrightness(void* handle, uint8_t brightness);
ZENT_API int ZentSetDisplayBrightness(uint8_t brightness);
ZENT_API int ZentXGetDisplayDefaultBrightness(void* handle, void* brightness);
ZENT_API int ZentGetDisplayDefaultBrightness(void* brightness);
ZENT_API int ZentXSetDisplayDefaultBrightness(void* handle, uint8_t brightness);
ZENT_API int ZentSetDisplayDefaultBrightness(uint8_t brightness);
ZENT_API int ZentXGetDisplayEqualizer(void* handle, void* automatic, void* level);
/* Fills two separate outputs, and each needs room for the width that setting 0 selects. */
ZENT_API int ZentGetDisplayEqualizer(void* automatic, void* level);
ZENT_API int ZentXSetDisplayEqualizer(void* handle, uint8_t automatic, uint8_t level);
/* Takes both values at once, so to change just one, read the pair first and pass the other back.
   Values read as 32-bit words are narrowed to bytes here. */
ZENT_API int ZentSetDisplayEqualizer(uint8_t automatic, uint8_t level);
ZENT_API int ZentXGetSelectedPanel(void* handle, void* panel);
ZENT_API int ZentGetSelectedPanel(void* panel);
ZENT_API int ZentXSelectPanel(void* handle, uint8_t panel);
ZENT_API int ZentSelectPanel(uint8_t panel);
ZENT_API int ZentXLockPanel(void* handle, uint8_t lock, uint32_t mode);
ZENT_API int ZentLockPanel(uint8_t lock, uint32_t mode);
ZENT_API int ZentXIsPanelLocked(void* handle, void* locked);
ZENT_API int ZentIsPanelLocked(void* locked);
ZENT_API int ZentXGetPanelLockTime(void* handle, void* time);
ZENT_API int ZentGetPanelLockTime(void* time);
ZENT_API int ZentXSetPanelLockTime(void* handle, uint32_t time);
ZENT_API int ZentSetPanelLockTime(uint32_t time);
ZENT_API int ZentXGetPanelLock(void* handle, void* lock);
ZENT_API int ZentGetPanelLock(void* lock);
ZENT_API int ZentXSetPanelLock(void* handle, uint16_t value, uint16_t mask);
/* Value and mask have the same 16-bit type, so a swap goes unnoticed. ZentLockPanel is a different
   call with a lock flag and a 32-bit mode. */
ZENT_API int ZentSetPanelLock(uint16_t value, uint16_t mask);
ZENT_API int ZentXGetPanelLockGroup(void* handle, void* group);
ZENT_API int ZentGetPanelLockGroup(void* group);

/* Controller values: temperatures, fans, voltages, alarms, device values,
 * watchdog, serial id */
ZENT_API int ZentXGetTemperature(void* handle, uint32_t id, void* value, uint32_t size);
/* For id 0 zent_values.c passes one byte and prints it as whole degrees Celsius; the module
   temperatures further down are read as float instead. */
ZENT_API int ZentGetTemperature(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetTemperatureEx(void* handle, uint32_t id, void* value, uint32_t size, void* extra);
/* The size describes only the value; the extra output has no size of its own. */
ZENT_API int ZentGetTemperatureEx(uint32_t id, void* value, uint32_t size, void* extra);
ZENT_API int ZentXGetTemperatureLog(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetTemperatureLog(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetVoltage(void* handle, uint32_t id, void* value, uint32_t size);
/* Not every id need answer: zent_values.c tries 3, 7 and 8 with four bytes each and skips those
   that fail. */
ZENT_API int ZentGetVoltage(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetFanEx(void* handle, uint32_t id, void* value, uint32_t size, void* extra);
ZENT_API int ZentGetFanEx(uint32_t id, void* value, uint32_t size, void* extra);
ZENT_API int ZentXGetFanLog(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetFanLog(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetFanValue(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetFanValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXSetFanValue(void* handle, uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentSetFanValue(uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentXGetAlarm(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetAlarm(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetHardwareValue(void* handle, uint32_t id, void* value, uint32_t size);
/* Carries texts as well as numbers: ids 85 and 86 are read into char arrays by zent_values.c. As
   texts depend on setting 1, it fills the arrays with a default beforehand. */
ZENT_API int ZentGetHardwareValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXSetHardwareValue(void* handle, uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentSetHardwareValue(uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentXGetFirmwareValue(void* handle, uint32_t id, void* value, uint32_t size);
/* The type changes with the id: zent_values.c reads 21 as the BIOS version text and 37 as a
   one-byte flag. */
ZENT_API int ZentGetFirmwareValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetFactoryValue(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetFactoryValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXSetFactoryValue(void* handle, uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentSetFactoryValue(uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentXGetStatisticsValue(void* handle, uint32_t id, void* value, uint32_t size);
ZENT_API int ZentGetStatisticsValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXGetWatchdogValue(void* handle, uint32_t id, void* value, uint32_t size);
/* Ids 0 and 1 are read as four-byte words in zent_values.c. */
ZENT_API int ZentGetWatchdogValue(uint32_t id, void* value, uint32_t size);
ZENT_API int ZentXSetWatchdogValue(void* handle, uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentSetWatchdogValue(uint32_t id, const void* value, uint32_t size);
ZENT_API int ZentXToggleWatchdog(void* handle);
ZENT_API int ZentToggleWatchdog(void);
ZENT_API int ZentXGetUserSerialId(void* handle, uint32_t* id);
/* The typed pointer fixes the result at 32 bits, so no size is needed. */
ZENT_API int ZentGetUserSerialId(uint32_t* id);
ZENT_API int ZentXSetUserSerialId(void* handle, uint32_t id);
ZENT_API int ZentSetUserSerialId(uint32_t id);

/* System-module values: module 0 to 15, index 0 to 3 */
ZENT_API int ZentXGetModuleName(void* handle, uint8_t module, char* text, uint32_t size);
/* The size is that of the whole text buffer. The examples start with an empty string and ignore
   the result, so a missing name prints as blank. */
ZENT_API int ZentGetModuleName(uint8_t module, char* text, uint32_t size);
ZENT_API int ZentXGetModuleHardwareValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                         uint32_t size);
/* With id 1 the value is a presence flag. Test both the return value and the flag, as
   zent_values.c does, because a successful call can still report an absent module. */
ZENT_API int ZentGetModuleHardwareValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXSetModuleHardwareValue(void* handle, uint32_t id, uint8_t module, uint8_t index,
                                         const void* value, uint32_t size);
ZENT_API int ZentSetModuleHardwareValue(uint32_t id, uint8_t module, uint8_t index, const void* value,
                                        uint32_t size);
ZENT_API int ZentXGetModuleFirmwareValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                         uint32_t size);
/* zent_values.c reads id 1001 as a short code and id 0 as the version, both as texts. */
ZENT_API int ZentGetModuleFirmwareValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXGetModuleFactoryValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                        uint32_t size);
ZENT_API int ZentGetModuleFactoryValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXGetModuleStatisticsValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                           uint32_t size);
ZENT_API int ZentGetModuleStatisticsValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXGetModuleStatisticsValueEx(void* handle, uint8_t module, uint8_t index, int32_t* value,
                                             float* scaled);
/* Has neither id nor size: the two typed outputs deliver an integer and a float from one call. */
ZENT_API int ZentGetModuleStatisticsValueEx(uint8_t module, uint8_t index, int32_t* value, float* scaled);
ZENT_API int ZentXGetModuleTemperatureValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                            uint32_t size);
/* Id 0 is read into a float in degrees Celsius, so the size passed is sizeof(float), not 1 as for
   the controller's own temperature. */
ZENT_API int ZentGetModuleTemperatureValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXGetModuleFanValue(void* handle, uint32_t id, uint8_t module, uint8_t index, void* value,
                                    uint32_t size);
/* Id 0 is read as a 16-bit speed in rpm, so a buffer of another width needs its size changed along
   with it. */
ZENT_API int ZentGetModuleFanValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size);
ZENT_API int ZentXGetModuleFanValueEx(void* handle, uint8_t module, uint8_t index, int32_t* value, float* scaled);
ZENT_API int ZentGetModuleFanValueEx(uint8_t module, uint8_t index, int32_t* value, float* scaled);

/* Panel-module values: panel 0 to 15, module 0 to 4, channel 0 to 3 */
ZENT_API int ZentXGetPanelModuleName(void* handle, uint8_t panel, uint8_t module, char* text, uint32_t size);
ZENT_API int ZentGetPanelModuleName(uint8_t panel, uint8_t module, char* text, uint32_t size);
ZENT_API int ZentXGetPanelModuleHardwareValue(void* handle, uint32_t id, uint8_t panel, uint8_t module,
                                              uint8_t channel, void* value, uint32_t size);
/* With id 1, module 0 and channel 0 this probes a whole panel. zent_panels.c tells failures apart
   by errno: ENODEV for no panel, EOPNOTSUPP for the local panel, ENOLINK for a link that is down. */
ZENT_API int ZentGetPanelModuleHardwareValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                             void* value, uint32_t size);
ZENT_API int ZentXGetPanelModuleFirmwareValue(void* handle, uint32_t id, uint8_t panel, uint8_t module,
                                              uint8_t channel, void* value, uint32_t size);
/* zent_panels.c reads id 0 as version text for modules 1, 2 and 4 only. */
ZENT_API int ZentGetPanelModuleFirmwareValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                             void* value, uint32_t size);
ZENT_API int ZentXGetPanelModuleFactoryValue(void* handle, uint32_t id, uint8_t panel, uint8_t module,
                                             uint8_t channel, void* value, uint32_t size);
/* Id 8 gives the revision text that zent_panels.c shows for modules 0 and 3 in place of a firmware
   version. */
ZENT_API int ZentGetPanelModuleFactoryValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                            void* value, uint32_t size);
ZENT_API int ZentXGetPanelModuleStatisticsValue(void* handle, uint32_t id, uint8_t panel, uint8_t module,
                                                uint8_t channel, void* value, uint32_t size);
ZENT_API int ZentGetPanelModuleStatisticsValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                               void* value, uint32_t size);
ZENT_API int ZentXGetPanelModuleStatisticsValueEx(void* handle, uint8_t panel, uint8_t module, uint8_t channel,
                                                  int32_t* value, float* scaled);
ZENT_API int ZentGetPanelModuleStatisticsValueEx(uint8_t panel, uint8_t module, uint8_t channel, int32_t* value,
                                                 float* scaled);
ZENT_API int ZentXGetPanelModuleTemperatureValue(void* handle, uint32_t id, uint8_t panel, uint8_t module,
                                                 uint8_t channel, void* value, uint32_t size);
/* Read like the system-module form, as a float for id 0, but addressed by panel, module and
   channel. */
ZENT_API int ZentGetPanelModuleTemperatureValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                                void* value, uint32_t size);

#ifdef __cplusplus
} /* extern "C" */

/* Fan control (not provided by the device classes) and the library's load
 * and unload entries carry C++ names. */
ZENT_API int ZentXFanControl(void* handle, unsigned value);
/* Hidden from C code by the surrounding condition; a lookup by name at run time needs the mangled
   C++ symbol, not the plain one. */
ZENT_API int ZentFanControl(unsigned value);
/* Returns nothing, so a caller learns of a default connection that did not open only from the
   calls that use it. */
ZENT_API void zent_init();
ZENT_API void zent_fini();
#endif

#endif /* ZENT_ZENT_H */
