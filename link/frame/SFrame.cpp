/*
 * Turns messages into delimiter-ended byte frames and back, on top of the backend obtained from
 * SManager. Received bytes go from readBlocking through collect, which cuts at the delimiter, to
 * decodeSFrame; for writing, the caller encodes first and passes the same buffer and position to
 * writeEncoded until the end is reached. Reading state (pending, discarding and the caller's
 * frame) carries over between calls. Exceptions thrown while reading or writing stop here and
 * become a return value plus the error kept by recordError.
 */
#include "frame/SFrame.h"

#include "serial/Pause.h"
#include "serial/SManager.h"
#include "serial/SerialException.h"
#include "serial/SerialIf.h"

#include <algorithm>
#include <cstring>
#include <iostream>

bool SFrame::init()
{
    bool ok = SManager::mgr()->initBackend();
    if (ok)
        backend = SManager::getSerialBackend();
    return ok;
}

// A block's code byte is one more than the number of data bytes after it; it goes in as 0 and is
// filled in when the block ends. 11 00 22 becomes 02 11 02 22 and the delimiter 00.
void SFrame::encodeSFrame(const std::vector<unsigned char>& data, std::vector<unsigned char>& out)
{
    out.reserve(out.size() + data.size() + data.size() / 254 + 2);
    size_t codePos = out.size();
    out.push_back(0);
    unsigned char code = 1;
    for (unsigned char b : data) {
        if (code == 0xFF) {
            // A full block of 254 bytes implies no zero; more input follows.
            out[codePos] = code;
            codePos = out.size();
            out.push_back(0);
            code = 1;
        }
        if (b == 0) {
            out[codePos] = code;
            codePos = out.size();
            out.push_back(0);
            code = 1;
        } else {
            out.push_back(b);
            ++code;
        }
    }
    out[codePos] = code;
    out.push_back(0);
}

size_t SFrame::decodeSFrame(std::vector<unsigned char>& frame)
{
    const size_t n = frame.size();
    size_t in = 0;
    size_t out = 0;
    bool zeroBefore = false; // the previous block ended with an implied zero
    while (in < n) {
        unsigned char code = frame[in];
        if (code == 0)
            break;
        ++in;
        size_t len = code - 1u;
        if (len > n - in) {
            frame.clear();
            return 0;
        }
        // The implied zero is written only once another block follows, so the last block adds
        // none: 02 11 02 22 gives 11 00 22.
        if (zeroBefore)
            frame[out++] = 0;
        // A block gives up its code byte and gains at most one zero, so out stays behind in and no
        // unread byte is overwritten. The ranges may overlap, hence memmove.
        std::memmove(frame.data() + out, frame.data() + in, len);
        out += len;
        in += len;
        zeroBefore = code != 0xFF;
    }
    frame.resize(out);
    return out;
}

SFrame::WriteResult SFrame::writeEncoded(const std::vector<unsigned char>& wire, size_t& done, int timeoutMs)
{
    if (backend == nullptr)
        return WriteResult::eFailed;
    if (done >= wire.size())
        return WriteResult::eComplete;
    try {
        done += backend->writeBlocking(wire.data() + done, wire.size() - done, timeoutMs);
        return done >= wire.size() ? WriteResult::eComplete : WriteResult::ePartial;
    } catch (const SerialException& e) {
        // An error from a backend that is still open is recorded without marking the layer failed.
        recordError(e.what(), !backend->isOpen());
    } catch (...) {
        recordError("unknown", true);
    }
    return WriteResult::eFailed;
}

bool SFrame::collect(const unsigned char* bytes, size_t count, std::vector<unsigned char>& frame)
{
    const size_t cap = std::max(scmMinFrameCap, backend->receiveCapacity());
    for (size_t i = 0; i < count; ++i) {
        unsigned char b = bytes[i];
        if (b == 0) {
            pending.assign(bytes + i + 1, bytes + count);
            if (discarding) {
                // Handed on empty, so that the data link answers with a reset.
                discarding = false;
                frame.clear();
            }
            return true;
        }
        if (discarding)
            continue;
        // Counts encoded bytes, including those from earlier calls. With a receive capacity of 0,
        // the 4097th non-zero byte starts the discarding.
        if (frame.size() >= cap) {
            std::cerr << "SFrame::readSFrame: frame longer than " << cap << " bytes dropped\n" << std::flush;
            discarding = true;
            frame.clear();
            frame.shrink_to_fit();
            continue;
        }
        frame.push_back(b);
    }
    return false;
}

// collect appends, so the caller passes the same frame again after a time-out, but an empty one
// after a delivered frame.
bool SFrame::readSFrame(std::vector<unsigned char>& frame)
{
    if (backend == nullptr) {
        // No backend after a failed initialisation: report the failure, after
        // a pause so that a caller restarting the link does not spin.
        pauseMs(500);
        recordError("SFrame: no backend", true);
        return false;
    }
    try {
        if (!pending.empty()) {
            std::vector<unsigned char> rest;
            // collect assigns to pending, so the bytes it walks through must live in another
            // buffer.
            rest.swap(pending);
            if (collect(rest.data(), rest.size(), frame)) {
                decodeSFrame(frame);
                return true;
            }
        }
        unsigned char chunk[scmChunk];
        for (;;) {
            size_t n = backend->readBlocking(chunk, sizeof chunk, scmReadTimeoutMs);
            if (n == 0)
                return false;
            if (collect(chunk, std::min(n, sizeof chunk), frame)) {
                decodeSFrame(frame);
                return true;
            }
        }
    } catch (const SerialException& e) {
        recordError(e.what(), !backend->isOpen());
    } catch (...) {
        recordError("unknown", true);
    }
    return false;
}

void SFrame::recordError(const std::string& what, bool fatal)
{
    std::lock_guard<std::mutex> lock(errMutex);
    lastError = what;
    // Nothing resets failed, so a later non-fatal error replaces the text but not the state.
    if (fatal)
        failed = true;
}

std::string SFrame::getLastError() const
{
    std::lock_guard<std::mutex> lock(errMutex);
    return lastError;
}

bool SFrame::isFailed() const
{
    std::lock_guard<std::mutex> lock(errMutex);
    return failed;
}
