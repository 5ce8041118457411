// Image files and image checks without a controller: the header line and
// its check, the header an upload writes, the raw rule of file names, the
// checksum, and the block checks of the panels' and the panel PC's images.
#include "ImageChecks.h"
#include "ImageFile.h"
#include "SimImages.h"
#include "SimPanels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using zent::Code;
using zent::ImageHeaderInfo;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds what a header is compared with. ver is a minimum and not an exact value; the text is
// copied with its bound, so an overlong use is cut and still ends in a zero.
ImageHeaderInfo expect(uint32_t dev, uint16_t var, const char* use, char fct, uint32_t ver)
{
    ImageHeaderInfo h;
    h.dev = dev;
    h.var = var;
    std::snprintf(h.use, sizeof h.use, "%s", use);
    h.fct = fct;
    h.ver = ver;
    return h;
}

// A file: the line, its zero byte, the image.
Bytes file(const std::string& line, const Bytes& image)
{
    Bytes f(line.begin(), line.end());
    f.push_back(0);
    f.insert(f.end(), image.begin(), image.end());
    return f;
}

// Writes the checksum as the header carries it. It has at most 16 bits, so "0x" and four digits
// fit the buffer easily.
std::string chk(const Bytes& image)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", zent::imageChecksum(image.data(), image.size()));
    return b;
}

// Runs the header check on a whole file. The length of the line is handed on even after a failure,
// but the callers look at it only when the check gave 0.
uint32_t check(const Bytes& f, const ImageHeaderInfo& e, uint32_t* length = nullptr)
{
    // Starts at 0, so a check that fails early gives no random length.
    uint32_t n = 0;
    uint32_t r = zent::checkImageHeader(f.data(), f.size(), e, n);
    if (length)
        *length = n;
    return r;
}

} // namespace

