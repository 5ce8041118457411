// Controller commands: pieces, indexes, timeouts; and the block streams
// built on them.
#include "ByteOrder.h"
#include "ZentTestSupport.h"

#include <cstring>
#include <numeric>

using namespace zenttest;
using zent::Code;

namespace {

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the values repeat only after 256 bytes: with
// seed 1 the first 16-byte piece starts with 1 and the second with 113, so mixed-up pieces are
// noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

TEST_F(SimTest, DefaultTimeouts)
{
    zent::CVlox& d = device();
    // Commands that the simulator does not know now succeed, so the loop can send any command
    // number and look just at its timeout.
    sim->setUnknownCommandError(0);
    // The flash commands of the panels reach a module of the chosen panel.
    ASSERT_EQ(d.ZentWriteVloxCommand(127, 0, 0, 0, nullptr, 0, 0xFFFFFFFF, false), 0u);
    uint8_t buf[16] = {};
    // 0xFFFFFFFF asks for the default, and any other value is sent unchanged. Reads default to
    // 2000, even for command 32, whose write gets 60000. The pairs 227/228 and 235/236 show where
    // the long defaults end.
    const struct {
        bool write;
        uint8_t command;
        uint32_t timeout;
        uint32_t sent;
    } cases[] = {
        {false, 1, 0xFFFFFFFF, 2000},  {false, 32, 0xFFFFFFFF, 2000}, {true, 1, 0xFFFFFFFF, 2000},
        {true, 32, 0xFFFFFFFF, 60000}, {true, 160, 0xFFFFFFFF, 60000}, {true, 176, 0xFFFFFFFF, 60000},
        {true, 184, 0xFFFFFFFF, 60000}, {true, 192, 0xFFFFFFFF, 60000}, {true, 208, 0xFFFFFFFF, 60000},
        {true, 216, 0xFFFFFFFF, 60000}, {true, 224, 0xFFFFFFFF, 60000}, {true, 227, 0xFFFFFFFF, 60000},
        {true, 228, 0xFFFFFFFF, 2000},  {true, 232, 0xFFFFFFFF, 60000}, {true, 235, 0xFFFFFFFF, 60000},
        {true, 236, 0xFFFFFFFF, 2000},  {true, 33, 0xFFFFFFFF, 2000},  {true, 32, 150, 150},
        {false, 232, 7, 7},
    };
    for (const auto& c : cases) {
        sim->clearLog();
        // Four bytes fit into one piece, so exactly one logged command with one timeout is
        // expected.
        Code rc = c.write ? d.ZentWriteVloxCommand(c.command, 0, 0, 0, buf, 4, c.timeout, false)
                          : d.ZentReadVloxCommand(c.command, 0, 0, 0, buf, 4, c.timeout, false);
        ASSERT_EQ(rc, 0u);
        auto l = commands();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].timeout, c.sent) << (c.write ? "write " : "read ") << int(c.command);
        // The long forms use the same defaults.
        sim->clearLog();
        rc = c.write ? d.ZentWriteVloxCommand256(c.command, 0, 0, 0, buf, 4, c.timeout, false)
                     : d.ZentReadVloxCommand256(c.command, 0, 0, 0, buf, 4, c.timeout, false);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(commands().at(0).timeout, c.sent);
    }
}

TEST_F(SimTest, ShortCommandRecordsAndAnswers)
{
    zent::CVlox& d = device();
    // The stored answer is longer than the 6 bytes asked for below, so a copy that ignores the
    // length would overwrite the 0xEE in buf[6].
    sim->setCommand(18, 0x123, 7, 9, {1, 2, 3, 4, 5, 6, 7, 8});
    sim->clearLog();
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(d.ZentReadVloxCommand(18, 0x123, 7, 9, buf, 6, 0xFFFFFFFF, true), 0u);
    EXPECT_EQ(buf[5], 6);
    EXPECT_EQ(buf[6], 0xEE) << "only length bytes reach the caller";
    auto l = commands();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].request, zent::kReadCommand);
    EXPECT_EQ(l[0].key, 18u);
    EXPECT_EQ(l[0].index, 0x123u);
    EXPECT_EQ(l[0].p1, 7u);
    EXPECT_EQ(l[0].p2, 9u);
    EXPECT_EQ(l[0].length, 6u);

    // Length 0 with no buffer is sent and copies nothing.
    sim->clearLog();
    // A null buffer is an error just when the length is not 0. Commands that carry no data, such
    // as the write below, depend on this.
    EXPECT_EQ(d.ZentReadVloxCommand(18, 0x123, 7, 9, nullptr, 0, 0xFFFFFFFF, true), 0u);
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_EQ(d.ZentWriteVloxCommand(80, 0, 2, 1, nullptr, 0, 0xFFFFFFFF, true), 0u);
    // A missing buffer with a length is refused before anything is sent.
    sim->clearLog();
    EXPECT_EQ(d.ZentReadVloxCommand(18, 0, 0, 0, nullptr, 4, 0xFFFFFFFF, true), 87u);
    EXPECT_EQ(d.ZentWriteVloxCommand256(18, 0, 0, 0, nullptr, 4, 0xFFFFFFFF, true), 87u);
    // 40 and 300 bytes would need several pieces. The buffer is checked once before the first of
    // them, so a bad call cannot leave a command half sent.
    EXPECT_EQ(d.ZentReadVloxCommand(18, 0, 0, 0, nullptr, 40, 0xFFFFFFFF, true), 87u);
    EXPECT_EQ(d.ZentWriteVloxCommand(18, 0, 0, 0, nullptr, 300, 0xFFFFFFFF, true), 87u);
    EXPECT_TRUE(commands().empty());
}

