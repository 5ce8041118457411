#include "services/SFileOps.h"

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "dbus/BusCall.h"
#include "services/SCfgOps.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Service {

SFileOps* SFileOps::smpInstance = nullptr;

SFileOps::SFileOps() : ServiceBase("FileOps") { smpInstance = this; }

SFileOps::~SFileOps()
{
    if (smpInstance == this)
        smpInstance = nullptr;
    // Nothing is sent any more: the bus server may be gone already.
    jobs.halt();
}

namespace {

constexpr mode_t kPublicMode = 0644;
constexpr mode_t kPrivateMode = 0600; // the certificate holds a private key
constexpr char kImageSuffix[] = ".img.gz";
constexpr char kBackedupLogo[] = "BackedupLogo";
constexpr char kBackedupAnimated[] = "BackedupAnimated";

bool fail(SFileOps::Outcome* out, SFileOps::Outcome::Kind kind, const std::string& text)
{
    if (out) {
        out->kind = kind;
        out->text = text;
    }
    return false;
}

// A configured name: not empty and not the placeholder of a missing entry.
bool configured(const std::string& value) { return !value.empty() && value != ParamNames::Unused; }

// A file name without a folder.
bool plainName(const std::string& name)
{
    return configured(name) && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A folder a caller passes as text, joined with a file name: "/" between
// them unless the folder ends in one.
std::string inFolder(const std::string& dir, const std::string& name)
{
    return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

// A path a caller named must be absolute (the daemon's own folder means
// nothing to a caller) and must not climb out of a folder with "..".
bool callerPathOk(const std::string& path, SFileOps::Outcome* out)
{
    if (path.empty() || path[0] != '/')
        return fail(out, SFileOps::Outcome::eBadPath, "not an absolute path");
    if (path.size() >= PATH_MAX)
        return fail(out, SFileOps::Outcome::eBadPath, "path too long");
    size_t begin = 0;
    while (begin < path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(begin, end - begin, "..") == 0)
            return fail(out, SFileOps::Outcome::eBadPath, "a path with \"..\" is refused");
        begin = end + 1;
    }
    return true;
}

// While alive, the calling thread opens files with the file-system
// identity of a bus caller: its user and group, no supplementary groups.
// Only this thread changes (setfsuid, setfsgid and the raw setgroups call
// act on the calling thread alone); the destructor restores the daemon's.
class CallerRights {
public:
    explicit CallerRights(const SFileOps::Caller& c) : caller(c)
    {
        if (caller.daemon) {
            active = true;
            return;
        }
        oldUid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        oldGid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
        const int n = ::getgroups(0, nullptr);
        if (n < 0)
            return;
        groups.resize(static_cast<size_t>(n));
        if (n > 0 && ::getgroups(n, groups.data()) != n)
            return;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0)
            return;
        groupsChanged = true;
        ::setfsgid(caller.gid);
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != caller.gid)
            return;
        ::setfsuid(caller.uid);
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != caller.uid)
            return;
        active = true;
    }
    ~CallerRights()
    {
        if (caller.daemon)
            return;
        ::setfsuid(oldUid);
        ::setfsgid(oldGid);
        bool restored = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == oldUid &&
                        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == oldGid;
        if (groupsChanged && ::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
            restored = false;
        if (!restored)
            LOG_ERROR << "SFileOps: the bus thread's file-system identity could not be restored\n";
    }
    CallerRights(const CallerRights&) = delete;
    CallerRights& operator=(const CallerRights&) = delete;
    bool ok() const { return active; }

private:
    SFileOps::Caller caller;
    uid_t oldUid = 0;
    gid_t oldGid = 0;
    std::vector<gid_t> groups;
    bool groupsChanged = false;
    bool active = false;
};

// Opens a source: a regular file of at most maxSize bytes, not a link.
// caller is the bus caller that named the path (null for the daemon's own
// paths), whose rights open it. A caller's path that cannot be read with
// its rights, or that names a link, is refused; a file over the limit
// always.
int openSource(const std::string& path, size_t maxSize, const SFileOps::Caller* caller, off_t& size,
               SFileOps::Outcome* out)
{
    const bool callerNamed = caller != nullptr;
    SFileOps::Caller who = caller ? *caller : SFileOps::Caller();
    if (!who.daemon && who.gid == static_cast<gid_t>(-1)) {
        // The bus told the user only: its login group.
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
            fail(out, SFileOps::Outcome::eDenied, "the caller's identity is unknown");
            return -1;
        }
        who.gid = found->pw_gid;
    }
    int err = 0;
    int fd = -1;
    {
        CallerRights rights(who);
        if (!rights.ok()) {
            fail(out, SFileOps::Outcome::eDenied, "the caller's rights cannot be taken on");
            return -1;
        }
        fd = SafeFile::openRegular(path, maxSize, &size, &err, SafeFile::Links::Refuse);
    }
    if (fd >= 0)
        return fd;
    const std::string why = SafeFile::readErrorText(err, maxSize);
    if (err == EFBIG)
        fail(out, SFileOps::Outcome::eTooLarge, path + ": " + why);
    else if (callerNamed && (err == EACCES || err == EPERM))
        fail(out, SFileOps::Outcome::eDenied, path + ": " + why);
    else if (callerNamed && err == ELOOP)
        fail(out, SFileOps::Outcome::eBadPath, path + ": a symbolic link is refused");
    else
        fail(out, SFileOps::Outcome::eFailed, path + ": " + why);
    return -1;
}