// The results tell the stages apart: 5 for a header that is malformed or incomplete or doesn't fit
// the data, 6 for a well-formed one meant for something else, 3 for a version below the minimum
// and 7 for a wrong checksum. A change in the order of the checks can turn one into another.
TEST(ZentImageHeader, Table)
{
    // The bytes add up to 265, or 0x109; the checksum is the negative of that in 16 bits, 0xfef7.
    const Bytes image = {1, 2, 3, 4, 5, 250};
    const std::string c = chk(image);
    // Shared by the rows whose fault lies in the front attributes, so that length and checksum are
    // right and can't be the reason for a refusal.
    const std::string tail = " Len=\"6\" Chk=\"" + c + "\" Mat=\"x\" Date=\"01.02.2024\" Rem=\"Created by ZENT\"/>";
    // Leading zeros don't make a number octal: "0034" is 34 and "0200" is 200. Only 0x changes the
    // base, as in the row with 0x22 and 0xC8, which are the same two numbers.
    const std::string good = "<Firmware Dev=\"0034\" Ver=\"0200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail;
    const ImageHeaderInfo panel = expect(34, 0, "fp", '#', 200);
    // An expectation that any well-formed header meets: 0, 0xFFFF, an empty text and a zero
    // character each switch off their comparison. Rows that use it and still expect 5 prove that
    // the attribute itself was unreadable, as with Var 65536, which would be variant 0 if it were
    // cut to 16 bits.
    const ImageHeaderInfo any = expect(0, 0xFFFF, "", 0, 0);
    // The rows on Len guard the bound of the image: 7 is one more than the 6 bytes that follow,
    // and a value near 2^64 would wrap if it were added to an offset. A smaller Len is allowed and
    // moves the end of the sum: over the single byte 1 it is 0xffff. The rows on Use show that the
    // whole text is compared, as neither "f" nor "fpx" passes for "fp".
    const struct {
        const char* what;
        std::string line;
        ImageHeaderInfo expected;
        uint32_t result;
    } cases[] = {
        {"accepted", good, panel, 0},
        {"any expectation", good, any, 0},
        {"case of the opening and the names", "<firmware dev=\"34\" VER=\"200\" use=\"fp\" fct=\"#\" var=\"0\"" + tail, panel, 0},
        {"hexadecimal numbers", "<Firmware Dev=\"0x22\" Ver=\"0xC8\" Use=\"fp\" Fct=\"#\" Var=\"0x0\"" + tail, panel, 0},
        {"not a header", "Firmware Dev=\"34\"" + tail, panel, 5},
        {"opening later in the file", " <Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"no end", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"6\" Chk=\"" + c + "\"", panel, 5},
        {"Dev missing", "<Firmware Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Dev of another device", "<Firmware Dev=\"35\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 6},
        {"Dev not a number", "<Firmware Dev=\"34x\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Dev empty", "<Firmware Dev=\"\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Dev beyond 64 bits", "<Firmware Dev=\"99999999999999999999\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail,
         any, 5},
        {"a longer name is another attribute", "<Firmware XDev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail,
         panel, 5},
        {"a name inside a value is none", "<Firmware Mat=\"a Dev=\" Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail,
         panel, 0},
        {"a space before the equals sign", "<Firmware Dev =\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Fct of two characters", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"##\" Var=\"0\"" + tail, panel, 5},
        {"Fct of another function", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"_\" Var=\"0\"" + tail, panel, 6},
        {"Var above 65535", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"65536\"" + tail, any, 5},
        {"Var of another variant", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"1\"" + tail, panel, 6},
        {"Use missing", "<Firmware Dev=\"34\" Ver=\"200\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Use longer than 10", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fpfpfpfpfpf\" Fct=\"#\" Var=\"0\"" + tail, any, 5},
        {"Use of 10 characters", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fpfpfpfpfp\" Fct=\"#\" Var=\"0\"" + tail, any, 0},
        {"Use beginning like the expected", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fpx\" Fct=\"#\" Var=\"0\"" + tail, panel, 6},
        {"Use shorter than the expected", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"f\" Fct=\"#\" Var=\"0\"" + tail, panel, 6},
        {"Ver below the minimum", "<Firmware Dev=\"34\" Ver=\"0199\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 3},
        {"Ver missing", "<Firmware Dev=\"34\" Use=\"fp\" Fct=\"#\" Var=\"0\"" + tail, panel, 5},
        {"Len larger than what follows", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"7\" Chk=\"" + c + "\"/>",
         panel, 5},
        {"Len near 2^64", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"18446744073709551615\" Chk=\"" + c + "\"/>",
         panel, 5},
        {"Chk above 0xFFFF", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"6\" Chk=\"0x10000\"/>", panel, 5},
        {"Chk wrong", "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"6\" Chk=\"0x1\"/>", panel, 7},
        {"Len shorter: the checksum over Len bytes",
         "<Firmware Dev=\"34\" Ver=\"200\" Use=\"fp\" Fct=\"#\" Var=\"0\" Len=\"1\" Chk=\"0xffff\"/>", panel, 0},
    };
    for (const auto& k : cases) {
        uint32_t length = 0;
        EXPECT_EQ(check(file(k.line, image), k.expected, &length), k.result) << k.what << ": " << k.line;
        // The length means something only for an accepted header. It excludes the zero byte, so
        // the image starts one byte after it.
        if (k.result == 0) {
            EXPECT_EQ(length, k.line.size()) << k.what;
        }
    }
}

// The header is looked for within three bounds: its zero byte, the first 4096 bytes and the end of
// the data.
TEST(ZentImageHeader, BoundsOfTheLine)
{
    const Bytes image(4, 7);
    // Left without its "/>", which the cases below add in different places.
    const std::string line = "<Firmware Dev=\"1\" Ver=\"1\" Use=\"u\" Fct=\"f\" Var=\"1\" Len=\"4\" Chk=\"" + chk(image) + "\"";
    const ImageHeaderInfo any = expect(0, 0xFFFF, "", 0, 0);
    // The line ends at its zero byte: a "/>" behind it does not count.
    Bytes f = file(line, {});
    const std::string rest = "/>";
    // What follows the first zero byte completes the line, and a good image comes after it. A
    // reader that ran on past that zero would find its end there.
    f.insert(f.end(), rest.begin(), rest.end());
    f.push_back(0);
    f.insert(f.end(), image.begin(), image.end());
    EXPECT_EQ(check(f, any), 5u);
    // The end must lie within the first 4096 bytes.
    std::string padded = line + std::string(4096 - line.size() - 2, ' ') + "/>";
    // The line is exactly 4096 bytes long, so its last character is the last one allowed; the zero
    // byte may lie behind the limit.
    EXPECT_EQ(check(file(padded, image), any), 0u);
    // One more space makes it 4097, and the ">" falls outside.
    padded = line + std::string(4096 - line.size() - 1, ' ') + "/>";
    EXPECT_EQ(check(file(padded, image), any), 5u);
    // Nothing past the end of the data is read: a file cut anywhere.
    const Bytes whole = file(line + "/>", image);
    // Each shorter length must fail, whether the cut hits the line, the zero byte or the image; in
    // the image, Len 4 is more than what is left.
    for (size_t n = 0; n < whole.size(); ++n) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        // Asks the vector to give back spare room, so that a memory checker can notice a read
        // behind the last byte.
        cut.shrink_to_fit();
        // The code depends on where the cut falls, so only success is ruled out.
        EXPECT_NE(check(cut, any), 0u) << n;
    }
    EXPECT_EQ(check(whole, any), 0u);
    uint32_t length = 0;
    // No data at all is answered like a file without a header, and the null pointer is not
    // followed.
    EXPECT_EQ(zent::checkImageHeader(nullptr, 0, any, length), 5u);
}

// Ties the writer to the reader: what buildImageHeader makes must pass checkImageHeader with the
// same values.
TEST(ZentImageHeader, WrittenHeadersReadBack)
{
    const Bytes image = zent::sim::imagePattern(5000, 3);
    ImageHeaderInfo info = expect(42, 1, "fw", '_', 1234);
    // Quotes and angle brackets would end the value or the header early. The writer replaces each
    // with an underscore, which keeps the length of the text.
    std::snprintf(info.mat, sizeof info.mat, "%s", "Line \"x\" <y>");
    const std::string line =
        zent::buildImageHeader(info, 5000, zent::imageChecksum(image.data(), image.size()), {3, 4, 2025});
    // Dev and Ver are filled up to four digits, Var and Len are not. The date is given as day,
    // month and year, so {3, 4, 2025} is 03.04.2025.
    EXPECT_EQ(line, "<Firmware Dev=\"0042\" Ver=\"1234\" Use=\"fw\" Fct=\"_\" Var=\"1\" Len=\"5000\" Chk=\"0x" +
                        chk(image).substr(2) + "\" Mat=\"Line _x_ _y_\" Date=\"03.04.2025\" Rem=\"Created by ZENT\"/>");
    uint32_t length = 0;
    EXPECT_EQ(check(file(line, image), expect(42, 1, "fw", '_', 1234), &length), 0u);
    EXPECT_EQ(length, line.size());
    // Asking for one version more than the 1234 in the header gives 3, which shows that the
    // written number is the one compared.
    EXPECT_EQ(check(file(line, image), expect(42, 1, "fw", '_', 1235)), 3u);
    // Texts are cut to their fields: Use 4, Mat 18 characters.
    ImageHeaderInfo longer = info;
    std::memcpy(longer.use, "abcd", 5);
    // Fills the field except for its last byte, which is left for the terminator.
    std::memset(longer.mat, 'm', sizeof longer.mat - 1);
    const std::string cut = zent::buildImageHeader(longer, 0, 0, {1, 1, 2000});
    EXPECT_NE(cut.find("Use=\"abcd\""), std::string::npos);
    // The closing quote is part of the search, so a 19th character would make it fail.
    EXPECT_NE(cut.find("Mat=\"" + std::string(18, 'm') + "\""), std::string::npos);
    const zent::HeaderDate today = zent::headerDateToday();
    // Depends on the clock of the machine. It mainly catches a year counted from 1900 that was
    // never corrected, and the next line a month counted from 0.
    EXPECT_GE(today.year, 2024u);
    EXPECT_TRUE(today.month >= 1 && today.month <= 12 && today.day >= 1 && today.day <= 31);
}

// The last four characters decide, in upper or lower case: ".bin" alone is enough, while
// "a.bin.img" and "/x.bin/y" only have it further in front.
TEST(ZentImageHeader, RawFileNamesAndChecksum)
{
    for (const char* raw : {"a.bin", "A.BIN", "/x/y.Rom", ".bin", "image.rOm"})
        EXPECT_TRUE(zent::isRawImagePath(raw)) << raw;
    for (const char* not_raw : {"bin", "a.bi", "a.bin.img", "a.binx", "", "a.ro", "/x.bin/y"})
        EXPECT_FALSE(zent::isRawImagePath(not_raw)) << not_raw;
    // Null is answered like any other name that isn't raw.
    EXPECT_FALSE(zent::isRawImagePath(nullptr));
    const Bytes b = {0xFF, 0xFF, 0x02};
    // The sum is 512, or 0x200, so the checksum is 0xFE00: the two together are 0 in 16 bits.
    EXPECT_EQ(zent::imageChecksum(b.data(), b.size()), static_cast<uint16_t>(-(0xFF + 0xFF + 2)));
    EXPECT_EQ(zent::imageChecksum(nullptr, 0), 0);
    Bytes big(70000, 0xFF);
    // The sum is 17850000 and wraps 16 bits many times. Only its remainder counts, so checksum
    // plus sum must still come out as 0.
    EXPECT_EQ(static_cast<uint16_t>(zent::imageChecksum(big.data(), big.size()) + 70000u * 0xFF), 0);
}

// ---- block checks ------------------------------------------------------------------------------

namespace {

// Builds the description of an installed chip. Five bytes are copied: the four characters of the
// code and the terminator. Revision and version together give the installed firmware, 100 *
// revision + version, so chip(10, 2, 5) has 205.
zent::LinkChipInfo chip(unsigned code, uint8_t revision, uint8_t version)
{
    zent::LinkChipInfo c{};
    std::memcpy(c.code, zent::linkChipCodeText(code), 5);
    c.revision = revision;
    c.version = version;
    return c;
}

// Runs a whole image through the panel check in 1024-byte blocks: the
// first failure, or 0.
Code checkPanelImage(uint32_t target, uint8_t module, const zent::ImageLimits& limits, const zent::LinkChipInfo* c,
                     const Bytes& image, zent::ImageCheckState& state)
{
    // The full size goes along with each block, because the check needs it for the limits and to
    // tell which block is the last.
    const auto total = static_cast<uint32_t>(image.size());
    for (uint32_t at = 0; at < total; at += 1024) {
        // The last block holds the rest: 3000 bytes arrive as 1024, 1024 and 952.
        const uint32_t n = std::min<uint32_t>(1024, total - at);
        // The same state goes into each call and carries what earlier blocks yielded, so the
        // blocks must come in order and none may be left out.
        Code rc = zent::checkPanelImageBlock(target, module, limits, c, zent::kOk, state, total, at, image.data() + at, n);
        if (rc != zent::kOk)
            return rc;
    }
    return zent::kOk;
}

} // namespace

// These images carry their code and version at the end, so the verdict falls in the last block.
// The result says whether the transfer may go on, and the detail says why or adds a remark.
TEST(ZentImageChecks, TrailerImagesOfChipsWithoutName)
{
    // The smallest and the largest size allowed, both inclusive.
    const zent::ImageLimits limits{16, 0x20000};
    // Version 204 against an installed 205 is accepted with detail 2, a mere remark. Crossing 100
    // is refused in either direction: 99 on a chip with 100 gives detail 3, and 100 on a chip with
    // 50 gives detail 4, while 99 on that chip is fine. The other trailer code LK1T is good for
    // chip code 1 alone.
    const struct {
        const char* what;
        zent::LinkChipInfo chip;
        std::string code;
        uint16_t version;
        Code result;
        uint32_t detail;
    } cases[] = {
        {"same family, newer", chip(10, 2, 5), "LK10", 300, 0, 0},
        {"older than installed (205)", chip(10, 2, 5), "LK10", 204, 0, 2},
        {"equal", chip(10, 2, 5), "LK10", 205, 0, 0},
        {"0099 for a chip of revision 1 (F 100)", chip(10, 1, 0), "LK10", 99, 1306, 3},
        {"0100 for a chip of revision 0 (F below 100)", chip(10, 0, 50), "LK10", 100, 1306, 4},
        {"0099 for F 50", chip(10, 0, 50), "LK10", 99, 0, 0},
        {"another chip's image", chip(10, 2, 5), "LK05", 300, 23, 6},
        {"code 1's other trailer code", chip(1, 1, 0), "LK1T", 300, 0, 0},
        {"the other trailer code on another chip", chip(10, 2, 5), "LK1T", 300, 23, 6},
    };
    for (const auto& k : cases) {
        // 16 is the lower limit, 1000 fits one block and 3000 needs three, so the trailer is met
        // in a first and in a later block.
        for (uint32_t size : {16u, 1000u, 3000u}) {
            zent::ImageCheckState st;
            const Bytes image = zent::sim::trailerImage(size, k.code, k.version, size);
            EXPECT_EQ(checkPanelImage(0, 1, limits, &k.chip, image, st), k.result) << k.what << " " << size;
            EXPECT_EQ(st.detail, k.detail) << k.what;
            // Also holds for the refused rows: the version is read before the verdict, so a
            // message can name it.
            EXPECT_TRUE(st.versionValid) << k.what;
            EXPECT_EQ(st.version, k.version) << k.what;
        }
    }
    zent::ImageCheckState st;
    Bytes image = zent::sim::trailerImage(3000, "LK10", 300, 1);
    const zent::LinkChipInfo c10 = chip(10, 2, 5);
    // One changed bit outside the trailer, so code and version still fit and only the sum can
    // object.
    image[5] ^= 1;
    EXPECT_EQ(checkPanelImage(0, 0, limits, &c10, image, st), 23u);
    EXPECT_EQ(st.detail, 7u) << "the byte sum";
    image = zent::sim::trailerImage(3000, "LK10", 300, 1);
    // Overwrites the last four bytes, by which a trailer is recognised. That gives detail 5
    // although the byte sum is off as well, so the trailer is looked for first.
    std::memcpy(image.data() + image.size() - 4, "FPGX", 4);
    EXPECT_EQ(checkPanelImage(0, 0, limits, &c10, image, st), 23u);
    EXPECT_EQ(st.detail, 5u) << "no trailer";
    // A last block shorter than a trailer; a chip that cannot be read.
    image = zent::sim::trailerImage(1032, "LK10", 300, 1);
    // 1032 bytes leave 8 for the second block, too few for a trailer.
    EXPECT_EQ(checkPanelImage(0, 1, limits, &c10, image, st), 1784u);
    image = zent::sim::trailerImage(1000, "LK10", 300, 1);
    // When the chip could not be read, its error is passed in and comes back unchanged; the image
    // is not blamed for it.
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, nullptr, 1167, st, 1000, 0, image.data(), 1000), 1167u);
    // Sizes outside the limits.
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, &c10, zent::kOk, st, 15, 0, image.data(), 15), 23u);
    // Detail 1 stands for the size. It is checked on the first block, before the content, as 15
    // bytes are one too few.
    EXPECT_EQ(st.detail, 1u);
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, &c10, zent::kOk, st, 0x20001, 0, image.data(), 1000), 23u);
    // A null buffer is a mistake of the caller and gives 87, unlike the 23 for a bad image.
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, &c10, zent::kOk, st, 1000, 0, nullptr, 1000), 87u);
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, &c10, zent::kOk, st, 1000, 0, image.data(), 0), 87u);
}

