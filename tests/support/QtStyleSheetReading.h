// What the toolkit's own style-sheet parser (Qt's private QCss, as the
// style engine runs it) makes of a sheet: every rule, selector, declaration
// and value, addresses as the engine will open them. The oracle of the
// style-sheet text tests and fuzz harness: a sheet read from its file
// (sourcePath: its folder, with "/") against the text the programs hand
// over instead (no sourcePath). Header-only; needs Qt5::GuiPrivate.
#pragma once

#include <QtGui/private/qcssparser_p.h>

#include <QColor>
#include <QStringList>

#include <algorithm>

namespace tvx::test {

namespace qtsheet {

inline QString value(const QCss::Value& v)
{
    QString out = QString::number(int(v.type)) + QLatin1Char(':');
    switch (v.type) {
    case QCss::Value::Color: return out + qvariant_cast<QColor>(v.variant).name(QColor::HexArgb);
    case QCss::Value::KnownIdentifier: return out + QString::number(v.variant.toInt());
    case QCss::Value::Function: return out + v.variant.toStringList().join(QChar(1));
    default: return out + v.variant.toString();
    }
}

inline QString declarations(const QVector<QCss::Declaration>& all)
{
    QStringList out;
    for (const QCss::Declaration& d : all) {
        QStringList values;
        for (const QCss::Value& v : d.d->values)
            values << value(v);
        out << d.d->property + QLatin1Char('=') + QString::number(int(d.d->propertyId)) +
                   (d.d->important ? QStringLiteral("!") : QString()) + QLatin1Char('(') +
                   values.join(QChar(2)) + QLatin1Char(')');
    }
    return out.join(QChar(3));
}

inline QString rule(const QCss::StyleRule& r)
{
    QStringList selectors;
    for (const QCss::Selector& s : r.selectors) {
        QStringList basics;
        for (const QCss::BasicSelector& b : s.basicSelectors) {
            QStringList parts{b.elementName, b.ids.join(QChar(2)), QString::number(int(b.relationToNext))};
            for (const QCss::Pseudo& p : b.pseudos)
                parts << QStringLiteral("pseudo %1 %2 %3 %4")
                             .arg(p.name, p.function, QString::number(p.type), QString::number(p.negated));
            for (const QCss::AttributeSelector& a : b.attributeSelectors)
                parts << QStringLiteral("attribute %1 %2 %3")
                             .arg(a.name, a.value, QString::number(int(a.valueMatchCriterium)));
            basics << parts.join(QChar(2));
        }
        selectors << basics.join(QChar(3));
    }
    return QString::number(r.order) + QLatin1Char(' ') + selectors.join(QChar(4)) + QLatin1Char('{') +
           declarations(r.declarations) + QLatin1Char('}');
}

} // namespace qtsheet

// The parser's reading of text; parsed: whether it read all of it.
inline QCss::StyleSheet qtParsedStyleSheet(const QString& text, const QString& sourcePath, bool* parsed)
{
    QCss::Parser parser;
    parser.init(text, false);
    parser.sourcePath = sourcePath; // as init() sets it for a sheet read from a file
    QCss::StyleSheet sheet;
    *parsed = parser.parse(&sheet);
    return sheet;
}

// The rules outside @media, as the parser kept them (indexed or not), in
// the sheet's order.
inline QVector<QCss::StyleRule> qtRulesInOrder(const QCss::StyleSheet& sheet)
{
    QVector<QCss::StyleRule> all = sheet.styleRules;
    for (const QCss::StyleRule& r : sheet.nameIndex)
        all << r;
    for (const QCss::StyleRule& r : sheet.idIndex)
        all << r;
    std::stable_sort(all.begin(), all.end(),
                     [](const QCss::StyleRule& a, const QCss::StyleRule& b) { return a.order < b.order; });
    return all;
}

// The parser's reading of text as one line per part, in a fixed order.
inline QString qtStyleSheetReading(const QString& text, const QString& sourcePath = QString())
{
    bool parsed = false;
    const QCss::StyleSheet sheet = qtParsedStyleSheet(text, sourcePath, &parsed);
    QStringList rules;
    for (const QCss::StyleRule& r : qtRulesInOrder(sheet))
        rules << qtsheet::rule(r);
    std::sort(rules.begin(), rules.end());
    QStringList out{parsed ? QStringLiteral("parsed") : QStringLiteral("not parsed")};
    out << rules;
    for (const QCss::MediaRule& m : sheet.mediaRules) {
        out << QStringLiteral("@media ") + m.media.join(QLatin1Char(','));
        for (const QCss::StyleRule& r : m.styleRules)
            out << QStringLiteral("  ") + qtsheet::rule(r);
    }
    for (const QCss::PageRule& p : sheet.pageRules)
        out << QStringLiteral("@page ") + p.selector + QLatin1Char(' ') + qtsheet::declarations(p.declarations);
    for (const QCss::ImportRule& i : sheet.importRules)
        out << QStringLiteral("@import ") + i.href + QLatin1Char(' ') + i.media.join(QLatin1Char(','));
    return out.join(QLatin1Char('\n'));
}

// The addresses the engine will open for the sheet's url(...) terms, in the
// sheet's order (rules outside @media, then in @media, then @page).
inline QStringList qtStyleSheetAddresses(const QString& text, const QString& sourcePath = QString())
{
    bool parsed = false;
    const QCss::StyleSheet sheet = qtParsedStyleSheet(text, sourcePath, &parsed);
    QStringList out;
    const auto take = [&](const QVector<QCss::Declaration>& declarations) {
        for (const QCss::Declaration& d : declarations)
            for (const QCss::Value& v : d.d->values)
                if (v.type == QCss::Value::Uri)
                    out << v.variant.toString();
    };
    for (const QCss::StyleRule& r : qtRulesInOrder(sheet))
        take(r.declarations);
    for (const QCss::MediaRule& m : sheet.mediaRules)
        for (const QCss::StyleRule& r : m.styleRules)
            take(r.declarations);
    for (const QCss::PageRule& p : sheet.pageRules)
        take(p.declarations);
    return out;
}

} // namespace tvx::test