// The folder of a file's path.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool SFileOps::roomKept(const std::string& target, off_t size, Outcome* out) const
{
    std::string dir;
    struct stat cfgSt {};
    struct stat targetSt {};
    const std::string folder = folderOf(target);
    // A target on another file system (a USB drive) takes nothing of the
    // configuration folder's room; one whose folder is not there fails in
    // the copy.
    if (!cfgDir(dir) || ::stat(dir.c_str(), &cfgSt) != 0 || ::stat(folder.c_str(), &targetSt) != 0 ||
        cfgSt.st_dev != targetSt.st_dev)
        return true;
    struct statvfs fsSt {};
    if (::statvfs(folder.c_str(), &fsSt) != 0)
        return fail(out, Outcome::eFailed, "the free room of " + folder + " cannot be had: " + Log::sysError(errno));
    const uint64_t unit = fsSt.f_frsize ? fsSt.f_frsize : fsSt.f_bsize;
    const uint64_t avail = static_cast<uint64_t>(fsSt.f_bavail) * unit;
    const uint64_t needed = (static_cast<uint64_t>(size) + unit - 1) / unit * unit;
    // The file the copy replaces goes once the copy is in its place (a
    // file of more names stays).
    uint64_t freed = 0;
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1)
        freed = static_cast<uint64_t>(old.st_blocks) * 512u;
    // Afterwards the reserve is left; while the copy is made beside the old
    // file, at least the log's bound and the margin.
    const uint64_t meanwhile = Log::Logger::scmMaxFileBytes + scmReserveMargin;
    if (avail + freed >= needed + scmReserve && avail >= needed + meanwhile)
        return true;
    return fail(out, Outcome::eTooLarge,
                target + ": a copy of " + std::to_string(size) + " bytes would leave less than the " +
                    std::to_string(scmReserve) + " bytes kept free for root in the file system of " + dir + " (" +
                    std::to_string(avail) + " bytes free)");
}

bool SFileOps::copyTo(int fd, off_t size, const std::string& target, mode_t mode, bool byRoot, Outcome* out) const
{
    if (!byRoot && !roomKept(target, size, out))
        return false;
    std::string why;
    return SafeFile::copyAtomic(fd, size, target, mode, &why) || fail(out, Outcome::eFailed, why);
}

// ---- paths -------------------------------------------------------------------

void SFileOps::lateInit()
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    std::string first, second;
    if (const auto* paths = dynamic_cast<const TavrixCfgArr*>(map->getAt(ParamNames::UsbFilePaths))) {
        if (paths->size() > 0)
            first = paths->at(0)->getStr();
        if (paths->size() > 1)
            second = paths->at(1)->getStr();
    }
    std::lock_guard<std::mutex> lk(pathMtx);
    usbPath0 = first;
    usbPath1 = second;
}

bool SFileOps::getUsbPath(std::string& path, unsigned long index) const
{
    {
        std::lock_guard<std::mutex> lk(pathMtx);
        path = index == 0 ? usbPath0 : usbPath1;
    }
    return !path.empty();
}

bool SFileOps::cfgDir(std::string& dir) const
{
    dir = SettingsDB::getInstance()->getCfgMap()->daemonCfg(ParamNames::CfgPath);
    return configured(dir);
}

bool SFileOps::cfgFile(std::string& name) const
{
    name = SettingsDB::getInstance()->getCfgMap()->daemonCfg(ParamNames::CfgFile);
    return plainName(name);
}