// Chips of this group take images with a name at the front instead of a trailer. The name depends
// on the chip's code and for code 1 also on its revision: revision 2 expects LK10, whereas
// revision 1 is outside the group and keeps to trailer images.
TEST(ZentImageChecks, NamedImagesOfChipsInTheGroup)
{
    // Both limits are equal, so only images of exactly 0xA0000 bytes pass.
    const zent::ImageLimits limits{0xA0000, 0xA0000};
    const struct {
        zent::LinkChipInfo chip;
        const char* name;
    } chips[] = {{chip(1, 2, 0), "LK10"}, {chip(2, 0, 0), "LK02"}, {chip(3, 0, 0), "LK03"},
                 {chip(4, 0, 0), "LK04"}, {chip(5, 0, 0), "LK05"}, {chip(6, 0, 0), "LK06"}};
    for (const auto& k : chips) {
        EXPECT_TRUE(zent::linkChipInGroup(k.chip)) << k.name;
        EXPECT_STREQ(zent::expectedImageName(k.chip), k.name);
        zent::ImageCheckState st;
        Bytes image = zent::sim::namedImage(0xA0000, k.name, 321, 7, 1);
        EXPECT_EQ(checkPanelImage(0, 1, limits, &k.chip, image, st), 0u) << k.name;
        EXPECT_EQ(st.version, 321u);
        // Lies in the middle of the image, long after the name was accepted in the first block;
        // the damage is noticed through the sum carried in the state.
        image[0x50000] ^= 0x10;
        EXPECT_EQ(checkPanelImage(0, 0, limits, &k.chip, image, st), 23u) << k.name;
        EXPECT_EQ(st.detail, 7u);
        // An intact image with a wrong name gives detail 5 and not 7, so the two causes stay
        // apart.
        image = zent::sim::namedImage(0xA0000, "LK09", 321, 7, 1);
        EXPECT_EQ(checkPanelImage(0, 1, limits, &k.chip, image, st), 23u) << k.name;
        EXPECT_EQ(st.detail, 5u);
    }
    for (const auto& c : {chip(1, 1, 0), chip(10, 3, 0), chip(7, 0, 0)}) {
        EXPECT_FALSE(zent::linkChipInGroup(c));
        // Outside the group there is no name to expect. A caller has to test for null before using
        // the text.
        EXPECT_EQ(zent::expectedImageName(c), nullptr);
    }
    zent::ImageCheckState st;
    const zent::LinkChipInfo c2 = chip(2, 0, 0);
    Bytes image = zent::sim::namedImage(0xA0000, "LK02", 321, 7, 1);
    image[20] = '9'; // the header CRC no longer fits
    EXPECT_EQ(checkPanelImage(0, 1, limits, &c2, image, st), 23u);
    EXPECT_EQ(st.detail, 7u);
    // 31 bytes are too short for the header at the front. That is an error of the call, 1784,
    // although the total size is right.
    EXPECT_EQ(zent::checkPanelImageBlock(0, 1, limits, &c2, zent::kOk, st, 0xA0000, 0, image.data(), 31), 1784u);
}

