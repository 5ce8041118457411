// The idle screen application: shows the boot logos or a waiting screen
// with the runtime's state until the link daemon ends it. Its settings come
// from the command line or, started without arguments, from the link
// daemon's service com.kestrova.melvok, whose changes it follows; it
// publishes com.kestrova.Snoval, polls the runtime's diagnostics page and
// asks the link daemon to open that page when the diagnostics button is
// pressed.
#pragma once

#include "SnovalRequests.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QTimer>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class QNetworkAccessManager;
class QNetworkReply;
class QScreen;
class SplashScreen;

class Snoval : public QApplication {
    Q_OBJECT

public:
    static constexpr const char* kService = "com.kestrova.Snoval";
    static constexpr const char* kPath = "/com/kestrova/Snoval";
    static constexpr const char* kMelvokService = "com.kestrova.melvok";
    static constexpr const char* kMelvokPath = "/com/kestrova/melvok";
    static constexpr const char* kMelvokInterface = "com.kestrova.melvok";
    static constexpr const char* kOrdaneService = "com.kestrova.Ordane";
    static constexpr const char* kOrdanePath = "/com/kestrova/Ordane";
    static constexpr const char* kOrdaneInterface = "com.kestrova.Ordane";
    static constexpr const char* kLogoPath = "/mnt/config/QXALogo.bmp.gz";
    static constexpr const char* kAnimationPath = "/mnt/config/QXALogoA.gif";
    static constexpr const char* kWaitingText = "Waiting for configuration...";
    // The program's own connection to the session bus.
    static constexpr const char* kConnectionName = "snoval";
    // Poll interval of the diagnostics page, and how long one request may
    // go without any data before it counts as unanswered.
    static constexpr int kPollIntervalMs = 1000;
    static constexpr int kPollTimeoutMs = 3000;
    // Delay between a press on the diagnostics button and the call.
    static constexpr int kShowWdxDelayMs = 1000;
    // How long a turn's orientation signal and its new screen size may lie
    // apart and still rebuild the screen once.
    static constexpr int kTurnSettleMs = 500;
    // Longest message shown, in characters; longer ones are cut.
    static constexpr int kMaxTextChars = 1000;
    // At most one line per this interval tells of messages that were cut
    // (the first at once, the others counted in the next).
    static constexpr int kCutLogIntervalMs = 60 * 1000;

    Snoval(int& argc, char** argv);
    ~Snoval() override;

    // Replaces the screen by a new one of the first screen's size, built
    // from the current settings.
    void buildSplashScreen();

    // What the application shows and holds now.
    SplashScreen* splashScreen() const { return screen; }
    bool showLogos() const { return logosShown; }
    bool showZrStatus() const { return zrStatusShown; }
    int animationX() const { return animX; }
    int animationY() const { return animY; }
    qint64 animationDelay() const { return animDelay; }
    QString statusText() const { return statusMsg; }
    bool animationEnabled() const { return animationOn; }
    int zrStatus() const { return zrState; }
    QString zrIpAddr() const { return zrAddress; }
    QTimer* pollTimer() const { return wdxTimer; }
    // The screen size the current screen was built for.
    QSize builtSize() const { return screenSize; }
    // Whether a diagnostics request is under way.
    bool pollInFlight() const { return !wdxReply.isNull(); }
    // What the bus interface's callers asked for and wait on.
    const SnovalRequests* busRequests() const { return requests; }

public slots:
    void DisableAnimation();
    void EnableAnimation();
    void SetTextMsg(const QString& msg);
    void Exit();
    void SetZrStatus(int status);

private slots:
    // Applies what the bus interface's callers asked for and what the link
    // daemon and the compositor signalled since the last update (see
    // SnovalRequests.h).
    void applyBusRequests();

private:
    // The link daemon's changes (see SnovalRequests::Changes), its logo
    // state, the end of its logo sequence, and the compositor's turn.
    void applyChanges(const SnovalRequests::Changes& changes);
    void showLogosChanged(bool on);
    void brisanFinished();
    void orientationChanged();
    bool parseCmdLine();
    // Blocking reads of the link daemon's properties; an invalid value
    // when the read failed.
    QVariant readProperty(const char* name) const;
    void readStartupFlags();
    void readLogoAnimationConfig();
    void readStatusProperties();
    void callShowWdx();
    void pollWdxPage();
    void wdxPageAnswered(QNetworkReply* reply);
    void setAnimationEnabled(bool on);
    void subscribeLogosFinished();
    // Follows the size of the first screen: a screen that changes size
    // (a turned output) rebuilds the view as the orientation signal does.
    void followFirstScreen();
    void screenSizeMayHaveChanged();
    QString boundedText(const QString& text, const char* what) const;
    // Shows a message already within its bound.
    void showText(const QString& text);
    void countCutMessages(int cut, qint64 lastLength);
    void logCutMessages();

    // A connection of its own, not the toolkit's default one: that one, made
    // on the GUI thread, holds the messages it reads until the event loop
    // runs, and hands them on after those that come as the loop starts (a
    // call sent while the program starts could take effect after one sent
    // later). This one hands each message on as it reads it.
    QDBusConnection bus;
    SplashScreen* screen = nullptr;
    QNetworkAccessManager* network = nullptr;
    bool logosShown = false;
    int animX = 0;
    int animY = 0;
    bool zrStatusShown = true;
    qint64 animDelay = 0;
    QString statusMsg;
    bool animationOn = true;
    int zrState = 0;
    QString zrAddress;
    QPointer<QTimer> wdxTimer; // child of the screen

    QSize screenSize;
    QPointer<QScreen> followedScreen;
    // An orientation signal that came before its screen size: the rebuild
    // waits for the size (or runs when it does not change).
    QTimer turnSettle;
    // Since the size follow last rebuilt the screen.
    QElapsedTimer sizeFollowed;
    QPointer<QNetworkReply> wdxReply;
    bool wdxGotData = false;
    bool logosFinishedSubscribed = false;
    bool serviceRegistered = false;

    SnovalRequests* requests = nullptr;
    // Messages cut since the last line that told of them, the length of
    // the last of them, and the interval until the next line may come.
    int cutsNotLogged = 0;
    qint64 lastCutLength = 0;
    QTimer cutLogInterval;
};