bool SFileOps::existsFile(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

bool SFileOps::removeFile(const std::string& path) const { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// ---- existence and removal -----------------------------------------------------

bool SFileOps::existsLogo() const
{
    std::string dir;
    return cfgDir(dir) && existsFile(dir + "/" + scmLogo);
}

bool SFileOps::existsAnimated() const
{
    std::string dir;
    return cfgDir(dir) && existsFile(dir + "/" + scmAnimated);
}

bool SFileOps::existsLogo(unsigned long index) const
{
    std::string usb;
    return getUsbPath(usb, index) && existsFile(usb + "/" + scmLogo);
}

bool SFileOps::existsAnimated(unsigned long index) const
{
    std::string usb;
    return getUsbPath(usb, index) && existsFile(usb + "/" + scmAnimated);
}

bool SFileOps::existsConfig(unsigned long index) const
{
    std::string usb, name;
    return getUsbPath(usb, index) && cfgFile(name) && existsFile(usb + "/" + name);
}

bool SFileOps::existsImage(unsigned long index) const
{
    std::string usb;
    if (!getUsbPath(usb, index))
        return false;
    const std::string base = SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::ImgBaseName)->getStr();
    return plainName(base) && existsFile(usb + "/" + base + kImageSuffix);
}

bool SFileOps::removeLogo() const
{
    std::string dir;
    return cfgDir(dir) && removeFile(dir + "/" + scmLogo);
}

bool SFileOps::removeAnimated() const
{
    std::string dir;
    return cfgDir(dir) && removeFile(dir + "/" + scmAnimated);
}

bool SFileOps::removeWebClientCert() const
{
    std::string dir;
    return cfgDir(dir) && removeFile(dir + "/" + scmCert);
}

// ---- copies into the configuration folder ------------------------------------------

bool SFileOps::updateFrom(const std::string& source, const std::string& name, const Caller* caller, bool byRoot,
                          Outcome* out) const
{
    std::string dir;
    if (!cfgDir(dir))
        return fail(out, Outcome::eFailed, "CfgPath is not configured");
    off_t size = 0;
    const int fd = openSource(source, scmMaxImageFile, caller, size, out);
    if (fd < 0)
        return false;
    const bool ok = copyTo(fd, size, dir + "/" + name, kPublicMode, byRoot, out);
    ::close(fd);
    return ok;
}

bool SFileOps::updateLogo(const std::string& directory, const Caller& caller, Outcome* out) const
{
    const std::string source = inFolder(directory, scmLogo);
    return callerPathOk(source, out) && updateFrom(source, scmLogo, &caller, caller.root(), out);
}

bool SFileOps::updateAnimated(const std::string& directory, const Caller& caller, Outcome* out) const
{
    const std::string source = inFolder(directory, scmAnimated);
    return callerPathOk(source, out) && updateFrom(source, scmAnimated, &caller, caller.root(), out);
}

bool SFileOps::updateLogo(unsigned long index, Outcome* out, bool byRoot) const
{
    std::string usb;
    if (!getUsbPath(usb, index))
        return fail(out, Outcome::eFailed, "no USB file path");
    return updateFrom(usb + "/" + scmLogo, scmLogo, nullptr, byRoot, out);
}

bool SFileOps::updateAnimated(unsigned long index, Outcome* out, bool byRoot) const
{
    std::string usb;
    if (!getUsbPath(usb, index))
        return fail(out, Outcome::eFailed, "no USB file path");
    return updateFrom(usb + "/" + scmAnimated, scmAnimated, nullptr, byRoot, out);
}

bool SFileOps::addWebClientCert(const std::string& path, const Caller& caller, Outcome* out) const
{
    if (!callerPathOk(path, out))
        return false;
    std::string dir;
    if (!cfgDir(dir))
        return fail(out, Outcome::eFailed, "CfgPath is not configured");
    off_t size = 0;
    const int fd = openSource(path, scmMaxCertFile, &caller, size, out);
    if (fd < 0)
        return false;
    const bool ok = copyTo(fd, size, dir + "/" + scmCert, kPrivateMode, caller.root(), out);
    ::close(fd);
    return ok;
}

// ---- the user configuration ---------------------------------------------------

bool SFileOps::importConfig(const std::string& source, const Caller* caller, bool byRoot, uint64_t since,
                            Outcome* out) const
{
    SCfgOps* cfg = SettingsDB::getInstance()->getServiceCtrl()->getCfgOps();
    if (!cfg)
        return fail(out, Outcome::eFailed, "no configuration service");
    off_t size = 0;
    const int fd = openSource(source, scmMaxConfigFile, caller, size, out);
    if (fd < 0)
        return false;
    // The parser reads the file that was opened here, through its
    // descriptor: no other file can take its place in between.
    std::string limits;
    const bool ok = cfg->readConfig("/proc/self/fd/" + std::to_string(fd), true, &limits, byRoot, since);
    ::close(fd);
    if (ok)
        return true;
    if (!limits.empty())
        return fail(out, Outcome::eTooLarge, source + ": " + limits);
    return fail(out, Outcome::eFailed, source + " is not a usable user configuration");
}

bool SFileOps::updateConfig(const std::string& directory, const Caller& caller, Outcome* out, uint64_t since) const
{
    std::string name;
    if (!cfgFile(name))
        return fail(out, Outcome::eFailed, "CfgFile is not a plain file name");
    const std::string source = inFolder(directory, name);
    return callerPathOk(source, out) && importConfig(source, &caller, caller.uid == 0, since, out);
}

bool SFileOps::updateConfig(unsigned long index, Outcome* out, bool byRoot, uint64_t since) const
{
    std::string usb, name;
    if (!getUsbPath(usb, index))
        return fail(out, Outcome::eFailed, "no USB file path");
    if (!cfgFile(name))
        return fail(out, Outcome::eFailed, "CfgFile is not a plain file name");
    return importConfig(usb + "/" + name, nullptr, byRoot, since, out);
}

// ---- backups to a USB path ---------------------------------------------------------

bool SFileOps::backupTo(unsigned long index, const std::string& name, size_t maxSize, bool byRoot,
                        Outcome* out) const
{
    std::string usb, dir;
    if (!getUsbPath(usb, index))
        return fail(out, Outcome::eFailed, "no USB file path");
    if (!cfgDir(dir))
        return fail(out, Outcome::eFailed, "CfgPath is not configured");
    // The daemon's own folder: a link there is the system's.
    const std::string source = dir + "/" + name;
    off_t size = 0;
    int err = 0;
    const int fd = SafeFile::openRegular(source, maxSize, &size, &err, SafeFile::Links::Follow);
    if (fd < 0)
        return fail(out, err == EFBIG ? Outcome::eTooLarge : Outcome::eFailed,
                    source + ": " + SafeFile::readErrorText(err, maxSize));
    // A USB path without a drive may be a folder on the configuration
    // folder's file system.
    const bool ok = copyTo(fd, size, usb + "/" + name, kPublicMode, byRoot, out);
    ::close(fd);
    return ok;
}

bool SFileOps::backupConfig(unsigned long index, Outcome* out, bool byRoot) const
{
    std::string name;
    if (!cfgFile(name))
        return fail(out, Outcome::eFailed, "CfgFile is not a plain file name");
    return backupTo(index, name, scmMaxConfigFile, byRoot, out);
}

void SFileOps::backupLogo(unsigned long index, bool byRoot) const
{
    sigBackupLogo(backupTo(index, scmLogo, scmMaxImageFile, byRoot, nullptr));
}

void SFileOps::backupAnimated(unsigned long index, bool byRoot) const
{
    sigBackupAnimated(backupTo(index, scmAnimated, scmMaxImageFile, byRoot, nullptr));
}

void SFileOps::sigBackupLogo(bool result) const
{
    if (auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps())
        bus->signalDBusBoolEvent(kBackedupLogo, scmSection, result);
}

void SFileOps::sigBackupAnimated(bool result) const
{
    if (auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps())
        bus->signalDBusBoolEvent(kBackedupAnimated, scmSection, result);
}

// ---- the worker ---------------------------------------------------------------

namespace {
int emptyAnswer(sd_bus_message* m, sd_bus_error*, bool, const SFileOps::Outcome&)
{
    return sd_bus_reply_method_return(m, nullptr);
}
} // namespace

SFileOps::BackupE SFileOps::startBackup(unsigned long index, bool animated, bool root, sd_bus_message* call)
{
    // A backup answers with its signal, also when it does not run.
    Job b;
    b.root = root;
    b.answer = emptyAnswer;
    b.work = [index, animated, root](SFileOps& self, uint64_t, Outcome*) {
        if (animated)
            self.backupAnimated(index, root);
        else
            self.backupLogo(index, root);
        return true;
    };
    b.dropped = [this, animated] {
        if (animated)
            sigBackupAnimated(false);
        else
            sigBackupLogo(false);
    };
    // Root's backup beyond the bound waits with its call, answered once it
    // has run: root's connection sends nothing more meanwhile.
    bool withCall = false;
    const bool taken = jobs.push(
        root,
        [&](Job*, size_t waiting) {
            if (waiting < scmMaxJobs)
                return Admit::Queue;
            if (!root)
                return Admit::Refused;
            withCall = call != nullptr;
            return Admit::Queue;
        },
        [&] {
            if (withCall)
                b.calls.push_back(keepCall(call));
            return std::move(b);
        });
    return !taken ? eBackupRefused : withCall ? eBackupAnsweredLater : eBackupQueued;
}

bool SFileOps::startCall(sd_bus_message* call, Work work, bool root, const std::string& kind, Answer answer)
{
    return startJob(
        call, [work = std::move(work)](SFileOps& self, uint64_t, Outcome* out) { return work(self, out); }, root,
        kind, answer, false);
}

bool SFileOps::startReading(sd_bus_message* call, Reading work, bool root, const std::string& kind, Answer answer)
{
    return startJob(call, std::move(work), root, kind, answer, true);
}

bool SFileOps::startJob(sd_bus_message* call, Reading work, bool root, const std::string& kind, Answer answer,
                        bool reads)
{
    Job b;
    b.root = root;
    b.work = std::move(work);
    b.kind = kind;
    b.answer = answer;
    b.reads = reads;
    return queue(std::move(b), call);
}

size_t SFileOps::waitingCalls() const
{
    return jobs.sumWaiting([](const Job& job) { return job.calls.size(); });
}

int SFileOps::refuseCall(sd_bus_error* err) const
{
    if (jobs.halted())
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the daemon stops: no file operation is started");
    return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                             "no file operation can be started now (at most %zu of other callers' wait)",
                             scmMaxJobs);
}

