/*
 * Turns the idle screen's command line into Options. The parser is set up once from the option
 * table; each parse clears the earlier results, looks for errors, then for help and version, and
 * reads the values only when the program is to run. A parse error ends it, while a bad animation
 * value adds a warning and counts as 0.
 */
#include "SnovalOptions.h"

#include "OptionLine.h"

#include <iterator>

namespace snoval {

namespace {

const optionline::OptionDef kOptions[] = {
    {"b", "showbootlogo", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Shows as start screen the bootlogo"),
     nullptr},
    {"a", "animationconf", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Animationconf"), nullptr},
};

// A decimal int (an optional sign, then digits), or 0 with a warning.
int readInt(const QString& text, const char* what, QStringList* warnings)
{
    const bool signedText = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+'));
    bool ok = false;
    // The digit check comes first because toInt alone would skip surrounding spaces; -12 is
    // checked from its second character. 2147483648 is all digits but overflows int, so ok is
    // false and 0 is returned.
    const int v = optionline::allDigits(text, signedText ? 1 : 0) ? text.toInt(&ok, 10) : 0;
    if (ok)
        return v;
    *warnings << QStringLiteral("Snoval: animationconf %1: '%2' is not a number; 0 is used")
                     .arg(QLatin1String(what), text);
    return 0;
}

// Digits that fit 64 bits, or 0 with a warning.
quint64 readUnsigned(const QString& text, const char* what, QStringList* warnings)
{
    bool ok = false;
    const quint64 v = optionline::allDigits(text) ? text.toULongLong(&ok, 10) : 0;
    if (ok)
        return v;
    *warnings << QStringLiteral("Snoval: animationconf %1: '%2' is not an unsigned number; 0 is used")
                     .arg(QLatin1String(what), text);
    return 0;
}

} // namespace

OptionParser::OptionParser() { optionline::setUp(cmd, kOptions, std::size(kOptions)); }

OptionParser::Outcome OptionParser::parse(const QStringList& arguments)
{
    opts = Options();
    error.clear();
    warns.clear();
    if (!optionline::parse(cmd, arguments, QStringLiteral("Snoval"), &warns, &error))
        return Outcome::Error;
    if (cmd.isSet(QStringLiteral("help")))
        return Outcome::Help;
    if (cmd.isSet(QStringLiteral("version")))
        return Outcome::Version;
    readValues();
    return Outcome::Run;
}

void OptionParser::readValues()
{
    // Only the exact word true shows the logos; without them animationconf is ignored, with no
    // warning.
    opts.showLogos = cmd.value(QStringLiteral("showbootlogo")) == QLatin1String("true");
    if (!opts.showLogos || !cmd.isSet(QStringLiteral("animationconf")))
        return;
    const QString conf = cmd.value(QStringLiteral("animationconf"));
    const QStringList parts = conf.split(QLatin1Char(','));
    // Empty parts count: 10,,50 has three and gives 10,0,50 with a warning, while 10,20 has two
    // and leaves all at 0.
    if (parts.size() != 3) {
        warns << QStringLiteral("Snoval: animationconf: '%1' is not x,y,delay; 0,0,0 is used").arg(conf);
        return;
    }
    opts.animationX = readInt(parts.at(0), "x", &warns);
    opts.animationY = readInt(parts.at(1), "y", &warns);
    opts.animationDelay = readUnsigned(parts.at(2), "delay", &warns);
}

} // namespace snoval
