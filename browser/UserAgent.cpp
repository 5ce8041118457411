/*
 * Collects the device's identity over D-Bus and formats it into the user agent. A failed reply
 * stays an empty optional and leaves its field blank, so the text can be built from partial
 * answers. Text values pass through headerSafe before they are appended.
 */
#include "UserAgent.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace plumex {

namespace {

// A header value must not carry line breaks or other control characters:
// the values come from a daemon whose text values any local user can set.
QString headerSafe(const QString& s)
{
    QString out;
    out.reserve(qMin(s.size(), kUserAgentPieceMax));
    for (QChar c : s) {
        // Dropped characters do not count towards the length limit.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            continue;
        if (out.size() >= kUserAgentPieceMax)
            break;
        out += c;
    }
    return out;
}

} // namespace

QString deviceUserAgent(const QString& base, const DeviceIdentity& id)
{
    QString ua = base + QStringLiteral(" KvrPanel/1.0 (");
    // An empty id has nothing to remove and adds nothing.
    if (id.shortModulId)
        ua += headerSafe(id.shortModulId->mid(1));
    ua += QLatin1Char(';');
    // 90 and 270 are portrait, 0 and 180 landscape.
    const bool portrait = id.rotation && (*id.rotation % 180) != 0;
    if (id.rotation)
        ua += portrait ? QStringLiteral("portrait") : QStringLiteral("landscape");
    ua += QLatin1Char(';');
    if (id.screenWidth && id.screenHeight) {
        const QString w = headerSafe(*id.screenWidth);
        const QString h = headerSafe(*id.screenHeight);
        // 1280 by 800 rotated by 90 is written 800x1280; without a rotation the order stays as
        // reported.
        ua += portrait ? h + QLatin1Char('x') + w : w + QLatin1Char('x') + h;
    }
    ua += QLatin1Char(';');
    if (id.modulId)
        ua += headerSafe(*id.modulId);
    // Separators are written regardless, so fields keep their places: no answers at all give
    // "(;;;;)".
    ua += QStringLiteral(";)");
    return ua;
}

DeviceIdentity queryDeviceIdentity()
{
    QDBusInterface daemon(QStringLiteral("com.kestrova.tavrix"), QStringLiteral("/com/kestrova/tavrix"),
                          QStringLiteral("com.kestrova.tavrix"), QDBusConnection::systemBus());
    auto text = [&](const char* name) -> std::optional<QString> {
        QDBusReply<QString> r = daemon.call(QStringLiteral("GetCfgString"), QString::fromLatin1(name));
        // Keeps a failed call distinct from a valid empty string.
        if (!r.isValid())
            return std::nullopt;
        return r.value();
    };
    DeviceIdentity id;
    id.shortModulId = text("ShortModulID");
    id.modulId = text("ModulID");
    QDBusReply<int> rot = daemon.call(QStringLiteral("GetCfgInt"), QStringLiteral("ScreenRotation"));
    if (rot.isValid())
        id.rotation = rot.value();
    id.screenWidth = text("ScreenWidth");
    id.screenHeight = text("ScreenHeight");
    return id;
}

} // namespace plumex
