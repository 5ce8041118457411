// The user's panel configuration: the table of user parameters, and the
// user configuration file (QxaConfiguration) that stores them together with
// the user's key and LED assignment and the favourites lists.
#pragma once

#include "core/CallerBudget.h"
#include "core/ChangeStamp.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
class XMLNode;
} // namespace tinyxml2

class CfgObjMap;
class DevConfig;
class FavList;
class XmlCfgVar;

// One row of the parameter table.
struct CfgParamT {
    const char* name;
    const char* defValue;
    uint32_t devMask;  // device types that have the parameter (0x1: all)
    uint32_t saveMask; // device types that do not store it in the file
    uint32_t id;       // ParamE
};

// Device-type bits (deviceId). 0x1 is never a device type; test-lab rows
// carry 0x1000 in their device mask.
enum DeviceTypeE : uint32_t {
    eDev4QXA72 = 0x2,
    eDev3RV93 = 0x4,
    eDev4QXA74 = 0x8,
    eDev4QFA74 = 0x10,
    eDev4QMA74 = 0x20,
    eDev4QXA77 = 0x40,
    eDev2QXC74 = 0x100,
    eDev2QXC77 = 0x200,
    eDevPanels = 0x7E, // the six panel types together: the fallback
    eDevAll = 0x1,
    eDevTestLab = 0x1000,
};

// Locking: one mutex serialises the operations of the parser (start-up and
// reconfiguration on the main thread, save, reset and import on the bus
// thread). The parameters themselves, the device description and the
// favourites lists carry their own locks, so their other readers and
// writers never wait for a file operation. A reading builds the new key,
// LED and favourites lists aside and installs each as a whole.
//
// A reading, a reset or an import that a bus call asked for runs later,
// while other callers go on changing parameters and lists. Given the
// moment of its call (since, see ChangeStamp), it has the effect it would
// have had then: it leaves alone each parameter changed after since (with
// its value, its flag and its share of the budget) and the key and LED
// lists replaced after it, and installs a favourites list with the adds
// and removes made after since made again (FavList::replaceSince). Without
// since (scmEverything), it applies everything.
class QXACfgParser {
public:
    static const std::string scmCfgName;   // "QxaConfiguration"
    static const std::string scmIDName;    // "ID"
    static const std::string scmValName;   // "Value"
    static const std::string scmFavorite;  // "Favorite"
    static const std::string scmKey;       // "Key"
    static const std::string scmSKey;      // "SKey"
    static const std::string scmSLed;      // "SLed"
    static const std::string scmPosition;  // "_Position"
    static const std::string scmSPosition; // "_SerialPosition"
    static const std::string scmBit;       // "Bit"

    // The parameter table, in its significant order: parameters are created,
    // saved and written in this order.
    static const CfgParamT scmCfgParams[];
    static const size_t scmCfgParamCount;

    // Highest key or LED number a file may give: the counts travel as 8-bit
    // values.
    static constexpr int scmMaxKeyNo = 255;

    // Works on the daemon's configuration map, device description and
    // favourites lists, or on the ones given.
    explicit QXACfgParser(std::shared_ptr<CfgObjMap> map = nullptr, std::shared_ptr<DevConfig> devConf = nullptr,
                          std::shared_ptr<FavList> vncList = nullptr, std::shared_ptr<FavList> webList = nullptr);
    virtual ~QXACfgParser();

    QXACfgParser(const QXACfgParser&) = delete;
    QXACfgParser& operator=(const QXACfgParser&) = delete;

    // Start-up: device type, parameters, then the file at path. A file that
    // lacks stored parameters is completed at once; a missing or unusable
    // one is replaced by the defaults (an unusable one is kept as
    // path + ".bad" first).
    void init(const std::string& path);
    // deviceId from ShortModulID.
    void genDeviceId();
    // Creates the parameters of this device in the configuration map.
    void initCfgParams();
    // Empties both favourites lists and sets every parameter created by
    // initCfgParams back to its start value (marking it modified).
    void softResetCfg();
    // softResetCfg, then saveCfg; the result of saveCfg. For a reset asked
    // for at since, the file holds what one call at a time leaves there
    // (every parameter's start value, no favourites) while the parameters
    // changed after since keep their later values in memory, still marked
    // modified.
    bool resetCfg(uint64_t since = ChangeStamp::scmEverything);
    // A stored parameter changed since the file was last read or written.
    bool isCfgModified();

    // Reads the parser's own file (as asked for at since); the values read
    // count as stored.
    bool readDefCfg(uint64_t since = ChangeStamp::scmEverything);
    // Imports another file; the values read count as changes.
    bool readCfg(const std::string& path);
    // Reads a file; false when it cannot be used (nothing changed then).
    bool readCfg(const std::string& path, bool isDefault);
    // Imports another file (its values count as changes), after a soft reset
    // when asked. The file is checked first: an unusable one, or one with an
    // entry beyond the callers' limits (CallerBudget), changes nothing; the
    // reason for the latter goes to *limits when given. byRoot: root asked
    // for it (its texts count in root's part of the budget, else in the
    // other callers'). since: when it was asked for.
    bool importCfg(const std::string& path, bool reset, std::string* limits = nullptr, bool byRoot = true,
                   uint64_t since = ChangeStamp::scmEverything);

