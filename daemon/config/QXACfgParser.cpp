#include "config/QXACfgParser.h"

#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/XmlCfgVar.h"
#include "core/CallerBudget.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"

#include <sys/stat.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

using namespace tinyxml2;

const std::string QXACfgParser::scmCfgName = "QxaConfiguration";
const std::string QXACfgParser::scmIDName = "ID";
const std::string QXACfgParser::scmValName = "Value";
const std::string QXACfgParser::scmFavorite = "Favorite";
const std::string QXACfgParser::scmKey = "Key";
const std::string QXACfgParser::scmSKey = "SKey";
const std::string QXACfgParser::scmSLed = "SLed";
const std::string QXACfgParser::scmPosition = "_Position";
const std::string QXACfgParser::scmSPosition = "_SerialPosition";
const std::string QXACfgParser::scmBit = "Bit";

// name, default, device mask, save mask, id
const CfgParamT QXACfgParser::scmCfgParams[] = {
    {ParamNames::Startmode, "0", 0x1, 0x300, eStartmode},
    {ParamNames::Hostname, "", 0x1, 0x0, eHostname},
    {ParamNames::Mode, "DHCPClient", 0x1, 0x0, eMode},
    {ParamNames::InternetAddress, "", 0x1, 0x0, eInternetAddress},
    {ParamNames::Subnetmask, "", 0x1, 0x0, eSubnetmask},
    {ParamNames::DefaultGateway, "", 0x1, 0x0, eDefaultGateway},
    {ParamNames::ActivateDns, "1", 0x1, 0x0, eActivateDns},
    {ParamNames::DnsDefaultDomain, "DnsSuffix", 0x1, 0x0, eDnsDefaultDomain},
    {ParamNames::DnsServer1, "", 0x1, 0x0, eDnsServer1},
    {ParamNames::DnsServer2, "", 0x1, 0x0, eDnsServer2},
    {ParamNames::DnsServer3, "", 0x1, 0x0, eDnsServer3},
    {ParamNames::DnsFromDhcp, "1", 0x1, 0x0, eDnsFromDhcp},
    {ParamNames::Displaybrightness, "50", 0x1, 0x0, eDisplaybrightness},
    {ParamNames::Screensaver, "0", 0x1, 0x300, eScreensaver},
    {ParamNames::Screensaverwaittime, "15", 0x1, 0x300, eScreensaverwaittime},
    {ParamNames::Screensavertype, "1", 0x1, 0x300, eScreensavertype},
    {ParamNames::ScreenRotation, "0", 0x1, 0x0, eScreenRotation},
    {ParamNames::GifOffsetX, "0", 0x1, 0x0, eGifOffsetX},
    {ParamNames::GifOffsetY, "0", 0x1, 0x0, eGifOffsetY},
    {ParamNames::GifDelayMs, "0", 0x1, 0x0, eGifDelayMs},
    {ParamNames::ActivateBuzzer, "1", 0x1, 0x300, eActivateBuzzer},
    {ParamNames::Buzzersource, "1", 0x1, 0x300, eBuzzersource},
    {ParamNames::Buzzerfrequency, "500", 0x1, 0x300, eBuzzerfrequency},
    {ParamNames::Buzzerduration, "25", 0x1, 0x300, eBuzzerduration},
    {ParamNames::Buttonusage, "0", 0x6, 0x0, eButtonusage},
    {ParamNames::ActivateOpenService, "1", 0x7E, 0x0, eActivateOpenService},
    {ParamNames::ButtonOverride, "0", 0x2, 0x0, eButtonOverride},
    {ParamNames::ButtonOverrideValue, "", 0x2, 0x0, eButtonOverrideValue},
    {ParamNames::USBmemshare, "0", 0x7E, 0x0, eUSBmemshare},
    {ParamNames::Usermemshare, "0", 0x7E, 0x0, eUsermemshare},
    {ParamNames::PasswordCIFS, "", 0x7E, 0x0, ePasswordCIFS},
    {ParamNames::PasswordCIFSEncrypt, "0", 0x7E, 0x0, ePasswordCIFSEncrypt},
    {ParamNames::PasswordCIFSEncrypted, "", 0x7E, 0x0, ePasswordCIFSEncrypted},
    {ParamNames::UpdateServerFromDhcp, "1", 0x7E, 0x0, eUpdateServerFromDhcp},
    {ParamNames::UpdateServerType, "1", 0x1, 0x0, eUpdateServerType},
    {ParamNames::UpdateServerUser, "qxaclient", 0x7E, 0x0, eUpdateServerUser},
    {ParamNames::UpdateServerPassword, "", 0x7E, 0x0, eUpdateServerPassword},
    {ParamNames::PasswordUpdateServerEncrypt, "0", 0x7E, 0x0, ePasswordUpdateServerEncrypt},
    {ParamNames::PasswordUpdateServerEncrypted, "", 0x7E, 0x0, ePasswordUpdateServerEncrypted},
    {ParamNames::UpdateServerAddress, "", 0x1, 0x0, eUpdateServerAddress},
    {ParamNames::PasswordService, "", 0x7E, 0x0, ePasswordService},
    {ParamNames::PasswordServiceEncrypt, "0", 0x7E, 0x0, ePasswordServiceEncrypt},
    {ParamNames::PasswordServiceEncrypted, "", 0x7E, 0x0, ePasswordServiceEncrypted},
    {ParamNames::SelectedFavoriteVNC, "", 0x27E, 0x300, eSelectedFavoriteVNC},
    {ParamNames::ActivateRFBext, "1", 0x27E, 0x300, eActivateRFBext},
    {ParamNames::LocalScaling, "0", 0x27E, 0x300, eLocalScaling},
    {ParamNames::PasswordVNC, "", 0x27E, 0x300, ePasswordVNC},
    {ParamNames::PasswordVNCEncrypt, "0", 0x27E, 0x300, ePasswordVNCEncrypt},
    {ParamNames::PasswordVNCEncrypted, "", 0x7E, 0x0, ePasswordVNCEncrypted},
    {ParamNames::ShowBootlogoVNC, "0", 0x7E, 0x0, eShowBootlogoVNC},
    {ParamNames::BgColorVNC, "", 0x27E, 0x300, eBgColorVNC},
    {ParamNames::SelectedFavoriteWeb, "", 0x1, 0x300, eSelectedFavoriteWeb},
    {ParamNames::BrowserVKeyboard, "1", 0x1, 0x300, eBrowserVKeyboard},
    {ParamNames::ShowBootlogoWeb, "0", 0x1, 0x0, eShowBootlogoWeb},
    {ParamNames::WebDeveloperMode, "0", 0x1, 0xFFFF, eWebDeveloperMode},
    {ParamNames::WebDeveloperPort, "9222", 0x1, 0xFFFF, eWebDeveloperPort},
    {ParamNames::DisablePinchZoom, "0", 0x378, 0x300, eDisablePinchZoom},
    {ParamNames::EnableViewportOvrd, "0", 0x378, 0x300, eEnableViewportOvrd},
    {ParamNames::ViewportOvrd, "width=device-width, initial-scale=1.0", 0x378, 0x300, eViewportOvrd},
    {ParamNames::ActivateNtpClient, "0", 0x7E, 0x0, eActivateNtpClient},
    {ParamNames::TimeZone, "130", 0x1, 0x300, eTimeZone},
    {ParamNames::ActivateDaylightSavingTime, "0", 0x1, 0x300, eActivateDaylightSavingTime},
    {ParamNames::NtpServer1, "", 0x7E, 0x0, eNtpServer1},
    {ParamNames::NtpServer2, "", 0x7E, 0x0, eNtpServer2},
    {ParamNames::NtpServer3, "", 0x7E, 0x0, eNtpServer3},
    {ParamNames::NtpServer4, "", 0x7E, 0x0, eNtpServer4},
    {ParamNames::ActivateOpcUaServer, "0", 0x7E, 0x0, eActivateOpcUaServer},
    {ParamNames::OpcUaPort, "4840", 0x7E, 0x0, eOpcUaPort},
    {ParamNames::UserIdentifyToken, "0", 0x7E, 0x0, eUserIdentifyToken},
    {ParamNames::OpcUaUsername, "", 0x7E, 0x0, eOpcUaUsername},
    {ParamNames::OpcUaPassword, "", 0x7E, 0x0, eOpcUaPassword},
    {ParamNames::ShowZrStatus, "1", 0x300, 0x0, eShowZrStatus},
    {ParamNames::UpdateSysStatus, "0", 0x300, 0x0, eUpdateSysStatus},
    {ParamNames::TestLabGUIMode, "0", 0x1001, 0x0, eTestLabGUIMode},
    {ParamNames::TestLabUSB1Test, "0", 0x1001, 0x0, eTestLabUSB1Test},
    {ParamNames::TestLabUSB2Test, "0", 0x1001, 0x0, eTestLabUSB2Test},
    {ParamNames::TestLabETHTest1, "0", 0x1001, 0x0, eTestLabETHTest1},
    {ParamNames::TestLabETHTest2, "0", 0x1001, 0x0, eTestLabETHTest2},
    {ParamNames::TestLabETHTest1Addr, "", 0x1001, 0x0, eTestLabETHTest1Addr},
    {ParamNames::TestLabETHTest2Addr, "", 0x1001, 0x0, eTestLabETHTest2Addr},
    {ParamNames::TestLabStressTest, "0", 0x1001, 0x0, eTestLabStressTest},
    {ParamNames::TestLabMemTestSize, "0", 0x1001, 0x0, eTestLabMemTestSize},
};
const size_t QXACfgParser::scmCfgParamCount = sizeof(scmCfgParams) / sizeof(scmCfgParams[0]);
static_assert(sizeof(QXACfgParser::scmCfgParams) / sizeof(CfgParamT) == 82, "the parameter table has 82 rows");

