// Frame layer: cuts the backend's byte stream into COBS-stuffed frames, each
// ended by a 0x00 delimiter.
//
// The main thread reads; one writer at a time writes. The error state is
// shared between them and kept under a lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class SerialIf;

class SFrame {
public:
    static constexpr size_t scmChunk = 64;
    static constexpr int scmReadTimeoutMs = 1000;
    static constexpr int scmWriteTimeoutMs = 1000;
    // Frames are collected up to the larger of this and the backend's
    // receive capacity.
    static constexpr size_t scmMinFrameCap = 4096;

    SFrame() = default;
    SFrame(const SFrame&) = delete;
    SFrame& operator=(const SFrame&) = delete;

    // Initialises the registered backend and takes it on success.
    bool init();

    enum class WriteResult { eComplete, ePartial, eFailed };
    // Writes an encoded frame (encodeSFrame) from wire[done] on, waiting up
    // to timeoutMs for room, and advances done by what was written:
    // eComplete when the end was reached, ePartial when the time ran out
    // first (the peer made no room), eFailed when there is no backend or it
    // threw (recorded as the last error).
    WriteResult writeEncoded(const std::vector<unsigned char>& wire, size_t& done, int timeoutMs);
    // Collects bytes into frame until a delimiter, then decodes it in place.
    // False when a read returned nothing (the bytes so far stay in frame) or
    // the backend threw. An over-long frame is dropped up to its delimiter
    // and comes back empty. Bytes after a delimiter are kept for the next call.
    bool readSFrame(std::vector<unsigned char>& frame);

    // In-place COBS decoding; returns the decoded length. A code byte that
    // runs past the end is a malformed frame: the result is empty (0).
    static size_t decodeSFrame(std::vector<unsigned char>& frame);
    // Appends the COBS encoding of data and the delimiter to out.
    static void encodeSFrame(const std::vector<unsigned char>& data, std::vector<unsigned char>& out);

    // The backend taken by init (none before): the data link asks it when
    // the peer may have started over.
    SerialIf* getBackend() const { return backend; }

    std::string getLastError() const;
    // The backend threw and is no longer open, or another error happened.
    bool isFailed() const;

private:
    bool collect(const unsigned char* bytes, size_t count, std::vector<unsigned char>& frame);
    void recordError(const std::string& what, bool fatal);

    SerialIf* backend = nullptr;
    mutable std::mutex errMutex;
    std::string lastError;
    bool failed = false;
    std::vector<unsigned char> pending; // read after the last delimiter
    bool discarding = false;            // inside an over-long frame
};
