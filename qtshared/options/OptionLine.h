// What the browser's and the idle screen's command lines share: the
// parser's set-up from a table of options, the lower-casing of option names,
// the parse that drops unknown options, and the digit check of numbers.
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstddef>

namespace optionline {

struct OptionDef {
    const char* shortName;
    const char* longName;
    const char* description; // translated in the context "CommandlineOptionDescriptions"
    const char* comment;     // the translation's disambiguation, or null
};

// The description "Plumex", help and version, and the options of the
// table, each with its long name as value name.
void setUp(QCommandLineParser& cmd, const OptionDef* defs, std::size_t count);

// Option names before "=" lower-cased, the rest kept; arguments without
// "=" after their first character lower-cased whole.
QStringList normalizeArguments(const QStringList& arguments);

// True when text holds only decimal digits from the index from on, and at
// least one.
bool allDigits(const QString& text, int from = 0);

// Parses the arguments (program name first) normalised; each argument that
// introduces an unknown option is dropped with the warning
// "<program>: unknown option '<argument>' ignored". False with the parser's
// error text when the rest does not parse.
bool parse(QCommandLineParser& cmd, const QStringList& arguments, const QString& program, QStringList* warnings,
           QString* error);

} // namespace optionline
