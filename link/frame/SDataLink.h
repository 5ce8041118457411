// Data link: a header byte (bits 0-3 sequence number, bit 4 reset flag) in
// front of each message and a CRC-16/CCITT-FALSE (high byte first) behind
// it. The runtime requests, this side answers; each answer is written on a
// thread of its own while the main thread goes on reading.
//
// Everything but the sending threads runs on one (the main) thread.
#pragma once

#include "frame/SFrame.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class SDataLink {
public:
    static constexpr unsigned char scmResetFlag = 0x10;
    static constexpr unsigned char scmSeqMask = 0x0F;

    SDataLink();
    ~SDataLink();
    SDataLink(const SDataLink&) = delete;
    SDataLink& operator=(const SDataLink&) = delete;

    bool init();
    // Adds header and CRC to payload (ownership passes) and sends it.
    void reply(std::vector<unsigned char>* payload);
    // Sends frame (ownership passes), or with resend the last frame again.
    void reply(bool resend, std::vector<unsigned char>* frame);
    // Loses step and sends a reset frame.
    void sendResetFrame();
    // Blocks until a frame passed the checks (true, frame holds its payload)
    // or the frame layer failed (false).
    bool read(std::vector<unsigned char>& frame);
    // Body of a sending thread.
    bool threadedReply(std::vector<unsigned char>* frame);

    uint16_t crc16(const unsigned char* data, size_t length) const;

    uint8_t getSequence() const { return sequence; }
    bool isSynchronised() const { return synchronised; }
    const SFrame& getFrameLayer() const { return *frameLayer; }

private:
    // Applies the receive rules: true to deliver (header and CRC removed).
    bool verifyFrame(std::vector<unsigned char>& frame);
    void resendOrReset();
    void joinSender();

    std::unique_ptr<SFrame> frameLayer;
    std::unique_ptr<std::thread> lastThread;
    std::unique_ptr<std::vector<unsigned char>> lastFrame;
    uint8_t sequence = 0;
    bool synchronised = false;
    bool resetPending = false;
    std::unique_ptr<uint16_t[]> crcTable;
};
