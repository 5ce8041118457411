// Firmware transfers of the base class: the last values, the file
// operations and the two stream engines. The engines drive the steps of
// ZentSlots.def that each target implements.
#include "CZentLibBase.h"

#include "ImageFile.h"
#include "ImageFileIo.h"
#include "ValueOutput.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <memory>
#include <new>

namespace zent {

namespace {

using namespace transferflag;

// Step of each pass over an image, in bytes; the last block of a pass may be shorter.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kDirectionDownload = 1;
constexpr uint32_t kDirectionUpload = 0;

// Progress to the caller: false when the caller cancels.
bool progress(TransferCallback callback, void* user, uint64_t percent)
{
    // Without a callback the transfer runs on, as if the caller had agreed.
    return !callback || callback(static_cast<uint32_t>(percent), user);
}

// base + position * share / size, in percent.
uint64_t percentOf(uint32_t base, uint32_t share, uint64_t position, uint64_t size)
{
    // The product is formed in 64 bits before the division, which rounds down: base 25, share 25,
    // position 3072 of 4096 gives 25 + 18 = 43. An empty size yields the base and avoids a
    // division by zero.
    return base + (size ? position * share / size : 0);
}

uint32_t blockAt(uint64_t size, uint64_t offset)
{
    // Needs offset below size, since the unsigned difference would wrap otherwise. A size of 2500
    // is cut into 1024, 1024 and 452 bytes.
    return static_cast<uint32_t>(std::min<uint64_t>(kBlock, size - offset));
}

// The stream's size; the stream is left at its start with a clear state.
Code streamSize(std::istream& in, uint64_t& size)
{
    // A failure state left by earlier use of the stream would make the seek fail.
    in.clear();
    in.seekg(0, std::ios_base::end);
    const std::streampos end = in.tellg();
    if (!in || end == std::streampos(-1))
        return kSeekError;
    in.clear();
    in.seekg(0, std::ios_base::beg);
    if (!in)
        return kSeekError;
    size = static_cast<uint64_t>(std::streamoff(end));
    return kOk;
}

} // namespace

// A transfer opened by a file operation, closed when it goes out of scope
// unless it was closed before: nothing leaves the transfer open.
class OpenTransfer {
public:
    // To be built after stepLock has opened the transfer, because open starts as true and a close
    // is then owed. The device is held by reference and must outlive this object; the target is a
    // copy.
    OpenTransfer(CZentLibBase& device, const TransferTarget& target, uint32_t direction)
        : device(device)
        , target(target)
        , direction(direction)
    {
    }
    // Covers an exit that skips close(), such as an exception passing through the file operation.
    // No one is left to receive the code, so it is dropped.
    ~OpenTransfer()
    {
        if (open)
            (void)device.stepLock(target, direction, false);
    }
    // A copy would close the same transfer a second time.
    OpenTransfer(const OpenTransfer&) = delete;
    OpenTransfer& operator=(const OpenTransfer&) = delete;

