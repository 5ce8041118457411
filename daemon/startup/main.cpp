// Entry point of the system daemon.
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "startup/SystemCtrl.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Turns command-line options into a log path, log level and config file, then runs the system
// controller between the creation and the deletion of one logger. Options take effect in the order
// given, and an unknown one ends the program before a logger exists. The settings object only
// borrows the logger, so it is handed over before the controller starts and withdrawn after the
// controller is gone.
Log::LogLevelE stringToLogLevel(const char* arg)
{
    std::string s(arg ? arg : "");
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == ParamNames::debug)
        return Log::eDebug;
    if (s == ParamNames::error)
        return Log::eError;
    return Log::eWarning;
}

void print_usage()
{
    std::cout << "Usage: tavrix [-opts]\n"
              << "\n"
              << "Options:\n"
              << "-l, --loglevel=level\t" << ParamNames::debug << ", " << ParamNames::warning << ", "
              << ParamNames::error << "\n"
              << "-p, --logpath=path\tpath to log file\n"
              << "-c, --config=path\tpath to config file\n"
              << "-d, --daemon\t\tenables daemon mode\n"
              << std::flush;
}

} // namespace

int main(int argc, char** argv)
{
    limitHeapRetention();
    auto settings = SettingsDB::getInstance();
    std::string logPath = settings->logPath;
    // Applies only when no -l is given; an -l text that is neither the debug nor the error name
    // gives eWarning instead.
    Log::LogLevelE level = Log::eInfo;
    std::cout << "kvr tavrix started" << std::endl;

    static const option longOpts[] = {
        {"loglevel", required_argument, nullptr, 'l'},
        {"logpath", required_argument, nullptr, 'p'},
        {"daemon", no_argument, nullptr, 'd'},
        {"config", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "l:p:dc:h?", longOpts, nullptr)) != -1) {
        switch (opt) {
        case 'l':
            level = stringToLogLevel(optarg);
            break;
        case 'p':
            logPath = optarg;
            break;
        case 'c':
            settings->setConfigFile(optarg);
            break;
        case 'd':
            // Forks, so it must precede any thread start. The 0 moves the working directory to /,
            // where a relative log path is then opened; the 1 keeps the standard streams.
            if (daemon(0, 1) != 0) {
                perror("daemon");
                return 1;
            }
            break;
        default:
            print_usage();
            return 1;
        }
    }

    Log::Logger* logger = nullptr;
    try {
        logger = new Log::Logger(logPath);
    } catch (const char* msg) {
        std::cerr << "[ERROR]: " << msg << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "Unknown error" << std::endl;
        return 1;
    }
    logger->setLogLevel(level);
    if (logger->getMsgLevel() >= logger->getLogLevel())
        logger->writeRaw("Logger initialized\n");
    settings->setLogger(logger);

    {
        SystemCtrl ctrl;
        ctrl.Init();
        ctrl.Run();
        // Leaving the scope stops the threads the controller owns, so nothing
        // writes to the log after it is gone.
    }
    // Cleared before the delete, so the settings never hold a dangling pointer.
    settings->setLogger(nullptr);
    delete logger;
    std::cout << "kvr tavrix stopped" << std::endl;
    return 0;
}
