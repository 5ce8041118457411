/*
 * Runs a keyboard plug-in inside a real Qt window, so that tests can click its buttons, read Qt's
 * messages and grab its picture. A global test environment makes the one QApplication and touch
 * device before the first test. Each test then gets its own plug-in object and an 800 by 320
 * window, and showKeyboard must come before the button helpers, which search the window by object
 * name.
 */
#include "KeyboardHost.h"

#include "TestSupport.h"

#include <QApplication>
#include <QMutex>
#include <QPluginLoader>
#include <QScreen>
#include <QTest>
#include <QTouchDevice>
#include <QWindow>

// The keyboard reads its style sheet from this folder; the tests get a tmpfs
// over it and put the file there or leave it out.
TVX_TEST_SANDBOX("/usr/share/klavro");

namespace klavro_test {

namespace {

QMutex messageMutex;
QStringList messageLog;

// Qt may call the handler from any thread, hence the mutex. Messages are only stored, not printed.
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    QMutexLocker lock(&messageMutex);
    messageLog.append(msg);
}

// One QApplication for the binary, made once the mount sandbox is entered.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        qInstallMessageHandler(recordMessage);
        // Widgets paint without OpenGL. Loaded, the X server's GL driver is
        // unloaded at exit and leaves an allocation LeakSanitizer cannot
        // attribute to any module.
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        app = new QApplication(argc, argv);
        touch = QTest::createTouchDevice();
    }
    void TearDown() override
    {
        delete app;
        app = nullptr;
        qInstallMessageHandler(nullptr);
    }
    static QTouchDevice* touch;

private:
    // QApplication keeps references to argc and argv, so they are members that outlive it.
    int argc = 1;
    char name[16] = "test_keyboard";
    char* argv[2] = {name, nullptr};
    QApplication* app = nullptr;
};

QTouchDevice* QtEnvironment::touch = nullptr;

// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

QPluginLoader& plugin()
{
    static QPluginLoader loader(QStringLiteral(KLAVRO_PLUGIN));
    return loader;
}

QTouchDevice* touchScreen()
{
    return QtEnvironment::touch;
}

QStringList messages()
{
    QMutexLocker lock(&messageMutex);
    return messageLog;
}

void clearMessages()
{
    QMutexLocker lock(&messageMutex);
    messageLog.clear();
}

void KeyboardHost::SetUp()
{
    instance = plugin().instance();
    ASSERT_NE(instance, nullptr) << plugin().errorString().toStdString();
    kbd = qobject_cast<KeyboardIf*>(instance);
    ASSERT_NE(kbd, nullptr);
    window = std::make_unique<QWidget>();
    window->setGeometry(0, 0, 800, 320);
    layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Messages from loading the plug-in are dropped, so a test sees only its own.
    clearMessages();
}

void KeyboardHost::TearDown()
{
    // The window takes its child widgets with it while the plug-in object still exists. After the
    // delete, the loader's next instance() call creates a fresh object.
    window.reset();
    delete instance;
}

void KeyboardHost::showKeyboard(const QRect& rect)
{
    kbd->setInputPanelLayout(layout);
    kbd->setEventDispatcher(&rec);
    if (rect.isValid())
        kbd->setKeyboardRect(rect);
    kbd->showInputPanel();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_NE(keyboardWidget(), nullptr);
}

QWidget* KeyboardHost::keyboardWidget() const
{
    return window->findChild<QWidget*>(QStringLiteral("Keyboard"));
}

QPushButton* KeyboardHost::button(const QString& name) const
{
    QWidget* kb = keyboardWidget();
    return kb ? kb->findChild<QPushButton*>(name) : nullptr;
}

void KeyboardHost::click(const QString& name)
{
    QPushButton* b = button(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

// A missing button fails the test but only leaves click(), so the remaining names are still
// clicked.
void KeyboardHost::clickAll(const QStringList& names)
{
    for (const QString& n : names)
        click(n);
}

QPoint KeyboardHost::centre(const QString& name) const
{
    QPushButton* b = button(name);
    // Without the button the point lies outside the window, so it hits no key.
    return b ? b->mapTo(window.get(), b->rect().center()) : QPoint(-100, -100);
}

QImage KeyboardHost::screenshot()
{
    // Paints at once, as the grab reads what is on the screen. The window handle exists only once
    // the window has been shown.
    window->repaint();
    QScreen* screen = window->windowHandle()->screen();
    return screen->grabWindow(window->winId()).toImage();
}

} // namespace klavro_test
