// The exported interface: every operation in its handle form ZentX<Op> and
// its default-connection form Zent<Op>, and the connection functions.
//
// The frame of a call: argument pre-check (errno EINVAL, no last error),
// handle check (process-wide last error), the device operation, and its
// code turned into 1 or 0, errno and the connection's last error. Each
// Zent<Op> calls ZentX<Op> through the exported symbol (this file is built
// with semantic interposition), so interposing the handle form changes both.
#include <zent/zent.h>

#include "CZentLibBase.h"
#include "Connection.h"
#include "ErrorCodes.h"

#include <cerrno>
#include <new>

using zent::Code;
using zent::ConnectionRecord;
using zent::CZentLibBase;

namespace {

// The address of the static default record: the same for the whole life of the process and not
// null even while no device is open. connectionOf() recognises it by comparing addresses.
void* defaultHandle()
{
    return zent::defaultConnection();
}

// errno is the only trace of a refused argument; a later ZentXGetLastError() still reports
// whichever failure was recorded before.
int invalidArgument()
{
    errno = EINVAL;
    return 0;
}

// For failures that have no usable record to keep the code in. The library code goes into the
// process-wide variable and its errno form into errno: an invalid handle stores 6 and sets ESTALE,
// the default connection without a device stores 110 and sets ENOENT.
int failWithoutConnection(Code code)
{
    zent::processLastError().store(code, std::memory_order_relaxed);
    errno = zent::errnoOfCode(code);
    return 0;
}

// The connection of a handle, or null after recording why there is none.
ConnectionRecord* connectionOf(void* handle)
{
    auto* record = static_cast<ConnectionRecord*>(handle);
    if (!record) {
        failWithoutConnection(zent::kInvalidHandle);
        return nullptr;
    }
    // The default record does not come from ZentXOpen(), so the registry does not hold it and it
    // is recognised by its address. Any other handle must be found in the registry before
    // record->device is read below; with the steps the other way round, an arbitrary pointer would
    // be followed.
    const bool isDefault = record == zent::defaultConnection();
    if (!isDefault && !zent::isConnection(record)) {
        failWithoutConnection(zent::kInvalidHandle);
        return nullptr;
    }
    // ZentXOpen() registers a record only once it has a device, so this mainly catches the default
    // connection: before openDefaultConnection() has found a device, or after
    // closeDefaultConnection().
    if (!record->device) {
        failWithoutConnection(isDefault ? zent::kOpenFailed : zent::kInvalidHandle);
        return nullptr;
    }
    return record;
}

// Runs op only if the handle leads to a device, and reduces the outcome to 1 or 0. Example: an
// operation that returns 121 gives 0, errno ETIMEDOUT and lastError 121. On success frame() writes
// neither errno nor lastError, so callers must look at the return value first, and an old error
// stays readable after later successful calls. op has finished when frame() returns, which is why
// the lambdas below can capture their arguments by reference.
template <class Op>
int frame(void* handle, Op&& op)
{
    ConnectionRecord* record = connectionOf(handle);
    if (!record)
        return 0;
    Code code;
    // The exported functions can be called from C, which has no way to handle a C++ exception, so
    // an exception of the operation ends here: lack of memory becomes 8 (ENOMEM), anything else
    // 1359 (EPERM).
    try {
        code = op(*record->device, record);
    } catch (const std::bad_alloc&) {
        code = zent::kNoMemory;
    } catch (...) {
        code = zent::kInternalError;
    }
    if (code == zent::kOk)
        return 1;
    // Set after the operation is over, so it replaces whatever errno the system calls inside it
    // left behind.
    errno = zent::errnoOfCode(code);
    record->lastError = code;
    return 0;
}

// A register value is one to four bytes wide; 3 passes as well, 0 and 5 do not.
bool registerSizeOk(uint32_t size)
{
    return size >= 1 && size <= 4;
}

} // namespace

// Strips the parentheses around a parameter or argument list. The lists are passed in parentheses
// so that their commas do not split them into several macro arguments: ZENT_UNPAREN (id, value,
// size) is itself a macro call and leaves id, value, size, which can then follow the handle in a
// longer list.
#define ZENT_UNPAREN(...) __VA_ARGS__

