/*
 * Runs one top-level browser window: a web engine view with menus, a navigation bar, a status bar
 * and, in full screen, a splash over the first load. The constructor builds these in an order the
 * later steps rely on, then sets the screen mode and starts the first page. Addresses from the
 * edit line, a file or the settings go through loadUrl(), while signals of the view, page and
 * profile come back to slots that update the title, buttons and downloads. The splash pointer and
 * firstLoadFinished together decide whether the splash appears, stays during retries or goes. The
 * web profile is shared with other windows; view, page and splash end with this one.
 */
#include "BrowserWin.h"

#include "Plumex.h"
#include "PlumexDialog.h"
#include "SettingsFiles.h"
#include "SplashScreen.h"
#include "UrlEditLine.h"
#include "UserAgent.h"
#include "WebPage.h"
#include "WebView.h"

#include <QAction>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWindow>

BrowserWin::BrowserWin(QWidget* parent) : QMainWindow(parent)
{
    Plumex* app = Plumex::app();
    webView = new WebView(nullptr);
    profile = app->webProfile();
    // Set before the page exists, so that the first request already carries the device's agent.
    generateUserAgent();
    auto* page = new WebPage(profile, webView);
    webView->setPage(page);

    setToolButtonStyle(Qt::ToolButtonFollowStyle);
    setAttribute(Qt::WA_DeleteOnClose, true);
    statusBar()->setSizeGripEnabled(true);
    // The menu comes before the tool bar: setupToolBar() connects the bar's toggle action to
    // updateToolbarActionText(), which writes to the viewToolbar action made in setupMenu().
    setupMenu();
    setupToolBar();
    setObjectName(QStringLiteral("BrowserWin"));

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralWidget"));
    auto* layout = new QVBoxLayout;
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    addToolBarBreak(Qt::TopToolBarArea);
    ungrabGesture(Qt::PinchGesture);
    webView->ungrabGesture(Qt::PinchGesture);
    layout->addWidget(webView, 3);
    central->setLayout(layout);
    setCentralWidget(central);

    connect(page, &QWebEnginePage::windowCloseRequested, this, &BrowserWin::windowCloseRequested);
    connect(webView, &QWebEngineView::titleChanged, this, &BrowserWin::slotUpdateWindowTitle);
    // The engine sends an empty address when the pointer leaves a link, and an empty message
    // clears the status bar.
    connect(page, &QWebEnginePage::linkHovered, this, [this](const QString& url) { statusBar()->showMessage(url); });
    connect(webView, &QWebEngineView::loadProgress, this, &BrowserWin::slotLoadProgress);
    connect(profile, &QWebEngineProfile::downloadRequested, this, &BrowserWin::downloadRequested);
    connect(webView, &QWebEngineView::loadFinished, this, &BrowserWin::slotLoadFinished);
    connect(page, &WebPage::certError, this, &BrowserWin::slotCertError);
    // Accepting lets the page's element fill the view; the window's own full-screen state stays
    // with setFullScreen(). The direct connection answers the request before the signal returns.
    connect(
        page, &QWebEnginePage::fullScreenRequested, page,
        [](QWebEngineFullScreenRequest request) { request.accept(); }, Qt::DirectConnection);
    connect(page, &QWebEnginePage::geometryChangeRequested, this, &BrowserWin::geometryChangeRequested);

    // Tool bar icons are square and as high as the address line, which exists only after
    // setupToolBar().
    const int side = urlEdit->sizeHint().height();
    setIconSize(QSize(side, side));

    // Needs the bars made above, and also shows the window for the first time, since each of its
    // branches ends in a show call.
    setFullScreen(app->fullscreen());
    loadPage(app->startUrl());
    // A start page that finishes within these 100 ms gets no splash, because showStartSplash()
    // checks firstLoadFinished when it runs.
    QTimer::singleShot(100, this, &BrowserWin::showStartSplash);
}

BrowserWin::~BrowserWin()
{
    // The splash has no parent widget that would free it. The pointer is null once
    // handleHideSplashScreen() has run, and deleting null does nothing.
    delete splash;
    splash = nullptr;
    // The view takes its page along; the profile is the application's.
    delete webView;
    webView = nullptr;
}

void BrowserWin::generateUserAgent()
{
    // The profile is shared: start from the engine's own agent, not from
    // what an earlier window set.
    profile->setHttpUserAgent(plumex::deviceUserAgent(Plumex::app()->engineUserAgent(), plumex::queryDeviceIdentity()));
}