namespace {

const char* const kEntryName = "Parameter";
const char* const kFavVNC = "Favorites_VNC";
const char* const kFavWeb = "Favorites_Web";

// Six parameters that the device type 0x2 stores under older IDs, with a
// two-valued encoding: the parameter value "1" is stored as trueText, every
// other value as "1".
struct LegacyT {
    const char* oldId;
    const char* param;
    const char* trueText;
};
const LegacyT kLegacy[] = {
    {ParamNames::GetDnsFromDhcp, ParamNames::DnsFromDhcp, "2"},
    {ParamNames::Buzzer, ParamNames::ActivateBuzzer, "0"},
    {ParamNames::USBmemoryshare, ParamNames::USBmemshare, "0"},
    {ParamNames::Usermemoryshare, ParamNames::Usermemshare, "0"},
    {ParamNames::GetUpdateServerFromDhcp, ParamNames::UpdateServerFromDhcp, "2"},
    {ParamNames::RFBextension, ParamNames::ActivateRFBext, "0"},
};

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Positions are unsigned 64-bit and take the file's signed 32-bit integers
// (the XML library's conversion; 0 when the text is no integer) with their
// sign. The writer writes a negative position in its unsigned 64-bit form;
// that form is read back as the same position, so a save and a re-read never
// change a position.
uint64_t positionOf(const std::string& text)
{
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        ++s;
    if (*s >= '0' && *s <= '9') {
        errno = 0;
        char* end = nullptr;
        unsigned long long u = std::strtoull(s, &end, 10);
        const unsigned long long lowest = static_cast<unsigned long long>(static_cast<int64_t>(INT32_MIN));
        if (errno == 0 && u >= lowest)
            return static_cast<uint64_t>(u);
    }
    int v = 0;
    XMLUtil::ToInt(text.c_str(), &v);
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// The number of a key or LED ID: the leading digits of n (n begins with a
// digit). -1 when it does not fit a signed 32-bit integer.
long long leadingNumber(const std::string& n)
{
    long long v = 0;
    for (char c : n) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX)
            return -1;
    }
    return v;
}