// The handle form forwards its arguments unchanged to the device operation
// of the same name; the default form calls the handle form.
#define ZENT_FORWARD(name, params, args)                                                        \
    int ZentX##name(void* handle, ZENT_UNPAREN params)                                          \
    {                                                                                           \
        return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) { return d.Zent##name args; }); \
    }                                                                                           \
    ZENT_DEFAULT_FORM(name, params, args)

// As ZENT_FORWARD, with a null output pointer refused at the interface.
#define ZENT_FORWARD_OUT(name, params, args, out)                                               \
    int ZentX##name(void* handle, ZENT_UNPAREN params)                                          \
    {                                                                                           \
        if (!(out))                                                                             \
            return invalidArgument();                                                           \
        return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) { return d.Zent##name args; }); \
    }                                                                                           \
    ZENT_DEFAULT_FORM(name, params, args)

// For SetKeyLayer with (uint8_t layer) and (layer) this yields int ZentSetKeyLayer(uint8_t layer)
// { return ZentXSetKeyLayer(defaultHandle(), layer); }. The argument list must not be empty, since
// a comma would be left before the closing parenthesis; ZENT_FORWARD0 exists for that case. The
// macros above may use this one before its definition, because it is expanded only where they are
// used.
#define ZENT_DEFAULT_FORM(name, params, args)                                                   \
    int Zent##name params { return ZentX##name(defaultHandle(), ZENT_UNPAREN args); }

// Operations without arguments besides the handle.
#define ZENT_FORWARD0(name)                                                                     \
    int ZentX##name(void* handle)                                                               \
    {                                                                                           \
        return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) { return d.Zent##name(); }); \
    }                                                                                           \
    int Zent##name(void) { return ZentX##name(defaultHandle()); }

extern "C" {

// ---- connections and library -------------------------------------------

int ZentXOpen(void** handle)
{
    // *handle is written at the very end, after the record is registered, so a failed open leaves
    // the caller's variable as it was. From then on the handle stands for the record and its
    // device until ZentXClose() deletes both.
    if (!handle)
        return invalidArgument();
    // Failure comes back as null instead of an exception, because this function does not run
    // inside frame() and its handlers.
    auto* record = new (std::nothrow) ConnectionRecord;
    if (!record) {
        errno = ENOMEM;
        return 0;
    }
    record->device = CZentLibBase::GetInstance();
    if (!record->device) {
        // The errno that GetInstance() left is kept across the delete, which could change it, so
        // that the caller gets to see it.
        int err = errno;
        delete record;
        errno = err;
        return 0;
    }
    // Inserting into the set allocates and can throw. The exception is dropped and added stays
    // false, so this case shares the cleanup below with an insert that was refused.
    bool added = false;
    try {
        added = zent::addConnection(record);
    } catch (...) {
    }
    if (!added) {
        // The record holds the device as a plain pointer and has no destructor, so deleting the
        // record alone would leak the device. Deleting the device runs the base destructor, which
        // closes the controller descriptor.
        delete record->device;
        delete record;
        errno = ENOMEM;
        return 0;
    }
    *handle = record;
    return 1;
}

// Always returns 1. Only a handle still in the registry is deleted: null, a handle closed before
// and the default handle change nothing, the last because its record is static and was never
// registered. The default connection is ended by zent_fini() instead.
int ZentXClose(void* handle)
{
    auto* record = static_cast<ConnectionRecord*>(handle);
    // Removal comes first and decides who deletes: once the entry is gone, a second close of the
    // same handle gets false and leaves the memory alone. The lookup uses the address only, so
    // nothing is read from a record that may no longer exist.
    if (record && zent::removeConnection(record)) {
        delete record->device;
        delete record;
    }
    return 1;
}

// Gives an errno value, not a library code, so different codes can look alike: 29 and 30 both come
// back as EIO. A connection with a device answers with its own lastError; a null or unknown
// handle, or one without a device, gets the process-wide code. Reading resets nothing.
uint32_t ZentXGetLastError(void* handle)
{
    auto* record = static_cast<ConnectionRecord*>(handle);
    // The device pointer is tested last, since the record may be read only after its address has
    // matched the default connection or a registry entry.
    if (record && (record == zent::defaultConnection() || zent::isConnection(record)) && record->device)
        return static_cast<uint32_t>(zent::errnoOfCode(record->lastError));
    // Example: a Zent<Op> call without a device has stored 110 process-wide, so this returns
    // ENOENT. With no such failure so far the stored 0 gives 0.
    return static_cast<uint32_t>(zent::errnoOfCode(zent::processLastError().load(std::memory_order_relaxed)));
}

uint32_t ZentGetLastError(void)
{
    return ZentXGetLastError(defaultHandle());
}

// The settings are reached through the device object, so both calls need a connection with a
// device: without one the default form fails with 110, a handle form on an invalid handle with 6.
ZENT_FORWARD(SetLibConfig, (uint32_t id, const void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetLibConfig, (uint32_t id, void* value, uint32_t size), (id, value, size))

int ZentXGetDeviceType(void* handle, uint32_t* type)
{
    // Written out because ZENT_FORWARD_OUT does not fit: the device operation returns the type
    // itself instead of a code and has no output pointer.
    if (!type)
        return invalidArgument();
    // The lambda has to return kOk itself; if it passed the type on, frame() would take every
    // nonzero type for an error code. With a refused handle the lambda does not run and *type
    // keeps its value.
    return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) {
        *type = d.ZentGetDeviceType();
        return zent::kOk;
    });
}
// A handle form written by hand still gets its default form from the macro, which adds no checks
// of its own: a null type is refused in ZentXGetDeviceType().
ZENT_DEFAULT_FORM(GetDeviceType, (uint32_t* type), (type))

