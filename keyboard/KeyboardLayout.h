// The keyboard's key layout: one definition per button, in the order in which
// the buttons are made.
#pragma once

#include <QString>
#include <QVector>

struct KeyboardBtnDef {
    QString letters;  // letters page
    QString numbers1; // first number page
    QString numbers2; // second number page
    QString objectName;
    qint64 row;
    qint64 rowSpan;
    qint64 column;
    qint64 columnSpan;
    bool special;
};

// The 36 buttons of the 4 x 10 grid; built once when the library is loaded.
extern const QVector<KeyboardBtnDef> keyboardBtnDefs;
