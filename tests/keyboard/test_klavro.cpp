// The plug-in as the host sees it: metadata, interface cast, the one
// instance, and the KeyboardIf operations.
#include "KeyboardHost.h"
#include "TestSupport.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QTest>

using namespace klavro_test;

namespace {

QWidget* findKeyboardAnywhere()
{
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String("Keyboard"))
            return w;
    return nullptr;
}

} // namespace

TEST(KlavroPlugin, MetadataReadFromTheFile)
{
    const QJsonObject meta = plugin().metaData();
    EXPECT_EQ(meta.value("IID").toString(), "org.kvr.plugin.keyboard");
    EXPECT_EQ(meta.value("className").toString(), "Klavro");
    const QJsonObject own = meta.value("MetaData").toObject();
    EXPECT_EQ(own.keys(), QStringList{"Keys"});
    EXPECT_TRUE(own.value("Keys").isArray());
    EXPECT_TRUE(own.value("Keys").toArray().isEmpty());
    EXPECT_EQ(meta.value("version").toInt(), 0x050f00);
    EXPECT_TRUE(meta.value("debug").toBool());

    // The raw block behind the exported query function.
    QLibrary lib(QStringLiteral(KLAVRO_PLUGIN));
    using Query = const char* (*)();
    auto query = reinterpret_cast<Query>(lib.resolve("qt_plugin_query_metadata"));
    ASSERT_NE(query, nullptr) << lib.errorString().toStdString();
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(query());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 12), "QTMETADATA !");
    EXPECT_EQ(raw[12], 0);
    EXPECT_EQ(raw[13], 5);
    EXPECT_EQ(raw[14], 15);
    EXPECT_EQ(raw[15], 1);
}

TEST(KlavroPlugin, TypeCasting)
{
    QObject* obj = plugin().instance();
    ASSERT_NE(obj, nullptr) << plugin().errorString().toStdString();
    auto* kbd = qobject_cast<KeyboardIf*>(obj);
    ASSERT_NE(kbd, nullptr);
    EXPECT_STREQ(obj->metaObject()->className(), "Klavro");
    EXPECT_EQ(obj->qt_metacast("Klavro"), static_cast<void*>(obj));
    EXPECT_EQ(obj->qt_metacast("KeyboardIf"), static_cast<void*>(kbd));
    EXPECT_EQ(obj->qt_metacast("org.kvr.plugin.keyboard"), static_cast<void*>(kbd));
    EXPECT_EQ(obj->qt_metacast("QObject"), static_cast<void*>(obj));
    EXPECT_EQ(obj->qt_metacast("EventDispatcherIf"), nullptr);
    EXPECT_EQ(obj->parent(), nullptr);
    delete obj;
}

TEST(KlavroPlugin, OneInstanceMadeAgainAfterDeletion)
{
    QLibrary lib(QStringLiteral(KLAVRO_PLUGIN));
    using Instance = QObject* (*)();
    auto make = reinterpret_cast<Instance>(lib.resolve("qt_plugin_instance"));
    ASSERT_NE(make, nullptr);

    QObject* first = make();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(make(), first);
    EXPECT_EQ(plugin().instance(), first);

    // State of the first object, to tell the next one from it.
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    Recorder rec;
    auto* kbd = qobject_cast<KeyboardIf*>(first);
    kbd->setInputPanelLayout(layout);
    kbd->setEventDispatcher(&rec);
    ASSERT_TRUE(kbd->isInitialized());

    delete first;
    QObject* second = make();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(make(), second);
    EXPECT_FALSE(qobject_cast<KeyboardIf*>(second)->isInitialized());
    delete second;
}

TEST_F(KeyboardHost, NothingBeforeTheFirstShow)
{
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 0, 0, 0));
    EXPECT_FALSE(kbd->isVisible());
    EXPECT_FALSE(kbd->isInitialized());

    // No layout: show does nothing.
    kbd->setEventDispatcher(&rec);
    kbd->showInputPanel();
    EXPECT_EQ(findKeyboardAnywhere(), nullptr);
    EXPECT_FALSE(kbd->isVisible());
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 0, 0, 0));
}

TEST_F(KeyboardHost, InitializedNeedsLiveLayoutAndDispatcher)
{
    kbd->setInputPanelLayout(layout);
    EXPECT_FALSE(kbd->isInitialized());
    kbd->setEventDispatcher(&rec);
    EXPECT_TRUE(kbd->isInitialized());
    kbd->setEventDispatcher(nullptr);
    EXPECT_FALSE(kbd->isInitialized());
    kbd->setEventDispatcher(&rec);
    kbd->setInputPanelLayout(nullptr);
    EXPECT_FALSE(kbd->isInitialized());

    // A layout the host deletes no longer counts.
    auto* other = new QVBoxLayout;
    kbd->setInputPanelLayout(other);
    EXPECT_TRUE(kbd->isInitialized());
    delete other;
    EXPECT_FALSE(kbd->isInitialized());
    kbd->showInputPanel();
    EXPECT_EQ(findKeyboardAnywhere(), nullptr);
}