bool SFileOps::queue(Job job, sd_bus_message* call)
{
    const auto admit = [&](Job* last, size_t taken) {
        // The same request waits at the end of the part (not yet running):
        // it runs after this one came, with nothing of the part before it.
        if (call && !job.kind.empty() && last && last->kind == job.kind && last->calls.size() < scmMaxJoined) {
            last->calls.push_back(keepCall(call));
            // A reading then has the effect it has for this later call: it
            // leaves alone only what changes after this one.
            last->since.raise();
            return Admit::Joined;
        }
        // Root's calls are never refused: each of root's connections has
        // one call here at a time (its next one waits for the answer).
        return !job.root && taken >= scmMaxJobs ? Admit::Refused : Admit::Queue;
    };
    return jobs.push(job.root, admit, [&] {
        // Kept only once taken: a refused job is let go on the bus thread
        // with nothing to release.
        if (call)
            job.calls.push_back(keepCall(call));
        // The moment the call came: the handler runs now, after every call
        // of another connection that came before it (CallerGate).
        if (job.reads)
            job.since = ChangeStamp::Since::take();
        return std::move(job);
    });
}

void SFileOps::stopWorker()
{
    // Every backup asked for ends with its signal, every call with a reply.
    for (const Job& b : jobs.halt())
        dropJob(b);
}

