// The data link's receive rules, answers and frame collection, on an
// in-memory backend fed with frames that the simulated runtime coded.
#include "LinkTestSupport.h"

#include "frame/SDataLink.h"
#include "frame/SFrame.h"
#include "serial/SManager.h"
#include "serial/SerialShm.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using linktest::Bytes;
using linktest::FakeSerial;
using linktest::wire;
using linktest::wireBadCrc;

namespace {

struct Sent {
    unsigned char header;
    Bytes payload;
    bool operator==(const Sent& o) const { return header == o.header && payload == o.payload; }
};

std::ostream& operator<<(std::ostream& os, const Sent& s)
{
    os << "{" << std::hex << int(s.header) << ":";
    for (auto b : s.payload)
        os << " " << int(b);
    return os << std::dec << "}";
}

struct Outcome {
    std::vector<Bytes> delivered;
    std::vector<Sent> sent;
    bool allValid = true;
    std::string err;
};

// Feeds the chunks to a fresh data link and reads until the backend is
// drained. With answer set, every delivered frame is answered with A0, A1, ...
Outcome exchange(const std::vector<Bytes>& chunks, bool answer = true, size_t capacity = 0)
{
    auto* fake = new FakeSerial(capacity);
    SManager::registerSerialBackend(fake);
    Outcome o;
    {
        SDataLink link;
        EXPECT_TRUE(link.init());
        for (const auto& c : chunks)
            fake->push(c);
        fake->closeWhenDrained();
        testing::internal::CaptureStderr();
        Bytes payload;
        unsigned char next = 0xA0;
        while (link.read(payload)) {
            o.delivered.push_back(payload);
            if (answer)
                link.reply(new Bytes{next++});
        }
        o.err = testing::internal::GetCapturedStderr();
    } // joins the last sending thread
    for (const auto& f : linktest::framesIn(fake->output())) {
        o.allValid = o.allValid && f.valid;
        o.sent.push_back({f.header, f.payload});
    }
    SManager::registerSerialBackend(new SerialShm());
    return o;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes req1{0x00, 0x01};
const Bytes req2{0x00, 0x02};
const Sent reset1{0x11, {0x00}};

} // namespace

TEST(DataLink, ReceiveRules)
{
    const Bytes second = wire(0x04, req2);
    struct Row {
        const char* name;
        std::vector<Bytes> chunks;
        bool answer;
        std::vector<Bytes> delivered;
        std::vector<Sent> sent;
    };
    const Row rows[] = {
        {"lone delimiter: empty frame", {{0x00}}, true, {}, {reset1}},
        {"four bytes", {wire(0x10, {0x00})}, true, {}, {reset1}},
        {"crc wrong before any reply", {wireBadCrc(0x15, req1)}, true, {}, {reset1}},
        {"crc wrong after a reply", {wire(0x15, req1), wireBadCrc(0x06, req2)}, true, {req1},
         {{0x06, {0xA0}}, {0x06, {0xA0}}}},
        {"not synchronised", {wire(0x03, req1)}, true, {}, {reset1}},
        {"reset flag takes the number", {wire(0x1F, req1), wire(0x00, req2)}, true, {req1, req2},
         {{0x00, {0xA0}}, {0x01, {0xA1}}}},
        {"repeated request gets the reply again", {wire(0x1F, req1), wire(0x0F, req2)}, true, {req1},
         {{0x00, {0xA0}}, {0x00, {0xA0}}}},
        {"wrong number gets a reset", {wire(0x1F, req1), wire(0x03, req2)}, true, {req1},
         {{0x00, {0xA0}}, reset1}},
        {"repeat before anything was sent", {wire(0x13, req1), wire(0x02, req2)}, false, {req1}, {{0x14, {0x00}}}},
        {"reset then resynchronised", {wire(0x03, req1), wire(0x11, req2)}, true, {req2},
         {reset1, {0x02, {0xA0}}}},
        {"bits 5 to 7 ignored", {wire(0x13, req1), wire(0xE4, req2)}, true, {req1, req2},
         {{0x04, {0xA0}}, {0x05, {0xA1}}}},
        {"truncated code byte", {{0x05, 0x11, 0x22, 0x00}}, true, {}, {reset1}},
        {"two frames in one chunk", {cat({wire(0x13, req1), wire(0x04, req2)})}, true, {req1, req2},
         {{0x04, {0xA0}}, {0x05, {0xA1}}}},
        {"frame and the start of the next in one chunk",
         {cat({wire(0x13, req1), Bytes(second.begin(), second.begin() + 2)}), Bytes(second.begin() + 2, second.end())},
         true,
         {req1, req2},
         {{0x04, {0xA0}}, {0x05, {0xA1}}}},
    };
    for (const auto& r : rows) {
        Outcome o = exchange(r.chunks, r.answer);
        EXPECT_EQ(o.delivered, r.delivered) << r.name;
        EXPECT_EQ(o.sent, r.sent) << r.name;
        EXPECT_TRUE(o.allValid) << r.name;
    }
}

TEST(DataLink, CrcFailureIsLogged)
{
    Outcome o = exchange({wireBadCrc(0x15, req1)});
    EXPECT_NE(o.err.find("SDataLink::tryRead: crc check failed\n"), std::string::npos) << o.err;
}

TEST(DataLink, FrameSplitOverReads)
{
    // A frame of 150 bytes arrives in pieces of 7 and is read in 64-byte chunks.
    Bytes payload = linktest::pattern(150, 3);
    Bytes w = wire(0x12, payload);
    std::vector<Bytes> chunks;
    for (size_t i = 0; i < w.size(); i += 7)
        chunks.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(i),
                            w.begin() + static_cast<std::ptrdiff_t>(std::min(w.size(), i + 7)));
    Outcome o = exchange(chunks);
    ASSERT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.delivered[0], payload);
    EXPECT_EQ(o.sent, (std::vector<Sent>{{0x03, {0xA0}}}));
}

