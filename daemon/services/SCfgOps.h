// Keeper of the user's panel configuration file: start-up read, reload,
// import, save, reset and the favourites lists on the bus. The bus members
// SaveConfig, ResetConfig and LoadConfig run on the file service's worker
// (see SFileOps), never on the bus thread, in their caller's order; their
// reply comes when they have run: a save's once the file is on disk with
// the state of at least the moment the call came (the state is taken under
// the parser's lock); a reload's or a reset's once the file has been read
// again and the main loop asked to apply it. The main loop then stops the
// application and reconfigures from that state, without reading the file
// once more (so that a call the caller makes after the reply is never read
// over), and starts the application; the reply waits for none of that.
// What other connections change after such a call came (and had answered)
// is left as they set it: the reload, reset or import has the effect it
// would have had when the daemon took the call (see ChangeStamp).
#pragma once

#include "core/ChangeStamp.h"
#include "core/EventHandler.h"
#include "services/ServiceBase.h"

#include <memory>
#include <string>

class QXACfgParser;

namespace Service {

class SCfgOps : public ServiceBase {
public:
    SCfgOps();
    ~SCfgOps() override;

    ServiceTypeE getType() const override { return eCfgOps; }
    bool isType(ServiceTypeE t) const override { return t == eCfgOps; }
    // Builds the path CfgPath + "/" + CfgFile and reads, completes or creates
    // the file.
    void init() override;
    const sd_bus_vtable* getBusVTable() const override;

    // Re-reads the file given to init (main loop, reconfiguration; the file
    // service's worker, for a reload asked over the bus at since: see
    // QXACfgParser::readDefCfg).
    bool readConfig(uint64_t since = ChangeStamp::scmEverything);
    // Imports another file, after a soft reset when asked; an unusable file
    // changes nothing. One beyond the callers' limits neither: its reason
    // goes to *limits when given. byRoot: root asked for it; since: when
    // (see QXACfgParser::importCfg).
    bool readConfig(const std::string& path, bool reset, std::string* limits = nullptr, bool byRoot = true,
                    uint64_t since = ChangeStamp::scmEverything);
    bool saveConfig();
    // Asks the main loop to stop the application, re-read and start again
    // (for a caller other than root: once while such a request waits,
    // EventHandler::postOthersEvent).
    void loadConfig(bool byRoot = true);
    // A bus caller's reload, on the file service's worker: re-reads the file
    // now (as asked for at since), then asks the main loop to stop the
    // application and apply what was read, without reading the file again.
    // The result of the read.
    bool reload(bool byRoot, uint64_t since = ChangeStamp::scmEverything);
    // Defaults, empty favourites, file written (as asked for at since: see
    // QXACfgParser::resetCfg). False when it could not.
    bool resetFile(uint64_t since = ChangeStamp::scmEverything);
    // resetFile, then loadConfig (also when the file could not be written).
    bool resetConfig(bool byRoot = true);

    QXACfgParser* getParser() { return parser.get(); }
    const std::string& getPath() const { return path; }

    static SCfgOps* getInstance() { return smpInstance; }

    // The kinds of the bus members' jobs on the file service's worker (see
    // SFileOps::startCall).
    static const char* const scmSaveJob;
    static const char* const scmResetJob;
    static const char* const scmLoadJob;

private:
    static SCfgOps* smpInstance;
    std::unique_ptr<QXACfgParser> parser;
    std::string path;
};

} // namespace Service
