// The shared-memory backend against the simulated runtime's rings and events.
#include "ShmFixture.h"

#include "frame/SDataLink.h"
#include "serial/SerialException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using linktest::Bytes;
using namespace std::chrono_literals;

namespace {

std::string initError(SerialShm& s, const char* outShm, const char* outEv, const char* inShm, const char* inEv)
{
    tInitParams p{};
    p.shm = {outShm, outEv, inShm, inEv};
    try {
        s.init(&p);
    } catch (const SerialException& e) {
        return e.what();
    }
    return "";
}

void makeMemory(const char* name, uint64_t size)
{
    uint64_t s = size;
    int32_t key = shmOpen(name, VYX_SHM_CREATE, &s);
    ASSERT_GT(key, 0);
    shmClose(key);
}

} // namespace

TEST_F(ShmTest, RingSizesAndOpenFailures)
{
    struct Row {
        uint64_t terminal;
        uint64_t zr;
        const char* outEvent;
        std::string error;
    };
    const Row rows[] = {
        {13, 4096, "ShmMelvokTerminal", "SerialShm::open: shared memory ShmMelvokTerminal size to small: 13"},
        {12, 4096, "ShmMelvokTerminal", "SerialShm::open: shared memory ShmMelvokTerminal size to small: 12"},
        {0, 4096, "ShmMelvokTerminal", "SerialShm::open: shared memory ShmMelvokTerminal size to small: 0"},
        {4096, 13, "ShmMelvokTerminal", "SerialShm::open: shared memory ShmMelvokZr size to small: 13"},
        {4096, 4096, "bad/name", "SerialShm::open: failed to open event: bad/name"},
        {14, 14, "ShmMelvokTerminal", ""},
    };
    for (const auto& r : rows) {
        linktest::VyxNames rowNames;
        if (r.terminal > 0)
            makeMemory("ShmMelvokTerminal", r.terminal);
        makeMemory("ShmMelvokZr", r.zr);
        SerialShm s;
        testing::internal::CaptureStdout();
        EXPECT_EQ(initError(s, "ShmMelvokTerminal", r.outEvent, "ShmMelvokZr", "ShmMelvokZr"), r.error);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.isOpen(), r.error.empty());
        if (!r.error.empty()) {
            EXPECT_THROW(s.writeBlocking(reinterpret_cast<const unsigned char*>("x"), 1, 0), SerialException);
        }
        s.close();
        shmRemove("ShmMelvokTerminal");
        shmRemove("ShmMelvokZr");
    }
}

TEST_F(ShmTest, InitFailureIsReportedByTheRegistry)
{
    makeMemory("ShmMelvokTerminal", 13);
    makeMemory("ShmMelvokZr", 100);
    SManager::registerSerialBackend(new SerialShm());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SManager::mgr()->initBackend());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SManager: initBacked: SerialShm::open: shared memory ShmMelvokTerminal size to small: 13\n");
    shmRemove("ShmMelvokTerminal");
    shmRemove("ShmMelvokZr");
}

TEST_F(ShmTest, SmallestRingHoldsOneByte)
{
    start(14, 14);
    const unsigned char two[] = {0x41, 0x42};
    EXPECT_EQ(shm->writeBlocking(two, 2, 0), 1u);
    EXPECT_EQ(flag(rt->toRuntimeHeader()), 1u);
    unsigned char buf[4];
    EXPECT_EQ(rt->read(buf, 4, 1s), 1u);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(flag(rt->toRuntimeHeader()), 0u) << "the runtime's read clears the flag";

    EXPECT_EQ(rt->write(two, 2, 0ms), 1u);
    EXPECT_EQ(shm->readBlocking(buf, 4, 1000), 1u);
    EXPECT_EQ(buf[0], 0x41);
}

TEST_F(ShmTest, InitPrintsAndClearsOnlyTheOutgoingHeader)
{
    start();
    EXPECT_EQ(initOut, "SerialShm::init: successful\n\n");
    const Bytes data = linktest::pattern(10, 1);
    ASSERT_EQ(shm->writeBlocking(data.data(), data.size(), 0), data.size());
    setWord(rt->toRuntimeHeader(), 2, 1);
    ASSERT_EQ(rt->write(data.data(), 5, 0ms), 5u);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(SManager::mgr()->initBackend());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SerialShm::init: successful\n\n");
    uint32_t* t = rt->toRuntimeHeader();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0u);
    EXPECT_EQ(t[2], 0u);
    unsigned char buf[64];
    EXPECT_EQ(shm->readBlocking(buf, 64, 1000), 5u) << "the incoming ring belongs to the runtime";
}

