// The browser's top-level window: one web view with its page, menus, the
// navigation tool bar with the address line, and the status bar. Started
// full screen, it covers the screen with the bars hidden.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QUrl>

class QAction;
class QMenu;
class QToolBar;
class QWebEngineDownloadItem;
class QWebEngineProfile;
class SplashScreen;
class UrlEditLine;
class WebPage;
class WebView;

class BrowserWin : public QMainWindow {
    Q_OBJECT

public:
    // Where files are opened from and downloads are saved.
    static constexpr const char* kUserFilesDir = "/mnt/user";

    explicit BrowserWin(QWidget* parent);
    ~BrowserWin() override;

    WebView* getWebView() const { return webView; }
    void setFullScreen(bool on);
    void generateUserAgent();
    void setupMenu();
    void setupToolBar();

    QSize sizeHint() const override;

    UrlEditLine* urlLine() const { return urlEdit; }
    QToolBar* navigationBar() const { return navBar; }
    QAction* stopReloadButton() const { return stopReload; }
    // The splash screen shown during start-up, none when not shown.
    SplashScreen* splashScreen() const { return splash; }

public slots:
    void loadPage(const QString& url);
    void loadPage(const QUrl& url);
    void slotHome();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void slotLoadProgress(int progress);
    void slotUpdateStatusbar(const QString& string);
    void slotUpdateWindowTitle(const QString& title = QString());
    void loadUrl(const QUrl& url);
    void slotFileNewWin();
    void slotFileOpen();
    void slotViewZoomIn();
    void slotViewZoomOut();
    void slotViewResetZoom();
    void slotViewToolbar();
    void slotViewStatusbar();
    void handleFullScreenToggle(bool fullscreen);
    void slotAboutPlumex();
    void slotSelectUrlLine();
    void updateStatusbarActionText(bool visible);
    void updateToolbarActionText(bool visible);
    void geometryChangeRequested(const QRect& geometry);
    void slotAboutToShowBackMenu();
    void slotAboutToShowForwardMenu();
    void slotOpenActionUrl(QAction* action);
    void lineEditReturnPressed();
    void windowCloseRequested();
    void triggerHistoryBack();
    void triggerHistoryForward();
    void downloadRequested(QWebEngineDownloadItem* download);
    void handleHideSplashScreen();
    void slotLoadFinished(bool success);
    void slotCertError();

private:
    enum class FileChoice { Open, Save };
    // Runs the browser's file dialog over the page, in the user's files
    // folder; the file chosen, empty when none was.
    QString chooseFile(FileChoice choice, const QString& title, const QString& name, const QString& filter);
    void showStartSplash();

    WebView* webView = nullptr;
    SplashScreen* splash = nullptr;
    bool firstLoadFinished = false;
    QWebEngineProfile* profile = nullptr;
    UrlEditLine* urlEdit = nullptr;
    QToolBar* navBar = nullptr;
    QAction* historyBack = nullptr;
    QAction* historyForward = nullptr;
    QMenu* backMenu = nullptr;
    QMenu* forwardMenu = nullptr;
    QAction* stop = nullptr;
    QAction* reload = nullptr;
    QAction* stopReload = nullptr;
    QAction* viewToolbar = nullptr;
    QAction* viewStatusbar = nullptr;
    QIcon reloadIcon;
    QIcon stopIcon;
};
