#include "Snoval.h"

#include "BusThread.h"
#include "SnovalAdaptor.h"
#include "SnovalOptions.h"
#include "SnovalRequests.h"
#include "SplashScreen.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScreen>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace {

QString text(const char* s) { return QString::fromLatin1(s); }

} // namespace

Snoval::Snoval(int& argc, char** argv)
    : QApplication(argc, argv),
      bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, text(kConnectionName)))
{
    setOrganizationName(QStringLiteral("Kestrova"));
    setOrganizationDomain(QStringLiteral("kestrova.com"));
    setApplicationName(QStringLiteral("Snoval"));
    setApplicationVersion(QStringLiteral("0.0.1"));

    if (!parseCmdLine()) {
        readStartupFlags();
        if (logosShown)
            readLogoAnimationConfig();
    }
    readStatusProperties();

    // The interface is served on the bus library's thread (see
    // SnovalRequests.h); the application applies the requests.
    requests = new SnovalRequests(this, "applyBusRequests", kMaxTextChars);
    new SnovalAdaptor(requests);
    if (QThread* busThread = tvx::busThread(bus))
        tvx::moveToBusThread(requests, busThread);
    else
        qWarning().noquote() << "Snoval: the bus library's thread is not known; its calls are taken in the GUI thread";
    bus.registerObject(text(kPath), requests, QDBusConnection::ExportAdaptors);
    // The name is taken once the object is complete: a caller that finds the
    // name (and asks for the description at once) never meets the object
    // while its interface is still being put together on this thread.
    serviceRegistered = bus.registerService(text(kService));
    if (!serviceRegistered)
        qWarning().noquote() << "Snoval: cannot take the bus name" << kService + QStringLiteral(":")
                             << bus.lastError().message() << "- no bus calls will reach this instance";
    cutLogInterval.setSingleShot(true);
    cutLogInterval.setInterval(kCutLogIntervalMs);
    connect(&cutLogInterval, &QTimer::timeout, this, &Snoval::logCutMessages);

    // The signals followed are taken on the bus library's thread as well
    // (whoever owns the link daemon's or the compositor's name may send
    // them as fast as it likes). Only the answers to this program's own
    // calls are still read (and their messages freed) in the GUI thread:
    // each is read while the GUI thread waits for it, so none piles up in
    // its queue as others' messages could.
    bus.connect(text(kMelvokService), text(kMelvokPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"), requests,
                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    bus.connect(text(kOrdaneService), text(kOrdanePath), text(kOrdaneInterface), QStringLiteral("OrientationChanged"),
                requests, SLOT(orientationChanged()));

    // The compositor's signal may come before the screen has its new size;
    // the screen's own size change rebuilds the view as well.
    followFirstScreen();
    turnSettle.setSingleShot(true);
    turnSettle.setInterval(kTurnSettleMs);
    connect(&turnSettle, &QTimer::timeout, this, &Snoval::buildSplashScreen);
    connect(this, &QGuiApplication::screenAdded, this, &Snoval::screenSizeMayHaveChanged, Qt::QueuedConnection);
    connect(this, &QGuiApplication::screenRemoved, this, &Snoval::screenSizeMayHaveChanged, Qt::QueuedConnection);
    connect(this, &QGuiApplication::primaryScreenChanged, this, &Snoval::screenSizeMayHaveChanged,
            Qt::QueuedConnection);

    network = new QNetworkAccessManager;
}

Snoval::~Snoval()
{
    tvx::releaseNameNoWait(bus, text(kService));
    bus.unregisterObject(text(kPath));
    // No signal reaches the requests any more.
    bus.disconnect(text(kMelvokService), text(kMelvokPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                   QStringLiteral("PropertiesChanged"), requests,
                   SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    bus.disconnect(text(kOrdaneService), text(kOrdanePath), text(kOrdaneInterface),
                   QStringLiteral("OrientationChanged"), requests, SLOT(orientationChanged()));
    if (logosFinishedSubscribed)
        bus.disconnect(text(kMelvokService), text(kMelvokPath), text(kMelvokInterface),
                       QStringLiteral("LogosFinished"), requests, SLOT(logosFinished()));
    // A call under way on the bus thread asks this object for nothing
    // more; the requests go in their own thread, after it. The bus library
    // would have that thread wait for itself to hear of their end (and the
    // GUI thread, hearing of this object's, wait for that thread).
    requests->detach();
    tvx::deleteBusObject(requests);
    requests = nullptr;
    // The messages cut since the last line that told of them.
    cutLogInterval.stop();
    logCutMessages();
    delete network;
    network = nullptr;
    delete screen;
    screen = nullptr;
}

bool Snoval::parseCmdLine()
{
    const QStringList args = arguments();
    if (args.size() <= 1)
        return false;
    snoval::OptionParser parser;
    switch (parser.parse(args)) {
    case snoval::OptionParser::Outcome::Help:
        parser.parser().showHelp(0);
    case snoval::OptionParser::Outcome::Version:
        parser.parser().showVersion();
    case snoval::OptionParser::Outcome::Error:
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        std::exit(1);
    case snoval::OptionParser::Outcome::Run:
        break;
    }
    for (const QString& w : parser.warnings())
        qWarning().noquote() << w;
    const snoval::Options& o = parser.options();
    logosShown = o.showLogos;
    if (logosShown) {
        animX = o.animationX;
        animY = o.animationY;
        animDelay = qint64(o.animationDelay);
    }
    return true;
}

// ---- the link daemon's properties -----------------------------------------------

QVariant Snoval::readProperty(const char* name) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(text(kMelvokService), text(kMelvokPath),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << text(kMelvokInterface) << text(name);
    const QDBusMessage reply = bus.call(call, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariant();
    const QVariant v = reply.arguments().first();
    if (v.userType() == qMetaTypeId<QDBusVariant>())
        return v.value<QDBusVariant>().variant();
    return v;
}

QString Snoval::boundedText(const QString& msg, const char* what) const
{
    const SnovalRequests::Cut shown = SnovalRequests::cutText(msg, kMaxTextChars);
    if (shown.characters > kMaxTextChars)
        qWarning().noquote() << "Snoval:" << what << "of" << shown.characters << "characters cut to" << kMaxTextChars;
    return shown.text;
}

void Snoval::readStartupFlags()
{
    const QVariant zr = readProperty("ShowZrStatus");
    if (zr.isValid())
        zrStatusShown = zr.toBool();
    const QVariant logos = readProperty("ShowLogos");
    if (logos.isValid())
        logosShown = logos.toBool();
}

void Snoval::readLogoAnimationConfig()
{
    const QVariant x = readProperty("GifOffsetX");
    if (x.isValid())
        animX = x.toInt();
    const QVariant y = readProperty("GifOffsetY");
    if (y.isValid())
        animY = y.toInt();
    const QVariant delay = readProperty("GifDelayMS");
    if (delay.isValid())
        animDelay = qint64(delay.toInt());
}

void Snoval::readStatusProperties()
{
    const QVariant animation = readProperty("AnimationEnabled");
    animationOn = animation.isValid() ? animation.toBool() : true;
    const QVariant msg = readProperty("StatusText");
    statusMsg = msg.isValid() ? boundedText(msg.toString(), "StatusText") : text(kWaitingText);
    const QVariant status = readProperty("StatusZr");
    if (status.isValid())
        zrState = status.toInt();
    const QVariant address = readProperty("IpAddrZr");
    if (address.isValid())
        zrAddress = address.toString();
}

void Snoval::callShowWdx()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(text(kMelvokService), text(kMelvokPath),
                                                             text(kMelvokInterface), QStringLiteral("ShowWdx"));
    bus.call(call, QDBus::AutoDetect);
}

void Snoval::subscribeLogosFinished()
{
    if (logosFinishedSubscribed)
        return;
    logosFinishedSubscribed = bus.connect(
        text(kMelvokService), text(kMelvokPath), text(kMelvokInterface), QStringLiteral("LogosFinished"), requests,
        SLOT(logosFinished()));
}

// ---- the screen -------------------------------------------------------------------

void Snoval::buildSplashScreen()
{
    const QList<QScreen*> all = screens();
    if (all.isEmpty()) {
        qWarning().noquote() << "Snoval: no screen to show on";
        return;
    }
    const QSize size = all.first()->size();

    turnSettle.stop();
    auto* next = new SplashScreen(nullptr);
    delete screen; // with its items and the poll timer
    screen = next;
    screenSize = size;
    screen->setSize(size);

    if (logosShown) {
        const bool logo = screen->setSplashImage(text(kLogoPath));
        const bool animation =
            screen->setSplashAnimation(text(kAnimationPath), animX, animY, static_cast<quint64>(animDelay));
        if (!logo && !animation) {
            qWarning().noquote() << "Snoval: neither boot logo can be shown; showing the waiting screen";
            logosShown = false;
        }
    }
    if (!logosShown)
        screen->showWaitingScreen(animationOn, statusMsg);

    screen->resize(size);
    screen->showFullScreen();
    screen->raise();
    qInfo().noquote() << QStringLiteral("Snoval: screen %1 x %2, %3")
                             .arg(size.width())
                             .arg(size.height())
                             .arg(logosShown ? QStringLiteral("boot logos") : QStringLiteral("waiting screen"));

    connect(screen, &SplashScreen::showWdx, this,
            [this] { QTimer::singleShot(kShowWdxDelayMs, this, [this] { callShowWdx(); }); });

    if (zrStatusShown) {
        screen->toggleZrStatusItems(true, zrState);
        wdxTimer = new QTimer(screen);
        connect(wdxTimer, &QTimer::timeout, this, &Snoval::pollWdxPage);
        wdxTimer->start(kPollIntervalMs);
    }
}

void Snoval::followFirstScreen()
{
    const QList<QScreen*> all = screens();
    QScreen* first = all.isEmpty() ? nullptr : all.first();
    if (first == followedScreen)
        return;
    if (followedScreen)
        disconnect(followedScreen, nullptr, this, nullptr);
    followedScreen = first;
    if (first)
        connect(first, &QScreen::geometryChanged, this, &Snoval::screenSizeMayHaveChanged);
}

void Snoval::screenSizeMayHaveChanged()
{
    followFirstScreen();
    if (!screen || !followedScreen || followedScreen->size() == screenSize)
        return;
    qInfo().noquote() << QStringLiteral("Snoval: the screen is now %1 x %2")
                             .arg(followedScreen->size().width())
                             .arg(followedScreen->size().height());
    // The rebuild of a turn whose signal came first; or one whose signal
    // may still come: its time counts from the end of the rebuild, which a
    // loaded machine may take long for while the signal waits.
    const bool signalled = turnSettle.isActive();
    buildSplashScreen();
    if (signalled)
        sizeFollowed.invalidate();
    else
        sizeFollowed.start();
}

// ---- the diagnostics page -------------------------------------------------------

void Snoval::pollWdxPage()
{
    if (zrAddress.isEmpty() || zrAddress == QLatin1String("0.0.0.0")) {
        if (screen)
            screen->enableWdxButton(false);
        return;
    }
    // One request at a time: a slow server gets no second one before the
    // first has been answered or has timed out.
    if (wdxReply)
        return;
    const QUrl url(QStringLiteral("http://") + zrAddress + QStringLiteral("/wdx/index.html"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        if (screen)
            screen->enableWdxButton(false);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kPollTimeoutMs);
    QNetworkReply* reply = network->get(request);
    wdxReply = reply;
    wdxGotData = false;
    // The first bytes of the page are all the answer needed: nothing is
    // kept, and the transfer ends there (once the reply has finished its
    // own work on the data).
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (reply != wdxReply || reply->bytesAvailable() <= 0)
            return;
        wdxGotData = true;
        reply->readAll();
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { wdxPageAnswered(reply); });
}

void Snoval::wdxPageAnswered(QNetworkReply* reply)
{
    if (reply != wdxReply)
        return;
    const bool reachable = wdxGotData || reply->bytesAvailable() > 0;
    wdxReply = nullptr;
    reply->deleteLater();
    if (screen)
        screen->enableWdxButton(reachable);
}

// ---- slots ------------------------------------------------------------------------

void Snoval::setAnimationEnabled(bool on)
{
    if (logosShown || !screen)
        return;
    if (on)
        screen->showLoadingAnimation();
    else
        screen->removeLoadingAnimation();
}

void Snoval::DisableAnimation() { setAnimationEnabled(false); }

void Snoval::EnableAnimation() { setAnimationEnabled(true); }

void Snoval::SetTextMsg(const QString& msg)
{
    if (logosShown || !screen)
        return;
    showText(boundedText(msg, "message"));
}

void Snoval::showText(const QString& text)
{
    if (logosShown || !screen)
        return;
    screen->setStatusText(text);
}

void Snoval::Exit() { quit(); }

void Snoval::applyBusRequests()
{
    // Between two events that may rebuild the screen, the latest of each
    // kind and the runtime's state and items in their order are what the
    // messages one by one would have left; the events come in their order
    // (SnovalRequests.h).
    if (!requests)
        return;
    const SnovalRequests::Pending asked = requests->take();
    countCutMessages(asked.textsCut, asked.lastCutLength);
    if (logosShown ? asked.readsIfShown : asked.readsIfHidden)
        readLogoAnimationConfig();
    applyChanges(asked.first);
    for (const SnovalRequests::Step& step : asked.steps) {
        switch (step.event) {
        case SnovalRequests::Event::LogosOn:
            showLogosChanged(true);
            break;
        case SnovalRequests::Event::LogosOff:
            showLogosChanged(false);
            break;
        case SnovalRequests::Event::LogosFinished:
            brisanFinished();
            break;
        case SnovalRequests::Event::Turned:
            orientationChanged();
            break;
        }
        applyChanges(step.after);
    }
    // The calls are answered now; after Exit's answer the program ends.
    requests->applied(asked.end, asked.exit ? this : nullptr);
}

void Snoval::applyChanges(const SnovalRequests::Changes& c)
{
    if (c.hasStatusText)
        statusMsg = c.statusText;
    if (c.hasAnimationEnabled)
        animationOn = c.animationEnabled;
    if (c.hasIpAddr)
        zrAddress = c.ipAddr;
    // The runtime's state and its items in the order they came: a state set
    // while they are hidden is not written into them.
    for (const SnovalRequests::StatusStep& step : c.status) {
        if (!step.show) {
            SetZrStatus(step.value);
            continue;
        }
        zrStatusShown = step.value != 0;
        if (screen)
            screen->toggleZrStatusItems(zrStatusShown, zrState);
    }
    if (c.hasAnimation)
        setAnimationEnabled(c.animation);
    if (c.hasText)
        showText(c.text);
}

void Snoval::countCutMessages(int cut, qint64 lastLength)
{
    if (cut <= 0)
        return;
    cutsNotLogged += cut;
    lastCutLength = lastLength;
    if (!cutLogInterval.isActive())
        logCutMessages();
}

void Snoval::logCutMessages()
{
    if (cutsNotLogged <= 0)
        return;
    if (cutsNotLogged == 1)
        qWarning().noquote() << "Snoval: message of" << lastCutLength << "characters cut to" << kMaxTextChars;
    else
        qWarning().noquote() << "Snoval:" << cutsNotLogged << "messages cut to" << kMaxTextChars
                             << "characters (the last of" << lastCutLength << QStringLiteral("characters)");
    cutsNotLogged = 0;
    cutLogInterval.start();
}

void Snoval::SetZrStatus(int status)
{
    zrState = status;
    if (zrStatusShown && screen)
        screen->updateZrStatusText(status);
}

void Snoval::showLogosChanged(bool on)
{
    // Logos switched on show once the sequence has ended (LogosFinished);
    // switched on while they were on already, the animation placed last
    // goes (the boot animation, or the loading animation of a waiting
    // screen still up). Switched off, the waiting screen comes at once.
    const bool before = logosShown;
    logosShown = on;
    if (before && logosShown && screen)
        screen->removeLoadingAnimation();
    else if (before && !logosShown)
        buildSplashScreen();
    subscribeLogosFinished();
}

void Snoval::orientationChanged()
{
    // A turn brings this signal and, from a compositor that turns its
    // output, a new screen size, in either order: the screen is rebuilt
    // once, at the new size.
    if (sizeFollowed.isValid() && !sizeFollowed.hasExpired(kTurnSettleMs)) {
        sizeFollowed.invalidate();
        return;
    }
    const QList<QScreen*> all = screens();
    if (!all.isEmpty() && all.first()->size() != screenSize) {
        // The size follow will find the screen built for this size.
        buildSplashScreen();
        return;
    }
    turnSettle.start();
}

void Snoval::brisanFinished()
{
    if (!logosShown)
        return;
    readLogoAnimationConfig();
    buildSplashScreen();
}
