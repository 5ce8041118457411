// snoval: the panel's idle and boot screen.
#include "Snoval.h"
#include "StyleSheetArg.h"

int main(int argc, char** argv)
{
    // The toolkit's style-sheet option is not read (see StyleSheetArg.h).
    regularfile::dropStyleSheetArgs(argc, argv);
    int status = 0;
    {
        Snoval app(argc, argv);
        app.buildSplashScreen();
        status = app.exec();
    }
    return status;
}
