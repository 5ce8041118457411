/*
 * Answers the questions a page raises while it loads and runs, by blocking on a modal dialog and
 * turning its outcome into the return value or filled-in object the web engine waits for.
 * DialogRun carries those dialogs and counts one that vanished while open as rejected, so its
 * fields may be read only after exec() returned true. The two authentication signals share
 * askCredentials(), while client certificates are picked with no dialog. Scripts go the other way,
 * from the browser into the page, and outside text enters them only as a literal built by
 * jsStringLiteral().
 */
#include "WebPage.h"

#include "BrowserWin.h"
#include "Plumex.h"
#include "PlumexDialog.h"
#include "WebView.h"

#include <QAuthenticator>
#include <QDebug>
#include <QPointer>
#include <QVariant>
#include <QWebEngineCertificateError>

namespace {

// Runs a dialog modally. The dialog lives on the heap: its parent (a view or
// a window) may be closed while it runs, and takes the dialog along.
struct DialogRun {
    // Turns null by itself when the parent deletes the dialog, which is how exec() and the
    // destructor learn of it.
    QPointer<PlumexDialog> dialog;
    int result = QDialog::Rejected;

    DialogRun(PlumexDialog::PlumexDialogE kind, QWidget* parent) : dialog(new PlumexDialog(kind, parent)) {}
    // Deletes nothing when the parent already took the dialog, since the pointer is null by then.
    ~DialogRun() { delete dialog.data(); }
    bool exec()
    {
        const int r = dialog->exec();
        // The dialog's exec() spins its own event loop, in which the parent can go away. The code
        // it returned then belongs to a dead dialog and is replaced by Rejected, so a true result
        // proves the dialog is still there to be read.
        result = dialog ? r : int(QDialog::Rejected);
        return result == QDialog::Accepted;
    }
};

} // namespace

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::authenticationRequired, this, &WebPage::handleAuthenticationRequired);
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this, &WebPage::handleProxyAuthenticationRequired);
    connect(this, &QWebEnginePage::selectClientCertificate, this, &WebPage::handleSelectClientCertificate);
}

QWebEnginePage* WebPage::createWindow(WebWindowType)
{
    // A kiosk has one window per address; pages get no others.
    return nullptr;
}

void WebPage::javaScriptAlert(const QUrl&, const QString& msg)
{
    DialogRun run(PlumexDialog::eAlert, view());
    run.dialog->setTitleLabel(tr("Javascript Alert:"));
    run.dialog->setInfoLabel(msg);
    run.exec();
}

bool WebPage::javaScriptConfirm(const QUrl&, const QString& msg)
{
    DialogRun run(PlumexDialog::eConfirm, view());
    run.dialog->setTitleLabel(tr("Javascript Confirm:"));
    run.dialog->setInfoLabel(msg);
    return run.exec();
}

bool WebPage::javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result)
{
    BrowserWin* win = Plumex::app()->getBrowserWin();
    DialogRun run(PlumexDialog::ePrompt, win);
    run.dialog->setTitleLabel(tr("Javascript Prompt:"));
    run.dialog->setInputLabel(msg);
    run.dialog->setInput(defaultValue);
    run.dialog->setGeometry(win->getWebView()->geometry());
    if (!run.exec())
        return false;
    // Reached only after acceptance: a cancelled prompt leaves *result untouched, and the false
    // return alone reports it.
    if (result)
        *result = run.dialog->getInput();
    return true;
}

bool WebPage::certificateError(const QWebEngineCertificateError& error)
{
    // An error that cannot be overridden is only reported: the load is refused whatever the user
    // presses. certError goes out before the alert blocks, so directly connected receivers have
    // run by the time it shows.
    if (!error.isOverridable()) {
        qWarning().noquote() << "WebPage: certificate error:" << error.errorDescription();
        emit certError();
        DialogRun run(PlumexDialog::eAlert, view());
        run.dialog->setTitleLabel(tr("Certificate Error"));
        run.dialog->setInfoLabel(error.errorDescription());
        run.exec();
        return false;
    }
    DialogRun run(PlumexDialog::eConfirm, view());
    run.dialog->setTitleLabel(error.errorDescription());
    run.dialog->setInfoLabel(
        tr("If you wish so, you may continue with an unverified certificate. Accepting an unverified certificate "
           "means you may not be connected with the host you tried to connect to.\nDo you wish to override the "
           "security check and continue?"));
    // True lets the load go on despite the certificate; cancelling, or losing the dialog along
    // with its parent, counts as a refusal.
    const bool accepted = run.exec();
    qInfo().noquote() << "WebPage: certificate error" << (accepted ? "overridden:" : "not overridden:")
                      << error.errorDescription();
    return accepted;
}

