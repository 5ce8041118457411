// The address line of the navigation tool bar: a line edit with the site
// icon, a pale yellow background on secure pages and the load progress
// painted behind the text while it has no focus.
#pragma once

#include <QColor>
#include <QLabel>
#include <QLinearGradient>
#include <QPoint>
#include <QWidget>

class QLineEdit;
class QStyleOptionFrame;
class WebView;

// The site icon; dragging it hands the page's address to other programs.
class UrlWebIcon : public QLabel {
    Q_OBJECT

public:
    explicit UrlWebIcon(QWidget* parent);
    void setWebView(WebView* view) { webView = view; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    WebView* webView = nullptr;
    QPoint dragStart;
};

class UrlEditLine : public QWidget {
    Q_OBJECT

public:
    static constexpr QRgb kSecureColor = 0xf8f8d2;   // (248, 248, 210)
    static constexpr QRgb kProgressColor = 0x74c0fa; // (116, 192, 250)

    explicit UrlEditLine(QWidget* parent);

    void setWebView(WebView* view);
    QLinearGradient generateGradient(const QColor& color) const;
    void updateGeometries();
    void initStyleOption(QStyleOptionFrame* option) const;

    QLineEdit* lineEdit() const { return edit; }
    UrlWebIcon* iconLabel() const { return icon; }

    QSize sizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private slots:
    void webViewUrlChanged(const QUrl& url);
    void webViewIconChanged(const QIcon& icon);

private:
    QLineEdit* edit = nullptr;
    WebView* webView = nullptr;
    UrlWebIcon* icon = nullptr;
    QColor defaultBaseColor;
};
