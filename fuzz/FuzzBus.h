// A bus of the harness's own (one end of a socket pair, never read) on which
// real messages are built, so that a harness can check that a text is one
// the bus library takes. Nothing is sent.
#pragma once

#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tvx::fuzz {

class MessageBus {
public:
    MessageBus()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&bus) < 0 ||
            sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0) {
            std::perror("fuzz: no bus for messages");
            std::abort();
        }
        peer = fds[1];
    }
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;
    ~MessageBus()
    {
        sd_bus_close_unref(bus);
        ::close(peer);
    }
    // Whether a message takes the text as a string argument and reads it
    // back the same (up to its first zero byte: the C string the bus gets).
    bool takes(const std::string& text)
    {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(bus, &m, "/f", "f.F", "S") < 0)
            std::abort();
        const char* back = nullptr;
        const bool ok = sd_bus_message_append(m, "s", text.c_str()) >= 0 && sd_bus_message_seal(m, 1, 0) >= 0 &&
                        sd_bus_message_rewind(m, 1) >= 0 && sd_bus_message_read(m, "s", &back) >= 0 && back &&
                        std::strcmp(back, text.c_str()) == 0;
        sd_bus_message_unref(m);
        return ok;
    }

private:
    sd_bus* bus = nullptr;
    int peer = -1;
};

} // namespace tvx::fuzz
