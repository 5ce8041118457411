// Connections: the record behind a handle, the default connection, the
// process-wide last error and the record of open handles.
#pragma once

#include "ErrorCodes.h"

#include <atomic>
#include <cstdint>

namespace zent {

class CZentLibBase;

struct ConnectionRecord {
    CZentLibBase* device = nullptr; // owned; null when no device could be opened
    uint32_t lastError = 0;         // code of the last failed operation
};

// The library's own connection, used by the Zent<Op> forms.
ConnectionRecord* defaultConnection();

// Opens the default connection (a second call starts afresh) and sets the
// process-wide last error to 0; without a device the connection stays empty.
void openDefaultConnection();
// Destroys the default connection's device.
void closeDefaultConnection();

// Last error of failures without a usable connection.
std::atomic<uint32_t>& processLastError();

// Handles handed out by ZentXOpen and not closed yet. A handle not in it is
// refused as invalid, so that a closed or made-up handle is never followed.
bool addConnection(ConnectionRecord* record);
bool removeConnection(ConnectionRecord* record);
bool isConnection(const ConnectionRecord* record);

} // namespace zent
