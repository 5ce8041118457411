// snoval: the panel's idle and boot screen.
#include "Snoval.h"
#include "StyleSheetArg.h"

int main(int argc, char** argv)
{
    int status = 0;
    {
        Snoval app(argc, argv);
        // Before any widget: the toolkit's style-sheet option read without
        // blocking (see StyleSheetArg.h).
        regularfile::applyStyleSheetOption(QStringLiteral("Snoval"));
        app.buildSplashScreen();
        status = app.exec();
    }
    return status;
}
