#include "WebPage.h"

#include <QAuthenticator>
#include <QDebug>
#include <QPointer>
#include <QVariant>
#include <QWebEngineCertificateError>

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

bool WebPage::certificateError(const QWebEngineCertificateError& error)
{
    if (!error.isOverridable()) {
        qWarning().noquote() << "WebPage: certificate error:" << error.errorDescription();
        emit certError();
        return false;
    }
    // Overriding needs the user's consent, which is asked in a dialog of the
    // browser's own; without an answer the check stands.
    qWarning().noquote() << "WebPage: certificate error, not overridden:" << error.errorDescription();
    return false;
}

void WebPage::handleAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth)
{
    // Credentials are asked in a dialog of the browser's own; without an
    // answer the request is cancelled.
    qInfo().noquote() << "WebPage: authentication required for" << requestUrl.toString() << "- cancelled";
    *auth = QAuthenticator();
}

void WebPage::handleProxyAuthenticationRequired(const QUrl&, QAuthenticator* auth, const QString& proxyHost)
{
    qInfo().noquote() << "WebPage: proxy authentication required by" << proxyHost << "- cancelled";
    *auth = QAuthenticator();
}

void WebPage::handleSelectClientCertificate(QWebEngineClientCertificateSelection selection)
{
    const QVector<QSslCertificate> certs = selection.certificates();
    if (certs.isEmpty())
        selection.selectNone();
    else
        selection.select(certs.first());
}

void WebPage::scrollIntoView()
{
    runJavaScript(QStringLiteral("document.activeElement.scrollIntoView();"));
}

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
    QPointer<WebPage> self(this);
    runJavaScript(QStringLiteral("!!document.getElementsByTagName('meta').namedItem('viewport')"),
                  [self, literal](const QVariant& result) {
                      if (!self)
                          return;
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