// ---- bus members (bus thread) ------------------------------------------------------

namespace {

// The sender's user and group (-1 when the bus told the user only: the
// login group is looked up on the worker). Root's calls (and the daemon's
// own user's) open with the daemon's rights.
bool callerOf(sd_bus_message* m, SFileOps::Caller& c, uid_t& uid)
{
    gid_t gid;
    if (!BusCall::senderIds(m, uid, gid))
        return false;
    c = uid == ::geteuid() ? SFileOps::Caller{} : SFileOps::Caller(uid, gid);
    return true;
}

int reply(sd_bus_message* m, sd_bus_error* err, bool ok, const SFileOps::Outcome& out)
{
    if (!ok) {
        const char* text = out.text.c_str();
        switch (out.kind) {
        case SFileOps::Outcome::eBadPath:
            return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "%s", text);
        case SFileOps::Outcome::eDenied:
            return sd_bus_error_setf(err, SD_BUS_ERROR_ACCESS_DENIED, "%s", text);
        case SFileOps::Outcome::eTooLarge:
            return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED, "%s", text);
        case SFileOps::Outcome::eFailed:
            break;
        }
    }
    return sd_bus_reply_method_return(m, "b", ok ? 1 : 0);
}

// Answers a call whose work ran on the worker (or never will), under the
// bus lock, as its handler would have.
void answerCall(sd_bus_message* call, SFileOps::Answer answer, bool ok, const SFileOps::Outcome& out)
{
    if (auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps())
        bus->answerLater(call, [&](sd_bus_message* m, sd_bus_error* err) {
            return answer ? answer(m, err, ok, out) : reply(m, err, ok, out);
        });
}

// A member without arguments.
template <typename Op>
int plainMember(const char* where, sd_bus_message* m, sd_bus_error* err, Op op)
{
    return BusCall::guarded(where, err, [&]() -> int {
        SFileOps* s = SFileOps::getInstance();
        SFileOps::Outcome out;
        return reply(m, err, s && op(*s, &out), out);
    });
}

// A member whose argument is a USB index (or a logo's): body answers with
// the index read.
template <typename Body>
int withIndex(const char* where, sd_bus_message* m, sd_bus_error* err, Body body)
{
    return BusCall::guarded(where, err, [&]() -> int {
        uint32_t index = 0;
        const int r = sd_bus_message_read(m, "u", &index);
        return r < 0 ? r : body(static_cast<unsigned long>(index));
    });
}

