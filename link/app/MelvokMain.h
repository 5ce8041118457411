// The program melvok: options, the daemon object, its start-up and loop.
#pragma once

// Exit code: 0 after a stop, 1 for a bad command line or a link that could
// not be set up at start-up.
int melvokMain(int argc, char* argv[]);