TEST_F(SimTest, LongerCommandsGoInPieces)
{
    zent::CVlox& d = device();
    const std::vector<uint8_t> data = pattern(40, 1);
    sim->clearLog();
    // 40 bytes are split into 16, 16 and 8. The index rises by one for each piece, 0x10, 0x11 and
    // 0x12, while the command and both parameters stay the same.
    ASSERT_EQ(d.ZentWriteVloxCommand(30, 0x10, 3, 4, data.data(), 40, 0xFFFFFFFF, true), 0u);
    auto l = commands();
    ASSERT_EQ(l.size(), 3u);
    const uint32_t lengths[] = {16, 16, 8};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(l[k].request, zent::kWriteCommand);
        EXPECT_EQ(l[k].key, 30u);
        EXPECT_EQ(l[k].index, 0x10u + k);
        EXPECT_EQ(l[k].length, lengths[k]);
        EXPECT_EQ(l[k].p1, 3u);
        EXPECT_EQ(l[k].p2, 4u);
        EXPECT_EQ(l[k].data[0], data[16 * k]);
    }
    // The pieces land where a reader finds them again.
    std::vector<uint8_t> back(40);
    ASSERT_EQ(d.ZentReadVloxCommand(30, 0x10, 3, 4, back.data(), 40, 0xFFFFFFFF, true), 0u);
    EXPECT_EQ(back, data);

    // At the end of the index range the next piece starts over with the
    // following command.
    sim->clearLog();
    // 20 bytes make pieces of 16 and 4. The second would have index 0x4000, one past the last, so
    // it carries over to command 31 at index 0.
    ASSERT_EQ(d.ZentWriteVloxCommand(30, 0x3FFF, 0, 0, data.data(), 20, 0xFFFFFFFF, true), 0u);
    l = commands();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].key, 30u);
    EXPECT_EQ(l[0].index, 0x3FFFu);
    EXPECT_EQ(l[1].key, 31u);
    EXPECT_EQ(l[1].index, 0u);
    EXPECT_EQ(l[1].length, 4u);
    sim->clearLog();
    ASSERT_EQ(d.ZentWriteVloxCommand(255, 0x3FFF, 0, 0, data.data(), 20, 0xFFFFFFFF, true), 0u);
    // The carry is made in 8 bits: 255 + 1 = 256 becomes command 0.
    EXPECT_EQ(commands().at(1).key, 0u) << "the command wraps at 256";

    // Long commands: pieces of 256.
    const std::vector<uint8_t> big = pattern(600, 3);
    sim->clearLog();
    ASSERT_EQ(d.ZentWriteVloxCommand256(224, 5, 1, 0, big.data(), 600, 0xFFFFFFFF, true), 0u);
    l = commands();
    // 600 bytes are 256 + 256 + 88, at the indexes 5, 6 and 7. The index counts pieces, so here
    // one step stands for 256 bytes.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].request, zent::kWriteCommand256);
    EXPECT_EQ(l[0].length, 256u);
    EXPECT_EQ(l[2].length, 88u);
    EXPECT_EQ(l[2].index, 7u);
    EXPECT_EQ(l[2].timeout, 60000u);
}

