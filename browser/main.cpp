// plumex: the panel's kiosk browser.
#include "Plumex.h"
#include "StartEnv.h"
#include "StyleSheetArg.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char** argv)
{
    // The toolkit and the web engine read the environment when they start:
    // everything is set before the application object exists.
    const plumex::PreScan scan = plumex::preScanArguments(argc, argv);
    QStringList warnings = scan.warnings;
    if (plumex::prepareEnvironment(scan, QString::fromLatin1(plumex::kEnvFile), &warnings))
        QCoreApplication::addLibraryPath(QString::fromLatin1(plumex::kInputMethodDir));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    Plumex app(argc, argv);
    // Before any widget: the toolkit's style-sheet option read without
    // blocking (see StyleSheetArg.h).
    regularfile::applyStyleSheetOption(QStringLiteral("Plumex"));
    for (const QString& w : warnings)
        qWarning().noquote() << w;
    app.getBrowserWin();
    return app.exec();
}
