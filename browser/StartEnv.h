// The browser's process environment, prepared from the command line and the
// environment file before any toolkit object exists.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace plumex {

// The environment file read at start; NAME=VALUE lines.
inline constexpr const char* kEnvFile = "/mnt/config/plumex";
// Folder of the input-method module that hosts the on-screen keyboard.
inline constexpr const char* kInputMethodDir = "/usr/lib/trelvin";

// What the pre-scan of the raw command line finds.
struct PreScan {
    bool vkeyboard = false;
    bool devmode = false;
    bool disablePinch = false;
    int devport = 0;
    QStringList warnings;
};

// Looks at every argument (the program name too), ASCII, lower-cased.
PreScan preScanArguments(int argc, const char* const* argv);

// The assignments of an environment file's text: lines with exactly one
// "=", in file order. Other lines are left out.
QList<QPair<QByteArray, QByteArray>> parseEnvFile(const QByteArray& text);

// Reads the environment file: a regular file of at most kEnvFileMax bytes.
// A missing file gives an empty text and no warning; anything else that
// keeps it from being read gives a warning.
inline constexpr qint64 kEnvFileMax = 64 * 1024;
QByteArray readEnvFile(const QString& path, QStringList* warnings);

// Sets the process environment from the pre-scan and the environment file:
// QT_IM_MODULE, QTWEBENGINE_REMOTE_DEBUGGING (developer mode with a port in
// 1000..65535), the file's variables, and QTWEBENGINE_CHROMIUM_FLAGS.
// Returns true when the input-method folder is to be added to the library
// paths (virtual keyboard requested).
bool prepareEnvironment(const PreScan& scan, const QString& envFile, QStringList* warnings);

} // namespace plumex