    // The mark is cleared before the step runs, so a failing close is reported once and not
    // repeated by the destructor.
    Code close()
    {
        open = false;
        return device.stepLock(target, direction, false);
    }

private:
    CZentLibBase& device;
    TransferTarget target;
    uint32_t direction;
    bool open = true;
};

// ---- last values ------------------------------------------------------------------

Code CZentLibBase::ZentGetLastValue(uint32_t id, void* value, uint32_t size)
{
    if (!value)
        return kInvalidParameter;
    // Checks the size of the caller's variable before putBool writes to it.
    auto flag = [&](uint32_t bits, uint32_t mask) -> Code {
        if (checkByteSize(*libConfig, size) != kOk)
            return kInvalidParameter;
        return putBool(*libConfig, value, (bits & mask) != 0);
    };
    // These values outlive the transfer, so a caller can ask after a failure how far it came and
    // why. They stay until a later transfer overwrites them. Ids 4, 5 and 7 each test one bit of
    // the flags that the target gave for the last download.
    switch (id) {
    case 0: return putValue(value, size, downloadStage);
    case 1: return putValue(value, size, downloadDetail);
    case 2: return putValue(value, size, uploadStage);
    case 3: return putValue(value, size, uploadDetail);
    case 4: return flag(downloadFlags, kReport100);
    case 5: return flag(downloadFlags, kReport200);
    case 6:
        if (checkByteSize(*libConfig, size) != kOk)
            return kInvalidParameter;
        return putByte(*libConfig, value, uploadHeaderWritten);
    case 7: return flag(downloadFlags, kReport20);
    default: return kInvalidParameter;
    }
}

// ---- steps by the kind of target -------------------------------------------------------

#define ZENT_STEP(device, module, panel)                                        \
    switch (t.kind) {                                                           \
    case TransferTarget::Kind::Device: return device;                           \
    case TransferTarget::Kind::Module: return module;                           \
    case TransferTarget::Kind::PanelModule: return panel;                       \
    }                                                                           \
    return kInvalidParameter;

// The macro's switch returns from inside, so just the call that fits the target's kind is made.
// The same step opens and closes a transfer, depending on open, and a close must name the
// direction used for opening.
Code CZentLibBase::stepLock(const TransferTarget& t, uint32_t direction, bool open)
{
    ZENT_STEP(lockTransferTarget(t.target, direction, open), lockTransferTarget(t.target, t.module, direction, open),
              lockTransferTarget(t.target, t.panel, t.module, direction, open))
}

Code CZentLibBase::stepFlags(const TransferTarget& t, uint32_t& flags)
{
    ZENT_STEP(getTransferFlags(t.target, &flags), getTransferFlags(t.target, t.module, &flags),
              getTransferFlags(t.target, t.panel, t.module, &flags))
}

Code CZentLibBase::stepErrorDetail(const TransferTarget& t, uint32_t& detail)
{
    ZENT_STEP(getTransferErrorDetail(t.target, &detail), getTransferErrorDetail(t.target, t.module, &detail),
              getTransferErrorDetail(t.target, t.panel, t.module, &detail))
}

Code CZentLibBase::stepImageSize(const TransferTarget& t, uint32_t& size)
{
    ZENT_STEP(getImageSize(t.target, &size), getImageSize(t.target, t.module, &size),
              getImageSize(t.target, t.panel, t.module, &size))
}

Code CZentLibBase::stepUploadHeaderInfo(const TransferTarget& t, ImageHeaderInfo& info)
{
    ZENT_STEP(getUploadHeaderInfo(t.target, &info), getUploadHeaderInfo(t.target, t.module, &info),
              getUploadHeaderInfo(t.target, t.panel, t.module, &info))
}

Code CZentLibBase::stepDownloadHeaderInfo(const TransferTarget& t, ImageHeaderInfo& info)
{
    // The device kind uses a slot with a name of its own here, while the upload counterpart has
    // one name for the three kinds.
    ZENT_STEP(getDeviceHeaderInfo(t.target, &info), getDownloadHeaderInfo(t.target, t.module, &info),
              getDownloadHeaderInfo(t.target, t.panel, t.module, &info))
}

Code CZentLibBase::stepCheck(const TransferTarget& t, uint32_t total, uint32_t offset, const uint8_t* block,
                             uint32_t length)
{
    // Serves both engines: a download passes the image taken from the file, an upload the image
    // just read from the target.
    ZENT_STEP(checkImageBlock(t.target, total, offset, block, length),
              checkImageBlock(t.target, t.module, total, offset, block, length),
              checkImageBlock(t.target, t.panel, t.module, total, offset, block, length))
}

Code CZentLibBase::stepPrepare(const TransferTarget& t, uint8_t* image, uint32_t size)
{
    // The image pointer is writable, unlike in the check and write steps, so a target may change
    // the bytes before they are written.
    ZENT_STEP(prepareImage(t.target, image, size), prepareImage(t.target, t.module, image, size),
              prepareImage(t.target, t.panel, t.module, image, size))
}

Code CZentLibBase::stepWrite(const TransferTarget& t, uint32_t total, uint32_t offset, const uint8_t* block,
                             uint32_t length)
{
    ZENT_STEP(writeImageBlock(t.target, total, offset, block, length),
              writeImageBlock(t.target, t.module, total, offset, block, length),
              writeImageBlock(t.target, t.panel, t.module, total, offset, block, length))
}

Code CZentLibBase::stepRead(const TransferTarget& t, uint32_t offset, uint8_t* buffer, uint32_t length,
                            uint32_t& got)
{
    ZENT_STEP(readImageBlock(t.target, offset, buffer, length, &got),
              readImageBlock(t.target, t.module, offset, buffer, length, &got),
              readImageBlock(t.target, t.panel, t.module, offset, buffer, length, &got))
}

Code CZentLibBase::stepReadBack(const TransferTarget& t, uint32_t offset, uint8_t* buffer, uint32_t length)
{
    // No count comes back, unlike in stepRead, so kOk has to mean that the full length was filled;
    // the caller compares all of it.
    ZENT_STEP(readBackBlock(t.target, offset, buffer, length), readBackBlock(t.target, t.module, offset, buffer, length),
              readBackBlock(t.target, t.panel, t.module, offset, buffer, length))
}

#undef ZENT_STEP

// ---- the download engine -------------------------------------------------------

Code CZentLibBase::streamToTarget(std::istream& in, const TransferTarget& t, TransferCallback callback, void* user,
                                  bool raw)
{
    // The stage moves on before each phase and is not put back on failure, so afterwards it names
    // the phase that failed or was cancelled.
    downloadStage = stage::kStarted;
    if (!progress(callback, user, 0))
        return kCancelled;
    uint64_t size = 0;
    Code rc = streamSize(in, size);
    if (rc != kOk)
        return rc;
    if (size == 0)
        return kInvalidData;

    uint32_t flags = 0;
    // Cleared before the flags are asked for and read after it, so a limit from an earlier
    // transfer cannot apply to this one. Zero stands for no limit given by the target.
    transferMaxSize = 0;
    rc = stepFlags(t, flags);
    if (rc != kOk)
        return rc;
    downloadFlags = flags;
    if (!(flags & kDownload))
        return kAccessDenied;
    // Reading and writing always count, checking and verifying when their flags are set. Two,
    // three or four phases give shares of 50, 33 or 25; with three, the passes add up to 99 and
    // the caller of the engine reports 100.
    const uint32_t phases = 2 + ((flags & kCheck) ? 1 : 0) + ((flags & kVerify) ? 1 : 0);
    const uint32_t share = 100 / phases;

    // Nothing larger than the target takes (and its header line) is read
    // into memory.
    const bool header = (flags & kHeader) && !raw;
    // Without a limit from the target the bound is what the 32-bit sizes and offsets of the steps
    // can express. A file with a header may be longer by the longest header line and its one end
    // byte.
    uint64_t limit = transferMaxSize ? transferMaxSize : UINT32_MAX;
    if (header)
        limit += kMaxHeaderLength + 1;
    // The detail tells this case from a block refused by the check pass, which can leave a detail
    // of its own.
    if (size > limit) {
        downloadDetail = detail::kSize;
        return kCrcError;
    }
    // The plain form of new would throw; this one lets a failed allocation end as a code like the
    // other errors.
    std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!file)
        return kNoMemory;

