// Peers of the idle screen in its tests: the link daemon's service as a
// dbusmock stand-in with its property types (melvok_mock.py), the
// compositor's orientation signal, and helpers for the Qt side (waiting
// with the event loop running, calls of the idle screen's bus interface).
#pragma once

#include "TestSupport.h"

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace idletest {

// A typed bus value: "b", "s", "y", "i", "u", "d" or "as".
struct Value {
    std::string type;
    std::string text;
    int64_t number = 0;
    double real = 0;
    std::vector<std::string> list;

    static Value b(bool v) { return {"b", "", v ? 1 : 0, 0, {}}; }
    static Value s(const std::string& v) { return {"s", v, 0, 0, {}}; }
    static Value y(uint8_t v) { return {"y", "", v, 0, {}}; }
    static Value i(int32_t v) { return {"i", "", v, 0, {}}; }
    static Value u(uint32_t v) { return {"u", "", v, 0, {}}; }
    static Value d(double v) { return {"d", "", 0, v, {}}; }
    static Value as(const std::vector<std::string>& v) { return {"as", "", 0, 0, v}; }
};
using Props = std::vector<std::pair<std::string, Value>>;

// com.kestrova.melvok on the private user bus.
class MelvokMock {
public:
    bool start();
    // Its process ends: the name leaves the bus.
    void stop() { mock.reset(); }
    // Values for the next reads, without a change signal.
    bool set(const Props& props);
    // One PropertiesChanged carrying all the values, in this order.
    bool change(const Props& props, const std::string& interface = "com.kestrova.melvok");
    // Reads of these properties fail from now on.
    bool remove(const std::vector<std::string>& names);
    bool sendLogosFinished();
    // Properties read, in order ("ShowZrStatus").
    std::vector<std::string> reads() const;
    size_t showWdxCalls() const;
    void clearCalls();

private:
    bool control(const char* member, const std::function<int(void*)>& append);
    std::unique_ptr<tvx::test::DbusMock> mock;
};

// com.kestrova.Ordane as far as the idle screen follows it.
class OrdaneMock {
public:
    bool start();
    bool sendOrientationChanged();

private:
    tvx::test::DbusMock mock;
};

} // namespace idletest