template <typename T>
T* growTo(std::vector<std::unique_ptr<T>>& list, size_t n, const std::function<std::unique_ptr<T>()>& make)
{
    while (list.size() < n)
        list.push_back(make());
    return list[n - 1].get();
}

// The file is UTF-8 whatever a value holds: bytes that are no text the bus
// takes are written as their Latin-1 characters (the reader keeps them so).
XMLElement* appendEntry(XMLDocument& doc, XMLNode* parent, const std::string& id, const std::string& value)
{
    XMLElement* el = doc.NewElement(kEntryName);
    el->SetAttribute(QXACfgParser::scmIDName.c_str(), id.c_str());
    el->SetAttribute(QXACfgParser::scmValName.c_str(), utf8OrLatin1(value).c_str());
    parent->InsertEndChild(el);
    return el;
}

std::string loadErrorText(int err)
{
    if (err == EINVAL || err == EFBIG)
        return SafeFile::readErrorText(err, SafeFile::scmMaxConfigFile);
    XMLError id = XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    if (err == ENOENT)
        id = XML_ERROR_FILE_NOT_FOUND;
    else if (err == EIO)
        id = XML_ERROR_FILE_READ_ERROR;
    return std::string(XMLDocument::ErrorIDToName(id)) + " (" + Log::sysError(err) + ")";
}

} // namespace

QXACfgParser::QXACfgParser(std::shared_ptr<CfgObjMap> m, std::shared_ptr<DevConfig> dev, std::shared_ptr<FavList> vnc,
                           std::shared_ptr<FavList> web)
    : map(std::move(m)), devConf(std::move(dev)), vncList(std::move(vnc)), webList(std::move(web))
{
    auto db = SettingsDB::getInstance();
    if (!map)
        map = db->getCfgMap();
    if (!devConf)
        devConf = db->getDevConf();
    if (!vncList)
        vncList = db->getVNCList();
    if (!webList)
        webList = db->getWebList();
}

// The parameters belong to the configuration map.
QXACfgParser::~QXACfgParser() = default;

void QXACfgParser::setRotationHandler(RotationFn rotation)
{
    std::lock_guard<std::mutex> lk(mtx);
    onRotation = std::move(rotation);
}

void QXACfgParser::setReadHandlers(RotationFn rotation, UserHwFn userHw)
{
    std::lock_guard<std::mutex> lk(mtx);
    onRotation = std::move(rotation);
    onUserHw = std::move(userHw);
}

void QXACfgParser::setUserHwHandler(UserHwFn userHw)
{
    std::lock_guard<std::mutex> lk(mtx);
    onUserHw = std::move(userHw);
}

uint32_t QXACfgParser::getDeviceId() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return deviceId;
}

std::string QXACfgParser::getPath() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return path;
}

std::vector<std::string> QXACfgParser::namesOf(bool savedOnly) const
{
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<std::string> out;
    for (const Created& c : created)
        if (c.saved || !savedOnly)
            out.emplace_back(scmCfgParams[c.row].name);
    return out;
}

// ---- device type and parameters ---------------------------------------------

void QXACfgParser::genDeviceId()
{
    std::lock_guard<std::mutex> lk(mtx);
    genDeviceIdLocked();
}

void QXACfgParser::genDeviceIdLocked()
{
    const std::string model = map->getAt(ParamNames::ShortModulID)->getStr();
    if (model == "4QXA72")
        deviceId = eDev4QXA72;
    else if (model == "4QXA74")
        deviceId = eDev4QXA74;
    else if (startsWith(model, "3RV93"))
        deviceId = eDev3RV93;
    else if (model == "2QXC74")
        deviceId = eDev2QXC74;
    else if (model == "4QFA74")
        deviceId = eDev4QFA74;
    else if (model == "4QMA74")
        deviceId = eDev4QMA74;
    else if (model == "4QXA77")
        deviceId = eDev4QXA77;
    else if (model == "2QXC77")
        deviceId = eDev2QXC77;
    else {
        LOG_ERROR << "QXACfgParser::genDeviceId: failed, setting default\n";
        deviceId = eDevPanels;
    }
    LOG_INFO << "QXACfgParser::genDeviceId: " << deviceId << "\n";
}

bool QXACfgParser::rowApplies(const CfgParamT& row, bool testLab) const
{
    uint32_t mask = row.devMask;
    if (testLab)
        mask &= ~static_cast<uint32_t>(eDevTestLab);
    return mask == eDevAll || (deviceId & mask) == deviceId;
}

bool QXACfgParser::rowSaved(const CfgParamT& row) const { return (deviceId & row.saveMask) != deviceId; }

std::string QXACfgParser::startValue(const CfgParamT& row) const
{
    std::string value = row.defValue;
    if (const auto* arr = dynamic_cast<const TavrixCfgArr*>(map->getAt(ParamNames::DefaultValueOverrides))) {
        // Members are fixed once the daemon configuration is read.
        for (const TavrixCfgVar* m : arr->getMembers())
            if (m && m->getName() == row.name)
                value = m->getStr();
    }
    return value;
}

