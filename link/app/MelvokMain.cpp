#include "app/MelvokMain.h"

#include "app/Melvok.h"
#include "app/MelvokOptions.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>

int melvokMain(int argc, char* argv[])
{
    // A write to a pipe or socket whose reader has gone (the log's reader,
    // a bus peer) fails with EPIPE for the writer, from any thread, instead
    // of ending the daemon. Set before the first line is written.
    ::signal(SIGPIPE, SIG_IGN);
    // Each line reaches a log that reads standard output as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::cout << "kvr melvok daemon started\n";
    MelvokOptions options;
    if (!parseOptions(argc, argv, options))
        return 1;
    try {
        Melvok melvok;
        melvok.init();
        melvok.setSerialCfg(options.serialDev, options.baudrate);
        bool ok = melvok.run();
        std::cout << "kvr melvok daemon stopped\n";
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "melvok: " << e.what() << "\n" << std::flush;
    }
    return 1;
}