// Both callers ignore the return value, because the outcome travels in *auth: filled in on
// acceptance, emptied on cancel. It has to be settled before this returns, as the engine reads the
// object once the signal has been handled.
bool WebPage::askCredentials(const QString& info, QAuthenticator* auth)
{
    DialogRun run(PlumexDialog::ePassword, Plumex::app()->getBrowserWin());
    run.dialog->setTitleLabel(tr("Authentication required"));
    run.dialog->setInfoLabel(info);
    run.dialog->setInputLabel(tr("Username"));
    // A page that is not attached to a view has no geometry to copy; the dialog then keeps its
    // own.
    if (QWidget* v = view())
        run.dialog->setGeometry(v->geometry());
    if (!run.exec()) {
        // An empty authenticator cancels the request.
        *auth = QAuthenticator();
        return false;
    }
    auth->setUser(run.dialog->getInput());
    auth->setPassword(run.dialog->getPwd());
    return true;
}

void WebPage::handleAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth)
{
    // Shown as plain text: the realm is the server's, the address the page's.
    askCredentials(tr("Enter username and password for ") + auth->realm() + tr(" at ") + requestUrl.toString(), auth);
}

void WebPage::handleProxyAuthenticationRequired(const QUrl&, QAuthenticator* auth, const QString& proxyHost)
{
    askCredentials(tr("Connect to proxy ") + proxyHost + tr(" using:"), auth);
}

void WebPage::handleSelectClientCertificate(QWebEngineClientCertificateSelection selection)
{
    const QVector<QSslCertificate> certs = selection.certificates();
    // first() needs a non-empty list, so an empty one is answered with selectNone(). Among several
    // certificates the first one offered wins.
    if (certs.isEmpty())
        selection.selectNone();
    else
        selection.select(certs.first());
}

void WebPage::scrollIntoView()
{
    runJavaScript(QStringLiteral("document.activeElement.scrollIntoView();"));
}

// Walks the UTF-16 units one by one and escapes what would end the literal, break the line or open
// markup: it's <b> becomes 'it\'s \x3cb>'. Surrogate pairs pass through unchanged, half by half.
QString WebPage::jsStringLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (QChar c : text) {
        const ushort u = c.unicode();
        switch (u) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '\'': out += QLatin1String("\\'"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '<': out += QLatin1String("\\x3c"); break;
        default:
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029)
                out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('\'');
    return out;
}

void WebPage::overrideViewportTag(const QString& content)
{
    // The content is the panel's configuration, not script: it goes into the
    // page as a string literal.
    const QString literal = jsStringLiteral(content);
    // The query's answer arrives later, when WebView::setPage() may already have replaced this
    // page and had it deleted. The callback therefore holds a guarded pointer and its own copy of
    // the literal.
    QPointer<WebPage> self(this);
    runJavaScript(QStringLiteral("!!document.getElementsByTagName('meta').namedItem('viewport')"),
                  [self, literal](const QVariant& result) {
                      if (!self)
                          return;
                      // The !! in the query reduces the lookup to true or false. arg() runs once
                      // and does not scan what it inserted, so a %1 within the content stays as it
                      // is.
                      if (result.toBool())
                          self->runJavaScript(QStringLiteral("document.getElementsByTagName('meta')"
                                                             ".namedItem('viewport').setAttribute('content', %1)")
                                                  .arg(literal));
                      else
                          self->runJavaScript(
                              QStringLiteral("var viewPortTag = document.createElement('meta');"
                                             "viewPortTag.name = 'viewport';viewPortTag.content =%1;"
                                             "document.getElementsByTagName('head')[0].appendChild(viewPortTag);")
                                  .arg(literal));
                  });
}