TEST(DataLink, OverlongFrameDroppedAndAnsweredWithReset)
{
    // 5000 bytes without a delimiter, then a valid request: the long one is
    // dropped up to its delimiter and answered with a reset frame; the
    // request after it still arrives.
    std::vector<Bytes> chunks;
    for (int i = 0; i < 80; ++i)
        chunks.push_back(Bytes(63, 0x5A));
    chunks.push_back({0x5A, 0x00});
    chunks.push_back(wire(0x12, req1));
    Outcome o = exchange(chunks);
    EXPECT_EQ(o.delivered, std::vector<Bytes>{req1});
    EXPECT_EQ(o.sent, (std::vector<Sent>{reset1, {0x03, {0xA0}}}));
    EXPECT_NE(o.err.find("SFrame::readSFrame: frame longer than 4096 bytes dropped"), std::string::npos) << o.err;
}

TEST(DataLink, FrameCapFollowsALargerRing)
{
    // With a receive path of 10000 bytes a frame of 6000 is taken whole.
    Bytes big = linktest::pattern(6000, 5);
    Outcome o = exchange({wire(0x10, big)}, true, 10000);
    ASSERT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.delivered[0], big);
    o = exchange({wire(0x10, big)}, true, 100);
    EXPECT_TRUE(o.delivered.empty());
    EXPECT_EQ(o.sent, std::vector<Sent>{reset1});
}

TEST(DataLink, SequenceWrapsAndResetFrameAdvancesIt)
{
    auto* fake = new FakeSerial();
    SManager::registerSerialBackend(fake);
    {
        SDataLink link;
        ASSERT_TRUE(link.init());
        for (int i = 0; i < 17; ++i)
            link.reply(new Bytes{static_cast<unsigned char>(i)});
        EXPECT_EQ(link.getSequence(), 1);
        link.sendResetFrame();
        EXPECT_FALSE(link.isSynchronised());
        link.reply(new Bytes{0x42});
    }
    auto frames = linktest::framesIn(fake->output());
    ASSERT_EQ(frames.size(), 19u);
    for (int i = 0; i < 17; ++i) {
        EXPECT_TRUE(frames[i].valid);
        EXPECT_EQ(frames[i].header, (i + 1) % 16);
        EXPECT_EQ(frames[i].payload, Bytes{static_cast<unsigned char>(i)});
    }
    EXPECT_EQ(frames[17].header, 0x12);
    EXPECT_EQ(frames[17].payload, Bytes{0x00});
    EXPECT_EQ(frames[18].header, 0x03) << "the reset flag goes out once";
    SManager::registerSerialBackend(new SerialShm());
}