ZENT_FORWARD(GetLastValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(Debug, (void* data, uint32_t size), (data, size))
ZENT_FORWARD(IoControl,
             (uint32_t request, void* argument, uint32_t inSize, void* out, uint32_t outSize, void* returned),
             (request, argument, inSize, out, outSize, returned))

// ---- raw controller access ---------------------------------------------

int ZentXReadVloxRegister(void* handle, uint32_t reg, void* value, uint32_t size)
{
    // The size is tested before the handle, so a size of 0 or 8 gives EINVAL even on a closed
    // handle. The value pointer is not examined here and goes to the device operation as it is.
    if (!registerSizeOk(size))
        return invalidArgument();
    return frame(handle,
                 [&](CZentLibBase& d, ConnectionRecord*) { return d.ZentReadVloxRegister(reg, value, size); });
}
ZENT_DEFAULT_FORM(ReadVloxRegister, (uint32_t reg, void* value, uint32_t size), (reg, value, size))

int ZentXWriteVloxRegister(void* handle, uint32_t reg, const void* value, uint32_t size)
{
    if (!registerSizeOk(size))
        return invalidArgument();
    return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) {
        // The device operation takes one argument more than the exported form has. It is fixed at
        // true here, so callers of this interface cannot choose it; the register read above has no
        // such argument.
        return d.ZentWriteVloxRegister(reg, value, size, true);
    });
}
ZENT_DEFAULT_FORM(WriteVloxRegister, (uint32_t reg, const void* value, uint32_t size), (reg, value, size))

int ZentXReadVloxPanelRegister(void* handle, uint32_t reg, void* value, uint32_t size)
{
    if (!registerSizeOk(size))
        return invalidArgument();
    return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) {
        // Here it is the read that carries the extra true, while the panel write below goes
        // without. The four register calls look alike from outside but not at the device, so
        // copying one to make another needs a look at the device signature.
        return d.ZentReadVloxPanelRegister(reg, value, size, true);
    });
}
ZENT_DEFAULT_FORM(ReadVloxPanelRegister, (uint32_t reg, void* value, uint32_t size), (reg, value, size))

int ZentXWriteVloxPanelRegister(void* handle, uint32_t reg, const void* value, uint32_t size)
{
    if (!registerSizeOk(size))
        return invalidArgument();
    return frame(handle,
                 [&](CZentLibBase& d, ConnectionRecord*) { return d.ZentWriteVloxPanelRegister(reg, value, size); });
}
ZENT_DEFAULT_FORM(WriteVloxPanelRegister, (uint32_t reg, const void* value, uint32_t size), (reg, value, size))

