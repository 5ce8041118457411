/*
 * Sets up the application object, reads the command line once during construction, then hands out
 * the browser windows and the web profile they share. Windows are held by QPointer in windowList,
 * newest at the front, so a window destroyed elsewhere leaves a null entry until clean() drops it.
 * The profile is made by the first webProfile() call and deleted in the destructor after the
 * windows.
 */
#include "Plumex.h"

#include "BrowserWin.h"

#include <QDebug>
#include <QDesktopServices>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <cstdio>
#include <cstdlib>

Plumex::Plumex(int& argc, char** argv) : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("Kestrova"));
    setOrganizationDomain(QStringLiteral("kestrova.com"));
    setApplicationName(QStringLiteral("Plumex"));
    setApplicationVersion(QStringLiteral("0.1.0"));
    logoPath = QStringLiteral("/mnt/config/QXALogo.bmp.gz");
    animLogoPath = QStringLiteral("/mnt/config/QXALogoA.gif");
    home = QStringLiteral("https://www.kestrova.com/");
    setQuitOnLastWindowClosed(true);
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    parseCmdLine();
}

Plumex::~Plumex()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    // Windows closed just before the end are still waiting for deletion.
    sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Entries whose windows the flush above has just destroyed are null by now, and deleting null
    // does nothing.
    for (const QPointer<BrowserWin>& w : windowList)
        delete w.data();
    windowList.clear();
    // The pages are gone; the profile goes last. Its HTTP cache is in
    // memory and goes with it: clearing it first would leave the engine
    // clearing a cache that is being destroyed.
    if (profile) {

        delete profile;
        profile = nullptr;
    }
}

Plumex* Plumex::app() { return qobject_cast<Plumex*>(QCoreApplication::instance()); }

QIcon Plumex::defaultIcon() const
{
    if (icon.isNull())
        icon = QIcon(QStringLiteral(":defaulticon.png"));
    return icon;
}

void Plumex::clean()
{
    // Walking from the back keeps the indexes still to be visited valid after removeAt(): with [A,
    // null, null], 2 and 1 go, then 0 is kept.
    for (int i = windowList.size() - 1; i >= 0; --i)
        if (windowList.at(i).isNull())
            windowList.removeAt(i);
}

BrowserWin* Plumex::getBrowserWin()
{
    // This has to come first: a list holding only null entries is not empty, and first() would
    // then return null.
    clean();
    if (windowList.isEmpty())
        createBrowserWin();
    return windowList.first();
}

QWebEngineProfile* Plumex::webProfile()
{
    if (profile)
        return profile;
    profile = new QWebEngineProfile(QStringLiteral("plumex"));
    // Read while the new profile still has its initial user agent; until then engineUserAgent()
    // returns an empty string.
    engineAgent = profile->httpUserAgent();
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    return profile;
}

BrowserWin* Plumex::createBrowserWin()
{
    auto* win = new BrowserWin(nullptr);
    win->show();
    windowList.prepend(win);
    return win;
}

void Plumex::openUrl(const QUrl& url)
{
    createBrowserWin()->loadPage(url.toString());
}

void Plumex::parseCmdLine()
{
    plumex::OptionParser parser;
    const plumex::OptionParser::Outcome outcome = parser.parse(arguments());
    // showHelp() and showVersion() end the process, as std::exit() does, so those cases need no
    // break; only Run goes on to the options.
    switch (outcome) {
    case plumex::OptionParser::Outcome::Help:
        parser.parser().showHelp(0);
    case plumex::OptionParser::Outcome::Version:
        parser.parser().showVersion();
    case plumex::OptionParser::Outcome::Error:
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        std::exit(1);
    case plumex::OptionParser::Outcome::Run:
        break;
    }
    for (const QString& w : parser.warnings())
        qWarning().noquote() << w;
    opts = parser.options();
}