    // Writes the file; false when it could not be written (the old file is
    // then untouched and the parameters stay marked modified).
    bool saveCfg();
    // Appends the user key and LED entries to parent.
    void writeClientHW(tinyxml2::XMLDocument& doc, tinyxml2::XMLNode* parent);
    // Appends one entry per favourite, numbered from 1 in list order.
    void writeFavLists(tinyxml2::XMLDocument& doc, tinyxml2::XMLNode* parent, const std::shared_ptr<FavList>& list,
                       const std::string& prefix);

    // Degrees to quarter turns; logs degrees that are no multiple of 90.
    static int genRotationAngle(int degrees);
    // "Key..." becomes "KEY..."; other text stays.
    static void keyToUpper(std::string& s);

    // Receivers of what a reading yields besides the parameters: the
    // rotation in quarter turns (screen service) and the news that the user
    // keys and LEDs were replaced (client-hardware service). Called after
    // each successful reading, outside the parser's lock; unset ones are
    // skipped. Set them before init.
    using RotationFn = std::function<void(uint8_t quarterTurns)>;
    using UserHwFn = std::function<void()>;
    // Sets the rotation's receiver alone (the user-hardware one stays).
    void setRotationHandler(RotationFn rotation);

    void setReadHandlers(RotationFn rotation, UserHwFn userHw);
    // Sets the user-hardware receiver alone (the rotation's stays).
    void setUserHwHandler(UserHwFn userHw);

    uint32_t getDeviceId() const;
    std::string getPath() const;
    // Names of the stored parameters, in table order.
    std::vector<std::string> savedNames() const { return namesOf(true); }
    // Names of the parameters created at init, in table order.
    std::vector<std::string> createdNames() const { return namesOf(false); }

    // The XML text saveCfg writes (for the current state).
    std::string renderCfg();

private:
    struct Created {
        size_t row;        // index into scmCfgParams
        XmlCfgVar* var;    // owned by the map
        bool saved;
    };

    std::vector<std::string> namesOf(bool savedOnly) const;
    bool rowApplies(const CfgParamT& row, bool testLab) const;
    bool rowSaved(const CfgParamT& row) const;
    std::string startValue(const CfgParamT& row) const;

    void genDeviceIdLocked();
    void initCfgParamsLocked();
    // As softResetCfg, for a reset asked for at since: the parameters
    // changed after it are left alone (appended to kept, when given).
    void softResetLocked(uint64_t since = ChangeStamp::scmEverything, std::vector<XmlCfgVar*>* kept = nullptr);
    bool isModifiedLocked() const;
    // Runs read(&rotation) under the lock, then the read handlers on success.
    template <typename Read>
    bool readThen(Read read);
    bool readLocked(const std::string& file, bool isDefault, int* rotation,
                    uint64_t since = ChangeStamp::scmEverything);
    tinyxml2::XMLElement* loadLocked(const std::string& file, tinyxml2::XMLDocument& doc);
    // reset: a soft reset first, once the reading was found to fit.
    // refusal: an import, taken whole or not at all: false, with the reason
    // in *refusal, when an entry is beyond a limit (see CallerBudget);
    // without it, such entries are left out with a log line. into: the part
    // of the budget the texts read count in (a file does not say who set
    // them: the other callers'). since: when it was asked for.
    bool applyLocked(tinyxml2::XMLElement* root, bool isDefault, int* rotation, bool reset = false,
                     std::string* refusal = nullptr, CallerBudget::PartE into = CallerBudget::eCommonByOthers,
                     uint64_t since = ChangeStamp::scmEverything);
    // resetKept: the file of a reset (the start values of all parameters,
    // no favourites) that left these parameters alone in memory: they stay
    // marked modified.
    bool saveLocked(const std::vector<XmlCfgVar*>* resetKept = nullptr);
    std::string renderLocked(std::vector<std::pair<XmlCfgVar*, std::string>>* written,
                             const std::vector<XmlCfgVar*>* resetKept = nullptr);
    void keepBadFile();
    void afterRead(int rotation);

    std::shared_ptr<CfgObjMap> map;
    std::shared_ptr<DevConfig> devConf;
    std::shared_ptr<FavList> vncList;
    std::shared_ptr<FavList> webList;

    mutable std::mutex mtx;
    std::string path;
    // Every created parameter, in table order; the saved-parameter list is
    // the part with saved = true.
    std::vector<Created> created;
    uint32_t deviceId = eDevPanels;
    RotationFn onRotation;
    UserHwFn onUserHw;
};