void BrowserWin::setupMenu()
{
    Plumex* app = Plumex::app();
    const bool keys = app->shortcuts();
    // An empty sequence leaves an action without a shortcut, while its menu entry stays usable.
    auto key = [keys](const QKeySequence& seq) { return keys ? seq : QKeySequence(); };
    if (keys) {
        auto* f6 = new QShortcut(QKeySequence(Qt::Key_F6), this);
        f6->setContext(Qt::WindowShortcut);
        connect(f6, &QShortcut::activated, this, &BrowserWin::slotSelectUrlLine);
    }

    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&New Window"), this, &BrowserWin::slotFileNewWin, key(QKeySequence::New));
    file->addAction(tr("&Open File..."), this, &BrowserWin::slotFileOpen, key(QKeySequence::Open));
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close, key(QKeySequence(Qt::CTRL | Qt::Key_Q)));

    QMenu* view = menuBar()->addMenu(tr("&View"));
    viewToolbar = new QAction(this);
    updateToolbarActionText(true);
    viewToolbar->setShortcut(key(QKeySequence(tr("Ctrl+|"))));
    connect(viewToolbar, &QAction::triggered, this, &BrowserWin::slotViewToolbar);
    view->addAction(viewToolbar);
    viewStatusbar = new QAction(this);
    updateStatusbarActionText(true);
    viewStatusbar->setShortcut(key(QKeySequence(tr("Ctrl+/"))));
    connect(viewStatusbar, &QAction::triggered, this, &BrowserWin::slotViewStatusbar);
    view->addAction(viewStatusbar);
    view->addSeparator();
    view->addAction(tr("Zoom &In"), this, &BrowserWin::slotViewZoomIn, key(QKeySequence(Qt::CTRL | Qt::Key_Plus)));
    view->addAction(tr("Zoom &Out"), this, &BrowserWin::slotViewZoomOut, key(QKeySequence(Qt::CTRL | Qt::Key_Minus)));
    view->addAction(tr("Reset &Zoom"), this, &BrowserWin::slotViewResetZoom, QKeySequence(Qt::CTRL | Qt::Key_0));
    view->addSeparator();
    QAction* full = view->addAction(tr("&Full Screen"));
    full->setShortcut(key(QKeySequence(Qt::Key_F11)));
    full->setCheckable(true);
    // Setting the check mark does not emit triggered(), so the start state is shown here without
    // calling handleFullScreenToggle(); the constructor applies the mode itself.
    full->setChecked(app->fullscreen());
    connect(full, &QAction::triggered, this, &BrowserWin::handleFullScreenToggle);
    // Also added to the window itself: full screen hides the menu bar, and an action reachable
    // only through a hidden bar would lose its shortcut, leaving F11 unable to bring the window
    // back.
    addAction(full);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("About &Qt"), qApp, &QApplication::aboutQt);
    help->addAction(tr("About &Plumex"), this, &BrowserWin::slotAboutPlumex);
}