    downloadStage = stage::kReading;
    // The position has 64 bits so that the loop also ends near the 32-bit limit. For size
    // 0xFFFFFFFF the last block starts at 0xFFFFFC00, and adding 1024 in 32 bits would give 0 and
    // start over.
    for (uint64_t at = 0; at < size; at += kBlock) {
        const uint32_t n = blockAt(size, at);
        if (!progress(callback, user, percentOf(0, share, at, size)))
            return kCancelled;
        in.read(reinterpret_cast<char*>(file.get() + at), n);
        // A short block without a stream fault means that the data ended before the size measured
        // at the start.
        if (in.gcount() != static_cast<std::streamsize>(n))
            return in.bad() ? kReadFault : kEndOfData;
    }

    uint8_t* image = file.get();
    uint64_t imageSize = size;
    if (header) {
        ImageHeaderInfo expected;
        // The target states what it expects, and the file's header is then judged against that.
        // The verdict goes to downloadDetail whether the header is accepted or not.
        rc = stepDownloadHeaderInfo(t, expected);
        if (rc != kOk)
            return rc;
        uint32_t headerLength = 0;
        downloadDetail = checkImageHeader(file.get(), size, expected, headerLength);
        if (downloadDetail != headercheck::kAccepted)
            return kInvalidData;
        // Skips the header line and the byte that ends it: with a header of 60 bytes, a file of
        // 1085 bytes leaves an image of 1024 starting at 61. A target that wants the header in its
        // image gets the file unchanged.
        if (!(flags & kHeaderInImage)) {
            image += headerLength + 1;
            imageSize = size - headerLength - 1;
        }
    }
    // A header line without an image is no image.
    if (imageSize == 0)
        return kInvalidData;
    // Can happen although the file passed the limit, because that limit was raised by the length
    // of a header which may still be part of the image.
    if (imageSize > UINT32_MAX) {
        downloadDetail = detail::kSize;
        return kCrcError;
    }
    const auto total = static_cast<uint32_t>(imageSize);

