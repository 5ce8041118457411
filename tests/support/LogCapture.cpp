/*
 * Makes a logger that writes to a temporary file the current one, and puts the previous logger
 * back at destruction, so nested captures must end in reverse order.
 */
#include "TestSupport.h"

#include "core/Log.h"

namespace tvx::test {

LogCapture::LogCapture(int threshold) : dir("tvxlog"), path(dir.file("test.log"))
{
    logger = new Log::Logger(path);
    logger->setLogLevel(static_cast<Log::LogLevelE>(threshold));
    previous = Log::current();
    Log::setCurrent(logger);
}

LogCapture::~LogCapture()
{
    // Switched back before the delete, so that the current logger is not a freed object.
    Log::setCurrent(previous);
    delete logger;
}

std::string LogCapture::text() const { return readFile(path); }
bool LogCapture::contains(const std::string& s) const { return text().find(s) != std::string::npos; }

void LogCapture::clear()
{
    // Recreate the log so the file starts empty again.
    Log::setCurrent(previous);
    int level = logger->getLogLevel();
    delete logger;
    logger = new Log::Logger(path);
    logger->setLogLevel(static_cast<Log::LogLevelE>(level));
    Log::setCurrent(logger);
}

} // namespace tvx::test