#define ZENT_COMMAND(name, dataType, maxLength)                                                              \
    int ZentX##name(void* handle, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, dataType data,     \
                    uint32_t length, uint32_t timeoutMs)                                                     \
    {                                                                                                        \
        if (length > (maxLength))                                                                            \
            return invalidArgument();                                                                        \
        return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) {                                       \
            return d.Zent##name(command, index, p1, p2, data, length, timeoutMs, true);                      \
        });                                                                                                  \
    }                                                                                                        \
    ZENT_DEFAULT_FORM(name,                                                                                  \
                      (uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, dataType data, uint32_t length, \
                       uint32_t timeoutMs),                                                                  \
                      (command, index, p1, p2, data, length, timeoutMs))

ZENT_COMMAND(ReadVloxCommand, void*, 16)
ZENT_COMMAND(ReadVloxCommand256, void*, 256)
ZENT_COMMAND(WriteVloxCommand, const void*, 16)
ZENT_COMMAND(WriteVloxCommand256, const void*, 256)

// ---- firmware image files (the device operation gets the connection) ---

#define ZENT_FILE(name, params, args)                                                          \
    int ZentX##name(void* handle, ZENT_UNPAREN params)                                         \
    {                                                                                          \
        return frame(handle, [&](CZentLibBase& d, ConnectionRecord* record) {                  \
            return d.Zent##name(record, ZENT_UNPAREN args);                                    \
        });                                                                                    \
    }                                                                                          \
    ZENT_DEFAULT_FORM(name, params, args)

ZENT_FILE(UploadFile, (const char* path, uint32_t target, TransferCallback callback, void* user),
          (path, target, callback, user))
ZENT_FILE(UploadModuleFile, (const char* path, uint32_t target, uint8_t module, TransferCallback callback, void* user),
          (path, target, module, callback, user))
ZENT_FILE(UploadPanelModuleFile,
          (const char* path, uint32_t target, uint8_t panel, uint8_t module, TransferCallback callback, void* user),
          (path, target, panel, module, callback, user))
ZENT_FILE(DownloadFile, (const char* path, uint32_t target, TransferCallback callback, void* user),
          (path, target, callback, user))
ZENT_FILE(DownloadModuleFile,
          (const char* path, uint32_t target, uint8_t module, TransferCallback callback, void* user),
          (path, target, module, callback, user))
ZENT_FILE(DownloadPanelModuleFile,
          (const char* path, uint32_t target, uint8_t panel, uint8_t module, TransferCallback callback, void* user),
          (path, target, panel, module, callback, user))

// ---- reset, power and update mode --------------------------------------

ZENT_FORWARD(RebootFpga, (uint32_t target), (target))
ZENT_FORWARD(RebootPanelModuleFpga, (uint8_t panel, uint8_t module), (panel, module))
ZENT_FORWARD(ShutdownUps, (uint32_t value), (value))
ZENT_FORWARD0(CPUReset)
ZENT_FORWARD(SetUpdateMode, (uint8_t mode), (mode))
ZENT_FORWARD(GetUpdateMode, (void* mode), (mode))
ZENT_FORWARD(EnableTi, (uint8_t enable, uint32_t value), (enable, value))

// ---- keys and LEDs -----------------------------------------------------

ZENT_FORWARD_OUT(GetKeyCount, (void* count), (count), count)
ZENT_FORWARD(GetKeyMatrix, (void* matrix, uint32_t size), (matrix, size))
ZENT_FORWARD(GetKey, (uint8_t key, void* state), (key, state))
ZENT_FORWARD(GetKeySwitches, (void* switches, uint32_t size), (switches, size))
ZENT_FORWARD_OUT(GetKeyLayer, (void* layer), (layer), layer)
ZENT_FORWARD(SetKeyLayer, (uint8_t layer), (layer))
ZENT_FORWARD_OUT(GetKeyLayerMode, (void* mode), (mode), mode)
ZENT_FORWARD(EnableKeys, (uint8_t enable), (enable))
ZENT_FORWARD_OUT(AreKeysEnabled, (void* enabled), (enabled), enabled)
ZENT_FORWARD(GetKeyCfgValue, (uint32_t id, void* value, uint32_t size), (id, value, size))