    // The first share was used up by reading the file.
    uint32_t base = share;
    // The whole image is checked before stepPrepare and the first stepWrite, so a refused block
    // ends the transfer with nothing written by this engine.
    if (flags & kCheck) {
        downloadStage = stage::kCheckPass;
        for (uint64_t at = 0; at < total; at += kBlock) {
            const uint32_t n = blockAt(total, at);
            if (!progress(callback, user, percentOf(base, share, at, total)))
                return kCancelled;
            rc = stepCheck(t, total, static_cast<uint32_t>(at), image + at, n);
            if (rc != kOk) {
                // The detail stays 0 if the target does not fill it in. A failure to fetch it is
                // ignored, so that the caller gets the code of the check itself.
                uint32_t d = 0;
                (void)stepErrorDetail(t, d);
                downloadDetail = d;
                return rc;
            }
        }
        base += share;
    }
    // Must stay between the check and the write: the check sees the bytes as they came from the
    // file, while the write and verify passes use them as prepared.
    rc = stepPrepare(t, image, total);
    if (rc != kOk)
        return rc;

    downloadStage = stage::kWritePass;
    // Blocks already handed to stepWrite are not taken back when a later one fails or the caller
    // cancels.
    for (uint64_t at = 0; at < total; at += kBlock) {
        const uint32_t n = blockAt(total, at);
        if (!progress(callback, user, percentOf(base, share, at, total)))
            return kCancelled;
        rc = stepWrite(t, total, static_cast<uint32_t>(at), image + at, n);
        if (rc != kOk)
            return rc;
    }
    base += share;

    if (flags & kVerify) {
        downloadStage = stage::kVerifyPass;
        uint8_t back[kBlock];
        for (uint64_t at = 0; at < total; at += kBlock) {
            const uint32_t n = blockAt(total, at);
            if (!progress(callback, user, percentOf(base, share, at, total)))
                return kCancelled;
            rc = stepReadBack(t, static_cast<uint32_t>(at), back, n);
            if (rc != kOk)
                return rc;
            // Compares with the prepared image in memory, which is what was written, and not with
            // the file.
            if (std::memcmp(back, image + at, n) != 0)
                return kInvalidData;
        }
        base += share;
    }

    // Modules and panel modules end without this step even when the flag is set. The progress call
    // before it is the last chance to cancel ahead of finishDownload.
    if ((flags & kFinish) && t.kind == TransferTarget::Kind::Device) {
        downloadStage = stage::kFinishStep;
        if (!progress(callback, user, base))
            return kCancelled;
        return finishDownload(t.target);
    }
    return kOk;
}

// ---- the upload engine ---------------------------------------------------------