void QXACfgParser::initCfgParams()
{
    std::lock_guard<std::mutex> lk(mtx);
    initCfgParamsLocked();
}

void QXACfgParser::initCfgParamsLocked()
{
    if (!created.empty()) {
        LOG_WARNING << "QXACfgParser: initCfgParams: parameters exist already\n";
        return;
    }
    const bool testLab = map->getAt(ParamNames::TestLabMode)->getBool();
    for (size_t i = 0; i < scmCfgParamCount; ++i) {
        const CfgParamT& row = scmCfgParams[i];
        if (!rowApplies(row, testLab))
            continue;
        // A value of the same name (daemon configuration, plug-in) keeps
        // its place: the parameter is then not created, so everything that
        // finds it by name or id finds one object.
        if (map->exists(row.name)) {
            LOG_ERROR << "QXACfgParser: initCfgParams: " << row.name
                      << " is taken by another value, parameter not created\n";
            continue;
        }
        auto* var = new XmlCfgVar(startValue(row));
        const ParamE id = toParamE(static_cast<int32_t>(row.id));
        if (!map->emplace(row.name, id, var)) {
            bool mine = false;
            try {
                mine = map->at(row.name) == var;
            } catch (const std::out_of_range&) {
            }
            if (!mine) {
                // Entered between the check and now; the map has dealt with var.
                LOG_ERROR << "QXACfgParser: initCfgParams: " << row.name
                          << " is taken by another value, parameter not created\n";
                continue;
            }
            LOG_ERROR << "QXACfgParser: initCfgParams: id " << row.id << " of " << row.name
                      << " is taken, the parameter is reachable by name only\n";
        }
        created.push_back(Created{i, var, rowSaved(row)});
    }
}

void QXACfgParser::softResetCfg()
{
    std::lock_guard<std::mutex> lk(mtx);
    softResetLocked();
}

void QXACfgParser::softResetLocked(uint64_t since, std::vector<XmlCfgVar*>* kept)
{
    // Resets exactly the parameters created at start-up: a later change of
    // TestLabMode must neither reach rows that were never created nor skip
    // created ones. A reset asked for at since leaves what was changed
    // after it as the later change made it (the lists: with the adds and
    // removes after it made again on the empty list).
    try {
        vncList->replaceSince({}, since);
        webList->replaceSince({}, since);
        for (const Created& c : created)
            if (!c.var->resetUnlessChangedSince(startValue(scmCfgParams[c.row]), true, since) && kept)
                kept->push_back(c.var);
    } catch (const std::exception& e) {
        LOG_ERROR << "QXACfgParser: softResetCfg: " << e.what() << "\n";
    }
}

bool QXACfgParser::resetCfg(uint64_t since)
{
    std::lock_guard<std::mutex> lk(mtx);
    std::vector<XmlCfgVar*> kept;
    softResetLocked(since, &kept);
    return saveLocked(&kept);
}

bool QXACfgParser::isCfgModified()
{
    std::lock_guard<std::mutex> lk(mtx);
    return isModifiedLocked();
}

bool QXACfgParser::isModifiedLocked() const
{
    for (const Created& c : created)
        if (c.saved && c.var->isModified())
            return true;
    return false;
}

void QXACfgParser::init(const std::string& file)
{
    int rotation = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lk(mtx);
        path = file;
        // This parser is the file's one writer: what saves cut short by a
        // crash left behind goes.
        SafeFile::removeLeftovers(path);
        genDeviceIdLocked();
        initCfgParamsLocked();
        ok = readLocked(path, true, &rotation);
        if (ok) {
            if (isModifiedLocked()) {
                LOG_INFO << "QXACfgParser: init: found missing config parameters!\n";
                saveLocked();
            }
        } else {
            LOG_ERROR << "QXACfgParser: init: failed to load config -> reset config!\n";
            keepBadFile();
            softResetLocked();
            saveLocked();
        }
    }
    if (ok)
        afterRead(rotation);
}

void QXACfgParser::keepBadFile()
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return; // no file: nothing to keep
    const std::string bad = path + ".bad";
    std::string why;
    if (!SafeFile::keepAs(path, bad, &why)) {
        LOG_WARNING << "QXACfgParser: init: cannot keep " << path << " as " << bad << ": " << why << "\n";
        return;
    }
    LOG_WARNING << "QXACfgParser: init: unusable file kept as " << bad << "\n";
}

// ---- reading ------------------------------------------------------------------

int QXACfgParser::genRotationAngle(int degrees)
{
    if (degrees == 0)
        return 0;
    if (degrees % 90 != 0)
        LOG_ERROR << "RotationAngle is a odd number!\n";
    return degrees / 90;
}

void QXACfgParser::keyToUpper(std::string& s)
{
    if (startsWith(s, scmKey))
        s.replace(0, scmKey.size(), "KEY");
}

template <typename Read>
bool QXACfgParser::readThen(Read read)
{
    int rotation = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lk(mtx);
        ok = read(&rotation);
    }
    // The document of a file of some MiB (an import a caller named, too)
    // was built in this thread's heap and is freed now.
    returnFreedHeap();
    if (ok)
        afterRead(rotation);
    return ok;
}

bool QXACfgParser::readDefCfg(uint64_t since)
{
    return readThen([this, since](int* rotation) { return readLocked(path, true, rotation, since); });
}

bool QXACfgParser::readCfg(const std::string& file) { return readCfg(file, false); }

