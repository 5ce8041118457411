// The web page of a browser window: no new windows, certificate errors,
// authentication and client certificates answered for a kiosk, and the two
// scripts the window runs in the page.
#pragma once

#include <QWebEngineClientCertificateSelection>
#include <QWebEnginePage>

class QAuthenticator;

class WebPage : public QWebEnginePage {
    Q_OBJECT

public:
    WebPage(QWebEngineProfile* profile, QObject* parent);

    // Scrolls the focused element into view.
    void scrollIntoView();
    // Sets the content of the page's viewport meta element, adding the
    // element when the page has none.
    void overrideViewportTag(const QString& content);

    // `text` as a single-quoted JavaScript string literal.
    static QString jsStringLiteral(const QString& text);

signals:
    void certError();

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool certificateError(const QWebEngineCertificateError& error) override;

private slots:
    void handleAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth);
    void handleProxyAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth, const QString& proxyHost);
    void handleSelectClientCertificate(QWebEngineClientCertificateSelection clientCertificateSelection);
};
