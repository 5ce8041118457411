// The check of network settings (interface, host name, domain, addresses)
// on arbitrary input: the fields are the input's lines.
#include "FuzzLog.h"
#include "services/SConnManCtrl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::fuzz::quietDaemonLog();
    std::vector<std::string> f(10);
    size_t i = 0;
    for (size_t p = 0; p < size; ++p) {
        const char c = static_cast<char>(data[p]);
        if (c == '\n' && i + 1 < f.size())
            ++i;
        else
            f[i] += c;
    }
    Service::NetConf c;
    c.mode = f[1];
    c.ipAddress = f[2];
    c.netmask = f[3];
    c.gateway = f[4];
    c.hostname = f[5];
    c.dnsDomain = f[6];
    c.dnsActivated = size > 0 && (data[0] & 1);
    c.dnsFromDhcp = size > 0 && (data[0] & 2);
    c.dnsServer0 = f[7];
    c.dnsServer1 = f[8];
    c.dnsServer2 = f[9];
    const std::string bad = Service::SConnManCtrl::checkSettings(f[0], c);
    // What passes is safe to hand on: no text with a control character or
    // blank goes to the host name or ConnMan's domain.
    if (bad.empty()) {
        for (const std::string* s : {&f[0], &f[5], &f[6]})
            for (char c : *s)
                if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                    __builtin_trap();
    }
    return 0;
}
