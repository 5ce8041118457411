/*
 * Builds D-Bus calls with sd-bus and sends them to mock services on the user bus, so that a test
 * can change properties, trigger signals and see what was read. MelvokMock passes its requests
 * through control() to call(), which opens a connection, lets a callback append the arguments and
 * waits for the reply. Property values are packed by appendProps() and appendValue(). What the
 * mock was asked is read back from its call log. start() has to succeed before requests can be
 * answered.
 */
#include "IdleTest.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace idletest {

namespace {

const char* const kMelvok = "com.kestrova.melvok";
const char* const kMelvokPath = "/com/kestrova/melvok";
const char* const kControl = "com.kestrova.melvok.Control";
const char* const kMock = "org.freedesktop.DBus.Mock";

// Opens a new connection on each use, which the caller must close; null when the bus can't be
// reached.
sd_bus* userBus()
{
    sd_bus* b = nullptr;
    return sd_bus_open_user(&b) < 0 ? nullptr : b;
}

// Appends one variant whose contents follow v.type. On an error the container stays open, which is
// harmless because call() then drops the message unsent.
int appendValue(sd_bus_message* m, const Value& v)
{
    int r = sd_bus_message_open_container(m, 'v', v.type.c_str());
    if (r < 0)
        return r;
    if (v.type == "b") {
        // sd-bus reads an int for type 'b', so passing the address of a C++ bool would make it
        // read too many bytes.
        int b = v.number != 0;
        r = sd_bus_message_append_basic(m, 'b', &b);
    } else if (v.type == "s") {
        r = sd_bus_message_append_basic(m, 's', v.text.c_str());
    } else if (v.type == "y") {
        uint8_t y = static_cast<uint8_t>(v.number);
        r = sd_bus_message_append_basic(m, 'y', &y);
    } else if (v.type == "i") {
        int32_t i = static_cast<int32_t>(v.number);
        r = sd_bus_message_append_basic(m, 'i', &i);
    } else if (v.type == "u") {
        uint32_t u = static_cast<uint32_t>(v.number);
        r = sd_bus_message_append_basic(m, 'u', &u);
    } else if (v.type == "d") {
        r = sd_bus_message_append_basic(m, 'd', &v.real);
    } else if (v.type == "as") {
        // An empty list still gives a valid empty array, since the container is opened and closed
        // around the loop.
        r = sd_bus_message_open_container(m, 'a', "s");
        for (const std::string& s : v.list)
            if (r >= 0)
                r = sd_bus_message_append_basic(m, 's', s.c_str());
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    } else {
        return -EINVAL;
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Appends an a{sv} dictionary in the order of the vector, duplicates included. The first negative
// result skips all later appends and is returned.
int appendProps(sd_bus_message* m, const Props& props)
{
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [name, value] : props) {
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0)
            r = sd_bus_message_append_basic(m, 's', name.c_str());
        if (r >= 0)
            r = appendValue(m, value);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// One call with the arguments append puts into the message; true on a reply.
bool call(const char* dest, const char* path, const char* iface, const char* member,
          const std::function<int(sd_bus_message*)>& append)
{
    sd_bus* b = userBus();
    if (!b)
        return false;
    sd_bus_message* m = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(b, &m, dest, path, iface, member);
    if (r >= 0)
        r = append(m);
    // Blocks until the reply or an error; a timeout of 0 selects sd-bus's default. The reply's
    // contents are dropped.
    if (r >= 0)
        r = sd_bus_call(b, m, 0, &err, nullptr);
    // err.message is set when the bus or peer returned an error; a local failure, such as -EINVAL
    // from appendValue(), may leave it null, so the errno text is used.
    if (r < 0)
        std::fprintf(stderr, "%s failed: %s\n", member, err.message ? err.message : std::strerror(-r));
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

} // namespace

bool MelvokMock::start()
{
    mock = std::make_unique<tvx::test::DbusMock>();
    if (!mock->startPlain(kMelvok, kMelvokPath, kMelvok, tvx::test::DbusMock::Bus::User))
        return false;
    const std::string tmpl = MELVOK_MOCK_TEMPLATE;
    return call(kMelvok, kMelvokPath, kMock, "AddTemplate", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "s", tmpl.c_str());
        // The 0 is the number of dictionary entries, so the template gets empty parameters.
        return r < 0 ? r : sd_bus_message_append(m, "a{sv}", 0);
    });
}

// The message travels as void* because the header declares no sd-bus type; the callbacks cast it
// back.
bool MelvokMock::control(const char* member, const std::function<int(void*)>& append)
{
    return call(kMelvok, kMelvokPath, kControl, member,
                [&](sd_bus_message* m) { return append(static_cast<void*>(m)); });
}

bool MelvokMock::set(const Props& props)
{
    return control("Set", [&](void* m) { return appendProps(static_cast<sd_bus_message*>(m), props); });
}

bool MelvokMock::change(const Props& props, const std::string& interface)
{
    return control("Change", [&](void* m) {
        auto* msg = static_cast<sd_bus_message*>(m);
        // The interface name must come before the dictionary, giving the signature "sa{sv}".
        int r = sd_bus_message_append_basic(msg, 's', interface.c_str());
        return r < 0 ? r : appendProps(msg, props);
    });
}

bool MelvokMock::remove(const std::vector<std::string>& names)
{
    return control("Remove", [&](void* m) {
        auto* msg = static_cast<sd_bus_message*>(m);
        int r = sd_bus_message_open_container(msg, 'a', "s");
        for (const std::string& n : names)
            if (r >= 0)
                r = sd_bus_message_append_basic(msg, 's', n.c_str());
        return r < 0 ? r : sd_bus_message_close_container(msg);
    });
}

bool MelvokMock::sendLogosFinished()
{
    // Nothing to append: 0 counts as success in call().
    return control("SendLogosFinished", [](void*) { return 0; });
}

std::vector<std::string> MelvokMock::reads() const
{
    std::vector<std::string> out;
    if (!mock)
        return out;
    // Log lines: Get /com/kestrova/melvok com.kestrova.melvok.StatusText
    const std::string prefix = std::string("Get ") + kMelvokPath + " " + kMelvok + ".";
    // rfind with position 0 matches only at the start of the line; cutting the prefix from the
    // example above leaves "StatusText".
    for (const std::string& line : mock->calls())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

size_t MelvokMock::showWdxCalls() const
{
    size_t n = 0;
    if (mock)
        for (const std::string& line : mock->calls())
            n += line.rfind("ShowWdx", 0) == 0;
    return n;
}

void MelvokMock::clearCalls()
{
    if (mock)
        mock->clearCalls();
}

bool OrdaneMock::start()
{
    return mock.startPlain("com.kestrova.Ordane", "/com/kestrova/Ordane", "com.kestrova.Ordane",
                           tvx::test::DbusMock::Bus::User);
}

bool OrdaneMock::sendOrientationChanged()
{
    return call("com.kestrova.Ordane", "/com/kestrova/Ordane", kMock, "EmitSignal", [](sd_bus_message* m) {
        // An empty signature and an array of 0 variants: the signal carries no arguments.
        return sd_bus_message_append(m, "sssav", "com.kestrova.Ordane", "OrientationChanged", "", 0);
    });
}

} // namespace idletest