TEST(DataLink, ReadEndsWhenBackendClosesAndRecordsTheError)
{
    auto* fake = new FakeSerial();
    SManager::registerSerialBackend(fake);
    SDataLink link;
    ASSERT_TRUE(link.init());
    fake->closeWhenDrained();
    Bytes payload{0x99};
    EXPECT_FALSE(link.read(payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_TRUE(link.getFrameLayer().isFailed());
    EXPECT_EQ(link.getFrameLayer().getLastError(), "FakeSerial: drained");
    SManager::registerSerialBackend(new SerialShm());
}

TEST(DataLink, ReadStopsWhenItsFlagIsClearedWhileNothingComes)
{
    // FakeSerial's reads time out after their 1 s; a cleared flag is seen
    // after the read that found nothing, and is no failure of the link.
    auto* fake = new FakeSerial();
    SManager::registerSerialBackend(fake);
    {
        SDataLink link;
        ASSERT_TRUE(link.init());
        std::atomic<bool> keep{true};
        std::atomic<bool> first{false}, second{false};
        bool delivered = false, again = true;
        std::thread reader([&] {
            Bytes payload;
            delivered = link.read(payload, &keep);
            first = true;
            again = link.read(payload, &keep);
            second = true;
        });
        auto joinReader = linktest::finally([&] {
            keep = false;
            fake->closeWhenDrained();
            reader.join();
        });
        fake->push(wire(0x10, req1));
        ASSERT_TRUE(tvx::test::waitFor([&] { return first.load(); }));
        keep = false;
        ASSERT_TRUE(tvx::test::waitFor([&] { return second.load(); }));
        EXPECT_TRUE(delivered) << "a frame arrives while the flag is set";
        EXPECT_FALSE(again);
        EXPECT_FALSE(link.getFrameLayer().isFailed());
    }
    SManager::registerSerialBackend(new SerialShm());
}

TEST(DataLink, NoBackendAfterFailedInitIsAFailureNotACrash)
{
    linktest::VyxNames names; // no shared memory exists under these names
    SManager::registerSerialBackend(new SerialShm());
    SDataLink link;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(link.init());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SManager: initBacked: SerialShm::open: shared memory ShmMelvokTerminal size to small: 0\n");
    Bytes payload;
    EXPECT_FALSE(link.read(payload));
    EXPECT_TRUE(link.getFrameLayer().isFailed());
    link.reply(new Bytes{0x01}); // nothing to write to; must not touch a backend
}

TEST(DataLink, RegistryKinds)
{
    class Kind : public SerialIf {
    public:
        explicit Kind(int k) : SerialIf("Kind"), k(k) {}
        int type() const override { return k; }
        void init(tInitParams* p) override
        {
            if (k == 0) {
                device = p->serial.device;
                baud = p->serial.baudrate;
                rest = {p->serial.dataBits, p->serial.parity, p->serial.stopBits,
                        static_cast<uint32_t>(p->serial.flags)};
            } else {
                device = std::string(p->shm.outShmName) + "," + p->shm.outEventName + "," + p->shm.inShmName + "," +
                         p->shm.inEventName;
            }
        }
        size_t readBlocking(unsigned char*, size_t, int) override { return 0; }
        size_t writeBlocking(const unsigned char*, size_t, int) override { return 0; }
        bool isOpen() const override { return true; }
        int k;
        std::string device;
        uint32_t baud = 0;
        std::vector<uint32_t> rest;
    };
    auto mgr = SManager::mgr();
    EXPECT_EQ(mgr, SManager::mgr());
    mgr->setSerialDev("/dev/ttyS3");
    mgr->setBaudrate(115200);

    auto* dev = new Kind(0);
    EXPECT_TRUE(SManager::registerSerialBackend(dev));
    EXPECT_EQ(SManager::getSerialBackend(), dev);
    EXPECT_TRUE(mgr->initBackend());
    EXPECT_EQ(dev->device, "/dev/ttyS3");
    EXPECT_EQ(dev->baud, 115200u);
    EXPECT_EQ(dev->rest, (std::vector<uint32_t>{8, 0, 1, 0}));

    auto* shm = new Kind(1);
    SManager::registerSerialBackend(shm);
    EXPECT_TRUE(mgr->initBackend());
    EXPECT_EQ(shm->device, "ShmMelvokTerminal,ShmMelvokTerminal,ShmMelvokZr,ShmMelvokZr");

    SManager::registerSerialBackend(new Kind(7));
    EXPECT_FALSE(mgr->initBackend());
    SManager::registerSerialBackend(new SerialShm());
}

TEST(DataLink, AnAnswerGoesOutOnceAndAnswersToAGivenUpExchangeAreDropped)
{
    // Nobody reads (gate closed): the answer to the runtime's first request
    // waits for room. Its plain resends of that request add no copies of
    // the answer. Later, while an answer is being written, new requests
    // with the reset flag drop the answers not begun (the runtime gave that
    // exchange up): only the one being written and the answer to its latest
    // request come out.
    auto* fake = new FakeSerial();
    SManager::registerSerialBackend(fake);
    fake->setGate(false);
    std::atomic<int> answered{0};
    auto headers = [&] {
        std::vector<int> h;
        for (const auto& f : linktest::framesIn(fake->output()))
            h.push_back(f.valid ? f.header : -1);
        return h;
    };
    {
        SDataLink link;
        ASSERT_TRUE(link.init());
        std::thread reader([&] {
            Bytes payload;
            while (link.read(payload)) {
                link.reply(new Bytes(payload));
                ++answered;
            }
        });
        auto joinReader = linktest::finally([&] {
            fake->setGate(true);
            fake->closeWhenDrained();
            if (reader.joinable())
                reader.join();
        });
        fake->push(wire(0x10, {0x41, 0x01}));
        ASSERT_TRUE(tvx::test::waitFor([&] { return fake->waitingWriters() == 1; }));
        for (int i = 0; i < 3; ++i)
            fake->push(wire(0x00, {0x41, 0x01})); // the same request again, the plain way
        fake->push(wire(0x01, {0x42, 0x01}));     // the next (handled after the resends)
        ASSERT_TRUE(tvx::test::waitFor([&] { return answered == 2; }));
        fake->setGate(true);
        ASSERT_TRUE(tvx::test::waitFor([&] { return headers().size() >= 2; }));
        fake->setGate(false);

        fake->push(wire(0x12, {0x43, 0x01}));
        ASSERT_TRUE(tvx::test::waitFor([&] { return answered == 3 && fake->waitingWriters() == 1; }));
        fake->push(wire(0x14, {0x44, 0x01}));
        fake->push(wire(0x16, {0x45, 0x01}));
        ASSERT_TRUE(tvx::test::waitFor([&] { return answered == 5; }));
        fake->setGate(true);
    } // the link waits for its last answer
    EXPECT_EQ(headers(), (std::vector<int>{0x01, 0x02, 0x03, 0x07}));
    SManager::registerSerialBackend(new SerialShm());
}

TEST(DataLink, AnswersWaitForRoomOneAtATimeInOrderWhileReadingGoesOn)
{
    // The outgoing side is full (gate closed): the first answer waits for
    // room, the reading thread goes on and answers the next requests, which
    // wait behind it. A bounded number of answers waits; the next reply
    // waits for room itself. Once there is room, all come out in order.
    auto* fake = new FakeSerial();
    SManager::registerSerialBackend(fake);
    fake->setGate(false);
    auto payload = [](unsigned char n) { return Bytes{static_cast<unsigned char>(0x40 + n), 0x01}; };
    auto request = [&](unsigned char header) { return wire(header, payload(header)); };
    std::atomic<int> answered{0};
    {
        SDataLink link;
        ASSERT_TRUE(link.init());
        std::thread reader([&] {
            Bytes payload;
            while (link.read(payload)) {
                link.reply(new Bytes(payload));
                ++answered;
            }
        });
        auto joinReader = linktest::finally([&] {
            fake->setGate(true);
            fake->closeWhenDrained();
            if (reader.joinable())
                reader.join();
        });
        fake->push(request(0x10));
        ASSERT_TRUE(tvx::test::waitFor([&] { return fake->waitingWriters() == 1; }));
        const int more = static_cast<int>(SDataLink::scmMaxQueued) + 1;
        for (int h = 1; h <= more; ++h)
            fake->push(request(static_cast<unsigned char>(h)));
        ASSERT_TRUE(tvx::test::waitFor([&] { return answered == 1 + static_cast<int>(SDataLink::scmMaxQueued); }));
        EXPECT_TRUE(fake->output().empty());
        EXPECT_EQ(fake->waitingWriters(), 1);

        fake->setGate(true);
        ASSERT_TRUE(tvx::test::waitFor([&] { return answered == 1 + more; }));
    } // the link waits for its last answer
    auto frames = linktest::framesIn(fake->output());
    ASSERT_EQ(frames.size(), 1u + SDataLink::scmMaxQueued + 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].valid) << i;
        EXPECT_EQ(frames[i].header, i + 1) << i;
        EXPECT_EQ(frames[i].payload, payload(static_cast<unsigned char>(i == 0 ? 0x10 : i))) << i;
    }
    EXPECT_EQ(fake->mostWritersAtOnce(), 1) << "two writes were under way at once";
    SManager::registerSerialBackend(new SerialShm());
}
