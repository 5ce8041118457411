// Firmware image files: the optional header line in front of an image, its
// check against what a target expects, the header a file upload writes, the
// raw rule of file names, and the flag bits and stages of a transfer. Free of
// any controller access.
#pragma once

#include "ErrorCodes.h"
#include "Types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent {

// Flags a target reports for a transfer.
namespace transferflag {
constexpr uint32_t kUpload = 0x1;
constexpr uint32_t kDownload = 0x2;
constexpr uint32_t kCheck = 0x4;        // every block through checkImageBlock
constexpr uint32_t kVerify = 0x8;       // read back after a download
constexpr uint32_t kFinish = 0x10;      // finishDownload after a download (device targets)
constexpr uint32_t kReport20 = 0x20;    // reported to the caller only (last value 7)
constexpr uint32_t kReport100 = 0x100;  // last value 4
constexpr uint32_t kReport200 = 0x200;  // last value 5
constexpr uint32_t kHeader = 0x1000;    // the file carries a header line
constexpr uint32_t kHeaderInImage = 0x2000; // the header is written to the target as well
} // namespace transferflag

// Stages of a download (last value 0) and of an upload (last value 2).
namespace stage {
constexpr uint32_t kOpened = 1;
constexpr uint32_t kStarted = 2;
constexpr uint32_t kReading = 3;
constexpr uint32_t kCheckPass = 4;
constexpr uint32_t kWritePass = 5;
constexpr uint32_t kVerifyPass = 6;
constexpr uint32_t kFinishStep = 7;
constexpr uint32_t kDownloadDone = 8;
constexpr uint32_t kWritingFile = 5;  // upload
constexpr uint32_t kVerifyingFile = 6; // upload
constexpr uint32_t kUploadDone = 7;
} // namespace stage

// Results of the header check (the download detail after a header check).
namespace headercheck {
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kTooOld = 3;
constexpr uint32_t kMalformed = 5;
constexpr uint32_t kMismatch = 6;
constexpr uint32_t kChecksum = 7;
} // namespace headercheck

// Error details of the check steps.
namespace detail {
constexpr uint32_t kSize = 1;          // image size outside the target's limits
constexpr uint32_t kOlder = 2;         // older than the installed image (accepted)
constexpr uint32_t kOtherFamilyOld = 3; // image of the other version family (with 1306)
constexpr uint32_t kOtherFamilyNew = 4;
constexpr uint32_t kSignature = 5;     // wrong signature
constexpr uint32_t kOtherChip = 6;     // image for another chip
constexpr uint32_t kChecksum = 7;      // checksum or CRC wrong
} // namespace detail

// The header line ends within this many bytes of the start of the file; a
// file whose "/>" lies further is malformed. The library's own headers are
// far shorter.
constexpr uint32_t kMaxHeaderLength = 4096;

// The text every header the library writes carries in Rem.
constexpr const char* kHeaderRemark = "Created by ZENT";

// A file whose name ends in ".bin" or ".rom" (either case) holds the bare
// image in both directions. A null path or one of fewer than four
// characters is not raw.
bool isRawImagePath(const char* path);

// The 16-bit checksum a header carries: the two's complement of the 16-bit
// sum of the image bytes (checksum plus sum is 0 modulo 65536).
uint16_t imageChecksum(const uint8_t* image, size_t size);

// Checks the header line at the start of a file of `size` bytes against the
// target's expectations: 0 accepted, 3 version below the minimum, 5
// malformed, 6 not what the target expects, 7 checksum wrong. On 0,
// headerLength is the length of the line up to and with its "/>" (the zero
// byte follows it). Reads nothing at or beyond `size`.
uint32_t checkImageHeader(const uint8_t* file, uint64_t size, const ImageHeaderInfo& expected,
                          uint32_t& headerLength);

// The date the header carries.
struct HeaderDate {
    unsigned day;
    unsigned month;
    unsigned year;
};
// Today, local time.
HeaderDate headerDateToday();

// The header line (without its zero byte) for an image of `length` bytes with
// the checksum, the target's attributes and the date. Texts are cut to their
// field widths; a double quote, a control character or a '<' or '>' in a
// text comes out as '_', so that the line always reads back.
std::string buildImageHeader(const ImageHeaderInfo& info, uint32_t length, uint16_t checksum,
                             const HeaderDate& date);

} // namespace zent
