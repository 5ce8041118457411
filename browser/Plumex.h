// The browser application: options, the list of browser windows, the web
// profile they share, and the handler of "http" addresses.
#pragma once

#include "PlumexOptions.h"

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

class BrowserWin;
class QWebEngineProfile;

class Plumex : public QApplication {
    Q_OBJECT

public:
    Plumex(int& argc, char** argv);
    ~Plumex() override;

    // The running application object.
    static Plumex* app();

    QIcon defaultIcon() const;
    // Removes the entries of windows that are gone.
    void clean();
    // The newest window; the first one is created when there is none.
    BrowserWin* getBrowserWin();

    // The process's one web profile (storage name "plumex"), created on first
    // use. Windows on one storage path must share it.
    QWebEngineProfile* webProfile();
    // The web engine's own user agent, as the profile had it when created.
    QString engineUserAgent() const { return engineAgent; }

    bool fullscreen() const { return opts.fullscreen; }
    bool showBootLogo() const { return opts.showBootLogo; }
    quint64 animationX() const { return opts.animationX; }
    quint64 animationY() const { return opts.animationY; }
    quint64 animationDelay() const { return opts.animationDelay; }
    QUrl startUrl() const { return opts.startUrl; }
    QString bootLogoPath() const { return logoPath; }
    QString animatedLogoPath() const { return animLogoPath; }
    QString homeAddress() const { return home; }
    bool devMode() const { return opts.devMode; }
    bool shortcuts() const { return opts.shortcuts; }
    bool viewportOverride() const { return opts.viewportOverride; }
    QString viewportContent() const { return opts.viewportContent; }
    // The windows, newest first (entries of closed windows are null until clean()).
    const QList<QPointer<BrowserWin>>& windows() const { return windowList; }

public slots:
    BrowserWin* createBrowserWin();
    void openUrl(const QUrl& url);

private:
    void parseCmdLine();

    QList<QPointer<BrowserWin>> windowList;
    mutable QIcon icon;
    plumex::Options opts;
    QString logoPath;
    QString animLogoPath;
    QString home;
    QWebEngineProfile* profile = nullptr;
    QString engineAgent;
};
