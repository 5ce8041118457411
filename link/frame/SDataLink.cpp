#include "frame/SDataLink.h"

#include "serial/SManager.h"
#include "serial/SerialIf.h"

#include <algorithm>
#include <iostream>
#include <system_error>

SDataLink::SDataLink() : frameLayer(std::make_unique<SFrame>()), crcTable(new uint16_t[256])
{
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        crcTable[i] = c;
    }
}

SDataLink::~SDataLink()
{
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        stopSending = true;
    }
    sendWake.notify_all();
    if (sender.joinable())
        sender.join();
}

bool SDataLink::init()
{
    if (!frameLayer->init())
        return false;
    SerialIf* backend = frameLayer->getBackend();
    outgoingMayBeOld = backend != nullptr && backend->outgoingPredatesPeer();
    return true;
}

bool SDataLink::restart(std::unique_ptr<SDataLink>& link, const std::string& serialDev, uint32_t baudrate)
{
    std::string cause = link ? link->getFrameLayer().getLastError() : std::string();
    std::cout << "Melvok: Run: failed, restarting..." << (cause.empty() ? "" : " (" + cause + ")") << "\n"
              << std::flush;
    // The old link's answers were meant for the memories it wrote into:
    // dropped, and the write under way ends now, before the backend is set
    // up again.
    if (link)
        link->dropAndStopWriting();
    link.reset();
    link = std::make_unique<SDataLink>();
    auto mgr = SManager::mgr();
    mgr->setBaudrate(baudrate);
    mgr->setSerialDev(serialDev);
    return link->init();
}

uint16_t SDataLink::crc16(const unsigned char* data, size_t length) const
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        c = static_cast<uint16_t>((c << 8) ^ crcTable[((c >> 8) ^ data[i]) & 0xFF]);
    return c;
}

void SDataLink::reply(std::vector<unsigned char>* payload)
{
    std::unique_ptr<std::vector<unsigned char>> owned(payload);
    sequence = (sequence + 1) & scmSeqMask;
    unsigned char header = sequence;
    if (resetPending) {
        header |= scmResetFlag;
        resetPending = false;
    }
    auto frame = std::make_unique<std::vector<unsigned char>>();
    frame->reserve((owned ? owned->size() : 0) + 3);
    frame->push_back(header);
    if (owned)
        frame->insert(frame->end(), owned->begin(), owned->end());
    uint16_t crc = crc16(frame->data(), frame->size());
    frame->push_back(static_cast<unsigned char>(crc >> 8));
    frame->push_back(static_cast<unsigned char>(crc & 0xFF));
    reply(false, frame.release());
}

void SDataLink::reply(bool resend, std::vector<unsigned char>* frame)
{
    std::unique_ptr<std::vector<unsigned char>> owned(frame);
    if (!resend) {
        lastFrame = std::move(owned);
        lastWire.reset();
        if (lastFrame) {
            auto wire = std::make_shared<std::vector<unsigned char>>();
            SFrame::encodeSFrame(*lastFrame, *wire);
            lastWire = std::move(wire);
        }
    }
    if (!lastWire)
        return;
    if (resend) {
        // Still waiting or being written: it goes out once.
        std::lock_guard<std::mutex> lock(sendMutex);
        if (inFlight == lastWire ||
            std::any_of(sendQueue.begin(), sendQueue.end(), [this](const Outgoing& o) { return o.wire == lastWire; }))
            return;
    }
    send(lastWire);
}

void SDataLink::dropAndStopWriting()
{
    if (SerialIf* backend = frameLayer->getBackend())
        backend->stopWriting();
    std::unique_lock<std::mutex> lock(sendMutex);
    sendQueue.clear();
    sendRoom.notify_all();
    sendIdle.wait(lock, [this] { return !writing; });
}

void SDataLink::renewOutgoing(bool sendOwed)
{
    SerialIf* backend = frameLayer->getBackend();
    if (backend == nullptr)
        return;
    const bool owed = sendOwed && outgoingMayBeOld && lastWire;
    dropAndStopWriting();
    try {
        backend->renewOutgoing();
    } catch (const std::exception& e) {
        // The reader looks again later.
        std::cerr << "SDataLink: " << e.what() << "\n" << std::flush;
        backend->resumeWriting();
        return;
    }
    backend->resumeWriting();
    outgoingMayBeOld = false;
    if (owed) {
        // Its answer went into the memory it no longer reads.
        std::cout << "SDataLink: the last answer went into the memory before, written again into the new one\n"
                  << std::flush;
        reply(true, nullptr);
    }
}

void SDataLink::peerBeganAnew()
{
    {
        // Answers to the exchange it gave up, those not begun (one begun
        // ends, or the runtime would find the next glued to its start).
        std::lock_guard<std::mutex> lock(sendMutex);
        sendQueue.erase(std::remove_if(sendQueue.begin(), sendQueue.end(), [](const Outgoing& o) { return o.done == 0; }),
                        sendQueue.end());
        sendRoom.notify_all();
    }
    SerialIf* backend = frameLayer->getBackend();
    if (backend == nullptr)
        return;
    // It may have made the memory it reads anew before this request: the
    // answer goes there.
    const bool outgoingAnew = backend->outgoingMadeAnew();
    // Read from a memory that another runtime has made anew since: this
    // runtime is gone, and what is answered until the link is set up again
    // is its (also into an outgoing memory already moved to the next one).
    // Looked at after the outgoing memory, so that a next runtime that makes
    // both anew, the one this side reads first, meanwhile is seen here.
    if (backend->incomingReplaced()) {
        dropAndStopWriting();
        return;
    }
    if (outgoingAnew)
        renewOutgoing(false);
}