bool QXACfgParser::readCfg(const std::string& file, bool isDefault)
{
    return readThen([&](int* rotation) { return readLocked(file, isDefault, rotation); });
}

bool QXACfgParser::importCfg(const std::string& file, bool reset, std::string* limits, bool byRoot, uint64_t since)
{
    return readThen([&](int* rotation) {
        // The new file is loaded and checked before anything is reset: an
        // unusable file leaves the configuration as it was.
        XMLDocument doc;
        XMLElement* root = loadLocked(file, doc);
        if (!root)
            return false;
        std::string refusal;
        if (applyLocked(root, false, rotation, reset, &refusal, CallerBudget::commonPart(byRoot), since))
            return true;
        LOG_ERROR << "QXACfgParser: import refused: " << refusal << "\n";
        if (limits)
            *limits = refusal;
        return false;
    });
}

void QXACfgParser::afterRead(int rotation)
{
    RotationFn rot;
    UserHwFn hw;
    {
        std::lock_guard<std::mutex> lk(mtx);
        rot = onRotation;
        hw = onUserHw;
    }
    try {
        if (rot)
            rot(static_cast<uint8_t>(rotation));
        if (hw)
            hw();
    } catch (const std::exception& e) {
        LOG_ERROR << "QXACfgParser: readCfg: " << e.what() << "\n";
    }
}

namespace {
// The number of a key or LED entry ("Key3", "SLed12"): 1 to the highest
// number, or 0 for an entry to skip (a number out of range is logged).
long long entryNumber(const std::string& n)
{
    if (n.empty() || n[0] < '0' || n[0] > '9')
        return 0;
    const long long no = leadingNumber(n);
    if (no < 0 || no > QXACfgParser::scmMaxKeyNo) {
        LOG_WARNING << "Invalid key id found: " << n << "\n";
        return 0;
    }
    return no;
}
} // namespace

bool QXACfgParser::readLocked(const std::string& file, bool isDefault, int* rotation, uint64_t since)
{
    XMLDocument doc;
    XMLElement* root = loadLocked(file, doc);
    return root && applyLocked(root, isDefault, rotation, false, nullptr, CallerBudget::eCommonByOthers, since);
}

XMLElement* QXACfgParser::loadLocked(const std::string& file, XMLDocument& doc)
{
    LOG_DEBUG << "QXACfgParser: readCfg: XML Load: " << file << "\n";

    std::string text;
    int err = 0;
    if (!SafeFile::readRegular(file, text, SafeFile::scmMaxConfigFile, &err)) {
        LOG_ERROR << "QXACfgParser: readCfg: Failed to load xml: " << file << ": " << loadErrorText(err) << "\n";
        return nullptr;
    }
    // Values go out on the bus and back into the file, both UTF-8 only: an
    // older file may hold Latin-1 text (a host name, say).
    bool latin1 = false;
    text = utf8OrLatin1(text, &latin1);
    if (latin1)
        LOG_WARNING << "QXACfgParser: readCfg: " << file << ": bytes that are not UTF-8 read as Latin-1\n";
    if (doc.Parse(text.data(), text.size()) != XML_SUCCESS) {
        LOG_ERROR << "QXACfgParser: readCfg: Failed to load xml: " << file << ": " << doc.ErrorStr() << "\n";
        return nullptr;
    }
    XMLNode* first = doc.FirstChild();
    if (!first || !first->ToDeclaration()) {
        LOG_ERROR << "Missing default xml declaration node!\n";
        return nullptr;
    }
    XMLNode* rootNode = first->NextSibling();
    XMLElement* root = rootNode ? rootNode->ToElement() : nullptr;
    if (!root || scmCfgName != root->Name()) {
        LOG_ERROR << "Something wrong in the first element QxaConfiguration!\n";
        return nullptr;
    }
    return root;
}

namespace {

size_t minus(size_t a, size_t b) { return a > b ? a - b : 0; }

// Keeps a reading within the callers' budget and the limits of each entry:
// what the common texts would cost in each part of the budget once the
// reading is installed, entry by entry. The texts the reading brings count
// in its part (see CallerBudget). A file read at start-up leaves out what
// does not fit (counted, for one log line); an import is refused as a
// whole at the first entry.
class ReadBudget {
public:
    using Share = CfgObjVar::Share;

    ReadBudget(const std::string& file, std::string* refusal, CallerBudget::PartE into)
        : file(file), refusal(refusal), into(into),
          othersBounded(refusal && into == CallerBudget::eCommonByOthers)
    {
    }

    // The shares of everything the reading does not replace, by part.
    void start(size_t byRoot, size_t byOthers)
    {
        sums[0] = byRoot;
        sums[1] = byOthers;
    }
    // Replaces a share (a parameter's value) by one in the reading's part;
    // false when it does not fit.
    bool replace(Share& share, size_t next, const std::string& id)
    {
        size_t after[2] = {sums[0], sums[1]};
        after[slot(share.part)] = minus(after[slot(share.part)], share.cost);
        after[slot(into)] += next;
        if (!CallerBudget::commonFits(after[0], after[1], othersBounded)) {
            if (othersBounded && after[1] > CallerBudget::scmOthersCommonBytes)
                return refuse(id, "the texts of callers other than root would exceed their part of " +
                                      std::to_string(CallerBudget::scmOthersCommonBytes) + " bytes");
            return refuse(id, "the texts together would exceed the budget of " +
                                  std::to_string(CallerBudget::scmCommonBytes) + " bytes");
        }
        sums[0] = after[0];
        sums[1] = after[1];
        share = Share{next, into};
        return true;
    }
    bool add(size_t next, const std::string& id)
    {
        Share none{0, into};
        return replace(none, next, id);
    }
    // An entry over a limit of its own.
    bool refuse(const std::string& id, const std::string& why)
    {
        if (refusal) {
            if (refusal->empty())
                *refusal = shownText(id) + ": " + why;
        } else if (dropped++ == 0) {
            firstDropped = shownText(id) + ": " + why;
        }
        return false;
    }
    // An import that was refused: nothing may change.
    bool refused() const { return refusal && !refusal->empty(); }
    size_t sum(CallerBudget::PartE part) const { return sums[slot(part)]; }

