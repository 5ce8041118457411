/*
 * Places the message, the loading animation and the state word with its label and button in the
 * base view's scene. The message and the corner items are made on demand; until then their setters
 * find a null pointer and change nothing on screen. updateZrStatusText stores whether the state
 * allows diagnostics and enableWdxButton reads it, so a new state reaches the button only when
 * enableWdxButton is called afterwards.
 */
#include "SplashScreen.h"

#include <QFont>
#include <QFontMetrics>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QIcon>
#include <QPushButton>

namespace {

const char* const kFontFamily = "Dejavu Sans";
const char* const kButtonStyle = "QPushButton{ background-color: #4d4d4d; } "
                                 "QPushButton:disabled{ background-color: #bdc3c7; } "
                                 "QPushButton:pressed{ background-color: #3daee9; }";

// The status items' text on a faint white backdrop.
QString backdrop(const QString& text)
{
    // Escaped because the result goes to setHtml: a "<" in the text is shown and does not start a
    // tag.
    return QStringLiteral("<div style='background:rgba(255, 255, 255, 40);'>") + text.toHtmlEscaped() +
           QStringLiteral("</div>");
}

QFont statusFont() { return QFont(QString::fromLatin1(kFontFamily), 16); }

} // namespace

SplashScreen::SplashScreen(QWidget* parent) : SplashScreenBase(parent) {}

// Every item belongs to the scene and goes with it.
SplashScreen::~SplashScreen() = default;

bool SplashScreen::showWaitingScreen(bool animation, const QString& text)
{
    setWhiteBackground();
    createStatusText(text);
    return animation ? showLoadingAnimation() : true;
}

void SplashScreen::createStatusText(const QString& text)
{
    statusText = new QGraphicsTextItem;
    statusText->setFont(QFont(QString::fromLatin1(kFontFamily), 18));
    statusText->setDefaultTextColor(Qt::black);
    setStatusText(text);
    scene()->addItem(statusText);
}

void SplashScreen::setStatusText(const QString& text)
{
    if (!statusText)
        return;
    const int w = width();
    // Measured unwrapped: a short message after a long one is centred again.
    statusText->setTextWidth(-1);
    statusText->setPlainText(text);
    // A message wider than the screen wraps at the screen's width.
    if (statusText->boundingRect().width() > w)
        statusText->setTextWidth(w);
    // Measured again, since wrapping changes the width. A message 300 wide on a view of 800 by 480
    // gets x = 400 - 150 = 250 and y = 120.
    const int itemWidth = int(statusText->boundingRect().width());
    statusText->setPos(w / 2 - itemWidth / 2, height() / 4);
}

bool SplashScreen::showLoadingAnimation()
{
    if (animationViewer())
        return false;
    // One loading animation for the screen's life: removed, it is kept and
    // comes back, so that no number of requests makes a viewer (a window)
    // per request.
    if (restoreAnimation())
        return true;
    GifViewer* v = openAnimation(QString::fromLatin1(kLoadingAnimation));
    if (!v)
        return false;
    if (!placeAnimation(v, width() / 2 - v->width() / 2, height() - v->height(), 0))
        return false;
    // Remembered only once placed: removeLoadingAnimation parks this viewer and removes any other.
    loadingViewer = v;
    return true;
}

void SplashScreen::removeLoadingAnimation()
{
    // The first test matters while both are null: two null pointers compare equal, with nothing
    // there to park.
    if (animationViewer() && animationViewer() == loadingViewer)
        parkAnimation();
    else
        removeAnimation();
}

void SplashScreen::createWdxButton()
{
    button = new QPushButton;
    button->setStyleSheet(QString::fromLatin1(kButtonStyle));
    button->setIcon(QIcon(QString::fromLatin1(kGearIcon)));
    button->setIconSize(QSize(40, 40));
    // buttonItem is set further down, before a click can arrive. Hidden, the button cannot be
    // clicked again until toggleZrStatusItems shows it.
    connect(button, &QPushButton::clicked, this, [this] {
        buttonItem->hide();
        setStatusText(QString::fromLatin1(kStartingWdx));
        emit showWdx();
    });
    buttonItem = scene()->addWidget(button);
    buttonItem->setEnabled(false);
    const QRectF r = buttonItem->boundingRect();
    buttonItem->setPos(width() - int(r.width()) - 5, height() - int(r.height()) - 5);
}

void SplashScreen::createZrStatusItems(int status)
{
    statusLabel = new QGraphicsTextItem;
    statusValue = new QGraphicsTextItem;
    statusLabel->setFont(statusFont());
    statusValue->setFont(statusFont());
    statusLabel->setDefaultTextColor(Qt::black);
    statusLabel->setHtml(backdrop(QStringLiteral("Zr status:")));
    updateZrStatusText(status);

    const int buttonWidth = buttonItem ? int(buttonItem->boundingRect().width()) : 0;
    // Room is kept for the fixed word DIAG, so the value's left edge does not depend on the state
    // and updateZrStatusText need not move it. With a width of 800, a button of 50 and a word of
    // 60, x0 = 800 - 50 - 60 - 25 = 665.
    const int x0 = width() - buttonWidth - QFontMetrics(statusFont()).horizontalAdvance(QStringLiteral("DIAG")) - 25;
    const QRectF value = statusValue->boundingRect();
    const QRectF label = statusLabel->boundingRect();
    statusValue->setPos(x0, height() - int(value.height()));
    statusLabel->setPos(x0 - int(label.width()), height() - int(label.height()));
    scene()->addItem(statusLabel);
    scene()->addItem(statusValue);
}

SplashScreen::ZrState SplashScreen::zrState(int status)
{
    // A negative code becomes a large unsigned value and takes the default: -1 gives INIT, not
    // active.
    switch (static_cast<unsigned>(status)) {
    case 0: return {"N/A", QColor(Qt::black), false};
    case 1: return {"BOOT", QColor(Qt::red), true};
    case 2: return {"DIAG", QColor(Qt::red), true};
    case 3: return {"SERV", QColor(Qt::darkYellow), true};
    case 4: return {"RUN", QColor(Qt::darkGreen), true};
    default: return {"INIT", QColor(Qt::gray), false};
    }
}

void SplashScreen::updateZrStatusText(int status)
{
    const ZrState s = zrState(status);
    statusActive = s.active;
    if (!statusValue)
        return;
    statusValue->setDefaultTextColor(s.colour);
    statusValue->setHtml(backdrop(QString::fromLatin1(s.word)));
}

void SplashScreen::toggleZrStatusItems(bool show, int status)
{
    if (show && !zrStatusItemsCreated()) {
        // The button comes first: createZrStatusItems subtracts its width to place the texts.
        createWdxButton();
        createZrStatusItems(status);
        return;
    }
    if (!zrStatusItemsCreated())
        return;
    // status is not used on this path; the word stays as updateZrStatusText last wrote it.
    buttonItem->setVisible(show);
    statusValue->setVisible(show);
    statusLabel->setVisible(show);
}

void SplashScreen::enableWdxButton(bool reachable)
{
    if (buttonItem)
        buttonItem->setEnabled(reachable && statusActive);
}