void BrowserWin::setupToolBar()
{
    // The standard navigation keys depend on devMode(), a different switch from the shortcuts()
    // used in setupMenu().
    const bool keys = Plumex::app()->devMode();
    auto setKey = [keys](QAction* a, QKeySequence::StandardKey k) {
        if (keys)
            a->setShortcuts(k);
    };

    navBar = addToolBar(tr("Navigation"));
    // Follows the bar's real visibility, so the menu text stays right when the bar is hidden or
    // shown by something other than slotViewToolbar().
    connect(navBar->toggleViewAction(), &QAction::toggled, this, &BrowserWin::updateToolbarActionText);

    historyBack = new QAction(tr("Back"), this);
    addAction(historyBack);
    setKey(historyBack, QKeySequence::Back);
    historyBack->setIconVisibleInMenu(false);
    connect(historyBack, &QAction::triggered, this, [this] {
        webView->triggerWebAction(QWebEnginePage::Back);
        triggerHistoryBack();
    });
    historyBack->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    // Starts empty; slotAboutToShowBackMenu() refills it at each opening, so the list matches the
    // history at that moment.
    backMenu = new QMenu(this);
    historyBack->setMenu(backMenu);
    connect(backMenu, &QMenu::aboutToShow, this, &BrowserWin::slotAboutToShowBackMenu);
    connect(backMenu, &QMenu::triggered, this, &BrowserWin::slotOpenActionUrl);
    navBar->addAction(historyBack);

    historyForward = new QAction(tr("Forward"), this);
    addAction(historyForward);
    setKey(historyForward, QKeySequence::Forward);
    historyForward->setIconVisibleInMenu(false);
    connect(historyForward, &QAction::triggered, this, [this] {
        webView->triggerWebAction(QWebEnginePage::Forward);
        triggerHistoryForward();
    });
    historyForward->setIcon(style()->standardIcon(QStyle::SP_ArrowForward));
    forwardMenu = new QMenu(this);
    historyForward->setMenu(forwardMenu);
    connect(forwardMenu, &QMenu::aboutToShow, this, &BrowserWin::slotAboutToShowForwardMenu);
    connect(forwardMenu, &QMenu::triggered, this, &BrowserWin::slotOpenActionUrl);
    navBar->addAction(historyForward);

    // Stop and reload are added to the window but not to the bar. They carry the keys and do the
    // work; the one visible button, stopReload, triggers whichever of them fits the load state.
    stop = new QAction(tr("&Stop"), this);
    setKey(stop, QKeySequence::Cancel);
    addAction(stop);
    connect(stop, &QAction::triggered, this, [this] { webView->triggerWebAction(QWebEnginePage::Stop); });

    reload = new QAction(tr("Reload Page"), this);
    setKey(reload, QKeySequence::Refresh);
    connect(reload, &QAction::triggered, this, [this] { webView->triggerWebAction(QWebEnginePage::Reload); });
    addAction(reload);

    reloadIcon = style()->standardIcon(QStyle::SP_BrowserReload);
    // Has no target yet: the first progress report makes slotLoadProgress() connect it to reload
    // or stop.
    stopReload = new QAction(reloadIcon, QString(), this);
    navBar->addAction(stopReload);

    urlEdit = new UrlEditLine(nullptr);
    urlEdit->setWebView(webView);
    connect(urlEdit->lineEdit(), &QLineEdit::returnPressed, this, &BrowserWin::lineEditReturnPressed);
    // The tool bar takes ownership of the address line, which was made without a parent.
    navBar->addWidget(urlEdit);
}

// Nine tenths of the first screen in each direction: 1920 x 1080 gives 1728 x 972. Without a
// screen the base class decides.
QSize BrowserWin::sizeHint() const
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return QMainWindow::sizeHint();
    const QRect g = screens.first()->geometry();
    return QSize(qRound(g.width() * 0.9), qRound(g.height() * 0.9));
}

// Deletion waits for the event loop, so handlers still on the stack can return first.
// WA_DeleteOnClose asks for the same; repeated requests still delete the window once.
void BrowserWin::closeEvent(QCloseEvent* event)
{
    event->accept();
    deleteLater();
}

// Accepts loose text: a host name without a scheme gets http, and an absolute path becomes a file
// URL, which is why slotFileOpen() can pass a plain path. Text that makes no URL comes out invalid
// and is dropped by loadUrl().
void BrowserWin::loadPage(const QString& url) { loadUrl(QUrl::fromUserInput(url)); }

void BrowserWin::loadPage(const QUrl& url) { loadUrl(url); }

// Both loadPage() forms end here. An invalid address is ignored without a message, and the current
// page stays.
void BrowserWin::loadUrl(const QUrl& url)
{
    if (!webView || !url.isValid())
        return;
    webView->loadUrl(url);
}

void BrowserWin::slotHome()
{
    // The store's files read without blocking; one that cannot be read is
    // passed over (see SettingsFiles.h).
    QStringList warnings;
    const QString home =
        plumex::readSetting(QStringLiteral("MainWindow/home"), Plumex::app()->homeAddress(), &warnings).toString();
    for (const QString& w : qAsConst(warnings))
        qWarning().noquote() << "BrowserWin:" << w;
    loadPage(home);
}