TEST_F(SimTest, FirstFailingPieceEndsTheCommand)
{
    zent::CVlox& d = device();
    std::vector<uint8_t> data = pattern(64, 5);
    // The 64 bytes would go out as four pieces with indexes 0x10 to 0x13. Index 0x11 picks the
    // second one to fail.
    sim->failNext(zent::kWriteCommand, 30, EIO, 1, 0x11);
    sim->clearLog();
    EXPECT_EQ(d.ZentWriteVloxCommand(30, 0x10, 0, 0, data.data(), 64, 0xFFFFFFFF, true), 1359u);
    auto l = commands();
    // The failed piece is logged too, and the last two are not sent. The first piece has already
    // gone out, so a failed command may be partly carried out.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].error, EIO);
}

// ---- block streams -------------------------------------------------------

namespace {

// start and length are in bytes. The fixed parameters 2 and 1 are what the tests look for in the
// log, and tests that need indexRegister or panelLock set them on the result.
zent::CommandStreamInfo streamInfo(uint8_t command, uint32_t start, uint32_t length, bool longPiece = false)
{
    zent::CommandStreamInfo i;
    i.command = command;
    i.p1 = 2;
    i.p2 = 1;
    i.start = start;
    i.length = length;
    i.longPiece = longPiece ? 1 : 0;
    return i;
}

} // namespace

TEST_F(SimTest, StreamArguments)
{
    zent::CVlox& d = device();
    uint8_t buf[512] = {};
    sim->clearLog();
    EXPECT_EQ(d.readCommandStream(nullptr, streamInfo(32, 0, 16)), 87u);
    // A stream of length 0 is refused, although a single command of length 0 is sent.
    EXPECT_EQ(d.readCommandStream(buf, streamInfo(32, 0, 0)), 87u);
    // The start must be a multiple of the piece size, 16 or 256, because it is turned into a piece
    // number. An offset of 16 is right for short pieces and wrong for long ones.
    EXPECT_EQ(d.writeCommandStream(buf, streamInfo(32, 8, 16)), 87u) << "start inside a piece";
    EXPECT_EQ(d.writeCommandStream(buf, streamInfo(224, 16, 256, true)), 87u) << "start inside a long piece";
    EXPECT_TRUE(commands().empty());
}

TEST_F(SimTest, StreamPiecesFollowTheStartOffset)
{
    zent::CVlox& d = device();
    const std::vector<uint8_t> data = pattern(40, 9);
    sim->clearLog();
    // Offset 32 is piece 2, and 40 bytes fill the pieces 2, 3 and 4, the last with 8 bytes.
    ASSERT_EQ(d.writeCommandStream(data.data(), streamInfo(33, 32, 40)), 0u);
    auto l = commands();
    ASSERT_EQ(l.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(l[k].index, 2u + k) << "piece number = offset / 16";
        EXPECT_EQ(l[k].key, 33u);
        EXPECT_EQ(l[k].p1, 2u);
        EXPECT_EQ(l[k].p2, 1u);
        EXPECT_EQ(l[k].timeout, 2000u);
    }
    EXPECT_EQ(l[2].length, 8u);
    std::vector<uint8_t> back(40);
    ASSERT_EQ(d.readCommandStream(back.data(), streamInfo(33, 32, 40)), 0u);
    EXPECT_EQ(back, data);

    // Piece numbers past the index range move on to the following command.
    sim->clearLog();
    // The start, 0x3FFF * 16 = 262128, is piece 0x3FFF. The next piece, 0x4000, no longer fits the
    // index and becomes index 0 of command 34.
    ASSERT_EQ(d.writeCommandStream(data.data(), streamInfo(33, 0x3FFF * 16, 32)), 0u);
    l = commands();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].key, 33u);
    EXPECT_EQ(l[0].index, 0x3FFFu);
    EXPECT_EQ(l[1].key, 34u);
    EXPECT_EQ(l[1].index, 0u);
}

