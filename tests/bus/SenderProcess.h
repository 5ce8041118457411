// Calls of another user beside a test of the daemon's bus server: a child
// process of that user sends a burst of calls over a connection of its
// own, notes the test once the bus has passed them on, and writes how each
// ended.
#pragma once

#include "TestSupport.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cfgops {

inline constexpr const char* kBusName = "com.kestrova.tavrix";
inline constexpr const char* kBusPath = "/com/kestrova/tavrix";

// One call: its member, how its arguments are appended, whether it
// expects a reply, and the section of the bus service it goes to (empty:
// the main object).
struct Call {
    std::string member;
    std::function<int(sd_bus_message*)> args;
    bool reply = true;
    std::string section = {};
};

inline Call noReply(Call c)
{
    c.reply = false;
    return c;
}

inline Call noArgs(const char* member)
{
    return {member, [](sd_bus_message*) { return 0; }};
}

// A letter for how a call ended: o (success), L (LimitsExceeded), S (the
// daemon stops: Failed with that text), N (NoReply), E (any other error).
inline char letterOf(sd_bus_message* reply)
{
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (!e)
        return 'o';
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_LIMITS_EXCEEDED))
        return 'L';
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_FAILED) && e->message &&
        std::string(e->message).rfind("the daemon stops", 0) == 0)
        return 'S';
    if (sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY))
        return 'N';
    return 'E';
}

// What a child process sends over a new connection: first a call whose
// answer it awaits (so that the daemon knows the connection) and the slow
// call (a save, answered later), unless fresh; then the calls, back to
// back. leave: the connection closes once the bus has taken them (the
// calls then expect no reply).
struct Burst {
    std::vector<Call> calls;
    bool leave = false;
    bool fresh = false;
};

// A process of another user beside the test: it sends the burst and
// notes the test once the bus has passed it on; then (unless it left) it
// collects the replies of the slow call and the burst, and writes their
// letters.
class Sender {
public:
    Sender(uid_t uid, Burst burst)
    {
        for (int* p : {note, out})
            EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        runner = std::thread([this, uid, burst = std::move(burst)] {
            rc = tvx::test::runAs(uid, uid, [&] {
                for (int* p : {note, out})
                    ::fcntl(p[1], F_SETFL, 0);
                return run(burst);
            });
            ended = true;
        });
    }
    ~Sender()
    {
        if (runner.joinable())
            runner.join();
        for (int* p : {note, out})
            for (int i : {0, 1})
                ::close(p[i]);
    }
    // Waits until the bus has passed the calls on to the daemon; false when
    // the process ended without getting so far.
    bool sent()
    {
        for (;;) {
            const bool last = ended.load();
            char c;
            if (::read(note[0], &c, 1) == 1)
                return true;
            if (last)
                return false;
            pollfd p{note[0], POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
    // Waits for the end: the letters of its calls, in the order sent.
    std::string letters()
    {
        if (runner.joinable())
            runner.join();
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        return rc == 0 ? text : "child failed (" + std::to_string(rc) + "): " + text;
    }

private:
    int run(const Burst& burst)
    {
        // Calls that carry descriptors take many of them.
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        sd_bus* b = nullptr;
        if (sd_bus_open_system(&b) < 0)
            return 1;
        std::vector<Call> all;
        if (!burst.fresh) {
            sd_bus_error err = SD_BUS_ERROR_NULL;
            if (sd_bus_call_method(b, kBusName, kBusPath, kBusName, "GetParamInt", &err, nullptr, "u", 22u) < 0) {
                const std::string why = std::string(err.name ? err.name : "?") + ": " + (err.message ? err.message : "");
                (void)!::write(out[1], why.data(), why.size());
                return 2;
            }
            all.push_back(noArgs("SaveConfig"));
        }
        all.insert(all.end(), burst.calls.begin(), burst.calls.end());
        std::string letters(all.size(), '-');
        struct Slot {
            char* letter;
            size_t* left;
        };
        size_t left = 0;
        std::vector<Slot> slots(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            sd_bus_message* m = nullptr;
            const std::string& section = all[i].section;
            const std::string path = section.empty() ? kBusPath : std::string(kBusPath) + "/" + section;
            const std::string iface = section.empty() ? kBusName : std::string(kBusName) + "." + section;
            int r = sd_bus_message_new_method_call(b, &m, kBusName, path.c_str(), iface.c_str(),
                                                   all[i].member.c_str());
            if (r >= 0)
                r = all[i].args(m);
            if (r >= 0 && !all[i].reply) {
                r = sd_bus_message_set_expect_reply(m, 0);
                if (r >= 0)
                    r = sd_bus_send(b, m, nullptr);
                letters[i] = 'o';
            } else if (r >= 0) {
                slots[i] = {&letters[i], &left};
                ++left;
                r = sd_bus_call_async(
                    b, nullptr, m,
                    [](sd_bus_message* reply, void* user, sd_bus_error*) {
                        auto* s = static_cast<Slot*>(user);
                        *s->letter = letterOf(reply);
                        --*s->left;
                        return 0;
                    },
                    &slots[i], 300ull * 1000 * 1000);
            }
            sd_bus_message_unref(m);
            if (r < 0)
                return 3;
        }
        if (sd_bus_flush(b) < 0)
            return 4;
        // The bus has read all of it (the socket holds nothing unsent) and,
        // once it answers this, passed it on in order.
        const int fd = sd_bus_get_fd(b);
        if (!tvx::test::waitFor([fd] {
                int unsent = -1;
                return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
            }))
            return 5;
        if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               nullptr, nullptr, "") < 0)
            return 6;
        if (burst.leave) {
            sd_bus_close_unref(b);
            (void)!::write(note[1], "s", 1);
            return ::write(out[1], letters.data(), letters.size()) == static_cast<ssize_t>(letters.size()) ? 0 : 7;
        }
        (void)!::write(note[1], "s", 1);
        while (left > 0) {
            const int r = sd_bus_process(b, nullptr);
            if (r < 0)
                return 8;
            if (r == 0 && sd_bus_wait(b, UINT64_MAX) < 0)
                return 9;
        }
        sd_bus_flush_close_unref(b);
        return ::write(out[1], letters.data(), letters.size()) == static_cast<ssize_t>(letters.size()) ? 0 : 10;
    }

    int note[2] = {-1, -1};
    int out[2] = {-1, -1};
    std::thread runner;
    std::atomic<bool> ended{false};
    int rc = -1;
};

} // namespace cfgops
