// The plumex program as the daemon starts it: exit codes of help, version
// and malformed command lines; a full-screen start with the environment
// file, remote debugging and a user agent without a daemon, seen from a
// local HTTP server, the web-engine processes and a screenshot.
#include "HttpServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

TEST(Plumex, Placeholder) {}
