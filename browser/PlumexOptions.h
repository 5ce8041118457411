// The browser's command-line options and what they set.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace plumex {

// The page opened when no usable start address was given.
inline constexpr const char* kMissingUrlPage = "file:///usr/share/plumex/missing_url.html";

struct Options {
    bool fullscreen = false;
    bool showBootLogo = false;
    quint64 animationX = 0;
    quint64 animationY = 0;
    quint64 animationDelay = 0;
    QUrl startUrl;
    bool devMode = false;
    bool shortcuts = false;
    bool viewportOverride = false;
    QString viewportContent;
};

// The parser with the browser's options. parse() fills the options from an
// argument list (program name first) and tells what the caller has to do.
class OptionParser {
public:
    enum class Outcome { Run, Help, Version, Error };

    OptionParser();
    Outcome parse(const QStringList& arguments);

    const Options& options() const { return opts; }
    // Why parsing failed (Outcome::Error), as the parser words it.
    QString errorText() const { return error; }
    // Values that were not usable and were replaced by their defaults.
    const QStringList& warnings() const { return warns; }
    QCommandLineParser& parser() { return cmd; }

    // Option names before "=" lower-cased, the rest kept; arguments without
    // "=" after their first character lower-cased whole.
    static QStringList normalizeArguments(const QStringList& arguments);
    // A list of digits that fits 64 bits, or 0 with a warning.
    static quint64 readUnsigned(const QString& text, const QString& what, QStringList* warnings);

private:
    void readValues();

    QCommandLineParser cmd;
    Options opts;
    QString error;
    QStringList warns;
};

} // namespace plumex
