#include "Klavro.h"

#include "Keyboard.h"

#include <QtGlobal>

#include <new>

static_assert(QT_VERSION >= QT_VERSION_CHECK(5, 15, 0) && QT_VERSION < QT_VERSION_CHECK(6, 0, 0),
              "the keyboard plug-in is built for Qt 5.15");

void Klavro::setInputPanelLayout(QVBoxLayout* l)
{
    if (layout && keyboard)
        delete keyboard.data();
    layout = l;
}

void Klavro::setEventDispatcher(EventDispatcherIf* d)
{
    dispatcher = d;
}

void Klavro::setKeyboardRect(const QRect& r)
{
    rect = r;
}

void Klavro::showInputPanel()
{
    if (!keyboard && layout) {
        auto* kb = new (std::nothrow) Keyboard(nullptr);
        if (!kb)
            qBadAlloc();
        keyboard = kb;
        layout->addWidget(kb, 0, Qt::Alignment());
        layout->setStretchFactor(kb, 2);
        kb->setDispatcher(dispatcher);
        kb->setFocusPolicy(Qt::NoFocus);
        kb->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
        // Without a rectangle from the host the layout sizes the keyboard; a
        // maximum size of 0 x 0 would make it vanish.
        if (rect.isValid()) {
            kb->setGeometry(rect);
            kb->setMaximumSize(rect.width(), rect.height());
        }
    }
    if (keyboard)
        keyboard->show();
}

void Klavro::hideInputPanel()
{
    if (keyboard)
        keyboard->hide();
}

QRectF Klavro::keyboardRect()
{
    if (!keyboard)
        return QRectF(0, 0, 0, 0);
    return QRectF(keyboard->geometry());
}

bool Klavro::isVisible() const
{
    return keyboard && keyboard->isVisible();
}

bool Klavro::isInitialized() const
{
    return layout && dispatcher;
}

// Plug-in entry points. The metadata block is what Qt's plug-in loader reads
// from the file before loading it: the marker, the format version 0, the Qt
// version (5.15), the requirement flags (1: built with Qt's debug checks) and
// a CBOR map {2 (IID): "org.kvr.plugin.keyboard", 3 (class name): "Klavro",
// 4 (metadata): {"Keys": []}}.
namespace {

QT_PLUGIN_METADATA_SECTION
constexpr unsigned char klavroMetaData[] = {
    'Q', 'T', 'M', 'E', 'T', 'A', 'D', 'A', 'T', 'A', ' ', '!',
    0, QT_VERSION_MAJOR, QT_VERSION_MINOR, 1,
    0xbf, // map of indefinite length
    0x02, 0x77, // 2: text of 23 bytes
    'o', 'r', 'g', '.', 'k', 'v', 'r', '.', 'p', 'l', 'u', 'g', 'i', 'n', '.',
    'k', 'e', 'y', 'b', 'o', 'a', 'r', 'd',
    0x03, 0x66, // 3: text of 6 bytes
    'K', 'l', 'a', 'v', 'r', 'o',
    0x04, 0xa1, // 4: map of one pair
    0x64, 'K', 'e', 'y', 's', // text of 4 bytes
    0x80, // empty array
    0xff, // end of the map
};

} // namespace

extern "C" Q_DECL_EXPORT const char* qt_plugin_query_metadata()
{
    return reinterpret_cast<const char*>(klavroMetaData);
}

// The one plug-in object; made again when the host has deleted it.
extern "C" Q_DECL_EXPORT QObject* qt_plugin_instance()
{
    static QPointer<QObject> instance;
    if (!instance) {
        auto* obj = new (std::nothrow) Klavro;
        if (!obj)
            qBadAlloc();
        instance = obj;
    }
    return instance;
}
