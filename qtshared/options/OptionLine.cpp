/*
 * Fills a command-line parser from a table of options and runs it so that an unknown option costs
 * a warning instead of a failed parse. Arguments are lower-cased first, then parsed to learn which
 * names are unknown, stripped of those and parsed again; the last parse decides the result.
 */
#include "OptionLine.h"

#include <QCommandLineOption>
#include <QCoreApplication>

namespace optionline {

namespace {

// The option name an argument introduces: no leading dashes, nothing from "=".
QString optionNameOf(const QString& arg)
{
    if (!arg.startsWith(QLatin1Char('-')))
        return QString();
    int start = 0;
    while (start < arg.size() && arg.at(start) == QLatin1Char('-'))
        ++start;
    const int eq = arg.indexOf(QLatin1Char('='), start);
    // A length of -1 takes the rest. "--url=a=b" has start 2 and eq 5, so the name is "url".
    return arg.mid(start, eq < 0 ? -1 : eq - start);
}

} // namespace

void setUp(QCommandLineParser& cmd, const OptionDef* defs, std::size_t count)
{
    cmd.setApplicationDescription(QStringLiteral("Plumex"));
    cmd.addHelpOption();
    cmd.addVersionOption();
    for (std::size_t i = 0; i < count; ++i) {
        const OptionDef& d = defs[i];
        const QString longName = QString::fromLatin1(d.longName);
        // A non-empty value name makes the option expect a value.
        cmd.addOption(QCommandLineOption({QString::fromLatin1(d.shortName), longName},
                                         QCoreApplication::translate("CommandlineOptionDescriptions", d.description,
                                                                     d.comment),
                                         longName));
    }
}

QStringList normalizeArguments(const QStringList& arguments)
{
    QStringList out;
    out.reserve(arguments.size());
    for (const QString& arg : arguments) {
        const int eq = arg.indexOf(QLatin1Char('='));
        // An "=" at index 0 has no name before it, so that argument is lower-cased whole.
        if (eq > 0)
            out << arg.left(eq).toLower() + arg.mid(eq);
        else
            out << arg.toLower();
    }
    return out;
}

bool allDigits(const QString& text, int from)
{
    // Also keeps an empty text, or a from past the end, from passing as digits.
    if (text.size() <= from)
        return false;
    for (int i = from; i < text.size(); ++i)
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    return true;
}

bool parse(QCommandLineParser& cmd, const QStringList& arguments, const QString& program, QStringList* warnings,
           QString* error)
{
    QStringList args = normalizeArguments(arguments);
    // The remaining arguments are kept as they were given.
    if (!cmd.parse(args) && !cmd.unknownOptionNames().isEmpty()) {
        const QStringList unknown = cmd.unknownOptionNames();
        // Runs backwards so that a removal does not shift the indexes still to be visited, and
        // stops before the program name at 0. Warnings therefore come last argument first.
        for (int i = args.size() - 1; i >= 1; --i) {
            const QString name = optionNameOf(args.at(i));
            // A bare "-" or "--" gives an empty name and stays.
            if (!name.isEmpty() && unknown.contains(name)) {
                *warnings << QStringLiteral("%1: unknown option '%2' ignored").arg(program, args.at(i));
                args.removeAt(i);
            }
        }
    }
    if (cmd.parse(args))
        return true;
    *error = cmd.errorText();
    return false;
}

} // namespace optionline