TEST_F(SimTest, ShortStreamPiecesRetryWhileBusy)
{
    zent::CVlox& d = device();
    uint8_t buf[16] = {};
    // The next two sends of command 33 are answered as busy. Each attempt is logged, so two
    // refusals and one success make three entries.
    sim->busyNext(33, 2);
    sim->clearLog();
    EXPECT_EQ(d.writeCommandStream(buf, streamInfo(33, 0, 16)), 0u) << "the third attempt goes through";
    EXPECT_EQ(commands().size(), 3u);
    sim->busyNext(33, 3);
    sim->clearLog();
    // A short piece gets three attempts. When the third is busy too, EBUSY comes back as 170.
    EXPECT_EQ(d.readCommandStream(buf, streamInfo(33, 0, 16)), 170u) << "three busy answers end the stream";
    EXPECT_EQ(commands().size(), 3u);
    // Long pieces are not repeated.
    sim->busyNext(224, 1);
    sim->clearLog();
    uint8_t big[256] = {};
    // One busy answer is enough to end a stream of long pieces, so its caller has to deal with 170
    // itself.
    EXPECT_EQ(d.writeCommandStream(big, streamInfo(224, 0, 256, true)), 170u);
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(SimTest, LongStreamWritesSkipErasedPieces)
{
    zent::CVlox& d = device();
    std::vector<uint8_t> ff(512, 0xFF);
    sim->clearLog();
    // The pieces lie at offsets 256 and 512. Both hold nothing but 0xFF, so the call succeeds
    // without sending anything.
    ASSERT_EQ(d.writeCommandStream(ff.data(), streamInfo(224, 256, 512, true)), 0u);
    EXPECT_TRUE(commands().empty()) << "no piece at a multiple of 64 KiB";
    ASSERT_EQ(d.writeCommandStream(ff.data(), streamInfo(224, 0, 512, true)), 0u);
    auto l = commands();
    ASSERT_EQ(l.size(), 1u) << "the piece at offset 0 goes, the one at 256 is skipped";
    EXPECT_EQ(l[0].index, 0u);
    sim->clearLog();
    // The stream starts at 65280. That piece is skipped, and the next one at 65536 is a multiple
    // of 64 KiB and is sent although it is all 0xFF.
    ASSERT_EQ(d.writeCommandStream(ff.data(), streamInfo(224, 65536 - 256, 512, true)), 0u);
    l = commands();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].index, 256u) << "offset 65536 is piece 256";
    // A piece with one byte that is not 0xFF is written; reads never skip.
    ff[300] = 0;
    // Byte 300 of the buffer is byte 44 of the second piece, so this piece is written and the
    // first, still all 0xFF, is skipped.
    sim->clearLog();
    ASSERT_EQ(d.writeCommandStream(ff.data(), streamInfo(224, 256, 512, true)), 0u);
    EXPECT_EQ(commands().size(), 1u);
    // The reads below ask for pieces that were never written, so the simulator must answer unknown
    // commands with success.
    sim->setUnknownCommandError(0);
    sim->clearLog();
    ASSERT_EQ(d.readCommandStream(ff.data(), streamInfo(224, 256, 512, true)), 0u);
    EXPECT_EQ(commands().size(), 2u);
    // Short pieces of 0xFF are written.
    sim->clearLog();
    std::vector<uint8_t> shortFF(32, 0xFF);
    ASSERT_EQ(d.writeCommandStream(shortFF.data(), streamInfo(33, 16, 32)), 0u);
    EXPECT_EQ(commands().size(), 2u);
}

TEST_F(SimTest, IndexRegisterStreams)
{
    zent::CVlox& d = device();
    const std::vector<uint8_t> data = pattern(24, 4);
    // Offset 0x1230 divided by 16 is piece 0x123, the number expected in the first logged command.
    zent::CommandStreamInfo info = streamInfo(32, 0x1230, 24);
    info.indexRegister = 1;
    sim->clearLog();
    ASSERT_EQ(d.writeCommandStream(data.data(), info), 0u);
    auto l = commands();
    // 24 bytes are two pieces, and each takes two commands, its number and then its data. The
    // order matters, since the data goes to a fixed index and the number sent before it says where
    // it belongs.
    ASSERT_EQ(l.size(), 4u);
    // Piece number, big-endian, at index 0x3FF1, then its data at 0x3FF2.
    EXPECT_EQ(l[0].index, 0x3FF1u);
    EXPECT_EQ(l[0].length, 4u);
    EXPECT_EQ(zent::controllerU32(l[0].data), 0x123u);
    EXPECT_EQ(l[1].index, 0x3FF2u);
    EXPECT_EQ(l[1].length, 16u);
    EXPECT_EQ(zent::controllerU32(l[2].data), 0x124u);
    EXPECT_EQ(l[3].index, 0x3FF2u);
    EXPECT_EQ(l[3].length, 8u);
    for (const auto& e : l) {
        EXPECT_EQ(e.key, 32u);
        EXPECT_EQ(e.p1, 2u);
        EXPECT_EQ(e.p2, 1u);
        EXPECT_EQ(e.request, zent::kWriteCommand) << "index-register pieces are short commands";
    }
    // A long piece in index-register mode goes out as a command in short pieces.
    info = streamInfo(32, 256, 256, true);
    info.indexRegister = 1;
    std::vector<uint8_t> big = pattern(256, 2);
    sim->clearLog();
    ASSERT_EQ(d.writeCommandStream(big.data(), info), 0u);
    l = commands();
    // One command carries the piece number, 256 / 256 = 1, and 256 / 16 = 16 commands carry the
    // data.
    ASSERT_EQ(l.size(), 17u);
    EXPECT_EQ(zent::controllerU32(l[0].data), 1u);
    EXPECT_EQ(l[1].index, 0x3FF2u);
    // The data starts at index 0x3FF2, so the fourteenth data command reaches 0x3FFF. The
    // remaining two follow the usual carry to command 33, starting at index 0.
    EXPECT_EQ(l[14].index, 0x3FFFu);
    EXPECT_EQ(l[15].index, 0u);
    EXPECT_EQ(l[15].key, 33u);
}