int ZentXGetKeyCfgState(void* handle, void* state)
{
    // Shorthand for reading value 3 of the key configuration with a size of one byte, so state
    // needs room for one byte. The handle check and error recording happen in the function called,
    // which also means that both calls report failures in the same way.
    return ZentXGetKeyCfgValue(handle, 3, state, 1);
}
ZENT_DEFAULT_FORM(GetKeyCfgState, (void* state), (state))

int ZentXDeleteKeyCfgFile(void* handle)
{
    // The device operation wants an argument that the exported form does not offer; it is always 0
    // here, which is why ZENT_FORWARD0 cannot be used.
    return frame(handle, [&](CZentLibBase& d, ConnectionRecord*) { return d.ZentDeleteKeyCfgFile(0); });
}
// Spelled out because ZENT_DEFAULT_FORM cannot take an empty argument list.
int ZentDeleteKeyCfgFile(void)
{
    return ZentXDeleteKeyCfgFile(defaultHandle());
}

// In this group the calls made with ZENT_FORWARD_OUT refuse a null output pointer with EINVAL
// before looking at the handle. Those made with ZENT_FORWARD hand their pointers on, so a null
// there is a matter for the device operation, and an invalid handle is reported first.
ZENT_FORWARD0(WaitForTouchEvent)
ZENT_FORWARD_OUT(GetLedCount, (void* count), (count), count)
ZENT_FORWARD(GetLedMatrix, (uint8_t matrix, void* leds, uint32_t size), (matrix, leds, size))
ZENT_FORWARD(SetLedMatrix, (uint8_t matrix, const void* leds, uint32_t size), (matrix, leds, size))
ZENT_FORWARD_OUT(GetLed, (uint8_t led, uint8_t index, void* state), (led, index, state), state)
ZENT_FORWARD(SetLed, (uint8_t led, uint8_t index, uint8_t state), (led, index, state))

// ---- display, panel selection and panel lock ---------------------------

ZENT_FORWARD_OUT(GetDisplayBrightness, (void* brightness), (brightness), brightness)
ZENT_FORWARD(SetDisplayBrightness, (uint8_t brightness), (brightness))

int ZentXGetDisplayDefaultBrightness(void* handle, void* brightness)
{
    // There is no separate default value behind this call: it reads the same brightness as
    // ZentXGetDisplayBrightness(), which also refuses a null pointer. The path from the default
    // form is ZentGetDisplayDefaultBrightness(), this function, ZentXGetDisplayBrightness() and
    // then frame().
    return ZentXGetDisplayBrightness(handle, brightness);
}
ZENT_DEFAULT_FORM(GetDisplayDefaultBrightness, (void* brightness), (brightness))

int ZentXSetDisplayDefaultBrightness(void* handle, uint8_t brightness)
{
    // Likewise the same as setting the brightness itself. A caller that sets the default to 40 and
    // then the brightness to 70 has made two calls of one device operation, the second with 70.
    return ZentXSetDisplayBrightness(handle, brightness);
}
ZENT_DEFAULT_FORM(SetDisplayDefaultBrightness, (uint8_t brightness), (brightness))

ZENT_FORWARD(GetDisplayEqualizer, (void* automatic, void* level), (automatic, level))
ZENT_FORWARD(SetDisplayEqualizer, (uint8_t automatic, uint8_t level), (automatic, level))
ZENT_FORWARD(GetSelectedPanel, (void* panel), (panel))
ZENT_FORWARD(SelectPanel, (uint8_t panel), (panel))
ZENT_FORWARD(LockPanel, (uint8_t lock, uint32_t mode), (lock, mode))
ZENT_FORWARD_OUT(IsPanelLocked, (void* locked), (locked), locked)
ZENT_FORWARD_OUT(GetPanelLockTime, (void* time), (time), time)
ZENT_FORWARD(SetPanelLockTime, (uint32_t time), (time))
ZENT_FORWARD_OUT(GetPanelLock, (void* lock), (lock), lock)
ZENT_FORWARD(SetPanelLock, (uint16_t value, uint16_t mask), (value, mask))
ZENT_FORWARD(GetPanelLockGroup, (void* group), (group))

// ---- controller values -------------------------------------------------

