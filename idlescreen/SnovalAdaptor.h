// The idle screen's bus interface com.kestrova.Snoval: each method calls the
// application's slot of the same name.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QString>

class Snoval;

class SnovalAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.kestrova.Snoval")

public:
    explicit SnovalAdaptor(Snoval* parent);
    ~SnovalAdaptor() override;

public slots:
    void DisableAnimation();
    void EnableAnimation();
    void Exit();
    void SetZrStatus(int status);
    void SetTextMsg(const QString& msg);
};
