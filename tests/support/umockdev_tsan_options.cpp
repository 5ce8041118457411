// Linked into the umockdev test binaries that also run under ThreadSanitizer.
// The umockdev testbed leaves a thread of its own running at exit, for which
// ThreadSanitizer would wait a second at the end of every test process.
// Options given in TSAN_OPTIONS still take precedence.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