Code CZentLibBase::streamFromTarget(std::iostream& stream, const TransferTarget& t, TransferCallback callback,
                                    void* user, bool raw)
{
    uploadStage = stage::kStarted;
    // Reset here and not in uploadFile, so the value is also right when the engine is reached
    // through a stream slot.
    uploadHeaderWritten = 0;
    if (!progress(callback, user, 0))
        return kCancelled;
    uint32_t size = 0;
    Code rc = stepImageSize(t, size);
    if (rc != kOk)
        return rc;
    if (size == 0)
        return kInvalidData;
    uint32_t flags = 0;
    transferMaxSize = 0;
    rc = stepFlags(t, flags);
    if (rc != kOk)
        return rc;
    uploadFlags = flags;
    if (!(flags & kUpload))
        return kAccessDenied;
    // Tested before the buffer is allocated, so an excessive size reported by the target costs no
    // memory. A limit of zero skips the test.
    if (transferMaxSize && size > transferMaxSize) {
        uploadDetail = detail::kSize;
        return kCrcError;
    }
    // Four passes with the check (read, check, write, verify) use 25 each, three without it use 33
    // and end at 99.
    const uint32_t share = (flags & kCheck) ? 25 : 33;
    // The image is kept whole because the header line, which goes out first, carries a checksum
    // over all of it. The last pass also compares the file with this copy.
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[size]);
    if (!image)
        return kNoMemory;

    uploadStage = stage::kReading;
    for (uint64_t at = 0; at < size; at += kBlock) {
        const uint32_t n = blockAt(size, at);
        if (!progress(callback, user, percentOf(0, share, at, size)))
            return kCancelled;
        uint32_t got = 0;
        rc = stepRead(t, static_cast<uint32_t>(at), image.get() + at, n, got);
        if (rc != kOk)
            return rc;
        if (got != n)
            return kEndOfData;
    }

    uint32_t base = share;
    // Runs before the first byte goes to the stream, so a refused image leaves the stream
    // untouched.
    if (flags & kCheck) {
        uploadStage = stage::kCheckPass;
        for (uint64_t at = 0; at < size; at += kBlock) {
            const uint32_t n = blockAt(size, at);
            if (!progress(callback, user, percentOf(base, share, at, size)))
                return kCancelled;
            rc = stepCheck(t, size, static_cast<uint32_t>(at), image.get() + at, n);
            if (rc != kOk) {
                uint32_t d = 0;
                (void)stepErrorDetail(t, d);
                uploadDetail = d;
                return rc;
            }
        }
        base += share;
    }

    uint64_t imageStart = 0;
    // A line is written when the target uses headers, its image does not already contain one and
    // the caller did not ask for a raw file.
    if ((flags & kHeader) && !(flags & kHeaderInImage) && !raw) {
        ImageHeaderInfo info;
        rc = stepUploadHeaderInfo(t, info);
        if (rc != kOk)
            return rc;
        const std::string line = buildImageHeader(info, size, imageChecksum(image.get(), size), headerDateToday());
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
        // This end byte is the one the download engine skips together with the header line.
        stream.put('\0');
        if (!stream)
            return kWriteFault;
        uploadHeaderWritten = 1;
        // Stays 0 without a header. A line of 80 characters plus its end byte puts the image at
        // offset 81, where the verify pass starts reading.
        imageStart = line.size() + 1;
    }

    uploadStage = stage::kWritingFile;
    for (uint64_t at = 0; at < size; at += kBlock) {
        const uint32_t n = blockAt(size, at);
        if (!progress(callback, user, percentOf(base, share, at, size)))
            return kCancelled;
        stream.write(reinterpret_cast<const char*>(image.get() + at), n);
        if (!stream)
            return kWriteFault;
    }
    // Bytes still held in the stream's buffer have to go out before they can be read back, and a
    // write error held up by buffering shows here.
    if (!stream.flush())
        return kWriteFault;
    base += share;

    uploadStage = stage::kVerifyingFile;
    // Returns to the first image byte; the header line is not part of the comparison.
    stream.seekg(static_cast<std::streamoff>(imageStart), std::ios_base::beg);
    if (!stream)
        return kSeekError;
    uint8_t back[kBlock];
    for (uint64_t at = 0; at < size; at += kBlock) {
        const uint32_t n = blockAt(size, at);
        if (!progress(callback, user, percentOf(base, share, at, size)))
            return kCancelled;
        stream.read(reinterpret_cast<char*>(back), n);
        if (stream.gcount() != static_cast<std::streamsize>(n))
            return stream.bad() ? kReadFault : kEndOfData;
        if (std::memcmp(back, image.get() + at, n) != 0)
            return kInvalidData;
    }
    return kOk;
}

// ---- the stream slots ---------------------------------------------------------------

Code CZentLibBase::writeFromStream(std::istream& in, uint32_t target, TransferCallback callback, void* user, bool raw)
{
    // The stream slots only pack the address into a TransferTarget. They neither check ranges nor
    // open the transfer, so the caller must have done both, as downloadFile does.
    return streamToTarget(in, TransferTarget::device(target), callback, user, raw);
}

