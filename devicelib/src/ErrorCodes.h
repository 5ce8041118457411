// The library's error codes (0 = success) and their errno values.
#pragma once

#include <cstdint>

namespace zent {

using Code = uint32_t;

constexpr Code kOk = 0;
constexpr Code kNotSupported = 1;        // operation not supported by this device
constexpr Code kNotProvided = kNotSupported; // operation of the interface this build does not provide yet
constexpr Code kAccessDenied = 5;        // direction not allowed, file not open, block write running, semaphore missing
constexpr Code kInvalidHandle = 6;       // invalid handle, connection without device, controller not open
constexpr Code kNoMemory = 8;
constexpr Code kInvalidData = 13;        // empty image, header rejected, verify mismatch, text formatting failure
constexpr Code kNotReady = 21;
constexpr Code kBadCommand = 22;
constexpr Code kCrcError = 23;
constexpr Code kSeekError = 25;
constexpr Code kWriteFault = 29;
constexpr Code kReadFault = 30;
constexpr Code kGeneralFailure = 31;
constexpr Code kLockViolation = 33;      // lock or semaphore busy
constexpr Code kEndOfData = 38;
constexpr Code kUnsupported = 50;
constexpr Code kNoDevice = 55;
constexpr Code kInvalidParameter = 87;
constexpr Code kOpenFailed = 110;        // default connection without device
constexpr Code kNotImplemented = 120;
constexpr Code kSemTimeout = 121;
constexpr Code kBufferTooSmall = 122;
constexpr Code kBusy = 170;
constexpr Code kMoreData = 234;
constexpr Code kAborted = 995;
constexpr Code kIoDeviceError = 1117;
constexpr Code kNotConnected = 1167;
constexpr Code kNotFound = 1168;
constexpr Code kCancelled = 1223;
constexpr Code kRequestAborted = 1235;
constexpr Code kUnknownRevision = 1305;
constexpr Code kRevisionMismatch = 1306;
constexpr Code kInternalError = 1359;
constexpr Code kInvalidUserBuffer = 1784;

// errno value set for a code; codes outside the table give EPERM.
int errnoOfCode(Code code);

// Code of a failed controller ioctl by its errno.
Code codeOfIoctlErrno(int err);

// Code of a failed semaphore wait or clock read: as for an ioctl, except
// that an unknown errno gives the lock-violation code.
Code codeOfSemaphoreErrno(int err);

} // namespace zent