TEST_F(ShmTest, ReadsInChunksAndGoesOnWithoutWaiting)
{
    start();
    const Bytes data = linktest::pattern(100, 2);
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    unsigned char buf[64];
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 64u);
    Bytes got(buf, buf + 64);
    // The event was used up by the first read; the rest comes without it.
    ASSERT_EQ(shm->readBlocking(buf, 64, 0), 36u);
    got.insert(got.end(), buf, buf + 36);
    EXPECT_EQ(got, data);
}

TEST_F(ShmTest, EmptyRingClearsMoreData)
{
    start();
    const Bytes data = linktest::pattern(64, 3);
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    unsigned char buf[64];
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 64u); // filled the buffer: more data may follow
    EXPECT_EQ(shm->readBlocking(buf, 64, 0), 0u);     // it did not
    // From now on a read waits for the event again: bytes without an event
    // are not picked up...
    poke({1, 2, 3});
    EXPECT_EQ(shm->readBlocking(buf, 64, 0), 0u);
    // ...until the runtime sets it.
    EXPECT_EQ(vyxEventSet(openEvent("ShmMelvokZr")), 0);
    EXPECT_EQ(shm->readBlocking(buf, 64, 1000), 3u);
}

TEST_F(ShmTest, ReadClearsTheWriterBlockedFlag)
{
    start();
    uint32_t zrEvent = openEvent("ShmMelvokZr");
    for (size_t waiting : {size_t(0), size_t(10), size_t(100)}) {
        poke(linktest::pattern(waiting, 4));
        setWord(rt->toLinuxHeader(), 2, 1);
        vyxEventSet(zrEvent);
        unsigned char buf[64];
        EXPECT_EQ(shm->readBlocking(buf, 64, 1000), std::min<size_t>(waiting, 64)) << waiting;
        EXPECT_EQ(flag(rt->toLinuxHeader()), 0u) << waiting << " bytes waiting";
        while (shm->readBlocking(buf, 64, 0) > 0) {
        }
    }
}