TEST_F(KeyboardHost, KeyboardMadeInTheHostLayout)
{
    showKeyboard();
    QWidget* kb = keyboardWidget();
    EXPECT_EQ(kb->parentWidget(), window.get());
    const int index = layout->indexOf(kb);
    ASSERT_GE(index, 0);
    EXPECT_EQ(layout->stretch(index), 2);
    EXPECT_EQ(layout->itemAt(index)->alignment(), Qt::Alignment());
    EXPECT_EQ(kb->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(kb->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(kbd->isVisible());
    EXPECT_TRUE(kb->isVisible());
    EXPECT_EQ(kbd->keyboardRect(), QRectF(kb->geometry()));

    // The same keyboard is hidden and shown again.
    kbd->hideInputPanel();
    EXPECT_FALSE(kbd->isVisible());
    EXPECT_FALSE(kb->isVisible());
    kbd->showInputPanel();
    EXPECT_TRUE(kbd->isVisible());
    EXPECT_EQ(keyboardWidget(), kb);
    EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("Keyboard")).size(), 1);
}

TEST_F(KeyboardHost, RectAppliesToTheNextKeyboardMade)
{
    kbd->setInputPanelLayout(layout);
    kbd->setEventDispatcher(&rec);
    kbd->setKeyboardRect(QRect(0, 600, 1280, 200));
    kbd->showInputPanel();
    QWidget* kb = keyboardWidget();
    ASSERT_NE(kb, nullptr);
    // The host's layout has not placed it yet.
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 600, 1280, 200));
    EXPECT_EQ(kb->maximumSize(), QSize(1280, 200));

    kbd->setKeyboardRect(QRect(10, 20, 300, 100));
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 600, 1280, 200));
    kbd->showInputPanel();
    EXPECT_EQ(kb->maximumSize(), QSize(1280, 200));
    EXPECT_EQ(keyboardWidget(), kb);
}

TEST_F(KeyboardHost, WithoutRectTheLayoutSizesTheKeyboard)
{
    showKeyboard();
    QWidget* kb = keyboardWidget();
    EXPECT_EQ(kb->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    ASSERT_TRUE(tvx::test::waitFor([&] {
        QApplication::processEvents();
        return kb->width() > 100 && kb->height() > 100;
    }));
    EXPECT_EQ(kbd->keyboardRect(), QRectF(kb->geometry()));
}

TEST_F(KeyboardHost, NewLayoutDeletesTheKeyboard)
{
    showKeyboard();
    QPointer<QWidget> first = keyboardWidget();

    QWidget second;
    second.setGeometry(0, 400, 800, 300);
    auto* layout2 = new QVBoxLayout(&second);
    kbd->setInputPanelLayout(layout2);
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(kbd->isVisible());
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 0, 0, 0));
    EXPECT_EQ(layout->count(), 0);

    kbd->showInputPanel();
    auto* kb = second.findChild<QWidget*>(QStringLiteral("Keyboard"));
    ASSERT_NE(kb, nullptr);
    EXPECT_GE(layout2->indexOf(kb), 0);
    EXPECT_EQ(keyboardWidget(), nullptr);

    // Setting a layout while none is alive leaves the keyboard alone.
    QPointer<QWidget> live = kb;
    delete layout2;
    kbd->setInputPanelLayout(layout);
    EXPECT_FALSE(live.isNull());
}

TEST_F(KeyboardHost, HostDeletesTheKeyboard)
{
    showKeyboard();
    delete keyboardWidget();
    EXPECT_FALSE(kbd->isVisible());
    EXPECT_EQ(kbd->keyboardRect(), QRectF(0, 0, 0, 0));
    kbd->showInputPanel();
    ASSERT_NE(keyboardWidget(), nullptr);
    EXPECT_TRUE(kbd->isVisible());
    click("Bnt0");
    EXPECT_EQ(rec.keys, std::vector<std::string>{"q"});
}

TEST_F(KeyboardHost, KeyboardKeepsTheDispatcherItWasMadeWith)
{
    // Made before any dispatcher: its keys are dropped.
    kbd->setInputPanelLayout(layout);
    kbd->showInputPanel();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    click("Bnt0");
    kbd->setEventDispatcher(&rec);
    click("Bnt1");
    EXPECT_TRUE(rec.keys.empty());

    // A new keyboard takes the dispatcher given since.
    delete keyboardWidget();
    kbd->showInputPanel();
    click("Bnt1");
    Recorder later;
    kbd->setEventDispatcher(&later);
    click("Bnt2");
    EXPECT_EQ(rec.keys, (std::vector<std::string>{"w", "e"}));
    EXPECT_TRUE(later.keys.empty());
}

TEST_F(KeyboardHost, HideKeyHidesTheKeyboard)
{
    showKeyboard();
    click("BtnHide");
    EXPECT_EQ(rec.keys, std::vector<std::string>{"KEY_HIDE"});
    EXPECT_FALSE(kbd->isVisible());
    kbd->showInputPanel();
    EXPECT_TRUE(kbd->isVisible());
}
