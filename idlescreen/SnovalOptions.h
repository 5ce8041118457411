// The idle screen's command line: whether the boot logos are shown and
// where and how fast the boot animation plays.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace snoval {

struct Options {
    bool showLogos = false;
    int animationX = 0;
    int animationY = 0;
    quint64 animationDelay = 0;
};

// The parser with the program's options. parse() fills the options from an
// argument list (program name first) and tells what the caller has to do.
class OptionParser {
public:
    enum class Outcome { Run, Help, Version, Error };

    OptionParser();
    Outcome parse(const QStringList& arguments);

    const Options& options() const { return opts; }
    // Why parsing failed (Outcome::Error), as the parser words it.
    QString errorText() const { return error; }
    // Arguments that were dropped and values that were not numbers.
    const QStringList& warnings() const { return warns; }
    QCommandLineParser& parser() { return cmd; }

private:
    void readValues();

    QCommandLineParser cmd;
    Options opts;
    QString error;
    QStringList warns;
};

} // namespace snoval