TEST_F(ShmTest, WriteWaitsForRoomAndGoesOn)
{
    start(12 + 201); // room for 200 bytes
    const Bytes data = linktest::pattern(300, 5);
    size_t written = 0;
    std::thread writer([&] { written = shm->writeBlocking(data.data(), data.size(), 1000); });
    auto joinWriter = linktest::finally([&] {
        if (writer.joinable())
            writer.join();
    });
    ASSERT_TRUE(tvx::test::waitFor([&] { return flag(rt->toRuntimeHeader()) == 1; }));
    EXPECT_EQ(rt->toRuntimeHeader()[1], 200u);
    Bytes got;
    unsigned char buf[512];
    while (got.size() < data.size()) {
        size_t n = rt->read(buf, sizeof buf, 5s);
        ASSERT_GT(n, 0u);
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_EQ(written, 300u);
    EXPECT_EQ(got, data);
}

TEST_F(ShmTest, WriteGivesUpAfterNineSteps)
{
    start(12 + 201);
    const Bytes data = linktest::pattern(300, 6);
    uint32_t terminal = openEvent("ShmMelvokTerminal");
    EXPECT_EQ(shm->writeBlocking(data.data(), data.size(), 50), 200u);
    EXPECT_EQ(flag(rt->toRuntimeHeader()), 1u);
    EXPECT_EQ(vyxEventWait(terminal, 0), 0) << "the runtime was woken for the 200 bytes";
    vyxEventClose(terminal);
}

TEST_F(ShmTest, FullRingStillWakesTheRuntime)
{
    start(12 + 11); // room for 10 bytes
    const Bytes data = linktest::pattern(10, 7);
    ASSERT_EQ(shm->writeBlocking(data.data(), data.size(), 0), 10u);
    uint32_t terminal = openEvent("ShmMelvokTerminal");
    ASSERT_EQ(vyxEventWait(terminal, 0), 0);
    // The ring is full but the flag is clear: nothing can be stored, the flag
    // is set, and the runtime is still woken so that its read clears it.
    EXPECT_EQ(shm->writeBlocking(data.data(), 5, 0), 0u);
    EXPECT_EQ(flag(rt->toRuntimeHeader()), 1u);
    EXPECT_EQ(vyxEventWait(terminal, 0), 0);
    vyxEventClose(terminal);
}

TEST_F(ShmTest, BadIndexThrowsAndInitRecovers)
{
    struct Row {
        bool incoming;
        int word;
        uint32_t value;
    };
    // The runtime's write index of the incoming ring, the runtime's read index
    // and our write index of the outgoing one (our own read index of the
    // incoming ring is set right instead: next test).
    const Row rows[] = {{true, 1, 4084}, {true, 1, 0xFFFFFFFF}, {false, 0, 4084}, {false, 1, 5000}};
    start();
    uint32_t zrEvent = openEvent("ShmMelvokZr");
    unsigned char buf[64];
    for (const auto& r : rows) {
        uint32_t* h = r.incoming ? rt->toLinuxHeader() : rt->toRuntimeHeader();
        setWord(h, r.word, r.value);
        if (r.incoming) {
            vyxEventSet(zrEvent);
            try {
                shm->readBlocking(buf, 64, 1000);
                ADD_FAILURE() << "no exception";
            } catch (const SerialException& e) {
                EXPECT_STREQ(e.what(), "SerialShm: ring index out of range: ShmMelvokZr");
            }
            EXPECT_FALSE(shm->isOpen());
            EXPECT_THROW(shm->readBlocking(buf, 64, 0), SerialException);
        } else {
            try {
                shm->writeBlocking(buf, 3, 0);
                ADD_FAILURE() << "no exception";
            } catch (const SerialException& e) {
                EXPECT_STREQ(e.what(), "SerialShm: ring index out of range: ShmMelvokTerminal");
            }
            EXPECT_FALSE(shm->isOpen());
            try {
                shm->writeBlocking(buf, 3, 0);
            } catch (const SerialException& e) {
                EXPECT_STREQ(e.what(), "SerialShm::write: port not opened");
            }
        }
        // The runtime puts its side right; a new init sets ours up again.
        setWord(rt->toLinuxHeader(), 0, 0);
        setWord(rt->toLinuxHeader(), 1, 0);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(SManager::mgr()->initBackend());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(shm->isOpen());
        ASSERT_EQ(rt->write(buf, 3), 3u);
        EXPECT_EQ(shm->readBlocking(buf, 64, 1000), 3u);
        EXPECT_EQ(shm->writeBlocking(buf, 3, 0), 3u);
        EXPECT_EQ(rt->read(buf, 64, 1s), 3u);
    }
}

TEST_F(ShmTest, BadIndexEndsTheDataLinksRead)
{
    start();
    SDataLink link;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(link.init());
    testing::internal::GetCapturedStdout();
    setWord(rt->toLinuxHeader(), 1, 99999);
    vyxEventSet(openEvent("ShmMelvokZr"));
    Bytes frame;
    EXPECT_FALSE(link.read(frame));
    EXPECT_EQ(link.getFrameLayer().getLastError(), "SerialShm: ring index out of range: ShmMelvokZr");
}

TEST_F(ShmTest, ReadWaitsForALateRuntimeEvent)
{
    start(4096, 4096, false);
    const Bytes data = linktest::pattern(20, 8);
    Bytes got;
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        reading = true;
        unsigned char buf[64];
        size_t n = 0;
        try {
            while (n == 0)
                n = shm->readBlocking(buf, 64, 1000);
        } catch (const SerialException&) {
        }
        got.assign(buf, buf + n);
    });
    auto joinReader = linktest::finally([&] {
        if (reader.joinable()) {
            breakIncoming();
            reader.join();
        }
    });
    ASSERT_TRUE(tvx::test::waitFor([&] { return reading.load(); }));
    rt->createEvent();
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    reader.join();
    EXPECT_EQ(got, data);
}

TEST_F(ShmTest, ReadWithoutTheRuntimeEventIsATimeOut)
{
    // The runtime has not created its event: after the read's time the read
    // returns nothing, so that its caller can look at its own state.
    start(4096, 4096, false);
    unsigned char buf[64];
    EXPECT_EQ(shm->readBlocking(buf, 64, 200), 0u);
    EXPECT_EQ(shm->readBlocking(buf, 64, 0), 0u);
    rt->createEvent();
    const Bytes data = linktest::pattern(5, 3);
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    size_t n = 0;
    for (int i = 0; i < 20 && n == 0; ++i)
        n = shm->readBlocking(buf, 64, 1000);
    EXPECT_EQ(Bytes(buf, buf + n), data);
}