// A member with a USB index.
template <typename Op>
int indexMember(const char* where, sd_bus_message* m, sd_bus_error* err, Op op)
{
    return withIndex(where, m, err, [&](unsigned long index) {
        SFileOps* s = SFileOps::getInstance();
        SFileOps::Outcome out;
        return reply(m, err, s && op(*s, index, &out), out);
    });
}

// A member whose work runs on the worker, which answers the call once it
// has ended; nothing is answered here but a refusal. start queues the work
// (false: refused).
template <typename Start>
int laterJob(sd_bus_message* m, sd_bus_error* err, Start start)
{
    SFileOps* s = SFileOps::getInstance();
    if (!s)
        return reply(m, err, false, SFileOps::Outcome{});
    return start(*s) ? 1 : s->refuseCall(err);
}

// A member that copies a file. root: the sender is root (its share of the
// queue); kind: see startCall.
int laterMember(sd_bus_message* m, sd_bus_error* err, SFileOps::Work work, bool root,
                const std::string& kind = std::string())
{
    return laterJob(m, err, [&](SFileOps& s) { return s.startCall(m, std::move(work), root, kind); });
}

// A member that imports the user configuration (see startReading).
int laterImport(sd_bus_message* m, sd_bus_error* err, SFileOps::Reading work, bool root)
{
    return laterJob(m, err, [&](SFileOps& s) { return s.startReading(m, std::move(work), root); });
}

// The reply of a member without a reply value whose work ran on the
// worker; a failure names what failed.
int plainAnswer(sd_bus_message* m, sd_bus_error* err, bool ok, const SFileOps::Outcome& out)
{
    if (!ok)
        return sd_bus_error_setf(err, SD_BUS_ERROR_FAILED, "%s", out.text.c_str());
    return sd_bus_reply_method_return(m, nullptr);
}

// A member without arguments that writes to the configuration folder: on
// the worker, the same request of a part answered together (see startCall).
template <typename Op>
int laterPlainMember(const char* where, const char* kind, sd_bus_message* m, sd_bus_error* err, Op op)
{
    return BusCall::guarded(where, err, [&]() -> int {
        return laterMember(
            m, err, [op](SFileOps& s, SFileOps::Outcome* out) { return op(s, out); }, BusCall::callerIsRoot(m),
            kind);
    });
}

// A member with a USB index whose copy runs on the worker; op takes
// whether root asked.
template <typename Op>
int laterIndexMember(const char* where, sd_bus_message* m, sd_bus_error* err, Op op)
{
    return withIndex(where, m, err, [&](unsigned long index) {
        const bool root = BusCall::callerIsRoot(m);
        return laterMember(
            m, err, [op, index, root](SFileOps& s, SFileOps::Outcome* out) { return op(s, index, out, root); },
            root);
    });
}

// A member with a path the caller names, opened with the caller's rights:
// body gets the path, whose rights open it and whether the sender is root.
template <typename Body>
int withCallerPath(const char* where, sd_bus_message* m, sd_bus_error* err, Body body)
{
    return BusCall::guarded(where, err, [&]() -> int {
        const char* path = nullptr;
        int r = sd_bus_message_read(m, "s", &path);
        if (r < 0 || BusCall::tooLong(path, err, r))
            return r;
        SFileOps::Caller caller;
        uid_t uid = 0;
        if (!callerOf(m, caller, uid))
            return sd_bus_error_setf(err, SD_BUS_ERROR_ACCESS_DENIED, "the caller's identity is unknown");
        return body(std::string(path), caller, uid == 0);
    });
}

// A member with a path the caller names whose copy runs on the worker.
template <typename Op>
int laterPathMember(const char* where, sd_bus_message* m, sd_bus_error* err, Op op)
{
    return withCallerPath(where, m, err, [&](const std::string& p, const SFileOps::Caller& caller, bool root) {
        return laterMember(
            m, err, [op, p, caller](SFileOps& s, SFileOps::Outcome* out) { return op(s, p, caller, out); }, root);
    });
}

// A logo backup: queued for the worker, answered at once; the result comes
// as a signal.
int backupMember(const char* where, sd_bus_message* m, sd_bus_error* err, bool animated)
{
    return withIndex(where, m, err, [&](unsigned long index) -> int {
        SFileOps* s = SFileOps::getInstance();
        switch (s ? s->startBackup(index, animated, BusCall::callerIsRoot(m), m) : SFileOps::eBackupRefused) {
        case SFileOps::eBackupQueued:
            return sd_bus_reply_method_return(m, nullptr);
        case SFileOps::eBackupAnsweredLater:
            return 1;
        case SFileOps::eBackupRefused:
            break;
        }
        return sd_bus_error_setf(err, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                 "no backup can be started now (at most %zu of other callers' file operations "
                                 "wait, or the daemon stops)",
                                 SFileOps::scmMaxJobs);
    });
}

