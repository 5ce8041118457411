// The file service: the boot logos, the user configuration and the web
// client certificate in the configuration folder (CfgPath), and their
// exchange with the USB file paths (UsbFilePaths), in the bus section
// "fileops" (/com/kestrova/tavrix/fileops, interface
// com.kestrova.tavrix.fileops).
//
// Every copy opens its source without blocking and takes only a regular file
// of a bounded size, copies exactly that size into a new file beside the
// target, syncs it and renames it over the target: the old logo,
// certificate or backup stays until the new one is on disk, and a failed
// copy leaves it as it was.
//
// Any local user may call the bus members, and the daemon runs as root:
//   - a path a caller names (UpdateLogoPath, UpdateAnimatedPath,
//     UpdateConfigPath, AddWebClientCert) must be absolute without a ".."
//     component, its last component must not be a symbolic link, and it is
//     opened with the caller's user and group (no supplementary groups), so
//     that the daemon reads for a caller only what the caller could read;
//   - the files on the USB paths, which come with the drive, are opened
//     without following a symbolic link;
//   - the targets are fixed names in the configuration folder or on a USB
//     path; a link found there is replaced, never written through;
//   - a copy of a caller other than root into the file system of the
//     configuration folder (a logo, the animation, the certificate, a
//     backup to a USB path that is no file system of its own) must leave
//     that file system scmReserve bytes free afterwards, counting what the
//     file it replaces frees: the room root's save of the user file and the
//     log need. Root's copies may use that room.
// A refusal is an error reply (InvalidArgs, AccessDenied, LimitsExceeded);
// a copy or test that fails answers false.
//
// Nothing that writes a file runs on the bus thread, which would keep every
// other caller waiting for the disk: the logo backups, the members that copy,
// import or remove a file (their reply comes once the work has ended), the
// configuration service's save, reset and reload of the user file and the
// system service's return from FTD mode (which reads it again) run one at a
// time on a worker thread of this service. A caller's next call waits until
// such a call is answered (CallerGate), so that it takes effect after it.
// The queue has two parts, root's (with the daemon's) and that of all other
// callers, each taken in order; root's part goes first, so that a job of
// root's waits at most for the one job that runs. The others' part is
// bounded (scmMaxJobs, beyond which a request is refused); root's is not
// (each of root's connections has one call in it at a time). A request of a
// kind that already waits at the end of its part (a save, a reload of the
// user file, a removal) is done by that job, which runs after it came. The
// start-up's shutdown step stops the worker (stopWorker) before the bus
// server goes.
// The existence tests stay on the bus thread: they look a name up and read
// no file.
#pragma once