TEST_F(ShmTest, ClosedRuntimeEventClosesTheBackendUntilItIsSetUpAgain)
{
    // The runtime ends (its event and memories go) and a new one starts:
    // the backend closes at the dead event, and a new initialisation finds
    // the new memories. Before, only the event was opened anew and the
    // backend stayed on the old memories, which nobody wrote any more.
    start();
    unsigned char buf[64];
    ASSERT_EQ(rt->write(buf, 4), 4u);
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 4u);
    rt.reset();
    try {
        shm->readBlocking(buf, 64, 1000);
        ADD_FAILURE() << "no exception";
    } catch (const SerialException& e) {
        EXPECT_STREQ(e.what(), "SerialShm::readBlocking: event key invalid: ShmMelvokZr");
    }
    EXPECT_FALSE(shm->isOpen());
    EXPECT_THROW(shm->readBlocking(buf, 64, 1000), SerialException);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SManager::mgr()->initBackend()) << "no memories while the runtime is away";
    testing::internal::GetCapturedStderr();

    rt = std::make_unique<rtsim::Runtime>();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SManager::mgr()->initBackend());
    testing::internal::GetCapturedStdout();
    const Bytes data = linktest::pattern(9, 9);
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 9u);
    EXPECT_EQ(Bytes(buf, buf + 9), data);
    ASSERT_EQ(shm->writeBlocking(data.data(), 3, 1000), 3u);
    ASSERT_EQ(rt->read(buf, 64, 1000ms), 3u);
}

TEST_F(ShmTest, RuntimeThatKeepsItsMemoriesIsFoundAgainAfterItsEvent)
{
    start();
    unsigned char buf[64];
    ASSERT_EQ(rt->write(buf, 4), 4u);
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 4u);
    rt->closeEvent(); // the runtime restarts, its memories stay
    EXPECT_THROW(shm->readBlocking(buf, 64, 1000), SerialException);
    EXPECT_FALSE(shm->isOpen());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SManager::mgr()->initBackend());
    testing::internal::GetCapturedStdout();
    rt->createEvent();
    const Bytes data = linktest::pattern(9, 9);
    ASSERT_EQ(rt->write(data.data(), data.size()), data.size());
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 9u);
    EXPECT_EQ(Bytes(buf, buf + 9), data);
}

TEST_F(ShmTest, RuntimeTakingOverMemoriesSkipsWhatWasLeftForTheOldOne)
{
    // A killed runtime leaves its memories with an answer it never read
    // (and the link's writer waiting for room); a new runtime that takes
    // them over must not read that answer as the reply to its first
    // request, and lets the writer go.
    keepMemories = true;
    start();
    const Bytes stale{0x02, 0x21, 0x00};
    ASSERT_EQ(shm->writeBlocking(stale.data(), stale.size(), 1000), stale.size());
    setWord(rt->toRuntimeHeader(), 2, 1);
    rt.reset();

    rt = std::make_unique<rtsim::Runtime>();
    unsigned char buf[64];
    EXPECT_EQ(rt->read(buf, sizeof buf, 0ms), 0u) << "the old runtime's answer was read";
    EXPECT_EQ(rt->toRuntimeHeader()[0], rt->toRuntimeHeader()[1]);
    EXPECT_EQ(rt->toRuntimeHeader()[2], 0u);
    const Bytes fresh = linktest::pattern(5, 3);
    ASSERT_EQ(shm->writeBlocking(fresh.data(), fresh.size(), 1000), fresh.size());
    ASSERT_EQ(rt->read(buf, sizeof buf, 1000ms), fresh.size());
    EXPECT_EQ(Bytes(buf, buf + fresh.size()), fresh);
}

