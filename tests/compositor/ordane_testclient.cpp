// A small Wayland client for the compositor tests: a window in one colour
// (optionally with a red 100 x 100 marker in its top-left corner) that
// reports what it receives on standard output, one line per event, and
// takes commands from a FIFO:
//   color NAME | dialog NAME | quit
//   ordane_testclient [--color NAME] [--size WxH] [--fullscreen] [--marker]
//                     [--control FIFO]
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QSocketNotifier>
#include <QTouchEvent>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

class TestWindow : public QRasterWindow {
public:
    TestWindow(const QString& name, const QColor& color, bool marker)
        : m_name(name), m_color(color), m_marker(marker)
    {
        connect(this, &QWindow::activeChanged, this,
                [this] { report("%s active %d", qPrintable(m_name), isActive() ? 1 : 0); });
    }
    void setColor(const QColor& c)
    {
        m_color = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), m_color);
        if (m_marker)
            p.fillRect(QRect(0, 0, 100, 100), Qt::red);
        report("%s painted %s %dx%d", qPrintable(m_name), qPrintable(m_color.name()), width(), height());
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        report("%s press %d %d", qPrintable(m_name), qRound(e->localPos().x()), qRound(e->localPos().y()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        report("%s release %d %d", qPrintable(m_name), qRound(e->localPos().x()), qRound(e->localPos().y()));
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        report("%s key %d", qPrintable(m_name), e->key());
    }
    void touchEvent(QTouchEvent* e) override
    {
        if (e->type() == QEvent::TouchBegin && !e->touchPoints().isEmpty()) {
            const QPointF p = e->touchPoints().first().pos();
            report("%s touch %d %d", qPrintable(m_name), qRound(p.x()), qRound(p.y()));
        }
        e->accept();
    }

private:
    QString m_name;
    QColor m_color;
    bool m_marker;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QColor color(Qt::green);
    QSize size(400, 300);
    bool fullscreen = false, marker = false;
    QString control, name = QStringLiteral("main");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--color" && hasValue) {
            color = QColor(args[++i]);
        } else if (a == "--size" && hasValue) {
            const QStringList wh = args[++i].split('x');
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(), wh[1].toInt());
        } else if (a == "--fullscreen") {
            fullscreen = true;
        } else if (a == "--marker") {
            marker = true;
        } else if (a == "--control" && hasValue) {
            control = args[++i];
        } else if (a == "--name" && hasValue) {
            name = args[++i];
        }
    }

    TestWindow window(name, color, marker);
    window.resize(size);
    std::vector<std::unique_ptr<TestWindow>> dialogs;

    std::unique_ptr<QSocketNotifier> notifier;
    int fd = -1;
    QByteArray pending;
    if (!control.isEmpty()) {
        // Read-write, so the FIFO never reports end of file between writers.
        fd = ::open(control.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
                char buf[256];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    pending.append(buf, int(n));
                int nl;
                while ((nl = pending.indexOf('\n')) >= 0) {
                    const QList<QByteArray> cmd = pending.left(nl).trimmed().split(' ');
                    pending.remove(0, nl + 1);
                    if (cmd.value(0) == "color") {
                        window.setColor(QColor(QString::fromLatin1(cmd.value(1))));
                    } else if (cmd.value(0) == "dialog") {
                        auto d = std::make_unique<TestWindow>(name + "-dialog", QColor(QString::fromLatin1(cmd.value(1))),
                                                              false);
                        d->setTransientParent(&window);
                        d->resize(200, 100);
                        d->show();
                        dialogs.push_back(std::move(d));
                    } else if (cmd.value(0) == "quit") {
                        QCoreApplication::quit();
                    }
                }
            });
        }
    }

    if (fullscreen)
        window.showFullScreen();
    else
        window.show();
    report("%s started", qPrintable(name));
    const int rc = app.exec();
    if (fd >= 0)
        ::close(fd);
    // Ends here, without the toolkit's tear-down: the Wayland platform's
    // display, when destroyed, can wait for ever for its event thread (which
    // waits for a read the GUI thread prepared and never made), and a test
    // that waits for the client's end would wait with it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc);
}
