/*
 * Declares the command line options and turns the arguments into an Options value. The table is
 * registered with the parser once, in the constructor; parse() then reports one outcome, and only
 * for Run does readValues() fill in the options. Unusable addresses and numbers do not stop the
 * start: a fallback replaces them and a warning is kept for the caller.
 */
#include "PlumexOptions.h"

#include "OptionLine.h"

#include <iterator>

namespace plumex {

namespace {

using optionline::OptionDef;

// In the order the parser lists them.
const OptionDef kOptions[] = {
    {"s", "stylesheet", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "The application's stylesheet path"), nullptr},
    {"f", "fullscreen", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Start application in fullscreen mode"),
     nullptr},
    {"b", "showbootlogo", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Shows as start screen the bootlogo"),
     nullptr},
    {"a", "animationconf", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Animationconf"), nullptr},
    {"u", "url", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "The url to open at startup"),
     "Default is empty"},
    {"k", "vkeyboard", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Enables the virtual keyboard"), nullptr},
    {"d", "devmode", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Enables advanced development features"),
     nullptr},
    {"p", "devport",
     QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Sets the network port number for remote debugging."), nullptr},
    {"z", "disable-pinch",
     QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Disables compositor-accelerated touch-screen pinch gestures."),
     nullptr},
    {"c", "shortcuts", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Enable special shortcuts."), nullptr},
    {"m", "viewport", QT_TRANSLATE_NOOP("CommandlineOptionDescriptions", "Override viewport meta tag content"), nullptr},
};

} // namespace

OptionParser::OptionParser() { optionline::setUp(cmd, kOptions, std::size(kOptions)); }

QStringList OptionParser::normalizeArguments(const QStringList& arguments)
{
    return optionline::normalizeArguments(arguments);
}

quint64 OptionParser::readUnsigned(const QString& text, const QString& what, QStringList* warnings)
{
    bool ok = false;
    // Text that allDigits() refuses is not converted, so ok stays false. A number beyond 64 bits,
    // such as 18446744073709551616, fails in toULongLong() and gives 0 too, not a wrapped value.
    const quint64 v = optionline::allDigits(text) ? text.toULongLong(&ok, 10) : 0;
    if (ok)
        return v;
    // Callers may pass null to get the 0 without a message.
    if (warnings)
        *warnings << QStringLiteral("Plumex: %1: '%2' is not an unsigned number; 0 is used").arg(what, text);
    return 0;
}

OptionParser::Outcome OptionParser::parse(const QStringList& arguments)
{
    // Results of an earlier call are dropped first, so the parser can be used again; after Error,
    // Help or Version the options hold their defaults.
    opts = Options();
    error.clear();
    warns.clear();
    if (!optionline::parse(cmd, arguments, QStringLiteral("Plumex"), &warns, &error))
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
    const QLatin1String kTrue("true");
    // The comparison is exact: "True" or "1" leaves the option off, as an empty value does.
    opts.fullscreen = cmd.value(QStringLiteral("fullscreen")) == kTrue;

    const QString url = cmd.value(QStringLiteral("url"));
    // fromUserInput() adds a scheme to a bare host name. Empty text falls back silently; only text
    // that was given but cannot be used is reported.
    opts.startUrl = QUrl::fromUserInput(url);
    if (opts.startUrl.isEmpty() || !opts.startUrl.isValid()) {
        if (!url.isEmpty())
            warns << QStringLiteral("Plumex: url: '%1' is not a usable address; %2 is opened")
                         .arg(url, QString::fromLatin1(kMissingUrlPage));
        opts.startUrl = QUrl(QString::fromLatin1(kMissingUrlPage));
    }

    opts.showBootLogo = cmd.value(QStringLiteral("showbootlogo")) == kTrue;
    if (opts.showBootLogo && cmd.isSet(QStringLiteral("animationconf"))) {
        const QString conf = cmd.value(QStringLiteral("animationconf"));
        const QStringList parts = conf.split(QLatin1Char(','));
        // split() keeps empty parts: 10,,30 still has three and gives 10, 0 and 30 with one
        // warning, whereas 10,20 has two and leaves all three values at their defaults.
        if (parts.size() == 3) {
            opts.animationX = readUnsigned(parts.at(0), QStringLiteral("animationconf x"), &warns);
            opts.animationY = readUnsigned(parts.at(1), QStringLiteral("animationconf y"), &warns);
            opts.animationDelay = readUnsigned(parts.at(2), QStringLiteral("animationconf delay"), &warns);
        } else {
            warns << QStringLiteral("Plumex: animationconf: '%1' is not x,y,delay; 0,0,0 is used").arg(conf);
        }
    }

    opts.devMode = cmd.value(QStringLiteral("devmode")) == kTrue;
    opts.shortcuts = cmd.value(QStringLiteral("shortcuts")) == kTrue;
    // Tested with isSet() and not by value, so an empty viewport text still counts as an override.
    if (cmd.isSet(QStringLiteral("viewport"))) {
        opts.viewportOverride = true;
        opts.viewportContent = cmd.value(QStringLiteral("viewport"));
    }
}

} // namespace plumex
