// The user configuration reader on arbitrary files: reading a file, saving
// what was read and reading that again gives the same state, the saved
// bytes are UTF-8 the bus takes, and saving that state gives the same
// bytes. The first byte picks the panel model.
#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"
#include "core/Utf8Text.h"
#include "FuzzLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives a read, save, read cycle through two independent panels built for the same model and
// mode. Panel a reads the input file and renders it; panel b reads those rendered bytes from a
// second file. The settings, user keys, LEDs and favourites of both are then compared, and b must
// render the same bytes again. An input that a refuses ends the run early, but a refusal by b is a
// failure, since b only reads what a wrote.
const char* const kModels[] = {"4QXA72", "3RV93", "4QXA74", "4QFA74", "4QMA74", "4QXA77", "2QXC74", "2QXC77", "other"};

// One complete parser with its own map, device and favourite lists, so nothing read by one panel
// can show up in the other. The model and lab mode are put into the map before the device id and
// the parameters are set up.
struct Panel {
    explicit Panel(const char* model, bool testLab)
    {
        map->emplace("ShortModulID", new TavrixCfgVar(model));
        map->emplace("TestLabMode", new TavrixCfgVar(testLab ? "1" : "0"));
        parser = std::make_unique<QXACfgParser>(map, dev, vnc, web);
        parser->genDeviceId();
        parser->initCfgParams();
    }
    std::shared_ptr<CfgObjMap> map = std::make_shared<CfgObjMap>();
    std::shared_ptr<DevConfig> dev = std::make_shared<DevConfig>();
    std::shared_ptr<FavList> vnc = std::make_shared<FavList>();
    std::shared_ptr<FavList> web = std::make_shared<FavList>();
    std::unique_ptr<QXACfgParser> parser;
};

struct KeyView {
    uint64_t pos, serialPos;
    std::string text;
    bool hasChar;
    bool operator==(const KeyView& o) const
    {
        return pos == o.pos && serialPos == o.serialPos && text == o.text && hasChar == o.hasChar;
    }
};

// Copies the user keys under the read lock, which is released on return, so the comparison needs
// no lock. Order counts: the same keys in another order are a difference.
std::vector<KeyView> keys(const std::shared_ptr<DevHwCfgKey<KeyBase>>& h)
{
    std::vector<KeyView> out;
    auto lk = h->readLock();
    for (const KeyBase* k : h->userList) {
        // A key that is not a SerialKey gets serial position 0, so one view serves both key lists.
        const auto* sk = dynamic_cast<const SerialKey*>(k);
        out.push_back(KeyView{k->keyPos, sk ? sk->serialPos : 0, k->keyChar, k->hasChar});
    }
    return out;
}

std::vector<uint64_t> leds(const std::shared_ptr<DevHwCfg<Led>>& h)
{
    std::vector<uint64_t> out;
    auto lk = h->readLock();
    for (const Led* l : h->userList)
        out.push_back(l->serialPos);
    return out;
}

std::vector<std::string> urls(const std::shared_ptr<FavList>& l)
{
    std::vector<std::string> out;
    for (const FavT& f : l->getFavs())
        out.push_back(f.url);
    return out;
}

// One scratch folder per run, under $TMPDIR, removed when the run ends.
std::string scratch;

void removeScratch()
{
    if (scratch.empty())
        return;
    // With an error code the removal does not throw, which matters in an exit handler.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

std::string dir()
{
    // The folder is made on the first call only, so the exit handler is registered once.
    if (scratch.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/usercfg-fuzz.XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl holds the real path only after it
        // succeeds.
        if (!::mkdtemp(tmpl.data())) {
            std::perror("usercfg_fuzz: mkdtemp");
            std::abort();
        }
        scratch = tmpl;
        std::atexit(removeScratch);
    }
    return scratch;
}

// The stream closes on return, so the bytes are written out before the parser opens the file.
void put(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "usercfg_fuzz: %s differs\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::fuzz::quietDaemonLog();
    if (size < 1)
        return 0;
    // Byte 0x85 is 133, and 133 % 9 = 7 picks "2QXC77"; its top bit also turns the lab mode on.
    const char* model = kModels[data[0] % (sizeof kModels / sizeof kModels[0])];
    const bool testLab = (data[0] & 0x80) != 0;
    const std::string first = dir() + "/first.xml";
    const std::string second = dir() + "/second.xml";
    put(first, reinterpret_cast<const char*>(data + 1), size - 1);

    Panel a(model, testLab);
    if (!a.parser->readCfg(first, true))
        return 0;
    const std::string saved = a.parser->renderCfg();
    // The converted text is ignored; only the flag is wanted.
    bool notUtf8 = false;
    utf8OrLatin1(saved, &notUtf8);
    check(!notUtf8, "UTF-8 of the saved bytes");
    put(second, saved.data(), saved.size());

    Panel b(model, testLab);
    check(b.parser->readCfg(second, true), "usability");
    check(!b.parser->isCfgModified(), "completeness");
    // Older encodings of one model keep only "1" or not.
    const bool legacy = a.parser->getDeviceId() == 0x2;
    for (const auto& name : a.parser->savedNames()) {
        std::string va = a.map->at(name)->getStr();
        const std::string vb = b.map->at(name)->getStr();
        // For these names a value such as "2" in a is reduced to "0" before the comparison, as b
        // can only have read back "1" or not; other names must match exactly.
        if (legacy && (name == "DnsFromDhcp" || name == "ActivateBuzzer" || name == "USBmemshare" ||
                       name == "Usermemshare" || name == "UpdateServerFromDhcp" || name == "ActivateRFBext"))
            va = va == "1" ? "1" : "0";
        check(va == vb, name.c_str());
    }
    check(keys(a.dev->getTouchKeys()) == keys(b.dev->getTouchKeys()), "touch keys");
    check(keys(a.dev->getSerialKeys()) == keys(b.dev->getSerialKeys()), "serial keys");
    check(leds(a.dev->getSerialLeds()) == leds(b.dev->getSerialLeds()), "LEDs");
    check(a.dev->getTouchKeys()->fakeKbdUser == b.dev->getTouchKeys()->fakeKbdUser, "touch fake keyboard");
    check(a.dev->getSerialKeys()->fakeKbdUser == b.dev->getSerialKeys()->fakeKbdUser, "serial fake keyboard");
    check(urls(a.vnc) == urls(b.vnc), "VNC favourites");
    check(urls(a.web) == urls(b.web), "web favourites");
    check(b.parser->renderCfg() == saved, "saved bytes");
    return 0;
}
