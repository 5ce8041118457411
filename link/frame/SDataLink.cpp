#include "frame/SDataLink.h"

#include "serial/SManager.h"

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

bool SDataLink::init() { return frameLayer->init(); }

bool SDataLink::restart(std::unique_ptr<SDataLink>& link, const std::string& serialDev, uint32_t baudrate)
{
    std::string cause = link ? link->getFrameLayer().getLastError() : std::string();
    std::cout << "Melvok: Run: failed, restarting..." << (cause.empty() ? "" : " (" + cause + ")") << "\n"
              << std::flush;
    // The old link's answers end before the backend is set up again.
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
    if (!resend)
        lastFrame = std::move(owned);
    if (!lastFrame)
        return;
    auto wire = std::make_shared<std::vector<unsigned char>>();
    SFrame::encodeSFrame(*lastFrame, *wire);
    send(std::move(wire));
}

void SDataLink::send(Wire wire)
{
    std::unique_lock<std::mutex> lock(sendMutex);
    if (sendQueue.empty() && !writing) {
        // Nothing else is being written: write now, without waiting for room.
        writing = true;
        lock.unlock();
        size_t done = 0;
        SFrame::WriteResult r = frameLayer->writeEncoded(*wire, done, 0);
        lock.lock();
        writing = false;
        if (r != SFrame::WriteResult::ePartial)
            return;
        sendQueue.push_back({std::move(wire), done});
    } else {
        // Earlier answers wait for room in the ring: this one goes after them.
        sendRoom.wait(lock, [this] { return sendQueue.size() < scmMaxQueued; });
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
        lock.unlock();
        frameLayer->writeEncoded(*out.wire, out.done, SFrame::scmWriteTimeoutMs);
        lock.lock();
        writing = false;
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
        sendRoom.notify_all();
        lock.unlock();
        // A write that times out leaves the frame partly written; the
        // runtime asks again and gets the last frame once more.
        frameLayer->writeEncoded(*out.wire, out.done, SFrame::scmWriteTimeoutMs);
        lock.lock();
        writing = false;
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
        // The runtime may have been started again and made its memories
        // anew: the answer must reach the one it reads now.
        frameLayer->peerStartedOver();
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
            continue;
        }
        if (verifyFrame(frame))
            return true;
        frame.clear();
    }
}