using Out = SFileOps::Outcome*;
using Who = const SFileOps::Caller&;

} // namespace

int SFileOps::laterPlainCall(const char* where, const char* kind, sd_bus_message* m, sd_bus_error* err, PlainWork op,
                             bool reads)
{
    return BusCall::guarded(where, err, [&]() -> int {
        SFileOps* s = getInstance();
        if (!s)
            return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, "the file service is not there");
        const bool root = BusCall::callerIsRoot(m);
        auto work = [op = std::move(op), root](SFileOps&, uint64_t since, Outcome* out) {
            return op(root, since, out->text);
        };
        if (!s->startJob(m, std::move(work), root, kind, plainAnswer, reads))
            return s->refuseCall(err);
        return 1;
    });
}

void SFileOps::runJob(Job& job)
{
    // A job is a caller's: what it writes to the log is limited as on the
    // bus thread.
    Log::CallerScope caller;
    Outcome out;
    bool ok = false;
    try {
        ok = job.work(*this, job.since.value(), &out);
    } catch (const std::exception& e) {
        LOG_ERROR << "SFileOps: " << e.what() << "\n";
        out = Outcome{Outcome::eFailed, e.what()};
    }
    answerNow(job.calls, job.answer, ok, out);
}

void SFileOps::answerNow(const std::vector<CallRef>& calls, Answer answer, bool ok, const Outcome& out)
{
    for (const CallRef& call : calls)
        answerCall(call.get(), answer, ok, out);
}

void SFileOps::dropJob(const Job& job) const
{
    if (job.dropped)
        job.dropped();
    answerNow(job.calls, job.answer, false, Outcome{Outcome::eFailed, "the daemon stops"});
}

int methodRemoveLogo(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPlainMember("SFileOps: RemoveLogo", "RemoveLogo", m, err,
                            [](SFileOps& s, Out) { return s.removeLogo(); });
}

int methodRemoveAnimated(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPlainMember("SFileOps: RemoveAnimated", "RemoveAnimated", m, err,
                            [](SFileOps& s, Out) { return s.removeAnimated(); });
}

int methodExistsLogoUSB(sd_bus_message* m, void*, sd_bus_error* err)
{
    return indexMember("SFileOps: ExistsLogoUSB", m, err,
                       [](SFileOps& s, unsigned long i, Out) { return s.existsLogo(i); });
}

int methodExistsAnimatedUSB(sd_bus_message* m, void*, sd_bus_error* err)
{
    return indexMember("SFileOps: ExistsAnimatedUSB", m, err,
                       [](SFileOps& s, unsigned long i, Out) { return s.existsAnimated(i); });
}

int methodExistsLogoCfg(sd_bus_message* m, void*, sd_bus_error* err)
{
    return plainMember("SFileOps: ExistsLogoCfg", m, err, [](SFileOps& s, Out) { return s.existsLogo(); });
}

int methodExistsAnimatedCfg(sd_bus_message* m, void*, sd_bus_error* err)
{
    return plainMember("SFileOps: ExistsAnimatedCfg", m, err, [](SFileOps& s, Out) { return s.existsAnimated(); });
}

int methodBackupLogo(sd_bus_message* m, void*, sd_bus_error* err)
{
    return backupMember("SFileOps: BackupLogo", m, err, false);
}

int methodBackupAnimated(sd_bus_message* m, void*, sd_bus_error* err)
{
    return backupMember("SFileOps: BackupAnimated", m, err, true);
}

int methodUpdateLogoUSB(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterIndexMember("SFileOps: UpdateLogoUSB", m, err,
                            [](SFileOps& s, unsigned long i, Out o, bool root) { return s.updateLogo(i, o, root); });
}

int methodUpdateAnimatedUSB(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterIndexMember("SFileOps: UpdateAnimatedUSB", m, err, [](SFileOps& s, unsigned long i, Out o, bool root) {
        return s.updateAnimated(i, o, root);
    });
}

int methodUpdateLogoPath(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPathMember("SFileOps: UpdateLogoPath", m, err,
                           [](SFileOps& s, const std::string& p, Who c, Out o) { return s.updateLogo(p, c, o); });
}

int methodUpdateAnimatedPath(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPathMember("SFileOps: UpdateAnimatedPath", m, err,
                           [](SFileOps& s, const std::string& p, Who c, Out o) { return s.updateAnimated(p, c, o); });
}

int methodExistsConfig(sd_bus_message* m, void*, sd_bus_error* err)
{
    return indexMember("SFileOps: ExistsConfig", m, err,
                       [](SFileOps& s, unsigned long i, Out) { return s.existsConfig(i); });
}

int methodBackupConfig(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterIndexMember("SFileOps: BackupConfig", m, err,
                            [](SFileOps& s, unsigned long i, Out o, bool root) { return s.backupConfig(i, o, root); });
}