Code CZentLibBase::writeFromStream(std::istream& in, uint32_t target, uint8_t module, TransferCallback callback,
                                   void* user, bool raw)
{
    return streamToTarget(in, TransferTarget::ofModule(target, module), callback, user, raw);
}

Code CZentLibBase::writeFromStream(std::istream& in, uint32_t target, uint8_t panel, uint8_t module,
                                   TransferCallback callback, void* user, bool raw)
{
    return streamToTarget(in, TransferTarget::panelModule(target, panel, module), callback, user, raw);
}

Code CZentLibBase::readToStream(std::iostream& stream, uint32_t target, TransferCallback callback, void* user,
                                bool raw)
{
    // Takes a stream that can be read as well as written, because the engine reads its output
    // back.
    return streamFromTarget(stream, TransferTarget::device(target), callback, user, raw);
}

Code CZentLibBase::readToStream(std::iostream& stream, uint32_t target, uint8_t module, TransferCallback callback,
                                void* user, bool raw)
{
    return streamFromTarget(stream, TransferTarget::ofModule(target, module), callback, user, raw);
}

Code CZentLibBase::readToStream(std::iostream& stream, uint32_t target, uint8_t panel, uint8_t module,
                                TransferCallback callback, void* user, bool raw)
{
    return streamFromTarget(stream, TransferTarget::panelModule(target, panel, module), callback, user, raw);
}

// ---- the file operations ---------------------------------------------------------------

namespace {

Code checkTargetArguments(const TransferTarget& t)
{
    // Modules 0 to 15 pass for this kind, panels 0 to 14 with modules 0 to 4 for the next. The
    // target number itself is not examined here.
    if (t.kind == TransferTarget::Kind::Module && t.module > 15)
        return kInvalidParameter;
    if (t.kind == TransferTarget::Kind::PanelModule && (t.panel > 14 || t.module > 4))
        return kInvalidParameter;
    return kOk;
}

} // namespace

Code CZentLibBase::downloadFile(const char* path, const TransferTarget& t, TransferCallback callback, void* user)
{
    Code rc = checkTargetArguments(t);
    if (rc != kOk)
        return rc;
    // Downloads are not offered while a hypervisor shares the controller.
    if (hypervisorLock)
        return kUnsupported;
    // Comes after the hypervisor test, so a null path gives kUnsupported while hypervisorLock is
    // set.
    if (!path)
        return kInvalidParameter;
    // The old values are cleared once the arguments are accepted; a call refused above leaves
    // those of the previous download readable.
    downloadDetail = 0;
    downloadFlags = 0;
    downloadStage = 0;
    rc = stepLock(t, kDirectionDownload, true);
    if (rc != kOk)
        return rc; // nothing was opened: nothing to close
    downloadStage = stage::kOpened;
    // Created only after the lock step succeeded, since its destructor closes what that step
    // opened.
    OpenTransfer transfer(*this, t, kDirectionDownload);
    // Inside the lambda an early return leaves just the lambda, so each outcome passes through the
    // one close below. The file and its stream are gone by then.
    rc = [&]() -> Code {
        if (!progress(callback, user, 0))
            return kCancelled;
        ImageFileReader file;
        if (file.open(path) != kOk)
            return kAccessDenied;
        FdStreamBuf buffer(file.descriptor());
        std::istream in(&buffer);
        const bool raw = isRawImagePath(path);
        Code result;
        switch (t.kind) {
        case TransferTarget::Kind::Device: result = writeFromStream(in, t.target, callback, user, raw); break;
        case TransferTarget::Kind::Module: result = writeFromStream(in, t.target, t.module, callback, user, raw); break;
        default: result = writeFromStream(in, t.target, t.panel, t.module, callback, user, raw); break;
        }
        // A cancel at 100 percent changes the code to kCancelled, but the image has already been
        // written to the target.
        if (result == kOk) {
            downloadStage = stage::kDownloadDone;
            if (!progress(callback, user, 100))
                result = kCancelled;
        }
        // The stream state is read before the file is closed. It and the close result count only
        // when no earlier error is there to report.
        const bool failed = in.bad();
        if ((file.close() != kOk || failed) && result == kOk)
            result = kAccessDenied;
        return result;
    }();
    // A failed close takes precedence over the result of the transfer, even over an earlier error.
    Code closed = transfer.close();
    return closed != kOk ? closed : rc;
}