// Modules 2 and 4 are judged without a chip, so null is passed for it. Module 2 accepts either of
// two names, module 4 has a layout and a size of its own.
TEST(ZentImageChecks, ConverterAndModule4Images)
{
    const zent::ImageLimits limits{0xA0000, 0xA0000};
    for (const char* name : {"LK07", "LK08"}) {
        zent::ImageCheckState st;
        EXPECT_EQ(checkPanelImage(0, 2, limits, nullptr, zent::sim::namedImage(0xA0000, name, 42, 1, 2), st), 0u);
        EXPECT_EQ(st.version, 42u);
    }
    zent::ImageCheckState st;
    EXPECT_EQ(checkPanelImage(0, 2, limits, nullptr, zent::sim::namedImage(0xA0000, "LK02", 42, 1, 2), st), 23u);
    EXPECT_EQ(st.detail, 5u) << "neither code 7 nor code 8";
    const zent::ImageLimits m4{0x210000, 0x210000};
    Bytes image = zent::sim::module4Image(0x210000, "LK09", 77, 3);
    // The state still holds the failed check from above. The block at offset 0 has to start
    // afresh, or the old values would spoil this good image.
    EXPECT_EQ(checkPanelImage(0, 4, m4, nullptr, image, st), 0u);
    EXPECT_EQ(st.version, 77u);
    image[100] ^= 1;
    EXPECT_EQ(checkPanelImage(0, 4, m4, nullptr, image, st), 23u);
    EXPECT_EQ(st.detail, 7u);
    // LK08 is right for module 2 but not for module 4: the module decides which names count.
    image = zent::sim::module4Image(0x210000, "LK08", 77, 3);
    EXPECT_EQ(checkPanelImage(0, 4, m4, nullptr, image, st), 23u);
    EXPECT_EQ(st.detail, 5u);
}

