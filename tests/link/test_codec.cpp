// CRC-16 and COBS coding of the frame layer, against fixed tables and
// against the simulated runtime's own coding.
#include "LinkTestSupport.h"

#include "frame/SDataLink.h"
#include "frame/SFrame.h"

#include <gtest/gtest.h>

#include <random>

using linktest::Bytes;

namespace {

// Needs no lookup table, so it can check one: start value 0xFFFF, polynomial 0x1021, highest bit
// first, no final XOR.
uint16_t bitwiseCrc(const Bytes& data)
{
    uint16_t c = 0xFFFF;
    for (unsigned char b : data) {
        for (int i = 7; i >= 0; --i) {
            // The mask is needed because b >> i still carries the bits above bit i.
            bool bit = ((c >> 15) ^ (b >> i)) & 1;
            c = static_cast<uint16_t>(c << 1);
            if (bit)
                c ^= 0x1021;
        }
    }
    return c;
}

Bytes encode(const Bytes& in)
{
    Bytes out;
    SFrame::encodeSFrame(in, out);
    return out;
}

// Never yields a zero, so a run cannot end a COBS block early. With first = 1 it starts at 2,
// reaches 255 at index 253 and goes on with 1 at index 254.
Bytes run(size_t n, unsigned char first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(1 + (first + i) % 255);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(Crc, CheckValueAndTableAgainstBitwise)
{
    SDataLink link;
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Both codings are held to a fixed value, since a mistake they shared would pass a comparison
    // of the two.
    EXPECT_EQ(link.crc16(digits.data(), digits.size()), 0x29B1);
    EXPECT_EQ(rtsim::crc16(digits.data(), digits.size()), 0x29B1);
    EXPECT_EQ(link.crc16(nullptr, 0), 0xFFFF);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes d(rng() % 300);
        for (auto& v : d)
            v = static_cast<unsigned char>(rng());
        ASSERT_EQ(link.crc16(d.data(), d.size()), bitwiseCrc(d)) << "length " << d.size();
    }
    // From 0xFFFF, a lookup by the register's top byte XOR the data byte uses index 0xFF ^ b, so
    // these 256 messages reach each table entry once.
    for (unsigned b = 0; b < 256; ++b) {
        Bytes one{static_cast<unsigned char>(b)};
        ASSERT_EQ(link.crc16(one.data(), 1), bitwiseCrc(one)) << b;
    }
}

TEST(Cobs, EncodeTable)
{
    struct Row {
        const char* name;
        Bytes in;
        Bytes out; // encoded, with the delimiter
    };
    // A code byte is one more than the data bytes behind it; below 0xFF it also stands for a zero
    // after them, except at the end. 0xFF means 254 bytes and no zero, so input ending there gets
    // no further code, while a real zero after it takes 0x01, 0x01. The second block of the last
    // row starts at index 254, hence run(254, 255).
    const Row rows[] = {
        {"empty", {}, {0x01, 0x00}},
        {"zero", {0x00}, {0x01, 0x01, 0x00}},
        {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01, 0x00}},
        {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01, 0x00}},
        {"inner zero", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33, 0x00}},
        {"253 bytes", run(253), concat({{0xFE}, run(253), {0x00}})},
        {"254 bytes", run(254), concat({{0xFF}, run(254), {0x00}})},
        {"255 bytes", run(255), concat({{0xFF}, run(254), {0x02}, {run(255).back()}, {0x00}})},
        {"254 bytes and zero", concat({run(254), {0x00}}), concat({{0xFF}, run(254), {0x01, 0x01, 0x00}})},
        {"zero and 254 bytes", concat({{0x00}, run(254)}), concat({{0x01, 0xFF}, run(254), {0x00}})},
        {"508 bytes", run(508), concat({{0xFF}, run(254), {0xFF}, run(254, 255), {0x00}})},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(encode(r.in), r.out) << r.name;
        Bytes indep = rtsim::cobsEncode(r.in);
        indep.push_back(0);
        EXPECT_EQ(indep, r.out) << r.name << " (runtime coding)";
        // decodeSFrame works in place and is given the bytes without the delimiter.
        Bytes back(r.out.begin(), r.out.end() - 1);
        EXPECT_EQ(SFrame::decodeSFrame(back), r.in.size()) << r.name;
        EXPECT_EQ(back, r.in) << r.name;
    }
    EXPECT_EQ(encode(run(253)).size(), 255u) << "253 bytes: 254 encoded and the delimiter";
}

TEST(Cobs, DecodeMalformedAndOddInput)
{
    struct Row {
        const char* name;
        Bytes in;
        Bytes out;
    };
    // Truncation discards the blocks already decoded too: in the third row 0x02, 0x11 is whole,
    // but 0x04 promises three bytes and one follows. Valid empty input also gives size 0, so the
    // size alone does not tell an error.
    const Row rows[] = {
        {"code runs past the end", {0x05, 0x11, 0x22}, {}},
        {"code byte alone", {0x03}, {}},
        {"second block truncated", {0x02, 0x11, 0x04, 0x22}, {}},
        {"full block truncated", concat({{0xFF}, run(253)}), {}},
        {"zero code ends decoding", {0x02, 0x11, 0x00, 0x02, 0x22}, {0x11}},
        {"nothing", {}, {}},
        {"lone code 1", {0x01}, {}},
    };
    for (const auto& r : rows) {
        Bytes v = r.in;
        EXPECT_EQ(SFrame::decodeSFrame(v), r.out.size()) << r.name;
        EXPECT_EQ(v, r.out) << r.name;
    }
    // The runtime's decoder agrees that these are malformed.
    Bytes out;
    // The rows are picked by index, so reordering the table changes what is checked here.
    EXPECT_FALSE(rtsim::cobsDecode(rows[0].in.data(), rows[0].in.size(), out));
    EXPECT_FALSE(rtsim::cobsDecode(rows[2].in.data(), rows[2].in.size(), out));
}

TEST(Cobs, RoundTripAcrossBothCodings)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        Bytes d(rng() % 1200);
        // Mostly non-zero, with runs long enough to reach the 254-byte blocks.
        for (auto& v : d)
            v = static_cast<unsigned char>(rng() % 8 == 0 ? 0 : 1 + rng() % 255);
        Bytes ours = encode(d);
        ASSERT_EQ(ours.back(), 0);
        // Together with the check above, this leaves no zero inside the frame, where a receiver
        // would split it.
        ASSERT_EQ(std::count(ours.begin(), ours.end(), 0), 1);
        Bytes theirs = rtsim::cobsEncode(d);
        ASSERT_EQ(Bytes(ours.begin(), ours.end() - 1), theirs);
        Bytes decoded;
        ASSERT_TRUE(rtsim::cobsDecode(ours.data(), ours.size() - 1, decoded));
        ASSERT_EQ(decoded, d);
        // Decoding overwrites theirs, so this has to come after the comparison with ours.
        ASSERT_EQ(SFrame::decodeSFrame(theirs), d.size());
        ASSERT_EQ(theirs, d);
    }
}
