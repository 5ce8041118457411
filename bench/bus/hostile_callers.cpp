// A well-behaved client's GetParamInt round trips to the daemon's bus server
// while a hostile local caller (user nobody, another process) calls it at
// full speed: favourites, added variables and user texts up to the callers'
// budget and beyond it, texts over their limits, imports of a user
// configuration far over the limits, and calls that fail. Its floors: the
// same client without the hostile one, and the same client calling a
// minimal sd-bus server beside the hostile caller (what the bus itself
// loses to the hostile traffic, a message of 1 MiB above all). The three
// are measured in turns (the hostile process is stopped and continued), so
// that all meet the same conditions. The daemon's resident memory (this
// process holds it) is given before and after.
//   hostile_callers [calls] [--summary FILE]
#include "BenchStats.h"
#include "BenchSummary.h"
#include "BusFloor.h"
#include "TestSupport.h"

#include "core/CallerBudget.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "services/SCfgOps.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kId = 117;
constexpr int32_t kValue = 800;
constexpr int kTurn = 250;
constexpr uid_t kNobody = 65534;
constexpr const char* kName = "com.kestrova.tavrix";
constexpr const char* kPath = "/com/kestrova/tavrix";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "hostile_callers: %s\n", what);
    std::exit(1);
}

// ---- the hostile caller (a process of its own) --------------------------------

volatile sig_atomic_t gEnd = 0;
void onTerm(int) { gEnd = 1; }

enum Kind { kFavourite, kAddedVar, kUserText, kOversize, kHugeText, kImport, kFailing, kKinds };
const char* const kKindNames[kKinds] = {"4 KiB favourites",       "64 KiB added variable names",
                                        "64 KiB user texts",      "texts over 64 KiB",
                                        "1 MiB favourites",       "imports of 4 MiB, 95,000 favourites",
                                        "unknown members, wrong arguments"};

int hostile(const std::string& importDir)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
        return 3;
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return 4;
    long ok[kKinds] = {}, refused[kKinds] = {};
    const std::string text64k(64 * 1024, 'x');
    const std::string over(64 * 1024 + 1, 'o');
    const std::string huge(1024 * 1024, 'h');
    for (long n = 0; !gEnd; ++n) {
        const int kind = static_cast<int>(n % kKinds);
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = -1;
        std::string t;
        switch (kind) {
        case kFavourite:
            t = "http://" + std::to_string(n) + "/" + std::string(4000, 'f');
            r = sd_bus_call_method(bus, kName, kPath, kName, "AddFavoriteWeb", &err, &reply, "s", t.c_str());
            break;
        case kAddedVar:
            t = std::to_string(n) + text64k.substr(0, 60 * 1024);
            r = sd_bus_call_method(bus, kName, kPath, kName, "AddCfgVar", &err, &reply, "s", t.c_str());
            break;
        case kUserText:
            t = std::to_string(n) + text64k.substr(0, 60 * 1024);
            r = sd_bus_call_method(bus, kName, kPath, kName, "SetCfgString", &err, &reply, "ss", "Hostname",
                                   t.c_str());
            break;
        case kOversize:
            r = sd_bus_call_method(bus, kName, kPath, kName, "SetParamString", &err, &reply, "us", 1u, over.c_str());
            break;
        case kHugeText:
            r = sd_bus_call_method(bus, kName, kPath, kName, "AddFavoriteVNC", &err, &reply, "s", huge.c_str());
            break;
        case kImport:
            r = sd_bus_call_method(bus, kName, "/com/kestrova/tavrix/fileops", "com.kestrova.tavrix.fileops",
                                   "UpdateConfigPath", &err, &reply, "s", importDir.c_str());
            break;
        default:
            r = n % 2 ? sd_bus_call_method(bus, kName, kPath, kName, "NoSuchMember", &err, &reply, "")
                      : sd_bus_call_method(bus, kName, kPath, kName, "GetParamInt", &err, &reply, "s", "x");
            break;
        }
        (r >= 0 ? ok : refused)[kind]++;
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
    }
    for (int k = 0; k < kKinds; ++k)
        std::printf("  %-38s %8ld answered, %8ld refused\n", kKindNames[k], ok[k], refused[k]);
    std::fflush(stdout);
    sd_bus_flush_close_unref(bus);
    return 0;
}

// ---- the measurement ------------------------------------------------------------

