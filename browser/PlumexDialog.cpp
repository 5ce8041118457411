/*
 * Builds two frameless modal dialogs from the same helpers: plainLabel() makes the labels,
 * dialogBase() sets up the window, and frame() centres the finished panel. PlumexDialog lays out
 * one grid whose rows depend on its kind, and its button box ends it through accept() or reject().
 * PlumexFileDialog takes over the controls of a QFileDialog it owns and passes that dialog's
 * result on as its own.
 */
#include "PlumexDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QLabel* plainLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The outer layout "vkbdLayout" with a centred row "subLayout" that holds
// the panel between two stretches.
void frame(QDialog* dialog, QWidget* panel)
{
    auto* outer = new QVBoxLayout;
    outer->setObjectName(QStringLiteral("vkbdLayout"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->setObjectName(QStringLiteral("subLayout"));
    row->setAlignment(Qt::AlignCenter);
    auto* container = new QWidget(dialog);
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(panel);
    row->addStretch(1);
    // The panel arrives without a parent; installing the row makes it a child of the container,
    // and so the dialog destroys it in the end. Equal stretches on both sides keep it in the
    // middle however wide the dialog is.
    container->setLayout(row);
    outer->addWidget(container);
    dialog->setLayout(outer);
}

void dialogBase(QDialog* dialog, Qt::WindowFlags flags)
{
    dialog->setModal(true);
    dialog->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    dialog->setWindowFlags(flags);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
}

} // namespace

PlumexDialog::PlumexDialog(PlumexDialogE kind, QWidget* parent) : QDialog(parent), dialogKind(kind)
{
    dialogBase(this, Qt::Dialog | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint);

    grid = new QGridLayout;
    grid->setObjectName(QStringLiteral("sub2Layout"));
    panelWidget = new QWidget;
    panelWidget->setObjectName(QStringLiteral("SubWidget"));

    title = plainLabel(panelWidget);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font: bold"));
    title->setAlignment(Qt::AlignHCenter);
    grid->addWidget(title, 0, 0, 1, 3);

    info = plainLabel(panelWidget);
    info->setWordWrap(true);
    info->setAlignment(Qt::AlignHCenter);
    grid->addWidget(info, 1, 0, 1, 3);

    // The buttons go in the first free row: 2 for an alert or confirm dialog, 3 after the input
    // line, 4 after the password line.
    int buttonRow = 2;
    // A password dialog gets this line as well as its own. For the other kinds the pointers stay
    // null, which the setters and getters check.
    if (kind == ePrompt || kind == ePassword) {
        inputName = plainLabel(panelWidget);
        grid->addWidget(inputName, 2, 0, Qt::AlignRight);
        input = new QLineEdit(panelWidget);
        grid->addWidget(input, 2, 1, 1, 2, Qt::AlignLeft);
        buttonRow = 3;
    }
    if (kind == ePassword) {
        QLabel* pwdName = plainLabel(panelWidget);
        pwdName->setText(tr("Password:"));
        grid->addWidget(pwdName, 3, 0, Qt::AlignRight);
        password = new QLineEdit(panelWidget);
        password->setEchoMode(QLineEdit::Password);
        grid->addWidget(password, 3, 1, 1, 2, Qt::AlignLeft);
        buttonRow = 4;
    }

    buttons = new QDialogButtonBox(Qt::Horizontal, panelWidget);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    buttons->setStandardButtons(kind == eAlert ? QDialogButtonBox::Ok
                                               : QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    grid->addWidget(buttons, buttonRow, 0, 2, 3, Qt::AlignRight | Qt::AlignBottom);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // An alert has only an OK button, so its box has nothing to reject; Escape still rejects the
    // dialog through QDialog.
    if (kind != eAlert)
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    panelWidget->setLayout(grid);
    // The border is tied to the object name given above, so it is drawn around the panel alone,
    // while the colours also reach the widgets inside it.
    panelWidget->setStyleSheet(
        QStringLiteral("QWidget#SubWidget {border: 1px solid black;} * {background-color: white; color: black}"));
    panelWidget->setMinimumSize(250, 200);
    panelWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Style sheets paint the background of plain widgets only when asked.
    panelWidget->setAttribute(Qt::WA_StyledBackground);

    frame(this, panelWidget);
}

PlumexDialog::~PlumexDialog() = default;

void PlumexDialog::setTitleLabel(const QString& text) { title->setText(text); }

void PlumexDialog::setInfoLabel(const QString& text) { info->setText(text); }

void PlumexDialog::setInputLabel(const QString& text)
{
    if (inputName)
        inputName->setText(text);
}

void PlumexDialog::setInput(const QString& text)
{
    if (input)
        input->setText(text);
}

// Gives an empty string for alert and confirm dialogs, which have no input line, just as for a
// line left blank.
QString PlumexDialog::getInput() const { return input ? input->text() : QString(); }

QString PlumexDialog::getPwd() const { return password ? password->text() : QString(); }

PlumexFileDialog::PlumexFileDialog(QWidget* parent, const QString& caption, const QString& directory,
                                   const QString& filter)
    : QDialog(parent)
{
    dialogBase(this, Qt::Dialog | Qt::FramelessWindowHint);

    panelWidget = new QWidget;
    auto* inner = new QVBoxLayout;

    auto* titleWidget = new QWidget(panelWidget);
    titleWidget->setObjectName(QStringLiteral("TitleWidget"));
    auto* titleRow = new QHBoxLayout;
    QLabel* title = plainLabel(titleWidget);
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font: bold"));
    title->setText(caption);
    title->setAlignment(Qt::AlignCenter);
    title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    titleRow->addWidget(title);
    titleWidget->setLayout(titleRow);

    // Stays alive as a child because it still holds the state behind the controls moved out below,
    // and callers read the chosen files from it. It gets no caption, since the title row shows
    // that.
    fileDialog = new QFileDialog(this, QString(), directory, filter);
    // Only Qt's own dialog is built of widgets with a layout that can be moved; a native one would
    // leave nothing to take.
    fileDialog->setOption(QFileDialog::DontUseNativeDialog);
    // The moved buttons still act on the hidden file dialog, so its outcome has to be forwarded or
    // this dialog would stay open.
    connect(fileDialog, &QDialog::accepted, this, &QDialog::accept);
    connect(fileDialog, &QDialog::rejected, this, &QDialog::reject);

    // The file dialog's controls move into the frame with its layout; the
    // file dialog itself is never shown.
    auto* fileWidget = new QWidget(panelWidget);
    fileWidget->setObjectName(QStringLiteral("FileWidget"));
    fileWidget->setLayout(fileDialog->layout());
    fileWidget->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);

    inner->addStretch(1);
    inner->addWidget(titleWidget);
    inner->addWidget(fileWidget);
    inner->addStretch(1);
    inner->setSpacing(0);
    inner->setContentsMargins(0, 0, 0, 0);
    panelWidget->setLayout(inner);

    // The file part has no top edge and the title no bottom edge, so with the zero spacing above
    // the two meet as one bordered box.
    fileWidget->setStyleSheet(QStringLiteral(
        "*{background-color: white; color: black;} QWidget#FileWidget {border: 1px solid black; border-top: none;}"));
    titleWidget->setStyleSheet(QStringLiteral(
        "*{background-color: white; color: black;} QWidget#TitleWidget {border: 1px solid black;border-bottom: none;}"));
    fileWidget->setAttribute(Qt::WA_StyledBackground);
    titleWidget->setAttribute(Qt::WA_StyledBackground);

    panelWidget->setMinimumSize(250, 200);
    panelWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    frame(this, panelWidget);
}

PlumexFileDialog::~PlumexFileDialog() = default;