// Values from 1 to 99 mean a load is running, anything else that the page is idle: 0 makes the
// button reload, 42 makes it stop, 100 makes it reload again. The old target is disconnected
// before the new one is connected, so one click never does both.
void BrowserWin::slotLoadProgress(int progress)
{
    if (progress < 1 || progress > 99) {
        disconnect(stopReload, &QAction::triggered, stop, &QAction::trigger);
        stopReload->setIcon(reloadIcon);
        // One connection, however often the page reports an idle state.
        connect(stopReload, &QAction::triggered, reload, &QAction::trigger, Qt::UniqueConnection);
        stopReload->setToolTip(tr("Reload the current page"));
    } else {
        disconnect(stopReload, &QAction::triggered, reload, &QAction::trigger);
        if (stopIcon.isNull())
            stopIcon = style()->standardIcon(QStyle::SP_BrowserStop);
        stopReload->setIcon(stopIcon);
        // Progress arrives many times per load, and a plain connect would add a stop trigger each
        // time. Qt can recognise the duplicate because the target is a member function; a lambda
        // here would defeat UniqueConnection.
        connect(stopReload, &QAction::triggered, stop, &QAction::trigger, Qt::UniqueConnection);
        stopReload->setToolTip(tr("Stop loading the current page"));
    }
}

// The message disappears after two seconds, unlike the hovered link's address, which is shown
// without a time limit.
void BrowserWin::slotUpdateStatusbar(const QString& string) { statusBar()->showMessage(string, 2000); }

void BrowserWin::slotUpdateWindowTitle(const QString& title)
{
    if (title.isEmpty())
        setWindowTitle(tr("Plumex"));
    else
        setWindowTitle(tr("%1 - Plumex", "Page title and Browser name").arg(title));
}

void BrowserWin::slotFileNewWin()
{
    Plumex* app = Plumex::app();
    app->createBrowserWin();
    // getBrowserWin() is asked after the creation, and the window it returns is sent to the home
    // address.
    app->getBrowserWin()->slotHome();
}

void BrowserWin::slotFileOpen()
{
    const QString file =
        chooseFile(FileChoice::Open, tr("Open Web Resource"), QString(),
                   tr("Web Resources (*.html *.htm *.svg *.png *.gif *.svgz);;All files (*.*)"));
    if (!file.isEmpty())
        loadPage(file);
}

// Runs a modal file dialog and returns the chosen path, or an empty string when the user cancels
// or the window closes meanwhile. exec() spins its own event loop, so this object may be gone on
// return; after an empty result callers must not touch the window's members.
QString BrowserWin::chooseFile(FileChoice choice, const QString& title, const QString& name, const QString& filter)
{
    QPointer<PlumexFileDialog> dialog = new PlumexFileDialog(this, title, name, filter);
    dialog->setGeometry(webView->geometry());
    QFileDialog* files = dialog->getFileDialog();
    if (choice == FileChoice::Save) {
        files->setAcceptMode(QFileDialog::AcceptSave);
        files->setFileMode(QFileDialog::AnyFile);
    } else {
        files->setFileMode(QFileDialog::ExistingFile);
        // Restricts the choice to local files, as loadPage() is given the result as a path.
        files->setSupportedSchemes(QStringList(QStringLiteral("file")));
    }
    files->setDirectory(QDir(QString::fromLatin1(kUserFilesDir)).absolutePath());
    // The window may be closed while the dialog runs, and takes it along.
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    // The inner file dialog belongs to the outer one, so its selection is read before the delete
    // below, and not at all if the outer dialog has already gone.
    const QStringList chosen = accepted ? files->selectedFiles() : QStringList();
    delete dialog.data();
    return chosen.isEmpty() ? QString() : chosen.first();
}

// Steps are added, not multiplied: 1.0, 1.1, 1.2. Qt WebEngine accepts factors from 0.25 to 5.0,
// so the steps end near those limits.
void BrowserWin::slotViewZoomIn() { webView->setZoomFactor(webView->zoomFactor() + 0.1); }

void BrowserWin::slotViewZoomOut() { webView->setZoomFactor(webView->zoomFactor() - 0.1); }

void BrowserWin::slotViewResetZoom() { webView->setZoomFactor(1.0); }

// The bar's visibility is the state; the menu text names what the next click will do, so it is set
// to the hide wording when the bar is shown.
void BrowserWin::slotViewToolbar()
{
    if (!navBar->isVisible()) {
        updateToolbarActionText(true);
        navBar->show();
    } else {
        updateToolbarActionText(false);
        navBar->close();
    }
}

