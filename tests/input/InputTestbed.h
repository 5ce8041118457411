// Evdev input devices on a umockdev testbed, for libinput's udev back end.
//
// Each device is a sysfs entry (subsystem input) with a device node that
// umockdev emulates by a pseudo terminal: what the test writes to its master
// side the reader gets as evdev events. The device's capabilities answer
// libevdev's ioctls from an ioctl record written here (umockdev-record's
// format). libinput compares the node's device number with the sysfs
// entry's, so the entry gets the pseudo terminal's numbers, and it takes only
// devices that udev has initialised: their udev data go to /run/udev/data,
// which must be a private folder (TVX_TEST_SANDBOX("/run/udev")).
//
// The binary runs under umockdev-wrapper (tvx_add_test ... UMOCKDEV); create
// the testbed before any thread starts. Devices added before the reader
// starts are found when it enumerates the seat.
#pragma once

#include "TestSupport.h"

#include <umockdev.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace inputtest {

class InputTestbed {
public:
    InputTestbed() : tb(umockdev_testbed_new())
    {
        gchar* r = umockdev_testbed_get_root_dir(tb);
        rootDir = r;
        g_free(r);
        ::mkdir("/run/udev", 0755);
        ::mkdir("/run/udev/data", 0755);
    }
    ~InputTestbed() { g_object_unref(tb); }
    InputTestbed(const InputTestbed&) = delete;
    InputTestbed& operator=(const InputTestbed&) = delete;

    const std::string& root() const { return rootDir; }
    UMockdevTestbed* testbed() const { return tb; }

    // A multi-touch screen with the given number of slots, positions 0 to
    // 4095 on both axes. Returns the device node ("/dev/input/eventN").
    std::string addTouchscreen(const std::string& name, int slots)
    {
        std::vector<int> abs = {ABS_X, ABS_Y};
        if (slots > 0) {
            abs.insert(abs.end(), {ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID});
        }
        Caps c;
        c.ev = {EV_SYN, EV_KEY, EV_ABS};
        c.keys = {BTN_TOUCH};
        c.abs = abs;
        c.props = {INPUT_PROP_DIRECT};
        c.absRange = [slots](int code) -> std::pair<int, int> {
            switch (code) {
            case ABS_MT_SLOT:
                return {0, slots - 1};
            case ABS_MT_TRACKING_ID:
                return {0, 65535};
            default:
                return {0, 4095};
            }
        };
        return add(name, c, {"ID_INPUT_TOUCHSCREEN"});
    }

    // A keyboard with the given key codes; on another seat than "seat0"
    // when a seat is named (a reader of seat0 leaves it alone).
    std::string addKeyboard(const std::string& name, const std::vector<int>& keys, const std::string& seat = "")
    {
        Caps c;
        c.ev = {EV_SYN, EV_KEY};
        c.keys = keys;
        return add(name, c, {"ID_INPUT_KEY", "ID_INPUT_KEYBOARD"}, seat);
    }

    // A mouse with the left and right buttons and relative motion.
    std::string addMouse(const std::string& name)
    {
        Caps c;
        c.ev = {EV_SYN, EV_KEY, EV_REL};
        c.keys = {BTN_LEFT, BTN_RIGHT};
        c.rel = {REL_X, REL_Y};
        return add(name, c, {"ID_INPUT_MOUSE"});
    }

    // Replays an evemu event file on the device (umockdev writes the events
    // with the file's time gaps, starting now). Once per device.
    bool replay(const std::string& node, const std::string& eventsFile)
    {
        GError* err = nullptr;
        if (!umockdev_testbed_load_evemu_events(tb, node.c_str(), eventsFile.c_str(), &err)) {
            lastError = err ? err->message : "load_evemu_events failed";
            g_clear_error(&err);
            return false;
        }
        return true;
    }