TEST_F(ShmTest, RuntimeThatMakesItsMemoriesAnewKeepsTheOutgoingEventAndIsReadAtOnce)
{
    // A runtime is killed (its event stays, held here) and the next one
    // makes both memories anew, takes over that event, opens ours and
    // writes its first request before this end has noticed. The backend
    // closes at the memories made anew; after the new initialisation the
    // runtime's key of our event still works (it is not required to open it
    // again), and the request, whose event the wait on the old memories
    // took, is read at once.
    start(4096, 4096, false);
    uint32_t oldEvent = 0;
    ASSERT_GT(vyxEventCreate("ShmMelvokZr", &oldEvent, 0), 0);
    auto closeOld = linktest::finally([&] { vyxEventClose(oldEvent); });
    unsigned char buf[64];
    ASSERT_EQ(rt->write(buf, 4), 4u);
    vyxEventSet(oldEvent);
    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 4u);
    rt.reset(); // removes both names; the event stays alive

    rt = std::make_unique<rtsim::Runtime>();
    ASSERT_TRUE(rt->waitForPeer(1000ms));
    uint32_t peerKey = 0;
    ASSERT_EQ(vyxEventOpen("ShmMelvokTerminal", &peerKey), 0);
    auto closePeer = linktest::finally([&] { vyxEventClose(peerKey); });
    const Bytes request = linktest::pattern(9, 9);
    ASSERT_EQ(rt->write(request.data(), request.size()), request.size());
    std::string why;
    for (int i = 0; i < 100 && shm->isOpen(); ++i) {
        try {
            ASSERT_EQ(shm->readBlocking(buf, 64, 1000), 0u) << "read from the old memories";
        } catch (const SerialException& e) {
            why = e.what();
        }
    }
    EXPECT_EQ(why, "SerialShm: shared memory ShmMelvokZr was made anew, setting the link up again from the names");
    ASSERT_FALSE(shm->isOpen());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SManager::mgr()->initBackend());
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(shm->readBlocking(buf, 64, 1000), request.size()) << "the request waits for an event already taken";
    EXPECT_EQ(Bytes(buf, buf + request.size()), request);
    ASSERT_EQ(shm->writeBlocking(request.data(), 3, 1000), 3u);
    EXPECT_EQ(vyxEventWait(peerKey, 1000), 0) << "the runtime's key of our event no longer works";
    ASSERT_EQ(rt->read(buf, 64, 1000ms), 3u);
}

TEST_F(ShmTest, MemoriesMadeAnewAreSetUpAgainOnceBothNamesLeadToMemories)
{
    // The runtime has made its incoming memory anew and is making the
    // outgoing one, whose name leads nowhere for the moment. The backend
    // stays as it is through its looks at the names until both are there
    // (a new init now would fail, and the link daemon would try again only
    // a second later), then closes for the new set-up.
    start();
    shmRemove("ShmMelvokTerminal");
    shmRemove("ShmMelvokZr");
    makeMemory("ShmMelvokZr", 4096);
    unsigned char buf[64];
    // Nothing comes: the names are looked at every half second.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until)
        ASSERT_NO_THROW(shm->readBlocking(buf, sizeof buf, 100));
    makeMemory("ShmMelvokTerminal", 4096);
    std::string why;
    for (int i = 0; i < 100 && shm->isOpen(); ++i) {
        try {
            shm->readBlocking(buf, sizeof buf, 100);
        } catch (const SerialException& e) {
            why = e.what();
        }
    }
    EXPECT_EQ(why, "SerialShm: shared memory ShmMelvokZr was made anew, setting the link up again from the names");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SManager::mgr()->initBackend());
    testing::internal::GetCapturedStdout();
}

TEST_F(ShmTest, OnlyTheOutgoingMemoryMadeAnewIsToldAndTheWriterMovesWhenToldTo)
{
    // The runtime makes the memory it reads anew and keeps the other. The
    // writer never moves by itself (what it writes is meant for the memory
    // it writes into); the reader's look tells it once, without closing the
    // backend, and renewOutgoing moves the writer there (the event stays).
    start();
    const std::string moved = "SerialShm: shared memory ShmMelvokTerminal was made anew, writing into the new one\n";
    unsigned char buf[64];
    uint32_t terminal = openEvent("ShmMelvokTerminal");
    auto closeTerminal = linktest::finally([&] { vyxEventClose(terminal); });
    EXPECT_FALSE(shm->outgoingMadeAnew());
    rt->makeAnew(rtsim::Runtime::First::ToRuntime, 0ms, rtsim::Runtime::Remake::ToRuntimeOnly);
    EXPECT_TRUE(shm->outgoingMadeAnew());
    const Bytes lost{0x7E};
    ASSERT_EQ(shm->writeBlocking(lost.data(), lost.size(), 1000), lost.size());
    EXPECT_EQ(rt->read(buf, sizeof buf, 0ms), 0u) << "the writer moved by itself";
    // Nothing comes: the reader looks and tells, once, and stays open.
    ASSERT_TRUE(tvx::test::waitFor([&] {
        EXPECT_EQ(shm->readBlocking(buf, sizeof buf, 100), 0u);
        return shm->takeOutgoingMadeAnew();
    }));
    EXPECT_TRUE(shm->isOpen());
    EXPECT_FALSE(shm->takeOutgoingMadeAnew());
    testing::internal::CaptureStdout();
    shm->renewOutgoing();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), moved);
    EXPECT_FALSE(shm->outgoingMadeAnew());
    const Bytes answer = linktest::pattern(5, 2);
    while (vyxEventWait(terminal, 0) == 0) {
    }
    ASSERT_EQ(shm->writeBlocking(answer.data(), answer.size(), 1000), answer.size());
    EXPECT_EQ(vyxEventWait(terminal, 1000), 0) << "the event did not stay";
    ASSERT_EQ(rt->read(buf, sizeof buf, 1000ms), answer.size());
    EXPECT_EQ(Bytes(buf, buf + answer.size()), answer);
}

