/*
 * Builds the process environment in two steps. The raw arguments are first reduced to a few flags
 * and a port; prepareEnvironment then writes variables from these and from the environment file,
 * which is read whole, split into assignments and applied in file order. Later writes win, so the
 * order of the steps decides which source prevails. Problems become warnings and do not stop the
 * start.
 */
#include "StartEnv.h"

#include "RegularFile.h"

#include <QtGlobal>

namespace plumex {

namespace {

bool isDecimal(const QByteArray& s)
{
    // Without this test the loop would accept an empty value as a number.
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

PreScan preScanArguments(int argc, const char* const* argv)
{
    PreScan scan;
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        const QByteArray arg = QByteArray(argv[i]).toLower();
        if (arg == "-k=true" || arg == "--vkeyboard=true") {
            scan.vkeyboard = true;
        } else if (arg == "-d=true" || arg == "--devmode=true") {
            scan.devmode = true;
        } else if (arg.contains("-p=") || arg.contains("--devport=")) {
            // The match may sit anywhere in the argument; the value is the text between the first
            // and second "=".
            const QList<QByteArray> parts = arg.split('=');
            if (parts.size() >= 2) {
                // A port is a plain decimal number; anything else is 0.
                const QByteArray& value = parts.at(1);
                bool ok = false;
                // Checking the digits first refuses signs and spaces that toInt would accept. A
                // number too large for int passes that check but leaves ok false, so it also ends
                // as 0 with a warning.
                const int port = isDecimal(value) ? value.toInt(&ok, 10) : 0;
                scan.devport = ok ? port : 0;
                if (!ok)
                    scan.warnings << QStringLiteral("Plumex: devport: '%1' is not a port number; no remote debugging")
                                         .arg(QString::fromLatin1(value));
            }
        } else if (arg == "-z=true" || arg == "--disable-pinch=true") {
            scan.disablePinch = true;
        }
    }
    return scan;
}

QList<QPair<QByteArray, QByteArray>> parseEnvFile(const QByteArray& text)
{
    QList<QPair<QByteArray, QByteArray>> out;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // split() gives one empty entry after a final line feed: no line.
        if (i == lines.size() - 1 && lines.at(i).isEmpty())
            break;
        // "A=" is kept with an empty value, while "A=b=c" splits into three parts and is dropped.
        const QList<QByteArray> parts = lines.at(i).split('=');
        if (parts.size() == 2)
            out.append({parts.at(0), parts.at(1)});
    }
    return out;
}

QByteArray readEnvFile(const QString& path, QStringList* warnings)
{
    auto warn = [&](const QString& why) {
        if (warnings)
            *warnings << QStringLiteral("Plumex: environment file %1: %2").arg(path, why);
    };
    // Never blocks on a FIFO or a device that sits where the file should be.
    QByteArray text;
    const regularfile::Result read = regularfile::readRegular(path, kEnvFileMax, &text);
    switch (read.outcome) {
    case regularfile::Outcome::Ok:
    case regularfile::Outcome::Missing: break;
    case regularfile::Outcome::NotRegular: warn(QStringLiteral("not a regular file; skipped")); break;
    case regularfile::Outcome::TooLarge: warn(QStringLiteral("larger than %1 bytes; skipped").arg(kEnvFileMax)); break;
    case regularfile::Outcome::Unopenable:
    case regularfile::Outcome::ReadError: warn(read.reason); break;
    }
    // Every failure gives the same empty text as a missing file, hence no assignments.
    return read.ok() ? text : QByteArray();
}

bool prepareEnvironment(const PreScan& scan, const QString& envFile, QStringList* warnings)
{
    // Set before the file is applied, so a line there can still replace it; the same holds for the
    // debugging address below.
    qputenv("QT_IM_MODULE", scan.vkeyboard ? QByteArray("vkbd") : QByteArray());

    // A refused port arrives as 0 and fails this range.
    if (scan.devmode && scan.devport >= 1000 && scan.devport <= 65535)
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "0.0.0.0:" + QByteArray::number(scan.devport));

    for (const auto& [name, value] : parseEnvFile(readEnvFile(envFile, warnings))) {
        if (name.isEmpty() || name.contains('\0')) {
            if (warnings)
                *warnings << QStringLiteral("Plumex: environment file %1: a line without a variable name; skipped")
                                 .arg(envFile);
            continue;
        }
        // Flags add up instead of replacing: the file's value goes in front of what is already
        // set, so of two such lines the later one comes first.
        if (name == "QTWEBENGINE_CHROMIUM_FLAGS")
            qputenv(name.constData(), value + ' ' + qgetenv(name.constData()));
        else
            qputenv(name.constData(), value);
    }

    // Read back only after the loop so the file's flags are kept: "--a" in the file and "--b"
    // inherited end as "--a --b --touch-events=enabled".
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --touch-events=enabled";
    if (scan.disablePinch)
        flags += " --disable-pinch";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    return scan.vkeyboard;
}

} // namespace plumex