    void logDropped() const
    {
        if (dropped > 0)
            LOG_ERROR << "QXACfgParser: readCfg: " << file << ": " << dropped
                      << " entries beyond the limits left out, the first: " << firstDropped << "\n";
    }

    static size_t slot(CallerBudget::PartE part) { return part == CallerBudget::eCommonByOthers ? 1 : 0; }

private:
    const std::string& file;
    std::string* refusal;
    const CallerBudget::PartE into;
    // A caller other than root imports: their part's size counts.
    const bool othersBounded;
    size_t sums[2] = {}; // root's part, the others'
    size_t dropped = 0;
    std::string firstDropped;
};

} // namespace

bool QXACfgParser::applyLocked(XMLElement* root, bool isDefault, int* rotation, bool reset, std::string* refusal,
                               CallerBudget::PartE into, uint64_t since)
{
    // The new user lists, favourites and parameter values are read aside
    // and installed at the end, each list as a whole; an import that does
    // not fit changes nothing.
    DevUserLists lists;
    FavList vncFavs(false);
    FavList webFavs(false);
    std::vector<std::pair<XmlCfgVar*, std::string>> values;
    const bool legacyDevice = deviceId == eDev4QXA72;
    const bool othersImport = refusal && into == CallerBudget::eCommonByOthers;

    // A reading asked for at since has the effect it had then: what was
    // changed after since stays as the later change made it. A parameter
    // keeps its value, its flag and its share of the budget (the reading
    // skips it); the key and LED lists replaced by a later reading stay; a
    // favourites list changed after since is the file's entries with the
    // later adds and removes made again (FavList::replaceSince), so it may
    // hold what it holds now and the file's entries. Whether a parameter or
    // a list changed is asked again as each is installed: a caller may
    // change it meanwhile.
    const bool userLater = devConf->userChangedSince(since);
    const bool vncLater = vncList->changedSince(since);
    const bool webLater = webList->changedSince(since);

    // What stays as it is: everything but the lists and the parameters'
    // values, which the reading replaces (with their start values first,
    // after a reset, in the parts they count in now).
    ReadBudget budget(path, refusal, into);
    std::unordered_map<XmlCfgVar*, ReadBudget::Share> shares;
    {
        size_t stay[2] = {};
        for (CallerBudget::PartE part : {CallerBudget::eCommonByRoot, CallerBudget::eCommonByOthers}) {
            const size_t user = !userLater && devConf->userTextPart() == part ? devConf->userTextBytes() : 0;
            const size_t lists = (vncLater ? 0 : vncList->bytes(part)) + (webLater ? 0 : webList->bytes(part));
            stay[ReadBudget::slot(part)] = minus(CallerBudget::used(part), lists + user);
        }
        for (const Created& c : created) {
            const ReadBudget::Share now = c.var->budgetShare();
            const bool resetHere = reset && !c.var->changedSince(since);
            const ReadBudget::Share after{
                resetHere ? CallerBudget::cost(startValue(scmCfgParams[c.row])) : now.cost, now.part};
            size_t& in = stay[ReadBudget::slot(now.part)];
            in = minus(in, now.cost) + after.cost;
            shares[c.var] = after;
        }
        budget.start(stay[0], stay[1]);
    }
    auto textFits = [&](const std::string& id, const std::string& value, size_t limit) {
        if (value.size() > limit)
            return budget.refuse(id, "longer than " + std::to_string(limit) + " bytes");
        return true;
    };

    for (XMLElement* el = root->FirstChildElement(); el && !budget.refused(); el = el->NextSiblingElement()) {
        std::string id;
        std::string value;
        for (const XMLAttribute* a = el->FirstAttribute(); a; a = a->Next()) {
            if (scmIDName == a->Name())
                id = a->Value();
            else if (scmValName == a->Name())
                // The XML library leaves a stale byte behind an unknown
                // entity that follows a known one ("&amp;...&;"), which may
                // end a text in the middle of a character: a value is kept
                // as the text the bus and the writer take.
                value = utf8OrLatin1(a->Value());
        }
        if (id.empty())
            continue;

        bool asParameter = false;
        const bool touchKey = startsWith(id, scmKey);
        if (touchKey || startsWith(id, scmSKey)) {
            const std::string& prefix = touchKey ? scmKey : scmSKey;
            const size_t underscore = id.find('_', prefix.size());
            const std::string n = id.substr(prefix.size(), underscore == std::string::npos
                                                               ? std::string::npos
                                                               : underscore - prefix.size());
            const long long no = entryNumber(n);
            if (no < 1)
                continue;
            const bool text = id == prefix + n && value != scmBit;
            if (text && !userLater &&
                !(textFits(id, value, CallerBudget::scmMaxText) && budget.add(CallerBudget::cost(value), id)))
                continue;
            auto& list = touchKey ? lists.touchKeys : lists.serialKeys;
            KeyBase* key = growTo<KeyBase>(list, static_cast<size_t>(no), [touchKey]() -> std::unique_ptr<KeyBase> {
                if (touchKey)
                    return std::make_unique<TouchKey>();
                return std::make_unique<SerialKey>();
            });
            if (id == prefix + n) {
                if (text) {
                    (touchKey ? lists.fakeKbdTouch : lists.fakeKbdSerial) = true;
                    keyToUpper(value);
                    key->hasChar = true;
                    key->name = id;
                    key->keyChar = value;
                }
            } else if (id == prefix + n + scmPosition) {
                key->keyPos = positionOf(value);
            } else if (!touchKey && id == prefix + n + scmSPosition) {
                static_cast<SerialKey*>(key)->serialPos = positionOf(value);
            } else {
                asParameter = true;
            }
        } else if (startsWith(id, scmSLed)) {
            const std::string n = id.substr(scmSLed.size());
            const long long no = entryNumber(n);
            if (no < 1)
                continue;
            Led* led = growTo<Led>(lists.serialLeds, static_cast<size_t>(no), [] { return std::make_unique<Led>(); });
            led->serialPos = positionOf(value);
        } else if (startsWith(id, scmFavorite)) {
            // "Favorites_VNC" or "Favorites_Web", then the position.
            int pos = 0;
            bool valid = id.size() > 13;
            if (valid) {
                try {
                    pos = std::stoi(id.substr(13));
                } catch (const std::exception&) {
                    valid = false;
                }
            }
            const std::string kind = valid ? id.substr(10, 3) : std::string();
            FavList* favs = !valid ? nullptr : kind == "VNC" ? &vncFavs : kind == "Web" ? &webFavs : nullptr;
            if (!favs) {
                LOG_WARNING << "Invalid favorite id found: " << shownText(id) << "\n";
                continue;
            }
            if (value.empty() || favs->isDuplicate(value))
                continue;
            if (favs->size() >= CallerBudget::scmMaxFavourites) {
                budget.refuse(id, "a favourites list holds at most " +
                                      std::to_string(CallerBudget::scmMaxFavourites) + " entries");
                continue;
            }
            // The entries of a list an import installs are all its caller's.
            if (othersImport && favs->size() >= CallerBudget::scmOthersMaxFavourites) {
                budget.refuse(id, "callers other than root hold at most " +
                                      std::to_string(CallerBudget::scmOthersMaxFavourites) +
                                      " entries of a favourites list");
                continue;
            }
            if (textFits(id, value, CallerBudget::scmMaxAddress) && budget.add(CallerBudget::cost(value), id))
                favs->addItem(value, static_cast<uint64_t>(static_cast<int64_t>(pos)), into);
        } else {
            asParameter = true;
        }
        if (!asParameter)
            continue;

        if (legacyDevice) {
            for (const LegacyT& l : kLegacy) {
                if (id == l.oldId) {
                    id = l.param;
                    value = value == l.trueText ? "1" : "0";
                    break;
                }
            }
            if (id == ParamNames::ButtonOverrideValue)
                keyToUpper(value);
        }
        CfgObj* obj = nullptr;
        try {
            obj = map->at(id);
        } catch (const std::out_of_range&) {
            LOG_WARNING << path << ": Unknown ID found: " << shownText(id) << "\n";
            continue;
        }
        if (!obj->isType(eXmlCfgVarType)) {
            LOG_ERROR << "QXACfgParser: readCfg: ID collision: " << id << "\n";
            continue;
        }
        auto* var = static_cast<XmlCfgVar*>(obj);
        if (var->changedSince(since))
            continue;
        auto share = shares.find(var);
        if (share == shares.end())
            share = shares.emplace(var, var->budgetShare()).first;
        if (textFits(id, value, CallerBudget::scmMaxText) &&
            budget.replace(share->second, CallerBudget::cost(value), id))
            values.emplace_back(var, std::move(value));
    }
    if (budget.refused())
        return false;
    budget.logDropped();

    // Room for what the reading adds to its part, held while it is
    // installed, so that callers cannot fill it meanwhile; a file of the
    // daemon's own is read whatever callers hold. The other part only gives
    // texts to the reading's, but for the start values of a reset, which
    // are the daemon's own.
    const CallerBudget::PartE other =
        into == CallerBudget::eCommonByRoot ? CallerBudget::eCommonByOthers : CallerBudget::eCommonByRoot;
    const size_t growOther = minus(budget.sum(other), CallerBudget::used(other));
    const size_t grow = minus(budget.sum(into), CallerBudget::used(into));
    // What the other part gives to the reading's as it is installed counts
    // as freed: a state read again that moves texts between the parts
    // needs no room twice.
    const size_t freed = minus(CallerBudget::used(other), budget.sum(other));
    CallerBudget::move(0, growOther, other);
    const bool held = CallerBudget::holdFreeing(grow, into, freed);
    if (!held && refusal) {
        CallerBudget::move(growOther, 0, other);
        *refusal = "the budget of " + std::to_string(CallerBudget::limit(into)) +
                   " bytes is taken by changes made while the file was read";
        return false;
    }
    // The reset and the values read carry the reading's stamp (since):
    // the values see the reset's changes as the reading's own.
    if (reset)
        softResetLocked(since);
    for (auto& [var, value] : values)
        var->loadUnlessChangedSince(value, !isDefault, into, since);

    *rotation = genRotationAngle(map->getAt(ParamNames::ScreenRotation)->getInt());

    if (!userLater) {
        auto touch = devConf->getTouchKeys();
        if (map->getAt(ParamNames::KvrHomeBtnSupport)->getBool() && lists.touchKeys.empty() &&
            touch->defaultSize() == 0) {
            auto key = std::make_unique<TouchKey>();
            key->name = "Key1";
            key->keyPos =
                static_cast<uint64_t>(static_cast<int64_t>(map->getAt(ParamNames::KvrHomeBtnPos)->getInt()));
            lists.touchKeys.push_back(std::move(key));
            LOG_ERROR << "No Button configured (QXAConfig.xml) -> Remote button isn't going to work!\n";
        }
        devConf->replaceAllUser(std::move(lists), into, since);
    }

    vncFavs.sortFavs();
    webFavs.sortFavs();
    vncList->replaceSince(vncFavs.getFavs(), since);
    webList->replaceSince(webFavs.getFavs(), since);
    CallerBudget::move(growOther, 0, other);
    if (held)
        CallerBudget::move(grow, 0, into);
    return true;
}

