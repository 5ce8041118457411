// The user (and group) of the bus's clients that called the daemon: the
// bus's record of each connection, asked for once per connection and kept
// while the connection lives. Shared by every thread (locked).
#pragma once

#include <systemd/sd-id128.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace CallerIds {

// How many connections are kept. Above the connections a system bus takes
// by default (2048): while the bus keeps to its limit, no connection that
// still lives is pushed out (the oldest one used goes first beyond it).
constexpr size_t scmKept = 4096;

// The ids kept for the connection named name (a unique name) on the bus
// with id bus; false when none are kept. gid is -1 when the bus told the
// user only.
bool find(const sd_id128_t& bus, const std::string& name, uid_t& uid, gid_t& gid);
void record(const sd_id128_t& bus, const std::string& name, uid_t uid, gid_t gid);
// The connection left the bus: its name is never given again.
void forget(const sd_id128_t& bus, const std::string& name);
size_t size();

} // namespace CallerIds