// For target 1000 the first block alone is examined. Module 0 holds a display block of 256 bytes,
// and for a chip of the group a data block must follow it.
TEST(ZentImageChecks, DisplayAndDataBlocks)
{
    const zent::LinkChipInfo inGroup = chip(2, 0, 0), outside = chip(10, 2, 0);
    // Passes the full size as the total but at most 1024 bytes of data, as the first step of a
    // transfer would.
    auto first = [](uint32_t module, const zent::LinkChipInfo* c, const Bytes& b, zent::ImageLimits l,
                    zent::ImageCheckState& st) {
        return zent::checkPanelImageBlock(1000, static_cast<uint8_t>(module), l, c, zent::kOk, st,
                                          static_cast<uint32_t>(b.size()), 0, b.data(),
                                          static_cast<uint32_t>(std::min<size_t>(1024, b.size())));
    };
    zent::ImageCheckState st;
    EXPECT_EQ(first(0, &outside, zent::sim::displayImage(256, true, 1), {256, 256}, st), 0u);
    EXPECT_EQ(first(0, &outside, zent::sim::displayImage(256, false, 1), {256, 256}, st), 0u);
    // 640 bytes are 256 for the display block and 384 for the data block behind it.
    EXPECT_EQ(first(0, &inGroup, zent::sim::displayImage(640, true, 1), {384, 1024}, st), 0u);
    Bytes b = zent::sim::displayImage(256, true, 1);
    // An EDID header is 00, six times FF and 00, so byte 1 must not be zero.
    b[1] = 0;
    EXPECT_EQ(first(0, &outside, b, {256, 256}, st), 23u);
    EXPECT_EQ(st.detail, 5u) << "EDID header";
    b = zent::sim::displayImage(256, true, 1);
    // Byte 20 lies in the first 128 bytes, which have a checksum of their own.
    b[20] ^= 1;
    EXPECT_EQ(first(0, &outside, b, {256, 256}, st), 23u);
    EXPECT_EQ(st.detail, 7u) << "first half's sum";
    b = zent::sim::displayImage(256, true, 1);
    // Byte 200 lies in the second 128 bytes. Their sum counts here because this image carries the
    // marker.
    b[200] ^= 1;
    EXPECT_EQ(first(0, &outside, b, {256, 256}, st), 23u);
    EXPECT_EQ(st.detail, 7u) << "second half's sum with the marker";
    b = zent::sim::displayImage(640, true, 1);
    // The first byte after the display block, so both sums of that block stay right.
    b[256] = 'X';
    EXPECT_EQ(first(0, &inGroup, b, {384, 1024}, st), 23u);
    EXPECT_EQ(st.detail, 5u) << "the data block after the display block";
    EXPECT_EQ(first(0, &outside, b, {384, 1024}, st), 0u) << "outside the group only the display block counts";
    // Data blocks of modules 1 and 3, and module 2's after 256 bytes.
    EXPECT_EQ(first(1, nullptr, zent::sim::headBlock(2048, 1), {128, 2048}, st), 0u);
    EXPECT_EQ(first(3, nullptr, zent::sim::headBlock(128, 1), {128, 1024}, st), 0u);
    // Module 2 also has its data block after 256 bytes, but needs no chip to say so.
    EXPECT_EQ(first(2, nullptr, zent::sim::displayImage(1024, false, 4), {384, 2048}, st), 0u);
    b = zent::sim::headBlock(2048, 1);
    b[600] ^= 1;
    EXPECT_EQ(first(1, nullptr, b, {128, 2048}, st), 0u) << "the length (2048) lies beyond the first block";
    // 1000 bytes fit into the first block completely, so the same changed byte is now covered by
    // the sum.
    b = zent::sim::headBlock(1000, 1);
    b[600] ^= 1;
    EXPECT_EQ(first(1, nullptr, b, {128, 2048}, st), 23u);
    EXPECT_EQ(st.detail, 7u);
    uint32_t detail = 0;
    // Called directly, without the size limits in front of it: 11 bytes are too few to hold the
    // start of a data block.
    EXPECT_EQ(zent::checkImageDataBlock(b.data(), 11, detail), 1784u);
    // Later blocks of target 1000 are not looked at.
    EXPECT_EQ(zent::checkPanelImageBlock(1000, 1, {128, 2048}, nullptr, zent::kOk, st, 2048, 1024, b.data(), 1024), 0u);
}