Code CZentLibBase::uploadFile(const char* path, const TransferTarget& t, TransferCallback callback, void* user)
{
    Code rc = checkTargetArguments(t);
    if (rc != kOk)
        return rc;
    // Unlike downloadFile, this path does not look at hypervisorLock, so uploads go on to the lock
    // step in that case as well.
    if (!path)
        return kInvalidParameter;
    uploadDetail = 0;
    uploadFlags = 0;
    uploadStage = 0;
    rc = stepLock(t, kDirectionUpload, true);
    if (rc != kOk)
        return rc;
    uploadStage = stage::kOpened;
    OpenTransfer transfer(*this, t, kDirectionUpload);
    // As in downloadFile, the lambda brings its returns to a single close of the transfer.
    rc = [&]() -> Code {
        if (!progress(callback, user, 0))
            return kCancelled;
        // The image goes to a file of its own beside the path, which
        // becomes the file only when all went well.
        UploadFile file;
        if (file.create(path) != kOk)
            return kAccessDenied;
        FdStreamBuf buffer(file.descriptor());
        std::iostream stream(&buffer);
        const bool raw = isRawImagePath(path);
        Code result;
        switch (t.kind) {
        case TransferTarget::Kind::Device: result = readToStream(stream, t.target, callback, user, raw); break;
        case TransferTarget::Kind::Module: result = readToStream(stream, t.target, t.module, callback, user, raw); break;
        default: result = readToStream(stream, t.target, t.panel, t.module, callback, user, raw); break;
        }
        // The 100 percent call comes before the commit, so a caller that cancels here still gets
        // no new file at the path.
        if (result == kOk) {
            uploadStage = stage::kUploadDone;
            if (!progress(callback, user, 100))
                result = kCancelled;
        }
        // The commit is tried only after a good result on a stream without a fault, because
        // evaluation stops at the first condition that decides.
        if (result == kOk && (stream.bad() || file.commit() != kOk))
            result = kAccessDenied;
        // Also reached when the commit itself failed, as that has just changed the result.
        if (result != kOk)
            file.discard();
        return result;
    }();
    // The file is already in place when this close fails, so an error code from here can come with
    // a complete file.
    Code closed = transfer.close();
    return closed != kOk ? closed : rc;
}

// The connection record is unnamed and unused in the file entry points; they differ in the kind of
// target they build and in the direction.
Code CZentLibBase::ZentDownloadFile(ConnectionRecord*, const char* path, uint32_t target, TransferCallback callback,
                                    void* user)
{
    return downloadFile(path, TransferTarget::device(target), callback, user);
}

Code CZentLibBase::ZentDownloadModuleFile(ConnectionRecord*, const char* path, uint32_t target, uint8_t module,
                                          TransferCallback callback, void* user)
{
    return downloadFile(path, TransferTarget::ofModule(target, module), callback, user);
}

Code CZentLibBase::ZentDownloadPanelModuleFile(ConnectionRecord*, const char* path, uint32_t target, uint8_t panel,
                                               uint8_t module, TransferCallback callback, void* user)
{
    return downloadFile(path, TransferTarget::panelModule(target, panel, module), callback, user);
}

Code CZentLibBase::ZentUploadFile(ConnectionRecord*, const char* path, uint32_t target, TransferCallback callback,
                                  void* user)
{
    return uploadFile(path, TransferTarget::device(target), callback, user);
}

Code CZentLibBase::ZentUploadModuleFile(ConnectionRecord*, const char* path, uint32_t target, uint8_t module,
                                        TransferCallback callback, void* user)
{
    return uploadFile(path, TransferTarget::ofModule(target, module), callback, user);
}

// A panel above 14 or a module above 4 is refused by checkTargetArguments before the transfer is
// opened or a file created.
Code CZentLibBase::ZentUploadPanelModuleFile(ConnectionRecord*, const char* path, uint32_t target, uint8_t panel,
                                             uint8_t module, TransferCallback callback, void* user)
{
    return uploadFile(path, TransferTarget::panelModule(target, panel, module), callback, user);
}

} // namespace zent