// The imports: the texts imported count in the caller's part of the
// budget; what other connections change after the call came stays.
int methodUpdateConfigUSB(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withIndex("SFileOps: UpdateConfigUSB", m, err, [&](unsigned long index) {
        const bool root = BusCall::callerIsRoot(m);
        return laterImport(
            m, err,
            [index, root](SFileOps& s, uint64_t since, Out o) { return s.updateConfig(index, o, root, since); },
            root);
    });
}

int methodUpdateConfigPath(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withCallerPath("SFileOps: UpdateConfigPath", m, err, [&](const std::string& p, Who c, bool root) {
        return laterImport(
            m, err, [p, c](SFileOps& s, uint64_t since, Out o) { return s.updateConfig(p, c, o, since); }, root);
    });
}

int methodExistsImage(sd_bus_message* m, void*, sd_bus_error* err)
{
    return indexMember("SFileOps: ExistsImage", m, err,
                       [](SFileOps& s, unsigned long i, Out) { return s.existsImage(i); });
}

int methodAddWebClientCert(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPathMember("SFileOps: AddWebClientCert", m, err,
                           [](SFileOps& s, const std::string& p, Who c, Out o) { return s.addWebClientCert(p, c, o); });
}

int methodRemoveWebClientCert(sd_bus_message* m, void*, sd_bus_error* err)
{
    return laterPlainMember("SFileOps: RemoveWebClientCert", "RemoveWebClientCert", m, err,
                            [](SFileOps& s, Out) { return s.removeWebClientCert(); });
}

namespace {

constexpr uint64_t kUnpriv = SD_BUS_VTABLE_UNPRIVILEGED;

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RemoveLogo", "", "b", methodRemoveLogo, kUnpriv),
    SD_BUS_METHOD("RemoveAnimated", "", "b", methodRemoveAnimated, kUnpriv),
    SD_BUS_METHOD("ExistsLogoUSB", "u", "b", methodExistsLogoUSB, kUnpriv),
    SD_BUS_METHOD("ExistsAnimatedUSB", "u", "b", methodExistsAnimatedUSB, kUnpriv),
    SD_BUS_METHOD("ExistsLogoCfg", "", "b", methodExistsLogoCfg, kUnpriv),
    SD_BUS_METHOD("ExistsAnimatedCfg", "", "b", methodExistsAnimatedCfg, kUnpriv),
    SD_BUS_METHOD("BackupLogo", "u", "", methodBackupLogo, kUnpriv),
    SD_BUS_METHOD("BackupAnimated", "u", "", methodBackupAnimated, kUnpriv),
    SD_BUS_METHOD("UpdateLogoUSB", "u", "b", methodUpdateLogoUSB, kUnpriv),
    SD_BUS_METHOD("UpdateAnimatedUSB", "u", "b", methodUpdateAnimatedUSB, kUnpriv),
    SD_BUS_METHOD("UpdateLogoPath", "s", "b", methodUpdateLogoPath, kUnpriv),
    SD_BUS_METHOD("UpdateAnimatedPath", "s", "b", methodUpdateAnimatedPath, kUnpriv),
    SD_BUS_METHOD("ExistsConfig", "u", "b", methodExistsConfig, kUnpriv),
    SD_BUS_METHOD("BackupConfig", "u", "b", methodBackupConfig, kUnpriv),
    SD_BUS_METHOD("UpdateConfigUSB", "u", "b", methodUpdateConfigUSB, kUnpriv),
    SD_BUS_METHOD("UpdateConfigPath", "s", "b", methodUpdateConfigPath, kUnpriv),
    SD_BUS_METHOD("ExistsImage", "u", "b", methodExistsImage, kUnpriv),
    SD_BUS_METHOD("AddWebClientCert", "s", "b", methodAddWebClientCert, kUnpriv),
    SD_BUS_METHOD("RemoveWebClientCert", "", "b", methodRemoveWebClientCert, kUnpriv),
    SD_BUS_SIGNAL("BackedupLogo", "b", 0),
    SD_BUS_SIGNAL("BackedupAnimated", "b", 0),
    SD_BUS_VTABLE_END,
};

} // namespace

const sd_bus_vtable* SFileOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SFileOps* ServiceCtrl::getFileOps() const { return typed<Service::SFileOps>(Service::eFileOps); }

TVX_REGISTER_SERVICE(Service::SFileOps)

const std::string Service::SFileOps::scmSection = "fileops";
const std::string Service::SFileOps::scmLogo = "QXALogo.bmp.gz";
const std::string Service::SFileOps::scmAnimated = "QXALogoA.gif";
const std::string Service::SFileOps::scmCert = "client_cert.p12";
