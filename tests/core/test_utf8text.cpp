// The text rule for outside texts (core/Utf8Text.h) against the bus library
// itself: what the rule keeps, a real sd_bus_message takes, and what it
// changes, the bus refuses as it came.
#include "core/Utf8Text.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// A bus of its own (one end of a socket pair, never read) on which messages
// can be built; nothing is sent.
class MessageBus {
public:
    MessageBus()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        peer = fds[1];
        if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0) {
            ::close(fds[0]);
            bus = sd_bus_unref(bus);
        }
    }
    ~MessageBus()
    {
        sd_bus_close_unref(bus);
        if (peer >= 0)
            ::close(peer);
    }
    bool ok() const { return bus != nullptr; }
    // The result of appending the text as a string to a new message (0 when
    // it was taken and reads back the same).
    int append(const std::string& text)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, "/t", "t.T", "S");
        if (r < 0)
            return r;
        r = sd_bus_message_append(m, "s", text.c_str());
        if (r >= 0)
            r = sd_bus_message_seal(m, 1, 0);
        if (r >= 0)
            r = sd_bus_message_rewind(m, 1);
        const char* back = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(m, "s", &back);
        if (r >= 0)
            r = back && text == back ? 0 : -EBADMSG;
        sd_bus_message_unref(m);
        return r;
    }

    // One message for many texts: add appends each text (the result of the
    // append: a refused text leaves the message as it was), all() reads back
    // the texts taken, in order.
    class Batch {
    public:
        explicit Batch(MessageBus& on) { sd_bus_message_new_signal(on.bus, &m, "/t", "t.T", "S"); }
        ~Batch() { sd_bus_message_unref(m); }
        int add(const std::string& text)
        {
            const int r = m ? sd_bus_message_append(m, "s", text.c_str()) : -ENOMEM;
            if (r >= 0)
                taken.push_back(text);
            return r;
        }
        bool all()
        {
            if (!m || sd_bus_message_seal(m, 1, 0) < 0 || sd_bus_message_rewind(m, 1) < 0)
                return false;
            for (const std::string& t : taken) {
                const char* back = nullptr;
                if (sd_bus_message_read(m, "s", &back) < 0 || !back || t != back)
                    return false;
            }
            return true;
        }

    private:
        sd_bus_message* m = nullptr;
        std::vector<std::string> taken;
    };

private:
    sd_bus* bus = nullptr;
    int peer = -1;
};

std::string utf8(char32_t cp)
{
    std::string o;
    if (cp < 0x80) {
        o += static_cast<char>(cp);
    } else if (cp < 0x800) {
        o += static_cast<char>(0xC0 | (cp >> 6));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        o += static_cast<char>(0xE0 | (cp >> 12));
        o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        o += static_cast<char>(0xF0 | (cp >> 18));
        o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
}

TEST(Utf8Text, KeepsWhatTheBusTakesAndTurnsTheRestIntoLatin1)
{
    MessageBus bus;
    ASSERT_TRUE(bus.ok());
    struct Case {
        std::string in, out;
        bool changed;
    } cases[] = {
        {"plain", "plain", false},
        {"", "", false},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false}, // 2, 3, 4 bytes
        {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80", false},                         // U+D7FF, U+E000
        {"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd", "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd", false}, // U+FDCF, U+FDF0, U+FFFD
        {"\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd", false},                                         // U+10FFFD
        {"K\xf6ln", "K\xc3\xb6ln", true},                                                        // a Latin-1 byte
        {"\xc3", "\xc3\x83", true},                                                              // cut short at the end
        {"\xc3(", "\xc3\x83(", true},                         // lead without its continuation
        {"\x80", "\xc2\x80", true},                           // lone continuation byte
        {"\xc0\xaf", "\xc3\x80\xc2\xaf", true},               // overlong form
        {"\xe0\x80\xaf", "\xc3\xa0\xc2\x80\xc2\xaf", true},   // overlong, three bytes
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", true},   // surrogate
        {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80", true}, // above U+10FFFF
        {"\xff", "\xc3\xbf", true},
        // Noncharacters: valid UTF-8 that the bus refuses.
        {"1\xef\xbf\xbf" "2", "1\xc3\xaf\xc2\xbf\xc2\xbf" "2", true},        // U+FFFF
        {"\xef\xbf\xbe", "\xc3\xaf\xc2\xbf\xc2\xbe", true},                  // U+FFFE
        {"\xef\xb7\x90", "\xc3\xaf\xc2\xb7\xc2\x90", true},                  // U+FDD0
        {"\xef\xb7\xaf", "\xc3\xaf\xc2\xb7\xc2\xaf", true},                  // U+FDEF
        {"\xf0\x9f\xbf\xbe", "\xc3\xb0\xc2\x9f\xc2\xbf\xc2\xbe", true},      // U+1FFFE
        {"\xf4\x8f\xbf\xbf", "\xc3\xb4\xc2\x8f\xc2\xbf\xc2\xbf", true},      // U+10FFFF
        {"a\xef\xbf\xbf\xc3\xa9", "a\xc3\xaf\xc2\xbf\xc2\xbf\xc3\xa9", true}, // the rest is kept
    };
    for (const auto& c : cases) {
        bool changed = !c.changed;
        const std::string out = utf8OrLatin1(c.in, &changed);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(changed, c.changed) << c.in;
        EXPECT_EQ(bus.append(out), 0) << "the bus refuses the rule's " << out;
        if (c.changed)
            EXPECT_EQ(bus.append(c.in), -EINVAL) << "the bus takes " << c.in << " as it is";
        else
            EXPECT_EQ(bus.append(c.in), 0) << c.in;
    }
}

// Every code point in its UTF-8 form: the rule keeps exactly those the bus takes, and what it
// makes of the others, the bus takes.
TEST(Utf8Text, KeepsExactlyTheCharactersTheBusTakes)
{
    MessageBus bus;
    ASSERT_TRUE(bus.ok());
    size_t refused = 0;
    // A message of its own for each block of code points: a signature holds
    // at most 255 types.
    for (char32_t block = 0; block <= 0x10FFFF; block += 0x80) {
        MessageBus::Batch raw(bus), made(bus);
        for (char32_t cp = block ? block : 1; cp < block + 0x80; ++cp) {
            const std::string in = utf8(cp);
            bool changed = false;
            const std::string out = utf8OrLatin1(in, &changed);
            const int r = raw.add(in);
            ASSERT_TRUE(r >= 0 || r == -EINVAL) << r;
            refused += r < 0 ? 1 : 0;
            ASSERT_EQ(changed, r < 0) << std::hex << "U+" << static_cast<uint32_t>(cp);
            ASSERT_GE(made.add(out), 0) << std::hex << "U+" << static_cast<uint32_t>(cp);
        }
        ASSERT_TRUE(raw.all()) << std::hex << "U+" << static_cast<uint32_t>(block);
        ASSERT_TRUE(made.all()) << std::hex << "U+" << static_cast<uint32_t>(block);
    }
    // The surrogates' three-byte forms, U+FDD0-U+FDEF and the last two of
    // each of the 17 planes.
    EXPECT_EQ(refused, 0x800u + 32u + 2u * 17u);
}

} // namespace
