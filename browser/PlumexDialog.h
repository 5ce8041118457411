// The browser's own modal dialogs, in place of the platform's message boxes
// and file dialogs. Both are frameless and translucent: given the geometry
// of the web view they cover it, with a white bordered panel in the middle.
// Their content sits in an outer layout named "vkbdLayout", which the
// on-screen keyboard's input method finds by that name.
//
// Every text is shown as plain text: the texts come from web pages, which
// must not format or link anything in the browser's own window.
#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QFileDialog;
class QGridLayout;
class QLabel;
class QLineEdit;

class PlumexDialog : public QDialog {
    Q_OBJECT

public:
    enum PlumexDialogE { eAlert = -1, eConfirm = 0, ePrompt = 1, ePassword = 2 };
    Q_ENUM(PlumexDialogE)

    PlumexDialog(PlumexDialogE kind, QWidget* parent);
    ~PlumexDialog() override;

    void setTitleLabel(const QString& text);
    void setInfoLabel(const QString& text);
    // Prompt and password dialogs only.
    void setInputLabel(const QString& text);
    void setInput(const QString& text);
    QString getInput() const;
    // Password dialogs only.
    QString getPwd() const;

    PlumexDialogE kind() const { return dialogKind; }
    QLabel* titleLabel() const { return title; }
    QLabel* infoLabel() const { return info; }
    QLabel* inputLabel() const { return inputName; }
    QLineEdit* inputLine() const { return input; }
    QLineEdit* passwordLine() const { return password; }
    QDialogButtonBox* buttonBox() const { return buttons; }
    QGridLayout* panelLayout() const { return grid; }
    QWidget* panel() const { return panelWidget; }

private:
    PlumexDialogE dialogKind;
    QGridLayout* grid = nullptr;
    QWidget* panelWidget = nullptr;
    QLabel* title = nullptr;
    QLabel* info = nullptr;
    QLabel* inputName = nullptr;
    QLineEdit* input = nullptr;
    QLineEdit* password = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

class PlumexFileDialog : public QDialog {
    Q_OBJECT

public:
    PlumexFileDialog(QWidget* parent, const QString& caption, const QString& directory, const QString& filter);
    ~PlumexFileDialog() override;

    // The embedded file dialog: the caller sets modes, directory and schemes
    // on it and reads the chosen files from it.
    QFileDialog* getFileDialog() const { return fileDialog; }
    QWidget* panel() const { return panelWidget; }

private:
    QFileDialog* fileDialog = nullptr;
    QWidget* panelWidget = nullptr;
};
