// The web view of a browser window: keeps the load progress for the address
// line, reloads itself when the render process ends, shows a context menu
// only in developer mode and applies the viewport override after each load.
#pragma once

#include "ReloadBackoff.h"

#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

class WebPage;

class WebView : public QWebEngineView {
    Q_OBJECT

public:
    explicit WebView(QWidget* parent);

    void setPage(WebPage* page);
    void loadUrl(const QUrl& url);
    // The view's address, or the one last given to loadUrl while it has none.
    QUrl url() const;
    int progress() const { return loadProgressValue; }
    QString statusBarText() const { return statusText; }
    WebPage* webPage() const { return currentPage; }

public slots:
    void triggerWebAction(QWebEnginePage::WebAction action);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private slots:
    void setProgress(int progress);
    void onLoadFinished(bool success);
    void setStatusBarText(const QString& string);
    void onFeaturePermissionRequested(const QUrl& securityOrigin, QWebEnginePage::Feature);
    void onIconChanged(const QIcon& icon);

private:
    void renderProcessEnded(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);

    QString statusText;
    QUrl lastRequested;
    int loadProgressValue = 0;
    WebPage* currentPage = nullptr;
    plumex::ReloadBackoff backoff;
    QTimer reloadTimer;
};