double rssMiB() { return bench::statusKb("/proc/self/status", "VmRSS:") / 1024.0; }

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--hostile") == 0)
        return hostile(argv[2]);
    // As the daemon's start-up does.
    limitHeapRetention();
    bench::Summary summary(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (calls < 10) {
        std::fprintf(stderr, "Usage: hostile_callers [calls, at least 10] [--summary FILE]\n");
        return 2;
    }
    tvx::test::PrivateBuses buses;
    if (!buses.ok())
        fail("cannot start a private bus");

    // The daemon's configuration folder, and the hostile caller's folder
    // with a user configuration of 95,000 favourites (about 4 MiB).
    tvx::test::TempDir dir("hostilebench");
    ::chmod(dir.path().c_str(), 0755);
    const std::string cfg = dir.file("cfg");
    const std::string mine = dir.file("nobody");
    if (::mkdir(cfg.c_str(), 0755) != 0 || ::mkdir(mine.c_str(), 0755) != 0)
        fail("cannot make the folders");
    std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n";
    for (int i = 1; i <= 95000 && file.size() < (4u << 20) - 100; ++i)
        file += "<Parameter ID=\"Favorites_Web" + std::to_string(i) + "\" Value=\"http://" + std::to_string(i) +
                "/\"/>\n";
    file += "</QxaConfiguration>\n";
    tvx::test::writeFile(mine + "/qxaconfig.xml", file);
    if (::chown(mine.c_str(), kNobody, kNobody) != 0)
        fail("cannot give the folder to nobody");

    auto db = SettingsDB::getInstance();
    auto map = db->getCfgMap();
    map->emplace(ParamNames::CfgPath, new TavrixCfgVar(cfg));
    map->emplace(ParamNames::CfgFile, new TavrixCfgVar("qxaconfig.xml"));
    map->emplace(ParamNames::ShortModulID, new TavrixCfgVar("4QXA74"));
    auto* cfgOps = db->getServiceCtrl()->getCfgOps();
    auto* fileOps = db->getServiceCtrl()->getFileOps();
    if (!cfgOps || !fileOps)
        fail("no configuration or file service");
    cfgOps->init();
    fileOps->lateInit();

    bench::TavrixServer tavrix({{"ScreenWidth", kId, std::to_string(kValue)}});
    sd_bus* client = nullptr;
    if (sd_bus_open_system(&client) < 0 || !tavrix.start())
        fail("the daemon's bus server did not come up");

    bench::MinimalServer ref({{kId, kValue}});
    if (!ref.start(client))
        fail("the minimal server did not come up");
    std::vector<double> warm;
    bench::getParamIntRounds(client, kName, kPath, kName, kId, kValue, 500, warm);
    const double rssBefore = rssMiB();

    // The hostile caller, stopped whenever the floor is measured.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "hostile_callers", "--hostile", mine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        fail("cannot start the hostile caller");
    ::kill(pid, SIGSTOP);

    // Turns: the daemon beside the hostile caller, the minimal server beside
    // it, the daemon alone.
    enum Row { kBeside, kMinimalBeside, kAlone, kRows };
    std::vector<double> us[kRows];
    const int turns = (calls + kTurn - 1) / kTurn;
    for (int t = 0; t < kRows * turns; ++t) {
        const int row = t % kRows;
        if (row == kBeside)
            ::kill(pid, SIGCONT);
        else if (row == kAlone)
            ::kill(pid, SIGSTOP);
        const bool minimal = row == kMinimalBeside;
        if (!bench::getParamIntRounds(client, minimal ? bench::MinimalServer::kName : kName,
                                      minimal ? bench::MinimalServer::kPath : kPath,
                                      minimal ? bench::MinimalServer::kInterface : kName, kId, kValue,
                                      std::min(kTurn, calls - (t / kRows) * kTurn), us[row])) {
            ::kill(pid, SIGKILL);
            fail("the well-behaved client's call failed");
        }
    }
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The hostile caller's last file operation may still run on the file
    // service's worker: a call queued behind it is answered once it is done.
    sd_bus_message* done = nullptr;
    sd_bus_call_method(client, kName, "/com/kestrova/tavrix/fileops", "com.kestrova.tavrix.fileops",
                       "UpdateLogoPath", nullptr, &done, "s", dir.file("none").c_str());
    sd_bus_message_unref(done);
    const double rssAfter = rssMiB();
    // As the daemon's shutdown does: the file service's worker ends before
    // the bus server goes.
    fileOps->stopWorker();

    const bench::Figures with = bench::figures(us[kBeside]);
    const bench::Figures without = bench::figures(us[kAlone]);
    const bench::Figures bus = bench::figures(us[kMinimalBeside]);
    const double budget = static_cast<double>(CallerBudget::scmBytes) / (1024.0 * 1024.0);
    const double bound = rssBefore + budget + 10.0;
    std::printf("GetParamInt of a well-behaved client, %zu calls each, in turns of %d\n", us[kBeside].size(), kTurn);
    std::printf("  %-44s %10s %10s\n", "", "p50 [us]", "p99 [us]");
    std::printf("  %-44s %10.1f %10.1f\n", "tavrix beside the hostile caller", with.p50, with.p99);
    std::printf("  %-44s %10.1f %10.1f\n", "tavrix alone", without.p50, without.p99);
    std::printf("  %-44s %10.1f %10.1f\n", "minimal sd-bus server beside the hostile caller", bus.p50, bus.p99);
    std::printf("  ratio to tavrix alone: p50 %.2f, p99 %.2f (goal p99: at most 3)\n", with.p50 / without.p50,
                with.p99 / without.p99);
    std::printf("  ratio to the minimal server beside it (the bus's own loss taken out): p50 %.2f, p99 %.2f\n",
                with.p50 / bus.p50, with.p99 / bus.p99);
    std::printf("daemon's resident memory: %.1f MiB before, %.1f MiB after (bound: before + budget %.0f MiB + "
                "10 MiB = %.1f MiB); the callers' texts hold %zu bytes\n",
                rssBefore, rssAfter, budget, bound, CallerBudget::used());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the hostile caller did not end well");
    summary.figure("GetParamInt p50 beside a hostile caller", with.p50, "us", "alone", without.p50);
    summary.figure("GetParamInt p99 beside a hostile caller", with.p99, "us", "alone", without.p99, 3.0);
    summary.figure("GetParamInt p99 beside a hostile caller", with.p99, "us", "minimal server beside it", bus.p99);
    summary.figure("daemon RSS after the hostile caller", rssAfter, "MiB", "before + budget + 10 MiB", bound, 1.0);
    sd_bus_flush_close_unref(client);
    return 0;
}
