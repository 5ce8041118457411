// The compositor's bus interface com.kestrova.Ordane: each method checks
// its arguments and stores what it asks for in the requests object (see
// OrdaneRequests.h), whose thread it runs in; the properties read the state
// the application published there.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>

class OrdaneRequests;

class OrdaneAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.kestrova.Ordane")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"com.kestrova.Ordane\">\n"
                "    <method name=\"EnableScrSaver\"/>\n"
                "    <method name=\"DisableScrSaver\"/>\n"
                "    <method name=\"SetIdleTimeSec\">\n"
                "      <arg name=\"idle\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"SetRotation\">\n"
                "      <arg name=\"rotation\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <method name=\"EmulateInputEvent\"/>\n"
                "    <method name=\"SetDpmsState\">\n"
                "      <arg name=\"state\" type=\"u\" direction=\"in\"/>\n"
                "    </method>\n"
                "    <signal name=\"IdleNotify\">\n"
                "      <arg name=\"state\" type=\"b\"/>\n"
                "    </signal>\n"
                "    <signal name=\"ReadyNotify\"/>\n"
                "    <signal name=\"OrientationChanged\"/>\n"
                "    <property name=\"ScrSaverState\" type=\"b\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"IdleTime\" type=\"u\" access=\"readwrite\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"Ready\" type=\"b\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"Rotation\" type=\"u\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"ScreenHeight\" type=\"u\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"ScreenWidth\" type=\"u\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "    <property name=\"DpmsState\" type=\"u\" access=\"read\">\n"
                "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"/>\n"
                "    </property>\n"
                "  </interface>\n")
    Q_PROPERTY(uint DpmsState READ dpmsState)
    Q_PROPERTY(uint IdleTime READ idleTime WRITE setIdleTime)
    Q_PROPERTY(bool Ready READ ready)
    Q_PROPERTY(uint Rotation READ rotation)
    Q_PROPERTY(bool ScrSaverState READ scrSaverState)
    Q_PROPERTY(uint ScreenHeight READ screenHeight)
    Q_PROPERTY(uint ScreenWidth READ screenWidth)
public:
    explicit OrdaneAdaptor(OrdaneRequests* parent);
    ~OrdaneAdaptor() override;

    uint dpmsState() const;
    uint idleTime() const;
    void setIdleTime(uint value);
    bool ready() const;
    uint rotation() const;
    bool scrSaverState() const;
    uint screenHeight() const;
    uint screenWidth() const;

signals:
    void IdleNotify(bool state);
    void OrientationChanged();
    void ReadyNotify();

public slots:
    void DisableScrSaver();
    void EmulateInputEvent();
    void EnableScrSaver();
    // The message parameter is not part of the bus signature; it carries
    // the error reply for values out of range.
    void SetDpmsState(uint state, const QDBusMessage& msg);
    void SetIdleTimeSec(uint idle);
    void SetRotation(uint rotation, const QDBusMessage& msg);

private:
    // Refuses a value above 3 with an error reply; true when it is taken.
    bool inRange(uint value, const char* what, const QDBusMessage& msg);

    OrdaneRequests* const requests;
};