ZENT_FORWARD(GetTemperature, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetTemperatureEx, (uint32_t id, void* value, uint32_t size, void* extra), (id, value, size, extra))
ZENT_FORWARD(GetTemperatureLog, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetVoltage, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetFanEx, (uint32_t id, void* value, uint32_t size, void* extra), (id, value, size, extra))
ZENT_FORWARD(GetFanLog, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetFanValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(SetFanValue, (uint32_t id, const void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetAlarm, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetHardwareValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(SetHardwareValue, (uint32_t id, const void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetFirmwareValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetFactoryValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(SetFactoryValue, (uint32_t id, const void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetStatisticsValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(GetWatchdogValue, (uint32_t id, void* value, uint32_t size), (id, value, size))
ZENT_FORWARD(SetWatchdogValue, (uint32_t id, const void* value, uint32_t size), (id, value, size))
ZENT_FORWARD0(ToggleWatchdog)
ZENT_FORWARD_OUT(GetUserSerialId, (uint32_t* id), (id), id)
ZENT_FORWARD(SetUserSerialId, (uint32_t id), (id))

// ---- system-module values ----------------------------------------------

ZENT_FORWARD(GetModuleName, (uint8_t module, char* text, uint32_t size), (module, text, size))
#define ZENT_MODULE_VALUE(name, valueType)                                                     \
    ZENT_FORWARD(name, (uint32_t id, uint8_t module, uint8_t index, valueType value, uint32_t size), \
                 (id, module, index, value, size))
ZENT_MODULE_VALUE(GetModuleHardwareValue, void*)
ZENT_MODULE_VALUE(SetModuleHardwareValue, const void*)
ZENT_MODULE_VALUE(GetModuleFirmwareValue, void*)
ZENT_MODULE_VALUE(GetModuleFactoryValue, void*)
ZENT_MODULE_VALUE(GetModuleStatisticsValue, void*)
ZENT_MODULE_VALUE(GetModuleTemperatureValue, void*)
ZENT_MODULE_VALUE(GetModuleFanValue, void*)
ZENT_FORWARD(GetModuleStatisticsValueEx, (uint8_t module, uint8_t index, int32_t* value, float* scaled),
             (module, index, value, scaled))
ZENT_FORWARD(GetModuleFanValueEx, (uint8_t module, uint8_t index, int32_t* value, float* scaled),
             (module, index, value, scaled))

// ---- panel-module values -----------------------------------------------

ZENT_FORWARD(GetPanelModuleName, (uint8_t panel, uint8_t module, char* text, uint32_t size),
             (panel, module, text, size))
#define ZENT_PANEL_MODULE_VALUE(name)                                                          \
    ZENT_FORWARD(name,                                                                         \
                 (uint32_t id, uint8_t panel, uint8_t module, uint8_t channel, void* value, uint32_t size), \
                 (id, panel, module, channel, value, size))
ZENT_PANEL_MODULE_VALUE(GetPanelModuleHardwareValue)
ZENT_PANEL_MODULE_VALUE(GetPanelModuleFirmwareValue)
ZENT_PANEL_MODULE_VALUE(GetPanelModuleFactoryValue)
ZENT_PANEL_MODULE_VALUE(GetPanelModuleStatisticsValue)
ZENT_PANEL_MODULE_VALUE(GetPanelModuleTemperatureValue)
ZENT_FORWARD(GetPanelModuleStatisticsValueEx,
             (uint8_t panel, uint8_t module, uint8_t channel, int32_t* value, float* scaled),
             (panel, module, channel, value, scaled))

} // extern "C"

// ---- C++ names ---------------------------------------------------------

ZENT_FORWARD(FanControl, (unsigned value), (value))

void zent_init()
{
    // Reports nothing to its caller. If no device is found, later Zent<Op> calls that reach the
    // handle check return 0 with errno ENOENT. A repeated call deletes the old device before it
    // opens a new one and clears both the connection's and the process-wide last error.
    zent::openDefaultConnection();
}

void zent_fini()
{
    // Deletes the default device but not the static record, so later Zent<Op> calls are refused as
    // without a device and zent_init() can open the connection again. Handles from ZentXOpen() are
    // not touched; each needs its own ZentXClose().
    zent::closeDefaultConnection();
}
