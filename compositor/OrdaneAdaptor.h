// The compositor's bus interface com.kestrova.Ordane: each method checks
// its arguments and stores what it asks for in the requests object (see
// OrdaneRequests.h), whose thread it runs in and which answers it once it
// is applied. The interface's properties are served by OrdaneProperties,
// its signals sent by the application (OrdaneRequests::announce).
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusVariant>
#include <QString>
#include <QVariantMap>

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
public:
    explicit OrdaneAdaptor(OrdaneRequests* parent);
    ~OrdaneAdaptor() override;

public slots:
    void DisableScrSaver();
    void EmulateInputEvent();
    void EnableScrSaver();
    void SetDpmsState(uint state);
    void SetIdleTimeSec(uint idle);
    void SetRotation(uint rotation);

private:
    // Refuses a value above 3 with an error answer; true when it is taken.
    bool inRange(uint value, const char* what);

    OrdaneRequests* const requests;
};

// org.freedesktop.DBus.Properties of the compositor's object, served by the
// requests object as well: a property read answers once the requests
// received before it are applied, a write (IdleTime) once it is applied.
// The toolkit describes the interface itself.
class OrdaneProperties : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.Properties")
    Q_CLASSINFO("D-Bus Introspection", "")

public:
    explicit OrdaneProperties(OrdaneRequests* parent);
    ~OrdaneProperties() override;

public slots:
    QDBusVariant Get(const QString& interface, const QString& name);
    QVariantMap GetAll(const QString& interface);
    void Set(const QString& interface, const QString& name, const QDBusVariant& value);

private:
    OrdaneRequests* const requests;
};