TEST_F(ShmTest, ARequestOfAReplacedRuntimeIsAnsweredIntoNoMemoryOfTheNext)
{
    // The link reads a request with the reset flag (a runtime that sends it
    // again and again) only after the next runtime has made its memories
    // anew, or while it makes them: the request is carried out, but its
    // answer goes into no memory of the next runtime, which would take it
    // for the answer to its own request; nothing is written until the link
    // is set up again from the names, then the next runtime's request is
    // the first one answered. A runtime that made anew only the memory it
    // reads sent the request itself: its answer goes there.
    using First = rtsim::Runtime::First;
    using Remake = rtsim::Runtime::Remake;
    const struct {
        const char* what;
        std::function<void(rtsim::Runtime&)> replace;
        bool sameRuntime;
    } rows[] = {
        {"both made anew, the one towards this side first", [](rtsim::Runtime& r) { r.makeAnew(First::ToLinux, 0ms); },
         false},
        {"both made anew, the other first", [](rtsim::Runtime& r) { r.makeAnew(First::ToRuntime, 0ms); }, false},
        {"the one this side writes made anew, the other's name gone",
         [](rtsim::Runtime& r) {
             r.makeAnew(First::ToRuntime, 0ms, Remake::ToRuntimeOnly);
             shmRemove("ShmMelvokZr");
         },
         false},
        {"only the one this side writes made anew",
         [](rtsim::Runtime& r) { r.makeAnew(First::ToRuntime, 0ms, Remake::ToRuntimeOnly); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        start();
        auto link = std::make_unique<SDataLink>();
        auto end = linktest::finally([&] {
            link.reset();
            SManager::registerSerialBackend(new SerialShm());
            rt.reset();
        });
        testing::internal::CaptureStdout();
        const bool set = link->init();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(set);
        ASSERT_TRUE(rt->sendFrame(0x13, {0x02, 0x08}));
        row.replace(*rt);
        Bytes frame;
        ASSERT_TRUE(link->read(frame));
        EXPECT_EQ(frame, (Bytes{0x02, 0x08}));
        link->reply(new Bytes{0x02});
        if (row.sameRuntime) {
            const auto answer = rt->receiveFrame(5s);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->header, 0x04);
            EXPECT_EQ(answer->payload, Bytes{0x02});
            continue;
        }
        // The next runtime is done; the reader's look finds the memory made
        // anew and ends the link.
        if (shmSizeGet("ShmMelvokZr") == 0)
            rt->makeAnew(First::ToLinux, 0ms, Remake::ToLinuxOnly);
        ASSERT_TRUE(tvx::test::waitFor([&] {
            const std::atomic<bool> once{false};
            link->read(frame, &once);
            return link->getFrameLayer().isFailed();
        }));
        // Its writes have ended with it.
        link.reset();
        unsigned char buf[64];
        EXPECT_EQ(rt->toRuntimeHeader()[1], 0u) << "written into the next runtime's memory";
        EXPECT_EQ(rt->read(buf, sizeof buf, 0ms), 0u);
        testing::internal::CaptureStdout();
        const bool again = SDataLink::restart(link, "/dev/ttyS4", 57600);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(again);
        ASSERT_TRUE(rt->sendFrame(0x17, {0x02, 0x09}));
        ASSERT_TRUE(link->read(frame));
        EXPECT_EQ(frame, (Bytes{0x02, 0x09}));
        link->reply(new Bytes{0x02});
        const auto answer = rt->receiveFrame(5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->header, 0x08) << "the first frame is not the answer to the next runtime's request";
        EXPECT_EQ(answer->payload, Bytes{0x02});
    }
}

TEST_F(ShmTest, AWriteToldToStopEndsAtOnceAndLaterOnesUntilResumed)
{
    // Nobody reads the full ring: a write waits up to nine steps of a
    // tenth of its time (here 60 s in all); told to stop it ends at once.
    start(12 + 11); // room for 10 bytes
    const Bytes data = linktest::pattern(30, 3);
    std::atomic<size_t> written{SIZE_MAX};
    std::thread writer([&] { written = shm->writeBlocking(data.data(), data.size(), 60000); });
    auto joinWriter = linktest::finally([&] {
        shm->stopWriting();
        if (writer.joinable())
            writer.join();
    });
    ASSERT_TRUE(tvx::test::waitFor([&] { return flag(rt->toRuntimeHeader()) == 1; }));
    const auto told = std::chrono::steady_clock::now();
    shm->stopWriting();
    ASSERT_TRUE(tvx::test::waitFor([&] { return written != SIZE_MAX; }, 20s));
    const auto took = std::chrono::steady_clock::now() - told;
    // A step is 6 s: ended by the stop, not by its pace.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(shm->writeBlocking(data.data(), 1, 60000), 0u) << "a later write while stopped";
    unsigned char buf[64];
    ASSERT_EQ(rt->read(buf, sizeof buf, 1000ms), 10u);
    shm->resumeWriting();
    EXPECT_EQ(shm->writeBlocking(data.data(), 4, 1000), 4u);
}

TEST_F(ShmTest, OwnReadIndexOutOfRangeIsSetToTheWriteIndex)
{
    // Our read index of the incoming ring went bad with bytes waiting: the
    // read drops them, goes on from the runtime's write index and logs it
    // once per init; the backend stays open and later bytes arrive.
    start();
    uint32_t zrEvent = openEvent("ShmMelvokZr");
    unsigned char buf[64];
    for (uint32_t bad : {4084u, 0xFFFFFFFFu}) {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(SManager::mgr()->initBackend());
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStderr();
        for (int round = 0; round < 2; ++round) {
            poke(linktest::pattern(10, 10)); // stale bytes
            setWord(rt->toLinuxHeader(), 0, bad);
            setWord(rt->toLinuxHeader(), 2, 1);
            vyxEventSet(zrEvent);
            EXPECT_EQ(shm->readBlocking(buf, 64, 1000), 0u) << bad;
            EXPECT_TRUE(shm->isOpen()) << bad;
            EXPECT_EQ(rt->toLinuxHeader()[0], rt->toLinuxHeader()[1]) << bad;
            EXPECT_EQ(flag(rt->toLinuxHeader()), 0u) << "a blocked runtime writer is freed";
            const Bytes fresh = linktest::pattern(5, 11 + round);
            ASSERT_EQ(rt->write(fresh.data(), fresh.size()), fresh.size());
            ASSERT_EQ(shm->readBlocking(buf, 64, 1000), fresh.size()) << bad;
            EXPECT_EQ(Bytes(buf, buf + fresh.size()), fresh) << bad;
        }
        std::string err = testing::internal::GetCapturedStderr();
        std::string line = "SerialShm::readBlocking: read index " + std::to_string(bad) +
                           " of ShmMelvokZr out of range, set to the write index ";
        EXPECT_EQ(err.find(line), 0u) << err;
        EXPECT_EQ(err.find(line, 1), std::string::npos) << "logged once: " << err;
    }
    vyxEventClose(zrEvent);
}

namespace {

// Answers every request with its own payload on a thread of its own, over
// the registered backend, until the link fails. A server still reading when
// the test ends (an assertion failed) is woken by breaking the incoming ring.
class EchoServer {
public:
    explicit EchoServer(std::function<void()> wake) : wake(std::move(wake)) {}
    ~EchoServer()
    {
        if (thread.joinable()) {
            wake();
            thread.join();
        }
    }
    bool start()
    {
        testing::internal::CaptureStdout();
        bool ok = link->init();
        testing::internal::GetCapturedStdout();
        if (ok)
            run();
        return ok;
    }
    void run()
    {
        failed = false;
        thread = std::thread([this] {
            Bytes frame;
            while (link->read(frame)) {
                ++delivered;
                link->reply(new Bytes(frame));
            }
            failed = true;
        });
    }

    std::unique_ptr<SDataLink> link = std::make_unique<SDataLink>();
    std::atomic<int> delivered{0};
    std::atomic<bool> failed{false};
    std::thread thread;

private:
    std::function<void()> wake;
};

} // namespace

TEST_F(ShmTest, DataLinkGoesOnAfterABadReadIndex)
{
    // Before, every request after the fault failed the link and restarted it.
    start();
    EchoServer server([this] { breakIncoming(); });
    ASSERT_TRUE(server.start());
    ASSERT_EQ(rt->request({0x01, 0x02}), (Bytes{0x01, 0x02}));
    // A request lies in the ring when our read index goes bad: it is dropped.
    testing::internal::CaptureStderr();
    poke(linktest::wire(0x01, {0xAA, 0xAA}));
    setWord(rt->toLinuxHeader(), 0, 0xFFFFFFF0);
    vyxEventSet(openEvent("ShmMelvokZr"));
    bool repaired = tvx::test::waitFor([&] { return rt->toLinuxHeader()[0] == rt->toLinuxHeader()[1]; });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(repaired);
    EXPECT_NE(err.find("read index 4294967280 of ShmMelvokZr out of range"), std::string::npos) << err;
    ASSERT_EQ(rt->request({0x03, 0x04}), (Bytes{0x03, 0x04}));
    EXPECT_EQ(server.delivered, 2) << "the stale request was not dropped";
    EXPECT_FALSE(server.failed) << "the link failed instead of going on";
    EXPECT_EQ(rt->stats().resets, 0u);
}

TEST_F(ShmTest, RestartLineNamesTheCauseAndTheNewLinkServes)
{
    start();
    EchoServer server([this] { breakIncoming(); });
    ASSERT_TRUE(server.start());
    ASSERT_EQ(rt->request({0x01, 0x02}), (Bytes{0x01, 0x02}));
    // The runtime's write index goes out of range: only the runtime can mend
    // that, the link fails.
    setWord(rt->toLinuxHeader(), 1, 99999);
    vyxEventSet(openEvent("ShmMelvokZr"));
    server.thread.join();
    ASSERT_TRUE(server.failed);

    // While the index stays outside the ring the link is not set up again
    // (the caller pauses between such tries, instead of a link that fails
    // at its first read, set up again at once, over and over).
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SDataLink::restart(server.link, "/dev/ttyS4", 57600));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Melvok: Run: failed, restarting... (SerialShm: ring index out of range: ShmMelvokZr)\n");

    // The runtime sets its side right; the new link starts out of step and
    // answers after a reset.
    setWord(rt->toLinuxHeader(), 0, 0);
    setWord(rt->toLinuxHeader(), 1, 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SDataLink::restart(server.link, "/dev/ttyS4", 57600));
    const std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("SerialShm::init: successful\n\n"), std::string::npos) << second;
    EXPECT_EQ(SManager::mgr()->getSerialDev(), "/dev/ttyS4");
    EXPECT_EQ(SManager::mgr()->getBaudrate(), 57600u);
    EXPECT_TRUE(server.link->getFrameLayer().getLastError().empty());
    server.run();
    ASSERT_EQ(rt->request({0x07, 0x08}), (Bytes{0x07, 0x08}));
    EXPECT_EQ(rt->stats().resets, 1u);
}