void SDataLink::send(Wire wire)
{
    std::unique_lock<std::mutex> lock(sendMutex);
    if (sendQueue.empty() && !writing) {
        // Nothing else is being written: write now, without waiting for room.
        writing = true;
        inFlight = wire;
        lock.unlock();
        size_t done = 0;
        SFrame::WriteResult r = frameLayer->writeEncoded(*wire, done, 0);
        lock.lock();
        writing = false;
        inFlight.reset();
        sendIdle.notify_all();
        if (r != SFrame::WriteResult::ePartial)
            return;
        sendQueue.push_back({std::move(wire), done});
    } else {
        // Earlier answers wait for room in the ring: this one goes after them.
        // A peer that started over with memories made anew reads the ring
        // no more: the link is set up anew instead (the next read fails),
        // rather than waiting a write's time for each answer left.
        while (!sendRoom.wait_for(lock, scmRoomLook, [this] { return sendQueue.size() < scmMaxQueued; })) {
            SerialIf* backend = frameLayer->getBackend();
            lock.unlock();
            const bool anew = backend != nullptr && backend->incomingMadeAnew();
            lock.lock();
            if (anew)
                return;
        }
        sendQueue.push_back({std::move(wire), 0});
    }
    if (sender.joinable() || startSender()) {
        sendWake.notify_one();
        return;
    }
    // No sending thread: write here, waiting as it would have.
    while (!sendQueue.empty()) {
        Outgoing out = std::move(sendQueue.front());
        sendQueue.pop_front();
        writing = true;
        inFlight = out.wire;
        lock.unlock();
        frameLayer->writeEncoded(*out.wire, out.done, SFrame::scmWriteTimeoutMs);
        lock.lock();
        writing = false;
        inFlight.reset();
        sendIdle.notify_all();
    }
}

bool SDataLink::startSender()
{
    try {
        sender = std::thread([this] { threadedReply(); });
        return true;
    } catch (const std::system_error& e) {
        std::cerr << "SDataLink::reply: cannot start the sending thread: " << e.what() << "\n" << std::flush;
        return false;
    }
}

void SDataLink::threadedReply()
{
    std::unique_lock<std::mutex> lock(sendMutex);
    for (;;) {
        sendWake.wait(lock, [this] { return stopSending || !sendQueue.empty(); });
        if (sendQueue.empty())
            return;
        Outgoing out = std::move(sendQueue.front());
        sendQueue.pop_front();
        writing = true;
        inFlight = out.wire;
        sendRoom.notify_all();
        lock.unlock();
        // A write that times out leaves the frame partly written; the
        // runtime asks again and gets the last frame once more.
        frameLayer->writeEncoded(*out.wire, out.done, SFrame::scmWriteTimeoutMs);
        lock.lock();
        writing = false;
        inFlight.reset();
        sendIdle.notify_all();
    }
}

void SDataLink::sendResetFrame()
{
    synchronised = false;
    resetPending = true;
    reply(new std::vector<unsigned char>{0x00});
}

void SDataLink::resendOrReset()
{
    if (lastFrame)
        reply(true, nullptr);
    else
        sendResetFrame();
}

bool SDataLink::verifyFrame(std::vector<unsigned char>& frame)
{
    if (frame.size() <= 4) {
        sendResetFrame();
        return false;
    }
    const size_t n = frame.size();
    uint16_t received = static_cast<uint16_t>((frame[n - 2] << 8) | frame[n - 1]);
    frame.resize(n - 2);
    if (crc16(frame.data(), frame.size()) != received) {
        std::cerr << "SDataLink::tryRead: crc check failed\n" << std::flush;
        resendOrReset();
        return false;
    }
    const unsigned char header = frame[0];
    if (header & scmResetFlag) {
        synchronised = true;
        sequence = header & scmSeqMask;
        peerBeganAnew();
    } else if (!synchronised) {
        sendResetFrame();
        return false;
    } else if (((header + 1) & scmSeqMask) == sequence) {
        // The runtime repeated its request: it did not get our answer.
        resendOrReset();
        return false;
    } else if ((header & scmSeqMask) != sequence) {
        sendResetFrame();
        return false;
    } else {
        // It follows our last answer: the runtime read it where we wrote it.
        outgoingMayBeOld = false;
    }
    frame.erase(frame.begin());
    return true;
}

bool SDataLink::read(std::vector<unsigned char>& frame, const std::atomic<bool>* keepReading)
{
    frame.clear();
    for (;;) {
        if (!frameLayer->readSFrame(frame)) {
            if (frameLayer->isFailed())
                return false;
            if (keepReading != nullptr && !keepReading->load())
                return false;
            SerialIf* backend = frameLayer->getBackend();
            if (backend != nullptr && backend->takeOutgoingMadeAnew())
                renewOutgoing(true);
            continue;
        }
        if (verifyFrame(frame))
            return true;
        frame.clear();
    }
}
