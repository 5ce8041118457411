/*
 * Drives one WebPage through its loads and brings it back when its renderer dies. A load starts in
 * loadUrl(), progress signals update a stored number, and the finished signal resets it and pushes
 * the configured viewport into the new document. When the render process ends, the backoff picks a
 * delay and a single-shot timer reloads the page after it. The viewport override and the scrolling
 * after a resize go through currentPage, so both are skipped until setPage() has been called.
 */
#include "WebView.h"

#include "Plumex.h"
#include "WebPage.h"

#include <QContextMenuEvent>
#include <QDebug>
#include <QMenu>
#include <QWebEngineContextMenuData>

WebView::WebView(QWidget* parent) : QWebEngineView(parent)
{
    // Under this policy contextMenuEvent() is not reached. Without an application object the menu
    // is off as well.
    if (!Plumex::app() || !Plumex::app()->devMode())
        setContextMenuPolicy(Qt::PreventContextMenu);
    reloadTimer.setSingleShot(true);
    connect(&reloadTimer, &QTimer::timeout, this, &QWebEngineView::reload);
    connect(this, &QWebEngineView::loadProgress, this, &WebView::setProgress);
    connect(this, &QWebEngineView::loadFinished, this, &WebView::onLoadFinished);
    connect(this, &QWebEngineView::renderProcessTerminated, this, &WebView::renderProcessEnded, Qt::DirectConnection);
}

void WebView::setPage(WebPage* page)
{
    // Deferred, because the old page may still be on the call stack when it is replaced.
    if (currentPage)
        currentPage->deleteLater();
    currentPage = page;
    QWebEngineView::setPage(page);
    // The base class's setPage() forwards the page's icon signal directly. That link can be cut
    // only after it was made; left in place, an icon change would be emitted twice, once without
    // the fallback of onIconChanged().
    disconnect(page, &QWebEnginePage::iconChanged, this, &QWebEngineView::iconChanged);
    connect(page, &QWebEnginePage::iconChanged, this, &WebView::onIconChanged);
    connect(page, &QWebEnginePage::featurePermissionRequested, this, &WebView::onFeaturePermissionRequested);
}

void WebView::loadUrl(const QUrl& url)
{
    lastRequested = url;
    load(url);
}

// Hides the base class's function, which is not virtual: a call through a QWebEngineView pointer
// misses the fallback.
QUrl WebView::url() const
{
    const QUrl u = QWebEngineView::url();
    return u.isEmpty() ? lastRequested : u;
}

void WebView::triggerWebAction(QWebEnginePage::WebAction action) { triggerPageAction(action, false); }

void WebView::setProgress(int progress) { loadProgressValue = progress; }

void WebView::onLoadFinished(bool success)
{
    if (success && loadProgressValue != 100)
        qWarning() << "Received finished signal while progress is still:" << loadProgressValue << "Url:" << url();
    loadProgressValue = 0;
    Plumex* app = Plumex::app();
    // A load brings a new document with its own head, so the override is applied again after each
    // one, failed loads included.
    if (app && app->viewportOverride() && currentPage)
        currentPage->overrideViewportTag(app->viewportContent());
}

void WebView::setStatusBarText(const QString& string) { statusText = string; }

void WebView::onFeaturePermissionRequested(const QUrl&, QWebEnginePage::Feature)
{
    // Requests for camera, microphone, location and the rest stay unanswered.
}

void WebView::onIconChanged(const QIcon& icon)
{
    if (icon.isNull() && Plumex::app())
        emit iconChanged(Plumex::app()->defaultIcon());
    else
        emit iconChanged(icon);
}

void WebView::renderProcessEnded(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    QString how;
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus: how = QStringLiteral("(normal exit)"); break;
    case QWebEnginePage::AbnormalTerminationStatus: how = QStringLiteral("(abnormal exit)"); break;
    case QWebEnginePage::CrashedTerminationStatus: how = QStringLiteral("(crashed)"); break;
    case QWebEnginePage::KilledTerminationStatus: how = QStringLiteral("(killed)"); break;
    }
    qInfo().noquote() << "Render process exited with code" << exitCode << how;
    // The page comes back by itself; one that keeps bringing its renderer
    // down waits longer each time.
    const auto delay = backoff.next(plumex::ReloadBackoff::Clock::now());
    if (backoff.streak() > 1)
        qInfo().noquote() << "WebView: render process ended" << backoff.streak() << "times in a row; reloading in"
                          << delay.count() << "ms";
    // Starting a running timer restarts it, so a second end within the delay leads to one reload,
    // not two.
    reloadTimer.start(static_cast<int>(delay.count()));
}

void WebView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The call is tied to this view and dropped with it. currentPage is read when the timer fires,
    // so a page swapped in meanwhile is the one scrolled; a burst of resizes queues one scroll per
    // event.
    QTimer::singleShot(100, this, [this] {
        if (currentPage)
            currentPage->scrollIntoView();
    });
}

void WebView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = page()->createStandardContextMenu();
    // popup() returns at once, so the menu has to free itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QList<QAction*> actions = menu->actions();
    if (!actions.isEmpty())
        menu->removeAction(actions.last());
    if (page()->contextMenuData().linkUrl().isValid()) {
        menu->addAction(page()->action(QWebEnginePage::DownloadLinkToDisk));
        menu->addAction(page()->action(QWebEnginePage::CopyLinkToClipboard));
    }
    menu->popup(event->globalPos());
}
