#include "frame/SDataLink.h"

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

SDataLink::~SDataLink() { joinSender(); }

bool SDataLink::init() { return frameLayer->init(); }

uint16_t SDataLink::crc16(const unsigned char* data, size_t length) const
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        c = static_cast<uint16_t>((c << 8) ^ crcTable[((c >> 8) ^ data[i]) & 0xFF]);
    return c;
}

void SDataLink::joinSender()
{
    if (lastThread && lastThread->joinable())
        lastThread->join();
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
    joinSender();
    if (!resend)
        lastFrame = std::move(owned);
    if (!lastFrame)
        return;
    std::vector<unsigned char>* toSend = lastFrame.get();
    try {
        lastThread = std::make_unique<std::thread>([this, toSend] { threadedReply(toSend); });
    } catch (const std::system_error& e) {
        lastThread.reset();
        std::cerr << "SDataLink::reply: cannot start the sending thread: " << e.what() << "\n" << std::flush;
    }
}

bool SDataLink::threadedReply(std::vector<unsigned char>* frame) { return frameLayer->writeSFrame(frame); }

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

bool SDataLink::read(std::vector<unsigned char>& frame)
{
    frame.clear();
    for (;;) {
        if (!frameLayer->readSFrame(frame)) {
            if (frameLayer->isFailed())
                return false;
            continue;
        }
        if (verifyFrame(frame))
            return true;
        frame.clear();
    }
}