// Unlike the tool bar, the status bar has no toggle action reporting its visibility, so this slot
// sets the text itself.
void BrowserWin::slotViewStatusbar()
{
    if (!statusBar()->isVisible()) {
        updateStatusbarActionText(true);
        statusBar()->show();
    } else {
        updateStatusbarActionText(false);
        statusBar()->close();
    }
}

// Receives the action's new check state. The splash is a separate full-screen window that would go
// on covering this one, so switching the mode by hand takes it down as well.
void BrowserWin::handleFullScreenToggle(bool fullscreen)
{
    setFullScreen(fullscreen);
    if (splash)
        handleHideSplashScreen();
}

void BrowserWin::setFullScreen(bool on)
{
    if (on) {
        statusBar()->hide();
        navBar->hide();
        menuBar()->hide();
        showFullScreen();
    } else {
        statusBar()->show();
        navBar->show();
        menuBar()->show();
        // Leaving full screen keeps a minimized or maximized state that the window still reports;
        // showNormal() is for a window in neither.
        if (isMinimized())
            showMinimized();
        else if (!isMaximized())
            showNormal();
        else
            showMaximized();
    }
}

void BrowserWin::slotAboutPlumex()
{
    QMessageBox::about(this, tr("About Plumex"),
                       tr("<p>Version %1</p>"
                          "<p>Plumex is the kiosk browser of the Kestrova operator panels.</p>"
                          "<p>Copyright Kestrova. All rights reserved.</p>"
                          "<p>Contact: Kestrova customer service, www.kestrova.com</p>")
                           .arg(QCoreApplication::applicationVersion()));
}

void BrowserWin::slotSelectUrlLine() { urlEdit->setFocus(Qt::OtherFocusReason); }

void BrowserWin::updateStatusbarActionText(bool visible)
{
    viewStatusbar->setText(visible ? tr("Hide Status Bar") : tr("Show Status Bar"));
}

void BrowserWin::updateToolbarActionText(bool visible)
{
    viewToolbar->setText(visible ? tr("Hide Toolbar") : tr("Show Toolbar"));
}

// The requested rectangle includes the window frame, while setGeometry() takes the area inside it.
// With a frame of 4 pixels at the sides and bottom and 30 on top, a request for 800 x 600 gives
// 792 x 566. Before the native window exists there are no margins to read, and the request is
// dropped.
void BrowserWin::geometryChangeRequested(const QRect& geometry)
{
    QWindow* window = windowHandle();
    if (!window)
        return;
    setGeometry(geometry.marginsRemoved(window->frameMargins()));
}

void BrowserWin::slotAboutToShowBackMenu()
{
    backMenu->clear();
    QWebEngineHistory* history = webView->history();
    // The count of the whole history is an upper bound, so no back entry is cut off. The engine
    // lists them oldest first, hence the backward loop: with pages A, B, C behind the current one,
    // the menu reads C (-1), B (-2), A (-3).
    const QList<QWebEngineHistoryItem> items = history->backItems(history->count());
    // Nearest previous page first; entry n goes n pages back. The entries
    // belong to the menu, so clearing it frees them.
    int n = 0;
    for (int i = items.size() - 1; i >= 0; --i) {
        auto* action = new QAction(backMenu);
        action->setText(items.at(i).title());
        action->setIcon(Plumex::app()->defaultIcon());
        action->setData(-(++n));
        backMenu->addAction(action);
    }
}

void BrowserWin::slotAboutToShowForwardMenu()
{
    forwardMenu->clear();
    QWebEngineHistory* history = webView->history();
    // Forward items already come nearest first, so they are taken in order with offsets 1, 2, 3.
    const QList<QWebEngineHistoryItem> items = history->forwardItems(history->count());
    int n = 0;
    for (const QWebEngineHistoryItem& item : items) {
        auto* action = new QAction(forwardMenu);
        action->setText(item.title());
        action->setIcon(Plumex::app()->defaultIcon());
        action->setData(++n);
        forwardMenu->addAction(action);
    }
}

// Serves both history menus: the action's data is a signed distance from the current page. At
// index 3, an offset of -2 goes to index 1. Data that is missing or not a number reads as 0 and is
// ignored.
void BrowserWin::slotOpenActionUrl(QAction* action)
{
    const int offset = action->data().toInt();
    if (offset == 0)
        return;
    QWebEngineHistory* history = webView->history();
    const int index = history->currentItemIndex() + offset;
    // The history may have changed while the menu was open, so the target is checked against its
    // present length.
    if (index < 0 || index >= history->count())
        return;
    history->goToItem(history->itemAt(index));
}

