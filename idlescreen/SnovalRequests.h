// What callers of the idle screen's bus interface ask for, kept on the bus
// library's own thread. Any client of the session bus may send calls as
// fast as it likes without waiting for the answers: the library reads them
// on its thread, and a call handled by an object of the GUI thread stays
// in that thread's queue, with its whole message, until the GUI thread
// gets to it. Such a queue grows without bound, and once the messages held
// exceed the bus library's limit it stops reading the connection, for good
// (it would start again from the thread that frees the message, which the
// toolkit refuses for the GUI thread). Here every call is answered on the
// bus thread, where its message is freed at once: it only stores the
// latest state asked for (the text already cut to its bound) and asks the
// GUI thread for one update whenever none is pending, so that the GUI
// thread's work for a burst of calls is one update.
#pragma once

#include <QObject>
#include <QString>

#include <mutex>

class QThread;

class SnovalRequests : public QObject {
    Q_OBJECT

public:
    // What has been asked for since the GUI thread last took it.
    struct Pending {
        bool hasText = false;
        QString text; // cut to the bound
        // Texts that were cut, and the length of the last of them.
        int textsCut = 0;
        int lastCutLength = 0;
        bool hasAnimation = false;
        bool animation = false;
        bool hasZrStatus = false;
        int zrStatus = 0;
        bool exit = false;
    };

    // target's slot `slot` (no arguments) is called, queued, for each update.
    SnovalRequests(QObject* target, const char* slot, int maxTextChars);
    ~SnovalRequests() override;

    // The thread that reads and dispatches the session bus's messages; null
    // when it cannot be told or is the calling thread (then the requests
    // are taken in the calling thread, as calls of an object there).
    static QThread* sessionBusThread();

    // From the bus interface (any thread).
    void setText(const QString& text);
    void setAnimation(bool on);
    void setZrStatus(int status);
    void exit();

    // From the target's thread: what is pending, which is then cleared; a
    // later request asks for a new update.
    Pending take();
    // No update is asked for any more (before the target goes).
    void detach();

private:
    // With the lock held: asks for an update unless one is pending.
    void askForUpdate();

    std::mutex lock;
    Pending pending;
    bool updateAsked = false;
    QObject* target;
    const char* const slot;
    const int maxTextChars;
};
