/*
 * Makes a plain widget look and behave like one line edit while a frameless QLineEdit inside it
 * does the editing. The outer widget holds the focus and passes keys, input-method events and
 * focus changes to the inner edit. It also paints the frame, background and progress bar, which
 * show through because the inner edit's base is transparent. The web view feeds it through signals
 * for address, icon and progress, and is asked for its current state when painting.
 */
#include "UrlEditLine.h"

#include "WebView.h"

#include <QApplication>
#include <QDrag>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

UrlWebIcon::UrlWebIcon(QWidget* parent) : QLabel(parent)
{
    // Keeps the icon's space in the line while no pixmap is set.
    setMinimumWidth(16);
    setMinimumHeight(16);
}

void UrlWebIcon::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragStart = event->localPos().toPoint();
    QLabel::mousePressEvent(event);
}

void UrlWebIcon::mouseMoveEvent(QMouseEvent* event)
{
    // Exact comparison: left together with another button starts no drag.
    if (event->buttons() != Qt::LeftButton)
        return;
    // Distance is horizontal plus vertical: with a threshold of 10, 6 right and 4 down is still a
    // click, 6 and 5 a drag.
    if ((event->localPos().toPoint() - dragStart).manhattanLength() <= QApplication::startDragDistance() || !webView)
        return;
    const QUrl url = webView->url();
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(QString::fromUtf8(url.toEncoded()));
    mime->setUrls({url});
    drag->setMimeData(mime);
    // Returns only when the drag has ended; the address was copied before, so a page change
    // meanwhile does not alter what is dropped.
    drag->exec();
    drag->deleteLater();
}

UrlEditLine::UrlEditLine(QWidget* parent) : QWidget(parent), edit(new QLineEdit(this))
{
    // The outer widget takes over the edit's focus policy, size policy and colours so that layouts
    // and styles treat it as a line edit.
    setFocusPolicy(edit->focusPolicy());
    setAttribute(Qt::WA_InputMethodEnabled);
    setSizePolicy(edit->sizePolicy());
    setBackgroundRole(edit->backgroundRole());
    setMouseTracking(true);
    setAcceptDrops(true);
    setAttribute(Qt::WA_MacShowFocusRect, true);
    setPalette(edit->palette());

    edit->setFrame(false);
    // Focus given to the inner edit, for example by a click, lands on this widget, which is why
    // events have to be forwarded.
    edit->setFocusProxy(this);
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette clear = edit->palette();
    clear.setBrush(QPalette::Base, Qt::transparent);
    edit->setPalette(clear);

    icon = new UrlWebIcon(this);
    icon->resize(16, 16);

    // Taken before the first paint, since paintEvent replaces the Base brush and the plain colour
    // could not be read back from it.
    defaultBaseColor = palette().brush(QPalette::Base).color();
}

void UrlEditLine::setWebView(WebView* view)
{
    webView = view;
    icon->setWebView(view);
    connect(view, &QWebEngineView::urlChanged, this, &UrlEditLine::webViewUrlChanged);
    connect(view, &QWebEngineView::iconChanged, this, &UrlEditLine::webViewIconChanged);
    // The progress number is dropped here; paintEvent asks the view for it.
    connect(view, &QWebEngineView::loadProgress, this, qOverload<>(&QWidget::update));
}

void UrlEditLine::webViewUrlChanged(const QUrl& url)
{
    edit->setText(QString::fromUtf8(url.toEncoded()));
    // Shows the start of a long address, where the host is, rather than its end.
    edit->setCursorPosition(0);
}

void UrlEditLine::webViewIconChanged(const QIcon& i) { icon->setPixmap(i.pixmap(16, 16, QIcon::Normal, QIcon::Off)); }

QSize UrlEditLine::sizeHint() const
{
    // The frame is switched on only for measuring, because this widget draws one that needs the
    // room.
    edit->setFrame(true);
    const QSize size = edit->sizeHint();
    edit->setFrame(false);
    return size;
}

void UrlEditLine::keyPressEvent(QKeyEvent* event) { edit->event(event); }

void UrlEditLine::inputMethodEvent(QInputMethodEvent* event) { edit->event(event); }

QVariant UrlEditLine::inputMethodQuery(Qt::InputMethodQuery query) const { return edit->inputMethodQuery(query); }

void UrlEditLine::focusInEvent(QFocusEvent* event)
{
    edit->event(event);
    QWidget::focusInEvent(event);
}

void UrlEditLine::focusOutEvent(QFocusEvent* event)
{
    // Leaving an emptied line brings back the address of the current page.
    if (edit->text().isEmpty() && webView)
        edit->setText(QString::fromUtf8(webView->url().toEncoded()));
    edit->event(event);
    QWidget::focusOutEvent(event);
}

bool UrlEditLine::event(QEvent* event)
{
    // Lets the inner edit claim its editing keys before they are treated as shortcuts.
    if (event->type() == QEvent::ShortcutOverride)
        return edit->event(event);
    return QWidget::event(event);
}

void UrlEditLine::resizeEvent(QResizeEvent* event)
{
    updateGeometries();
    QWidget::resizeEvent(event);
}

void UrlEditLine::initStyleOption(QStyleOptionFrame* option) const
{
    option->initFrom(this);
    option->rect = contentsRect();
    option->lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, option, this);
    option->midLineWidth = 0;
    option->state |= QStyle::State_Sunken;
    if (edit->isReadOnly())
        option->state |= QStyle::State_ReadOnly;
    option->features = QStyleOptionFrame::None;
}

QLinearGradient UrlEditLine::generateGradient(const QColor& color) const
{
    // Runs from top to bottom over the current height, fading into the plain base colour at both
    // edges.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, defaultBaseColor);
    gradient.setColorAt(0.15, color.lighter(120));
    gradient.setColorAt(0.5, color);
    gradient.setColorAt(0.85, color.lighter(120));
    gradient.setColorAt(1, defaultBaseColor);
    return gradient;
}

void UrlEditLine::updateGeometries()
{
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    const int iconHeight = icon->height();
    // Centres the icon vertically: 16 pixels in a height of 28 start 6 below the top.
    icon->setGeometry(r.left() + 2, r.top() + (r.height() - iconHeight) / 2, icon->width(), iconHeight);
    edit->setGeometry(icon->x() + icon->width(), 0, r.width() - icon->width(), height());
}

void UrlEditLine::paintEvent(QPaintEvent*)
{
    QPalette p = palette();
    if (webView && webView->url().scheme() == QLatin1String("https"))
        p.setBrush(QPalette::Base, generateGradient(QColor(kSecureColor)));
    else
        p.setBrush(QPalette::Base, defaultBaseColor);
    // Must precede initStyleOption, which copies the palette into the option the panel is drawn
    // from.
    setPalette(p);

    QPainter painter(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);

    if (webView && !hasFocus()) {
        const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
        // A width of 200 at progress 25 gives a bar of 50.
        const int width = static_cast<int>(static_cast<float>(r.width()) / 100.0f * webView->progress());
        painter.setBrush(generateGradient(QColor(kProgressColor)));
        painter.setPen(Qt::transparent);
        painter.drawRect(r.left(), r.top(), width, r.height());
    }
}