void BrowserWin::lineEditReturnPressed()
{
    // sender() is set only while a signal is being delivered; a direct call of this slot finds
    // null and does nothing.
    if (auto* edit = qobject_cast<QLineEdit*>(sender()))
        loadPage(edit->text());
}

void BrowserWin::windowCloseRequested() { close(); }

void BrowserWin::triggerHistoryBack() { webView->pageAction(QWebEnginePage::Back); }

void BrowserWin::triggerHistoryForward() { webView->pageAction(QWebEnginePage::Forward); }

void BrowserWin::downloadRequested(QWebEngineDownloadItem* download)
{
    // Every window hears the shared profile; each takes its own page's.
    if (!download || download->page() != webView->page())
        return;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(download->suggestedFileName());
    const QString filter = type.filterString() + QStringLiteral(";;") + tr("All Files (*) (*)");
    // chooseFile() runs an event loop in which the download may be deleted; the guarded pointer
    // then turns null.
    QPointer<QWebEngineDownloadItem> item(download);
    // The dialog blocks on purpose: the engine drops a download that has not been accepted by the
    // time this slot returns.
    const QString file = chooseFile(FileChoice::Save, tr("Save File"), download->suggestedFileName(), filter);
    if (!item)
        return;
    // An empty name can also mean that the window is gone, so this branch uses nothing but the
    // local item.
    if (file.isEmpty()) {
        item->cancel();
        return;
    }
    const QFileInfo target(file);
    // Folder and name must be set before accept(); afterwards the engine no longer lets them
    // change.
    item->setDownloadDirectory(target.absolutePath());
    item->setDownloadFileName(target.fileName());
    item->accept();
    qInfo().noquote() << "BrowserWin: downloading" << item->url().toString() << "to" << file;
}

// Called once by the constructor's timer. Nothing is shown if the first load has already ended,
// the application is not set to full screen, or a splash is already up.
void BrowserWin::showStartSplash()
{
    Plumex* app = Plumex::app();
    if (firstLoadFinished || !app->fullscreen() || splash)
        return;
    // Made without a parent so that it is a top-level window of its own; handleHideSplashScreen()
    // or the destructor frees it.
    splash = new SplashScreen(nullptr);
    // The screen belongs to this window: closing the window ends the
    // program even while the screen is up.
    splash->setAttribute(Qt::WA_QuitOnClose, false);
    const QSize desktop = QApplication::desktop()->size();
    plumex::StartSplash what;
    what.showBootLogo = app->showBootLogo();
    what.logoPath = app->bootLogoPath();
    what.animationPath = app->animatedLogoPath();
    what.x = app->animationX();
    what.y = app->animationY();
    what.delay = app->animationDelay();
    plumex::fillStartSplash(splash, desktop, what);
    splash->resize(desktop);
    splash->showFullScreen();
    connect(splash, &SplashScreen::hideSplashScreen, this, [this] { handleHideSplashScreen(); });
    splash->raise();
}

// Reached from the splash's own signal, the first successful load and the full-screen switch;
// whichever comes first does the work, and later calls find null and return.
void BrowserWin::handleHideSplashScreen()
{
    if (!splash)
        return;
    splash->hide();
    // Between hiding and deletion the splash could still signal; cutting the connection keeps that
    // from reaching this window.
    disconnect(splash, nullptr, this, nullptr);
    // Deleted once control is back in the event loop: the request to hide
    // may come from the screen's own key handling.
    splash->deleteLater();
    splash = nullptr;
}

// The first success ends the splash. A failure under the splash leaves firstLoadFinished false, so
// retries go on; a failure with no splash up sets it, so the splash cannot appear later and hide
// the result from the user.
void BrowserWin::slotLoadFinished(bool success)
{
    if (success) {
        if (!firstLoadFinished && splash)
            handleHideSplashScreen();
        firstLoadFinished = true;
    } else if (!firstLoadFinished && splash) {
        // The start page is tried again every second while the splash is up.
        QTimer::singleShot(1000, this, [this] { webView->reload(); });
    } else {
        firstLoadFinished = true;
    }
}

// Ends the running load; no question is put to the user here.
void BrowserWin::slotCertError()
{
    qDebug() << "certificate error";
    webView->stop();
}
