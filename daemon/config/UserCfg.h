// The daemon's single user-configuration parser and its start-up call.
#pragma once

class QXACfgParser;

namespace UserCfg {

// The parser of the daemon, created on first use.
QXACfgParser& parser();
// Reads, completes or creates the user configuration file CfgPath + "/" +
// CfgFile of the daemon configuration.
void init();

} // namespace UserCfg
