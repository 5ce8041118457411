// The web page of a browser window: no new windows; JavaScript boxes,
// certificate errors and log-ins answered in the browser's own dialogs;
// client certificates chosen without asking; and the two scripts the window
// runs in the page.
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

    // Public, so that an error can also be handed to the page directly (a
    // server cannot produce every kind on demand).
    bool certificateError(const QWebEngineCertificateError& error) override;

signals:
    void certError();

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;

private slots:
    void handleAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth);
    void handleProxyAuthenticationRequired(const QUrl& requestUrl, QAuthenticator* auth, const QString& proxyHost);
    void handleSelectClientCertificate(QWebEngineClientCertificateSelection clientCertificateSelection);

private:
    // Asks for a user name and password; false when the user cancelled.
    bool askCredentials(const QString& info, QAuthenticator* auth);
};
