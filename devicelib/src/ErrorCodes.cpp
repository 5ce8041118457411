/*
 * Translates between library codes and errno values in both directions. Outward, errnoOfCode()
 * gives the errno a caller sees; inward, mapErrno() turns the errno of a failed system call into a
 * code, with a fallback chosen by its two wrappers. The tables are not inverses: ENODATA comes in
 * as 23 and goes out as EILSEQ, EPROTO comes in as 1117 and goes out as EIO.
 */
#include "ErrorCodes.h"

#include <cerrno>

namespace zent {

int errnoOfCode(Code code)
{
    switch (code) {
    case kOk: return 0;
    // kNotProvided has the same value 1 and lands here too; a case label of its own would be a
    // duplicate and not compile.
    case kNotSupported: return ENOSYS;
    case kAccessDenied: return EACCES;
    case kInvalidHandle: return ESTALE;
    case kNoMemory: return ENOMEM;
    case kInvalidData: return EILSEQ;
    case kNotReady: return EBUSY;
    case kBadCommand: return EPROTO;
    case kCrcError: return EILSEQ;
    case kSeekError: return ESPIPE;
    case kWriteFault: return EIO;
    case kReadFault: return EIO;
    case kGeneralFailure: return EIO;
    case kLockViolation: return EAGAIN;
    case kEndOfData: return ENODATA;
    case kUnsupported: return EOPNOTSUPP;
    case kNoDevice: return ENODEV;
    case kInvalidParameter: return EINVAL;
    case kOpenFailed: return ENOENT;
    case kNotImplemented: return ENOSYS;
    case kSemTimeout: return ETIMEDOUT;
    case kBufferTooSmall: return ENOBUFS;
    case kBusy: return EBUSY;
    case kMoreData: return EMSGSIZE;
    case kAborted: return EINTR;
    case kIoDeviceError: return EIO;
    case kNotConnected: return ENOLINK;
    case kNotFound: return ENOMEDIUM;
    case kCancelled: return ECANCELED;
    case kRequestAborted: return ECANCELED;
    case kUnknownRevision: return EINVAL;
    case kRevisionMismatch: return EINVAL;
    case kInternalError: return EPERM;
    case kInvalidUserBuffer: return EINVAL;
    default: return EPERM;
    }
}

namespace {

Code mapErrno(int err, Code fallback)
{
    switch (err) {
    case EINTR: return kAborted;
    case EFAULT: return kInvalidUserBuffer;
    case EBUSY: return kBusy;
    case ENODEV: return kNotConnected;
    case EINVAL:
    case EBADRQC: return kInvalidParameter;
    case ENOTTY: return kNotSupported;
    case ENODATA: return kCrcError;
    case EPROTO: return kIoDeviceError;
    case EOPNOTSUPP: return kBadCommand;
    case EADDRNOTAVAIL: return kUnsupported;
    case ETIMEDOUT: return kSemTimeout;
    default: return fallback;
    }
}

} // namespace

Code codeOfIoctlErrno(int err)
{
    return mapErrno(err, kInternalError);
}

Code codeOfSemaphoreErrno(int err)
{
    // ETIMEDOUT gives 121 from either wrapper, but an errno outside the table, such as EAGAIN,
    // gives 33 here and 1359 for an ioctl.
    return mapErrno(err, kLockViolation);
}

} // namespace zent
