// snoval: the panel's idle and boot screen.
#include "Snoval.h"

int main(int argc, char** argv)
{
    int status = 0;
    {
        Snoval app(argc, argv);
        app.buildSplashScreen();
        status = app.exec();
    }
    return status;
}
