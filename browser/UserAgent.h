// The panel's user agent: the web engine's own followed by a product token
// and a comment naming the device's module, orientation and screen size.
#pragma once

#include <QString>

#include <optional>

namespace plumex {

// The daemon's answers; an empty optional is a reply that was not valid.
struct DeviceIdentity {
    std::optional<QString> shortModulId;
    std::optional<QString> modulId;
    std::optional<int> rotation; // degrees
    std::optional<QString> screenWidth;
    std::optional<QString> screenHeight;
};

// Longest piece taken from one of the daemon's values.
inline constexpr int kUserAgentPieceMax = 128;

// base + " KvrPanel/1.0 (" short id without its first character ";"
// orientation ";" size ";" module id ";)". Control characters are left out
// of the daemon's values and each is cut to kUserAgentPieceMax characters.
QString deviceUserAgent(const QString& base, const DeviceIdentity& id);

// Asks the daemon (com.kestrova.tavrix on the system bus) with five
// blocking calls.
DeviceIdentity queryDeviceIdentity();

} // namespace plumex
