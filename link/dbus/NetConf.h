// Network settings of one interface, as the runtime sends them.
#pragma once

#include <cstdint>
#include <string>

struct NetConf {
    // DNS mode: the servers given here, DNS from DHCP, anything else: no DNS.
    static constexpr uint8_t scmDnsGiven = 0;
    static constexpr uint8_t scmDnsFromDhcp = 1;

    std::string mode;
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
    std::string hostname;
    std::string dnsDomain;
    uint8_t dnsMode = 0;
    std::string dnsServer1;
    std::string dnsServer2;
    std::string dnsServer3;

    // Mode 1, or mode 0 with at least one server.
    bool dnsActivated() const
    {
        return dnsMode == scmDnsFromDhcp ||
               (dnsMode == scmDnsGiven && (!dnsServer1.empty() || !dnsServer2.empty() || !dnsServer3.empty()));
    }

    bool operator==(const NetConf& o) const
    {
        return mode == o.mode && ipAddress == o.ipAddress && netmask == o.netmask && gateway == o.gateway &&
               hostname == o.hostname && dnsDomain == o.dnsDomain && dnsMode == o.dnsMode &&
               dnsServer1 == o.dnsServer1 && dnsServer2 == o.dnsServer2 && dnsServer3 == o.dnsServer3;
    }
    bool operator!=(const NetConf& o) const { return !(*this == o); }
};