// ---- writing ------------------------------------------------------------------

void QXACfgParser::writeClientHW(XMLDocument& doc, XMLNode* parent)
{
    auto touch = devConf->getTouchKeys();
    auto serial = devConf->getSerialKeys();
    auto leds = devConf->getSerialLeds();
    auto lk = devConf->readLock();
    size_t i = 0;
    for (const KeyBase* k : touch->userList) {
        const std::string id = scmKey + std::to_string(++i);
        appendEntry(doc, parent, id, k->hasChar ? k->keyChar : scmBit);
        appendEntry(doc, parent, id + scmPosition, std::to_string(k->keyPos));
    }
    i = 0;
    for (const KeyBase* k : serial->userList) {
        const std::string id = scmSKey + std::to_string(++i);
        appendEntry(doc, parent, id, k->hasChar ? k->keyChar : scmBit);
        appendEntry(doc, parent, id + scmPosition, std::to_string(k->keyPos));
        const auto* sk = dynamic_cast<const SerialKey*>(k);
        appendEntry(doc, parent, id + scmSPosition, std::to_string(sk ? sk->serialPos : 0));
    }
    i = 0;
    for (const Led* l : leds->userList)
        appendEntry(doc, parent, scmSLed + std::to_string(++i), std::to_string(l->serialPos));
}

