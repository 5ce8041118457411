// The idle screen's bus interface com.kestrova.Snoval: each method stores
// what it asks for in the requests object (see SnovalRequests.h), whose
// thread it runs in.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QString>

class SnovalRequests;

class SnovalAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.kestrova.Snoval")

public:
    explicit SnovalAdaptor(SnovalRequests* parent);
    ~SnovalAdaptor() override;

public slots:
    void DisableAnimation();
    void EnableAnimation();
    void Exit();
    void SetZrStatus(int status);
    void SetTextMsg(const QString& msg);

private:
    SnovalRequests* const requests;
};