TEST_F(SimTest, PanelLockedStreamsSelectThePanelUnderTheAccessLock)
{
    zent::CVlox& d = device();
    d.panels().selectPanel(3);
    sim->setPanelRegister(3, 0x6C, 0x03); // present, link up
    // Panel 3 gets an empty module 2, so the data read back from it below can only come from this
    // stream.
    ASSERT_TRUE(sim->setModuleData(3, 2, {}));
    const std::vector<uint8_t> data = pattern(32, 8);
    zent::CommandStreamInfo info = streamInfo(115, 0, 32);
    info.panelLock = 1;
    sim->clearLog();
    ASSERT_EQ(d.writeCommandStream(data.data(), info), 0u);
    EXPECT_EQ(sim->chosenPanel(), 3u);
    std::vector<uint8_t> written = sim->getModuleData(3, 2);
    ASSERT_GE(written.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 32), data) << "module 2 of the chosen panel";
    auto l = commands();
    // 32 bytes are two pieces, and the panel is selected again before each of them. The lock is
    // taken for one piece at a time, so another process may have chosen a different panel in
    // between.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].key, 127u) << "panel selection";
    EXPECT_EQ(l[0].p1, 3u);
    // The selection carries no data: the panel number travels in p1.
    EXPECT_EQ(l[0].length, 0u);
    EXPECT_EQ(l[1].key, 115u);
    EXPECT_EQ(l[1].index, 0u);
    EXPECT_EQ(l[2].key, 127u);
    EXPECT_EQ(l[3].index, 1u);
    // The link of the selected panel was checked through its status register.
    bool statusRead = false;
    // The whole log is searched, because commands() leaves register requests out.
    for (const auto& e : log())
        statusRead |= e.request == zent::kReadRegister8 && e.key == 0x6C && e.panel == 3;
    EXPECT_TRUE(statusRead);
    EXPECT_FALSE(d.panels().holdsPanelAccess());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);

    // A panel whose link is down ends the stream before any data; the
    // access lock is free again.
    sim->setPanelRegister(3, 0x6C, 0x02);
    // 0x02 keeps the bit for a present panel and drops the one for its link, which gives 1167.
    // With 0x00 the panel itself is missing, which gives 55.
    sim->clearLog();
    EXPECT_EQ(d.writeCommandStream(data.data(), info), 1167u);
    // Not even the panel selection is sent, so the link check comes before both commands of a
    // piece.
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    sim->setPanelRegister(3, 0x6C, 0x00);
    EXPECT_EQ(d.writeCommandStream(data.data(), info), 55u) << "panel not present";
}

TEST_F(HypervisorTest, PanelLockedStreamHoldsOneClaimPerPiece)
{
    zent::CVlox& d = device();
    d.panels().selectPanel(2);
    sim->setPanelRegister(2, 0x6C, 0x03);
    ASSERT_TRUE(sim->setModuleData(2, 2, {}));
    const std::vector<uint8_t> data = pattern(48, 1);
    zent::CommandStreamInfo info = streamInfo(115, 0, 48);
    info.panelLock = 1;
    // Counting starts here, so claims made while the panel was being set up do not enter the sums
    // below.
    sim->resetArbitrationCounters();
    ASSERT_EQ(d.writeCommandStream(data.data(), info), 0u)
        << "inside the panel access lock no command takes the claim a second time";
    auto a = sim->arbitration();
    // 48 bytes are three pieces of two commands each, the selection and the data. Both run under
    // one claim, which gives 3 and not 6. A command that claimed again inside the lock would wait
    // for its own semaphore and fail with 33.
    EXPECT_EQ(a.grants, 3u) << "one claim per piece, held by the panel access lock";
    EXPECT_EQ(a.releases, 3u);
    EXPECT_EQ(a.violations, 0u);
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    // Both semaphores are back at 1, so neither the lock nor the claim outlives the stream.
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);
    EXPECT_FALSE(d.holdsClaim());
}
