// A simulated runtime and the registered shared-memory backend set up
// against it, under names private to the test.
#pragma once

#include "LinkTestSupport.h"

#include "serial/SManager.h"
#include "serial/SerialShm.h"

#include <rtsim/Runtime.h>
#include <vyx.h>

#include <gtest/gtest.h>

#include <memory>

class ShmTest : public ::testing::Test {
protected:
    void start(uint64_t terminalSize = 4096, uint64_t zrSize = 4096, bool event = true)
    {
        rtsim::Options o;
        o.toRuntimeSize = terminalSize;
        o.toLinuxSize = zrSize;
        o.createEvent = event;
        o.removeOnExit = !keepMemories;
        rt = std::make_unique<rtsim::Runtime>(o);
        shm = new SerialShm();
        SManager::registerSerialBackend(shm);
        testing::internal::CaptureStdout();
        bool ok = SManager::mgr()->initBackend();
        initOut = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
    }
    void TearDown() override
    {
        SManager::registerSerialBackend(new SerialShm());
        rt.reset();
    }

    // Puts bytes into the ring towards Linux without setting the event.
    void poke(const linktest::Bytes& bytes)
    {
        uint32_t* h = rt->toLinuxHeader();
        unsigned char* data = reinterpret_cast<unsigned char*>(h) + 12;
        uint32_t w = h[1];
        for (unsigned char b : bytes) {
            data[w] = b;
            w = static_cast<uint32_t>((w + 1) % rt->toLinuxDataSize());
        }
        __atomic_store_n(&h[1], w, __ATOMIC_RELEASE);
    }
    // Makes every reader of the incoming ring give up: an index out of range
    // and the event set (created first when the runtime has none yet).
    void breakIncoming()
    {
        if (!rt)
            return;
        rt->createEvent();
        setWord(rt->toLinuxHeader(), 1, 0xFFFFFFFF);
        uint32_t key = 0;
        if (vyxEventOpen("ShmMelvokZr", &key) == 0) {
            vyxEventSet(key);
            vyxEventClose(key);
        }
    }
    static uint32_t openEvent(const char* name)
    {
        uint32_t key = 0;
        EXPECT_EQ(vyxEventOpen(name, &key), 0) << name;
        return key;
    }
    static uint32_t flag(uint32_t* header) { return __atomic_load_n(&header[2], __ATOMIC_ACQUIRE); }
    static void setWord(uint32_t* header, int i, uint32_t v) { __atomic_store_n(&header[i], v, __ATOMIC_RELEASE); }

    linktest::VyxNames names;
    std::unique_ptr<rtsim::Runtime> rt;
    SerialShm* shm = nullptr; // owned by the registry
    std::string initOut;
    bool keepMemories = false; // the runtime leaves its memories behind, as a killed one does
};
