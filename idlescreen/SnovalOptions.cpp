#include "SnovalOptions.h"

#include <QCoreApplication>

namespace snoval {

namespace {

struct OptionDef {
    const char* shortName;
    const char* longName;
    const char* description;
};

const OptionDef kOptions[] = {
    {"b", "showbootlogo", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Shows as start screen the bootlogo")},
    {"a", "animationconf", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Animationconf")},
};

// The option name an argument introduces: no leading dashes, nothing from "=".
QString optionNameOf(const QString& arg)
{
    if (!arg.startsWith(QLatin1Char('-')))
        return QString();
    int start = 0;
    while (start < arg.size() && arg.at(start) == QLatin1Char('-'))
        ++start;
    const int eq = arg.indexOf(QLatin1Char('='), start);
    return arg.mid(start, eq < 0 ? -1 : eq - start);
}

bool allDigits(const QString& text, int from)
{
    if (text.size() <= from)
        return false;
    for (int i = from; i < text.size(); ++i)
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    return true;
}

// A decimal int (an optional sign, then digits), or 0 with a warning.
int readInt(const QString& text, const char* what, QStringList* warnings)
{
    const bool signedText = text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+'));
    bool ok = false;
    const int v = allDigits(text, signedText ? 1 : 0) ? text.toInt(&ok, 10) : 0;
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
    const quint64 v = allDigits(text, 0) ? text.toULongLong(&ok, 10) : 0;
    if (ok)
        return v;
    *warnings << QStringLiteral("Snoval: animationconf %1: '%2' is not an unsigned number; 0 is used")
                     .arg(QLatin1String(what), text);
    return 0;
}

} // namespace

OptionParser::OptionParser()
{
    cmd.setApplicationDescription(QStringLiteral("Plumex"));
    cmd.addHelpOption();
    cmd.addVersionOption();
    for (const OptionDef& d : kOptions) {
        const QString longName = QString::fromLatin1(d.longName);
        cmd.addOption(QCommandLineOption({QString::fromLatin1(d.shortName), longName},
                                         QCoreApplication::translate("CommandlineOptionDescriptions", d.description),
                                         longName));
    }
}

QStringList OptionParser::normalizeArguments(const QStringList& arguments)
{
    QStringList out;
    out.reserve(arguments.size());
    for (const QString& arg : arguments) {
        const int eq = arg.indexOf(QLatin1Char('='));
        if (eq > 0)
            out << arg.left(eq).toLower() + arg.mid(eq);
        else
            out << arg.toLower();
    }
    return out;
}

OptionParser::Outcome OptionParser::parse(const QStringList& arguments)
{
    opts = Options();
    error.clear();
    warns.clear();
    QStringList args = normalizeArguments(arguments);

    // Unknown options are dropped, each argument that introduces one.
    if (!cmd.parse(args) && !cmd.unknownOptionNames().isEmpty()) {
        const QStringList unknown = cmd.unknownOptionNames();
        for (int i = args.size() - 1; i >= 1; --i) {
            const QString name = optionNameOf(args.at(i));
            if (!name.isEmpty() && unknown.contains(name)) {
                warns << QStringLiteral("Snoval: unknown option '%1' ignored").arg(args.at(i));
                args.removeAt(i);
            }
        }
    }
    if (!cmd.parse(args)) {
        error = cmd.errorText();
        return Outcome::Error;
    }
    if (cmd.isSet(QStringLiteral("help")))
        return Outcome::Help;
    if (cmd.isSet(QStringLiteral("version")))
        return Outcome::Version;
    readValues();
    return Outcome::Run;
}

void OptionParser::readValues()
{
    opts.showLogos = cmd.value(QStringLiteral("showbootlogo")) == QLatin1String("true");
    if (!opts.showLogos || !cmd.isSet(QStringLiteral("animationconf")))
        return;
    const QString conf = cmd.value(QStringLiteral("animationconf"));
    const QStringList parts = conf.split(QLatin1Char(','));
    if (parts.size() != 3) {
        warns << QStringLiteral("Snoval: animationconf: '%1' is not x,y,delay; 0,0,0 is used").arg(conf);
        return;
    }
    opts.animationX = readInt(parts.at(0), "x", &warns);
    opts.animationY = readInt(parts.at(1), "y", &warns);
    opts.animationDelay = readUnsigned(parts.at(2), "delay", &warns);
}

} // namespace snoval
