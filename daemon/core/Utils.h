// String and file helpers, also used by the hardware plug-ins.
#pragma once

#include "core/Utf8Text.h"

#include <cstdint>
#include <istream>
#include <string>

// Removes every character that is neither a letter, a digit nor punctuation.
void removeNonAlNumChars(std::string& s);
// As removeNonAlNumChars, but blanks (space, tab) stay.
void removeNonChars(std::string& s);
// Remove the leading / trailing run of characters that are neither letter,
// digit nor punctuation.
void lTrim(std::string& s);
void rTrim(std::string& s);
// Decimal string to int; 0 when there is no number or it does not fit.
int stoiSafe(const std::string& s);
// Keeps the heap from holding on to what a burst of large blocks took (bus
// messages of a MiB, a user file read or imported): blocks of 2 MiB and more
// are mapped on their own and given back when freed, a heap's free top is
// given back beyond 2.25 MiB (not after every message of a MiB), and
// returnFreedHeap gives back what a large document left. Called once at
// start-up, before other threads exist.
void limitHeapRetention();
// After a large document was freed: its pages go back to the system
// (malloc_trim) when limitHeapRetention was called, else nothing.
void returnFreedHeap();
// Text from outside (a caller, a file) as it may appear in a log line:
// printable ASCII only (any other byte shows as "?"), at most 64 characters.
std::string shownText(const std::string& text);
// Reads one line ending in LF, CR or CR LF; line ends are not stored.
std::istream& getlineSafe(std::istream& is, std::string& line);
// First line of a one-line attribute file, cleaned; "" on failure.
std::string readStringProp(const std::string& path);
// Writes value (no line end) to the file, replacing its content.
bool writeStringProp(const std::string& path, const std::string& value);
// As readStringProp and writeStringProp for callers that log failures
// themselves (a file read again and again, a file a bus request names):
// nothing is logged; false with the errno value in err. Only existing
// regular files are read or written, so a pipe or device never blocks the
// caller.
bool readStringPropQuiet(const std::string& path, std::string& value, int* err = nullptr);
bool writeStringPropQuiet(const std::string& path, const std::string& value, int* err = nullptr);
// One big-endian 32-bit cell, as device-tree properties store numbers.
uint8_t readParamUInt8(const std::string& path);
uint32_t readParamUInt32(const std::string& path);