// Target 0 takes a key configuration with a structure and a sum; target 41 takes free content and
// looks at the size alone.
TEST(ZentImageChecks, PanelPcImages)
{
    zent::ImageCheckState st;
    // One exact size, the smaller of the two that the device derives from register 8.
    const zent::ImageLimits key{12816, 12816};
    Bytes image = zent::sim::keyConfigurationImage(12816, 1);
    // Feeds an image in blocks of 1024 and stops at the first failure. 12816 bytes make twelve
    // full blocks and a last one of 528.
    auto all = [&](const Bytes& b, const zent::ImageLimits& l, uint32_t target) {
        const auto total = static_cast<uint32_t>(b.size());
        for (uint32_t at = 0; at < total; at += 1024) {
            Code rc = zent::checkPanelPcDeviceBlock(target, l, st, total, at, b.data() + at,
                                                    std::min<uint32_t>(1024, total - at));
            if (rc)
                return rc;
        }
        return zent::kOk;
    };
    EXPECT_EQ(all(image, key, 0), 0u);
    // Falls into the fifth block, so the sum has to be kept across calls and is judged later than
    // the structure.
    image[5000] ^= 1;
    EXPECT_EQ(all(image, key, 0), 23u);
    EXPECT_EQ(st.detail, 7u);
    // The right size with other content: the structure is missed before the sum is considered,
    // hence detail 5.
    EXPECT_EQ(all(zent::sim::imagePattern(12816, 1), key, 0), 23u);
    EXPECT_EQ(st.detail, 5u);
    EXPECT_EQ(all(zent::sim::imagePattern(5, 1), {1, 0xFF00}, 41), 0u) << "regions: sizes only";
    // One byte above the upper limit of 0xFF00.
    EXPECT_EQ(all(zent::sim::imagePattern(0xFF01, 1), {1, 0xFF00}, 41), 23u);
    EXPECT_EQ(st.detail, 1u);
}
