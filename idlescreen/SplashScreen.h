// The idle screen's full-screen view: the boot logo and boot animation of
// the shared boot-logo view, or a waiting screen (a message and a loading
// animation on white); on either, the runtime's state as a coloured word in
// the bottom-right corner with a button beside it that opens the runtime's
// diagnostics page.
#pragma once

#include "SplashScreenBase.h"

#include <QColor>
#include <QPointer>
#include <QString>

class QGraphicsProxyWidget;
class QGraphicsTextItem;
class QPushButton;

class SplashScreen : public SplashScreenBase {
    Q_OBJECT

public:
    explicit SplashScreen(QWidget* parent);
    ~SplashScreen() override;

    // White background, the message, and the loading animation when asked
    // for (its result then, else true).
    bool showWaitingScreen(bool animation, const QString& text);
    void createStatusText(const QString& text);
    // The message, centred, its top at a quarter of the height; wrapped to
    // the width when wider. Nothing without a message item (logos shown).
    void setStatusText(const QString& text);
    // The loading animation centred on the bottom edge; false (and nothing
    // changed) while an animation is placed, or when it cannot be shown.
    bool showLoadingAnimation();
    // Removes the animation placed last, loading or boot animation. The
    // loading animation is kept, stopped, for the next showLoadingAnimation.
    void removeLoadingAnimation();

    // The diagnostics button, disabled, in the bottom-right corner.
    void createWdxButton();
    // The label "Zr status:" and the state word left of the button.
    void createZrStatusItems(int status);
    // The state word and its colour; codes 1 to 4 allow diagnostics.
    void updateZrStatusText(int status);
    // Shows (creating them the first time) or hides the button and the two
    // status items; hiding keeps them.
    void toggleZrStatusItems(bool show, int status);
    // The button is enabled exactly when the page answered and the state
    // allows diagnostics.
    void enableWdxButton(bool reachable);

    // The word and colour for a state code.
    struct ZrState {
        const char* word;
        QColor colour;
        bool active;
    };
    static ZrState zrState(int status);

    static constexpr const char* kLoadingAnimation = ":/assets/loading.gif";
    static constexpr const char* kGearIcon = ":/assets/gear_view.png";
    static constexpr const char* kStartingWdx = "Starting Wdx...";

    QGraphicsTextItem* statusTextItem() const { return statusText; }
    QGraphicsTextItem* statusLabelItem() const { return statusLabel; }
    QGraphicsTextItem* statusValueItem() const { return statusValue; }
    QGraphicsProxyWidget* wdxButtonItem() const { return buttonItem; }
    QPushButton* wdxButton() const { return button; }
    bool isStatusActive() const { return statusActive; }
    // The button and the status items are made together.
    bool zrStatusItemsCreated() const { return statusLabel != nullptr; }

signals:
    void showWdx();

private:
    QGraphicsTextItem* statusText = nullptr;
    QGraphicsTextItem* statusLabel = nullptr;
    QGraphicsTextItem* statusValue = nullptr;
    QGraphicsProxyWidget* buttonItem = nullptr;
    QPushButton* button = nullptr;
    bool statusActive = false;
    // The loading animation once placed (shown or kept).
    QPointer<GifViewer> loadingViewer;
};
