// The program as a whole: waits for the runtime directory, publishes the
// bus interface on the user bus and creates the output window and the
// compositor.
#pragma once

#include "OrdaneGlLoader.h"
#include "OrdaneRequests.h"

#include <QGuiApplication>

class Ordane;
class OrdaneRequests;
class OrdaneWin;
class QDBusConnection;

class OrdaneApp : public QGuiApplication {
    Q_OBJECT
public:
    static constexpr const char* kService = "com.kestrova.Ordane";
    static constexpr const char* kPath = "/com/kestrova/Ordane";
    static constexpr const char* kConnectionName = "ordane_session_bus";

    OrdaneApp(int& argc, char** argv);
    ~OrdaneApp() override;

    // glLoader (or null): the GL driver's loader started before this
    // object, ended once the window's GL display is ready; it outlives
    // this object.
    void init(OrdaneGlLoader* glLoader = nullptr);

    bool scrSaverState() const;
    uint idleTime() const;
    void setIdleTime(qint64 ms);
    bool ready() const;
    uint rotation() const;
    uint screenHeight() const;
    uint screenWidth() const;
    uint dpmsState() const;

    OrdaneWin* window() const { return m_window; }
    Ordane* compositor() const { return m_compositor; }

signals:
    void IdleNotify(bool state);
    void ReadyNotify();
    void OrientationChanged();

public slots:
    void EnableScrSaver();
    void DisableScrSaver();
    void SetIdleTimeSec(uint idle);
    void SetRotation(uint rotation);
    void EmulateInputEvent();
    void SetDpmsState(uint state);

private slots:
    // Applies what the bus interface's callers asked for since the last
    // update, in order (see OrdaneRequests.h).
    void applyBusRequests();
    // The state the bus interface's properties read, published when a part
    // of it changed.
    void publishState();

private:
    OrdaneRequests::State currentState() const;
    // False (and logged why) when the output window could get no OpenGL
    // context.
    bool canMakeGlContext() const;
    void connectDBus();
    void registerOnBus();

    OrdaneWin* m_window = nullptr;
    Ordane* m_compositor = nullptr;
    QDBusConnection* m_bus = nullptr;
    // Serves the bus interface on the bus library's thread.
    OrdaneRequests* m_requests = nullptr;
    OrdaneRequests::State m_published;
    unsigned m_startAttempts = 0;
    // init has made the window and the compositor.
    bool m_started = false;
    // The socket name's bytes as given on the command line.
    QByteArray m_rawSocketName;
    // Ended once the window's GL display is ready.
    OrdaneGlLoader* m_glLoader = nullptr;
};