void QXACfgParser::writeFavLists(XMLDocument& doc, XMLNode* parent, const std::shared_ptr<FavList>& list,
                                 const std::string& prefix)
{
    size_t i = 0;
    for (const FavT& f : list->getFavs())
        appendEntry(doc, parent, prefix + std::to_string(++i), f.url);
}

std::string QXACfgParser::renderCfg()
{
    std::lock_guard<std::mutex> lk(mtx);
    return renderLocked(nullptr);
}

std::string QXACfgParser::renderLocked(std::vector<std::pair<XmlCfgVar*, std::string>>* written,
                                       const std::vector<XmlCfgVar*>* resetKept)
{
    XMLDocument doc;
    doc.InsertFirstChild(doc.NewDeclaration());
    XMLElement* root = doc.NewElement(scmCfgName.c_str());
    doc.InsertEndChild(root);

    const bool legacyDevice = deviceId == eDev4QXA72;
    for (const Created& c : created) {
        if (!c.saved)
            continue;
        std::string id = scmCfgParams[c.row].name;
        // A reset's file holds the start values, also of the parameters
        // changed after the reset was asked for (memory keeps those, not
        // saved: still marked modified).
        const std::string value = resetKept ? startValue(scmCfgParams[c.row]) : c.var->getStr();
        const bool keptInMemory =
            resetKept && std::find(resetKept->begin(), resetKept->end(), c.var) != resetKept->end();
        std::string text = value;
        if (legacyDevice) {
            for (const LegacyT& l : kLegacy) {
                if (id == l.param) {
                    id = l.oldId;
                    text = value == "1" ? l.trueText : "1";
                    break;
                }
            }
        }
        appendEntry(doc, root, id, text);
        if (written && !keptInMemory)
            written->emplace_back(c.var, value);
    }
    writeClientHW(doc, root);
    if (!resetKept) {
        writeFavLists(doc, root, vncList, kFavVNC);
        writeFavLists(doc, root, webList, kFavWeb);
    }

    XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // A carriage return written as it is would come back as a line feed
    // (XML line-end handling); written as a character reference it comes
    // back unchanged. Values are the only text that can hold one.
    std::string out;
    const char* p = printer.CStr();
    out.reserve(static_cast<size_t>(printer.CStrSize()));
    for (; *p; ++p) {
        if (*p == '\r')
            out += "&#13;";
        else
            out += *p;
    }
    return out;
}

bool QXACfgParser::saveCfg()
{
    std::lock_guard<std::mutex> lk(mtx);
    return saveLocked();
}

bool QXACfgParser::saveLocked(const std::vector<XmlCfgVar*>* resetKept)
{
    LOG_DEBUG << "QXACfgParser: saveCfg\n";
    if (path.empty()) {
        LOG_ERROR << "QXACfgParser: saveCfg: no file to save to\n";
        return false;
    }
    std::vector<std::pair<XmlCfgVar*, std::string>> written;
    std::string text;
    try {
        text = renderLocked(&written, resetKept);
    } catch (const std::exception& e) {
        LOG_ERROR << "QXACfgParser: saveCfg: failed to save " << path << ": " << e.what() << "\n";
        return false;
    }
    // Never write a file that reading would refuse.
    if (text.size() > SafeFile::scmMaxConfigFile) {
        LOG_ERROR << "QXACfgParser: saveCfg: failed to save " << path << ": the configuration is larger than "
                  << SafeFile::scmMaxConfigFile << " bytes\n";
        return false;
    }
    std::string why;
    if (!SafeFile::writeAtomic(path, text, &why)) {
        LOG_ERROR << "QXACfgParser: saveCfg: failed to save " << path << ": " << why << "\n";
        return false;
    }
    for (auto& [var, value] : written)
        var->clearModifiedIf(value);
    return true;
}