TEST_F(ShmTest, ReadingGoesOnWhileAnAnswerWaitsForRoom)
{
    // The runtime reads nothing: the first answer fills the outgoing ring and
    // waits for room; the link still takes the next requests, and their
    // answers wait behind the first without getting into the ring.
    start(12 + 64); // room for 63 bytes
    EchoServer server([this] { breakIncoming(); });
    ASSERT_TRUE(server.start());
    const Bytes big = linktest::pattern(100, 12);
    ASSERT_TRUE(rt->sendFrame(0x10, big));
    ASSERT_TRUE(tvx::test::waitFor([&] { return flag(rt->toRuntimeHeader()) == 1; }));
    ASSERT_TRUE(rt->sendFrame(0x01, {0x02, 0x02}));
    ASSERT_TRUE(rt->sendFrame(0x02, {0x03, 0x03}));
    ASSERT_TRUE(tvx::test::waitFor([&] { return server.delivered == 3; }));

    uint32_t* h = rt->toRuntimeHeader();
    EXPECT_EQ(h[0], 0u);
    EXPECT_EQ(h[1], 63u) << "the ring holds only the start of the first answer";
    const Bytes first = linktest::wire(0x01, big);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(h) + 12;
    EXPECT_EQ(Bytes(data, data + 63), Bytes(first.begin(), first.begin() + 63));
    EXPECT_FALSE(server.failed);
    // Take the answers, so that the link need not wait for room as it ends.
    for (int i = 0; i < 3; ++i)
        rt->receiveFrame(5s);
}
