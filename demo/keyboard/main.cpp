// klavro-demo <plug-in file>: a small host for the on-screen keyboard. It
// loads the plug-in as the input method would, shows the keyboard below a
// text line and types the key texts into it. On standard output it prints
//   button <name> <x> <y>   the screen centre of every key, once on screen
//   ready
//   key <text>              every key text received
//   entered <line>          the line when the enter key came
#include "klavro/KeyboardIf.h"

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPluginLoader>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

void out(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class LineDispatcher : public EventDispatcherIf {
public:
    LineDispatcher(QLineEdit* line, KeyboardIf* keyboard) : line(line), keyboard(keyboard) {}

    void dispatchKey(const std::string& key) override
    {
        const QString text = QString::fromStdString(key);
        out(QStringLiteral("key ") + text);
        auto special = specialKeyMap.find(key);
        if (special == specialKeyMap.end()) {
            line->insert(text);
            return;
        }
        switch (special->second) {
        case KEY_BACKSPACE:
            line->backspace();
            break;
        case KEY_LEFT:
            line->cursorBackward(false);
            break;
        case KEY_RIGHT:
            line->cursorForward(false);
            break;
        case KEY_ENTER:
            out(QStringLiteral("entered ") + line->text());
            line->clear();
            break;
        case KEY_HIDE:
            keyboard->hideInputPanel();
            break;
        default:
            break;
        }
    }

private:
    QLineEdit* line;
    KeyboardIf* keyboard;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: klavro-demo <plug-in file>\n");
        return 2;
    }
    // A relative name would be searched in the library paths.
    QPluginLoader loader(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    auto* keyboard = qobject_cast<KeyboardIf*>(loader.instance());
    if (!keyboard) {
        std::fprintf(stderr, "klavro-demo: cannot load the keyboard: %s\n", qPrintable(loader.errorString()));
        return 1;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("klavro-demo"));
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit;
    line->setPlaceholderText(QStringLiteral("type on the keyboard below"));
    layout->addWidget(line, 1);
    auto* show = new QPushButton(QStringLiteral("Keyboard"));
    show->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(show);
    LineDispatcher dispatcher(line, keyboard);
    QObject::connect(show, &QPushButton::clicked, [keyboard] { keyboard->showInputPanel(); });

    keyboard->setInputPanelLayout(layout);
    keyboard->setEventDispatcher(&dispatcher);
    keyboard->setKeyboardRect(QRect(0, 0, 1000, 300));
    keyboard->showInputPanel();
    window.setGeometry(0, 0, 1000, 420);
    window.show();
    line->setFocus();

    // Key positions once the window is on screen and laid out.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed())
            return;
        poll.stop();
        for (QPushButton* b : window.findChildren<QPushButton*>()) {
            if (b == show)
                continue;
            const QPoint c = b->mapToGlobal(b->rect().center());
            out(QStringLiteral("button %1 %2 %3").arg(b->objectName()).arg(c.x()).arg(c.y()));
        }
        out(QStringLiteral("ready"));
    });
    poll.start(50);
    return app.exec();
}