    // Writes events to the device at once (each with the current time).
    bool send(const std::string& node, const std::vector<input_event>& events)
    {
        const int fd = umockdev_testbed_get_dev_fd(tb, node.c_str());
        if (fd < 0)
            return false;
        std::vector<input_event> out = events;
        timeval now{};
        gettimeofday(&now, nullptr);
        for (auto& e : out) {
            e.input_event_sec = now.tv_sec;
            e.input_event_usec = now.tv_usec;
        }
        const size_t bytes = out.size() * sizeof(input_event);
        return ::write(fd, out.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    // A key press or release, then the report's end.
    bool key(const std::string& node, int code, bool pressed)
    {
        return send(node, {ev(EV_KEY, code, pressed ? 1 : 0), ev(EV_SYN, SYN_REPORT, 0)});
    }
    static input_event ev(int type, int code, int value)
    {
        input_event e{};
        e.type = static_cast<uint16_t>(type);
        e.code = static_cast<uint16_t>(code);
        e.value = value;
        return e;
    }

    std::string lastError;

private:
    struct Caps {
        std::vector<int> ev, keys, abs, rel, props;
        std::function<std::pair<int, int>(int)> absRange;
    };

    static std::string hex(const std::vector<uint8_t>& bytes)
    {
        std::string out;
        char b[3];
        for (uint8_t v : bytes) {
            std::snprintf(b, sizeof b, "%02X", v);
            out += b;
        }
        return out;
    }
    static std::string bits(const std::vector<int>& set, size_t size)
    {
        std::vector<uint8_t> b(size, 0);
        for (int i : set)
            if (i >= 0 && static_cast<size_t>(i / 8) < size)
                b[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
        return hex(b);
    }
    static std::string text(const std::string& s, size_t size, size_t& used)
    {
        std::vector<uint8_t> b(size, 0);
        used = std::min(s.size() + 1, size);
        for (size_t i = 0; i + 1 < used; ++i)
            b[i] = static_cast<uint8_t>(s[i]);
        return hex(b);
    }
    template <typename T>
    static std::string raw(const T& v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        return hex(std::vector<uint8_t>(p, p + sizeof v));
    }

    // The answers of libevdev's ioctls, in the sizes libevdev asks for.
    static std::string ioctlRecord(const std::string& name, const Caps& c)
    {
        std::string r;
        size_t used = 0;
        r += "EVIOCGBIT(0) 8 " + bits(c.ev, 8) + "\n";
        const std::string n = text(name, 255, used);
        r += "EVIOCGNAME(0) " + std::to_string(used) + " " + n + "\n";
        const std::string none = text("", 255, used);
        r += "EVIOCGPHYS(0) 1 " + none + "\n";
        r += "EVIOCGUNIQ(0) 1 " + none + "\n";
        input_id id{BUS_VIRTUAL, 0x1, 0x1, 0x1};
        r += "EVIOCGID 0 " + raw(id) + "\n";
        int version = 0x010001;
        r += "EVIOCGVERSION 0 " + raw(version) + "\n";
        r += "EVIOCGPROP(0) 8 " + bits(c.props, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_REL) + ") 8 " + bits(c.rel, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_ABS) + ") 8 " + bits(c.abs, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_LED) + ") 8 " + bits({}, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_KEY) + ") 96 " + bits(c.keys, 96) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_SW) + ") 8 " + bits({}, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_MSC) + ") 8 " + bits({}, 8) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_FF) + ") 16 " + bits({}, 16) + "\n";
        r += "EVIOCGBIT(" + std::to_string(EV_SND) + ") 8 " + bits({}, 8) + "\n";
        r += "EVIOCGKEY(0) 96 " + bits({}, 96) + "\n";
        r += "EVIOCGLED(0) 8 " + bits({}, 8) + "\n";
        r += "EVIOCGSW(0) 8 " + bits({}, 8) + "\n";
        bool mt = false;
        for (int a : c.abs) {
            input_absinfo info{};
            const auto range = c.absRange ? c.absRange(a) : std::pair<int, int>{0, 0};
            info.minimum = range.first;
            info.maximum = range.second;
            r += (a ? "EVIOCGABS(" + std::to_string(a) + ") 0 " : std::string("EVIOCGABS 0 ")) + raw(info) + "\n";
            mt = mt || a == ABS_MT_SLOT;
        }
        if (mt) {
            // Every slot empty, whatever axis is asked for.
            std::vector<int32_t> slots(257, -1);
            slots[0] = 0;
            const auto* p = reinterpret_cast<const uint8_t*>(slots.data());
            r += "EVIOCGMTSLOTS(0) 0 " + hex(std::vector<uint8_t>(p, p + slots.size() * sizeof(int32_t))) + "\n";
        }
        return r;
    }

    std::string add(const std::string& name, const Caps& c, const std::vector<std::string>& tags,
                    const std::string& seat = "")
    {
        const int n = next++;
        const std::string input = "/devices/virtual/input/input" + std::to_string(100 + n);
        const std::string event = input + "/event" + std::to_string(n);
        const std::string node = "/dev/input/event" + std::to_string(n);
        std::string props;
        for (const auto& t : tags)
            props += "E: " + t + "=1\n";
        const std::string desc = "P: " + event + "\nN: input/event" + std::to_string(n) + "\nE: DEVNAME=" + node +
                                 "\nE: ID_INPUT=1\n" + props + "E: SUBSYSTEM=input\nE: MAJOR=13\nE: MINOR=" +
                                 std::to_string(64 + n) + "\nA: dev=13:" + std::to_string(64 + n) + "\n\nP: " + input +
                                 "\nE: SUBSYSTEM=input\nE: ID_INPUT=1\n" + props + "E: NAME=\"" + name +
                                 "\"\nA: name=" + name + "\n";
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(tb, desc.c_str(), &err)) {
            lastError = err ? err->message : "add_from_string failed";
            g_clear_error(&err);
            return "";
        }
        const std::string record = rootDir + "/input-event" + std::to_string(n) + ".ioctl";
        tvx::test::writeFile(record, ioctlRecord(name, c));
        if (!umockdev_testbed_load_ioctl(tb, node.c_str(), record.c_str(), &err)) {
            lastError = err ? err->message : "load_ioctl failed";
            g_clear_error(&err);
            return "";
        }
        // The node is a pseudo terminal: it passes the bytes unchanged, and
        // the sysfs entry takes its numbers.
        const int master = umockdev_testbed_get_dev_fd(tb, node.c_str());
        termios tio{};
        if (master < 0 || ::tcgetattr(master, &tio) != 0) {
            lastError = "no pseudo terminal for " + node;
            return "";
        }
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
        struct stat st {};
        if (::stat((rootDir + node).c_str(), &st) != 0) {
            lastError = "no device node " + node;
            return "";
        }
        const unsigned maj = major(st.st_rdev);
        const unsigned min = minor(st.st_rdev);
        const std::string mm = std::to_string(maj) + ":" + std::to_string(min);
        const std::string sysEvent = "/sys" + event;
        umockdev_testbed_set_attribute(tb, sysEvent.c_str(), "dev", mm.c_str());
        umockdev_testbed_set_property(tb, sysEvent.c_str(), "MAJOR", std::to_string(maj).c_str());
        umockdev_testbed_set_property(tb, sysEvent.c_str(), "MINOR", std::to_string(min).c_str());
        const std::string nodeInfo = rootDir + "/dev/.node/input_event" + std::to_string(n);
        ::unlink(nodeInfo.c_str());
        if (::symlink(mm.c_str(), nodeInfo.c_str()) != 0 ||
            ::symlink(("../../devices/virtual/input/input" + std::to_string(100 + n) + "/event" + std::to_string(n))
                          .c_str(),
                      (rootDir + "/sys/dev/char/" + mm).c_str()) != 0) {
            lastError = "cannot link " + mm;
            return "";
        }
        std::string db = "I:1\nE:ID_INPUT=1\n";
        for (const auto& t : tags)
            db += "E:" + t + "=1\n";
        if (!seat.empty())
            db += "E:ID_SEAT=" + seat + "\n";
        db += "G:seat\nQ:seat\nV:1\n";
        tvx::test::writeFile("/run/udev/data/c" + mm, db);
        return node;
    }

    UMockdevTestbed* tb;
    std::string rootDir;
    int next = 0;
};

} // namespace inputtest