#include "core/ChangeStamp.h"
#include "core/Log.h"
#include "core/RootFirstQueue.h"
#include "core/SafeFile.h"
#include "services/CallRef.h"
#include "services/ServiceBase.h"

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Service {

class SFileOps : public ServiceBase {
public:
    static const std::string scmSection;  // "fileops"
    static const std::string scmLogo;     // "QXALogo.bmp.gz"
    static const std::string scmAnimated; // "QXALogoA.gif"
    static const std::string scmCert;     // "client_cert.p12"

    // Largest files copied: the logos (as much as the programs showing them
    // take), the user configuration, the certificate.
    static constexpr size_t scmMaxImageFile = 32u << 20;
    static constexpr size_t scmMaxConfigFile = 4u << 20;
    static constexpr size_t scmMaxCertFile = 1u << 20;
    // Jobs (logo backups, copies, imports, removals, the user file's save
    // and reset) of all callers other than root together, waiting or
    // running, at most; and root's backups answered at once (a further one
    // is answered once it has run). Root's are never refused, nor held by
    // the others' (they have their own part of the queue, which goes
    // first).
    static constexpr size_t scmMaxJobs = 8;
    // Identical requests (see startCall) that one waiting job answers at
    // most.
    static constexpr size_t scmMaxJoined = 64;
    // Free room a copy of a caller other than root must leave in the file
    // system of the configuration folder: the user file at its bound
    // written beside the old one at its bound (every state callers can
    // reach is saved within it), the log at its bound and a margin for the
    // file system's own needs. 10 MiB.
    static constexpr uint64_t scmReserveMargin = 1u << 20;
    static constexpr uint64_t scmReserve =
        2 * uint64_t{SafeFile::scmMaxConfigFile} + Log::Logger::scmMaxFileBytes + scmReserveMargin;

    // Whose rights open a path that a bus caller named: the daemon's own, or
    // the caller's user and group.
    // A gid of -1 stands for the user's login group, looked up when the
    // path is opened (on the worker: the user database may be a file).
    struct Caller {
        Caller() : daemon(true), uid(0), gid(0) {}
        Caller(uid_t u, gid_t g) : daemon(false), uid(u), gid(g) {}
        // Root's request: the daemon's own rights, or user 0.
        bool root() const { return daemon || uid == 0; }
        bool daemon;
        uid_t uid;
        gid_t gid;
    };

    // Why an operation answered false, for the bus reply: a plain failure,
    // or a refusal of what was asked.
    struct Outcome {
        // eTooLarge: a file over its limit, or a copy that would take the
        // room kept for root.
        enum Kind { eFailed, eBadPath, eDenied, eTooLarge };
        Kind kind = eFailed;
        std::string text;
    };

    SFileOps();
    // Stops the worker (waiting operations are dropped).
    ~SFileOps() override;

    ServiceTypeE getType() const override { return eFileOps; }
    bool isType(ServiceTypeE t) const override { return t == eFileOps; }
    // Takes the USB file paths from UsbFilePaths (first and second member).
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override;
    const std::string* getDBusSection() const override { return &scmSection; }

    bool existsFile(const std::string& path) const;
    // True also when there was nothing to remove.
    bool removeFile(const std::string& path) const;
    // The USB file path of index (0: the first, any other: the second); true
    // when it is configured.
    bool getUsbPath(std::string& path, unsigned long index) const;

    bool existsLogo() const;
    bool existsAnimated() const;
    bool existsLogo(unsigned long index) const;
    bool existsAnimated(unsigned long index) const;
    bool existsConfig(unsigned long index) const;
    bool existsImage(unsigned long index) const;

    bool removeLogo() const;
    bool removeAnimated() const;
    bool removeWebClientCert() const;

    // The logo from a folder a caller named, or from a USB path. byRoot:
    // root asked for it (others' copies keep scmReserve free); for a
    // folder, a caller of user 0 or the daemon's own.
    bool updateLogo(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr) const;
    bool updateAnimated(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr) const;
    bool updateLogo(unsigned long index, Outcome* out = nullptr, bool byRoot = true) const;
    bool updateAnimated(unsigned long index, Outcome* out = nullptr, bool byRoot = true) const;

    // Imports the user configuration CfgFile from a folder or a USB path
    // into the parameters in memory (the configuration service's
    // readConfig with reset); the file in CfgPath is not written. The texts
    // imported count in the part of the callers' budget of the caller (of
    // root for a folder when the caller's user is 0, or byRoot). since: the
    // moment the import was asked for (see ChangeStamp): what changed after
    // it stays.
    bool updateConfig(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr,
                      uint64_t since = ChangeStamp::scmEverything) const;
    bool updateConfig(unsigned long index, Outcome* out = nullptr, bool byRoot = true,
                      uint64_t since = ChangeStamp::scmEverything) const;

    // CfgPath/CfgFile to the USB path, replacing an earlier backup. byRoot
    // as for updateLogo (a USB path on the configuration folder's file
    // system).
    bool backupConfig(unsigned long index, Outcome* out = nullptr, bool byRoot = true) const;
    // The logo backups; each ends by sending its signal.
    void backupLogo(unsigned long index, bool byRoot = true) const;
    void backupAnimated(unsigned long index, bool byRoot = true) const;
    void sigBackupLogo(bool result) const;
    void sigBackupAnimated(bool result) const;

    // The certificate from a file a caller named; the copy gets mode 0600.
    bool addWebClientCert(const std::string& path, const Caller& caller = {}, Outcome* out = nullptr) const;

    // Queues a logo backup for the worker (root: root asked). Refused when
    // the other callers' part of the queue is full or the worker stopped
    // (nothing is sent then). Root's is never refused for room: beyond the
    // bound it keeps call (when given) and answers it once it has run, so
    // that root's connection waits meanwhile.
    enum BackupE { eBackupQueued, eBackupAnsweredLater, eBackupRefused };
    BackupE startBackup(unsigned long index, bool animated, bool root = true, sd_bus_message* call = nullptr);
    // Queues work for the worker that answers the bus call when it has run
    // (with answer; without one, the reply of a boolean member: the result,
    // or the error of out); the call is referenced meanwhile. False as
    // startBackup (root: the call's sender is root). The work runs on this
    // service. Bus thread, under the bus lock (the call is referenced
    // there); call may be null (nothing is answered then).
    //
    // kind: requests of the same non-empty kind are identical (the same
    // work, whoever of the part asks): while a job of that kind waits at
    // the end of the part, a further one is answered by it (up to
    // scmMaxJoined calls a job) instead of queueing work of its own. The
    // job runs after the call came, and nothing else of the part runs in
    // between, so its outcome is the outcome the call would have had.
    //
    // Root's requests are never refused for room (each of root's
    // connections has one call here at a time, CallerGate); the others'
    // beyond scmMaxJobs are.
    using Work = std::function<bool(SFileOps& self, Outcome* out)>;
    using Answer = int (*)(sd_bus_message* call, sd_bus_error* err, bool ok, const Outcome& out);
    bool startCall(sd_bus_message* call, Work work, bool root, const std::string& kind = std::string(),
                   Answer answer = nullptr);
    // As startCall, for work that reads the user configuration into memory
    // (a reload, a reset, an import), which runs after the jobs queued
    // before it while other connections' calls go on: the job takes the
    // moment its call came (ChangeStamp::Since), moved to the latest call
    // it answers (kind), and the work gets it, so that it leaves alone what
    // changed after it, as if it had run then.
    using Reading = std::function<bool(SFileOps& self, uint64_t since, Outcome* out)>;
    bool startReading(sd_bus_message* call, Reading work, bool root, const std::string& kind = std::string(),
                      Answer answer = nullptr);
    // The handler of a member without a reply value whose work op runs on
    // the worker (another service's: the user file's save, reset and
    // reload, the return from FTD mode), for the call m (kind: see
    // startCall). op gets whether root asked and, for work that reads the
    // user configuration (reads: see startReading), the moment the call
    // came (else ChangeStamp::scmEverything); false is a failure, named in
    // why. The reply comes once op has run: empty, or Failed with why.
    using PlainWork = std::function<bool(bool root, uint64_t since, std::string& why)>;
    static int laterPlainCall(const char* where, const char* kind, sd_bus_message* m, sd_bus_error* err,
                              PlainWork op, bool reads = false);
    // The bus calls that the jobs waiting on the worker (not the one that
    // runs) will answer, joined ones included.
    size_t waitingCalls() const;
    // The error reply to a call that startCall refused (LimitsExceeded).
    // Failed once the worker has stopped (the daemon stops).
    int refuseCall(sd_bus_error* err) const;
    // Stops the worker: the running operation ends, the waiting backups
    // answer false and the waiting calls an error; later requests are
    // refused.
    void stopWorker();

    static SFileOps* getInstance() { return smpInstance; }

private:
    // Work for the worker: a logo backup (no call; dropped sends its
    // signal), or the work of a bus call, answered when it has run. The
    // call's reference is let go under the bus lock on whichever thread the
    // job ends (the worker, the one stopping it; CallRef).
    struct Job {
        std::vector<CallRef> calls; // answered when it has run; referenced while the job lives
        Reading work;
        Answer answer = nullptr;
        std::function<void()> dropped;
        bool root = true; // counts in root's share of the queue
        std::string kind; // see startCall
        bool reads = false;         // see startReading
        ChangeStamp::Since since;   // taken when queued, for work that reads
    };
    using Admit = RootFirstQueue<Job>::Admit;

    // The configuration folder (CfgPath); false when it is not configured.
    bool cfgDir(std::string& dir) const;
    // The user configuration's file name (CfgFile); false unless it is a
    // plain file name.
    bool cfgFile(std::string& name) const;
    // caller: the bus caller that named source, or null for the USB paths.
    bool updateFrom(const std::string& source, const std::string& name, const Caller* caller, bool byRoot,
                    Outcome* out) const;
    bool importConfig(const std::string& source, const Caller* caller, bool byRoot, uint64_t since,
                      Outcome* out) const;
    bool backupTo(unsigned long index, const std::string& name, size_t maxSize, bool byRoot, Outcome* out) const;
    // The copy of the regular file open at fd (size bytes) to target. A
    // copy of a caller other than root (byRoot false) into the file system
    // of the configuration folder is refused (eTooLarge) unless that file
    // system keeps scmReserve free afterwards, counting what the file it
    // replaces frees.
    bool copyTo(int fd, off_t size, const std::string& target, mode_t mode, bool byRoot, Outcome* out) const;
    bool roomKept(const std::string& target, off_t size, Outcome* out) const;
    // startCall and startReading (reads).
    bool startJob(sd_bus_message* call, Reading work, bool root, const std::string& kind, Answer answer, bool reads);
    // call: the bus call of the job, referenced once the job is taken.
    bool queue(Job job, sd_bus_message* call = nullptr);
    // Answers the calls of a job (with answer; without one, the reply of a
    // boolean member), under the bus lock. Any thread.
    static void answerNow(const std::vector<CallRef>& calls, Answer answer, bool ok, const Outcome& out);
    void runJob(Job& job);
    // A waiting job that will not run.
    void dropJob(const Job& job) const;

    static SFileOps* smpInstance;

    mutable std::mutex pathMtx;
    std::string usbPath0;
    std::string usbPath1;

    // The jobs waiting or running, root's and the other callers'; last, so
    // that the worker ends before what its jobs use.
    RootFirstQueue<Job> jobs{"SFileOps", [this](Job& job) { runJob(job); }};
};

} // namespace Service
