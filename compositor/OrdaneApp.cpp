#include "OrdaneApp.h"

#include "Ordane.h"
#include "OrdaneAdaptor.h"
#include "OrdaneWin.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

namespace {

constexpr int kRuntimeDirRetryMs = 1000;
constexpr unsigned kRuntimeDirRetries = 4;
constexpr int kBusRetryMs = 100;

} // namespace

OrdaneApp::OrdaneApp(int& argc, char** argv) : QGuiApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Ordane"));
    setApplicationVersion(QStringLiteral("0.1.0"));
    new OrdaneAdaptor(this);
}

OrdaneApp::~OrdaneApp()
{
    // Before the platform (and its display) goes.
    m_glLoader.wait();
    if (m_bus) {
        m_bus->unregisterService(QString::fromLatin1(kService));
        m_bus->unregisterObject(QString::fromLatin1(kPath));
    }
    if (m_compositor) {
        if (m_window && m_window->isValid())
            m_window->makeCurrent();
        m_compositor->closeClients();
    }
    delete m_window;
    m_window = nullptr;
    delete m_compositor;
    m_compositor = nullptr;
    if (m_bus) {
        delete m_bus;
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnectionName));
    }
}

void OrdaneApp::init()
{
    // Qt falls back to a folder of its own when XDG_RUNTIME_DIR cannot be
    // used, but the Wayland socket goes into XDG_RUNTIME_DIR: only that
    // folder will do when it is named.
    const QString runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString named = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QFileInfo info(runtimeDir);
    if (runtimeDir.isEmpty() || !info.isDir() || !info.isReadable() ||
        (!named.isEmpty() && QFileInfo(named).canonicalFilePath() != info.canonicalFilePath())) {
        QTimer::singleShot(kRuntimeDirRetryMs, this, [this] {
            if (m_startAttempts > kRuntimeDirRetries) {
                exit(-1);
                return;
            }
            ++m_startAttempts;
            init();
        });
        return;
    }

    // The window's GL display is made ready meanwhile.
    m_glLoader.start();
    connectDBus();

    m_window = new OrdaneWin;
    connect(m_window, &OrdaneWin::IdleNotify, this, &OrdaneApp::IdleNotify);
    m_compositor = new Ordane(m_window);
    connect(m_compositor, &QWaylandCompositor::createdChanged, this, &OrdaneApp::ReadyNotify);
    connect(m_window, &OrdaneWin::OrientationChanged, this, &OrdaneApp::OrientationChanged);
    m_window->setCompositor(m_compositor);
    m_compositor->create();
    // Without a window manager nobody sizes a full-screen window.
    m_window->setGeometry(m_window->screen()->geometry());
    m_window->showFullScreen();
}

void OrdaneApp::connectDBus()
{
    const QString name = QString::fromLatin1(kConnectionName);
    if (!m_bus)
        m_bus = new QDBusConnection(name);
    *m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    registerOnBus();
}

void OrdaneApp::registerOnBus()
{
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString name = QString::fromLatin1(kConnectionName);
    if (m_bus->isConnected() && m_bus->registerObject(path, this, QDBusConnection::ExportAdaptors) &&
        m_bus->registerService(service))
        return;
    // Not connected, or the path or the name is taken: start over on a new
    // connection a little later. The display works meanwhile.
    m_bus->unregisterService(service);
    m_bus->unregisterObject(path);
    QDBusConnection::disconnectFromBus(name);
    QTimer::singleShot(kBusRetryMs, this, [this, name] {
        *m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        registerOnBus();
    });
}

bool OrdaneApp::scrSaverState() const { return m_window && m_window->isScreenSaverActive(); }
uint OrdaneApp::idleTime() const { return m_window ? uint(m_window->idleTime()) : 0u; }
void OrdaneApp::setIdleTime(uint ms)
{
    if (m_window)
        m_window->setIdleTime(ms);
}
bool OrdaneApp::ready() const { return m_compositor && m_compositor->isCreated(); }
uint OrdaneApp::rotation() const { return m_compositor ? m_compositor->rotation() : 0u; }
uint OrdaneApp::screenHeight() const { return m_compositor ? m_compositor->screenHeight() : 0u; }
uint OrdaneApp::screenWidth() const { return m_compositor ? m_compositor->screenWidth() : 0u; }
uint OrdaneApp::dpmsState() const { return m_window ? uint(m_window->dpmsState()) : 0u; }

void OrdaneApp::EnableScrSaver()
{
    if (m_window)
        m_window->setScreenSaverEnabled(true);
}

void OrdaneApp::DisableScrSaver()
{
    if (m_window)
        m_window->setScreenSaverEnabled(false);
}

void OrdaneApp::SetIdleTimeSec(uint idle)
{
    if (m_window)
        m_window->setIdleTime(qint64(idle) * 1000);
}

void OrdaneApp::SetRotation(uint rotation)
{
    if (m_compositor)
        m_compositor->setRotation(rotation);
}

void OrdaneApp::EmulateInputEvent()
{
    if (m_window)
        m_window->wakeUp();
}

void OrdaneApp::SetDpmsState(uint state)
{
    if (m_window && state <= 3)
        m_window->setDpmsState(int(state));
}
