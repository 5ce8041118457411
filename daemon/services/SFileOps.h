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
//     path; a link found there is replaced, never written through.
// A refusal is an error reply (InvalidArgs, AccessDenied, LimitsExceeded);
// a copy or test that fails answers false.
//
// The copies never run on the bus thread, which would keep every other
// caller waiting for the disk: the logo backups, and the members that copy
// or import a file (their reply comes once the copy has ended), run one at
// a time on a worker thread of the service with a bounded queue. The
// start-up's shutdown step stops it (stopWorker) before the bus server
// goes.
#pragma once

#include "services/ServiceBase.h"

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    // File operations (logo backups, copies and imports) waiting or running
    // at most: root's, and those of all other callers together, each up to
    // this many. Root's operations are never refused because of the others'
    // (they wait their turn in the one queue).
    static constexpr size_t scmMaxJobs = 8;

    // Whose rights open a path that a bus caller named: the daemon's own, or
    // the caller's user and group.
    struct Caller {
        Caller() : daemon(true), uid(0), gid(0) {}
        Caller(uid_t u, gid_t g) : daemon(false), uid(u), gid(g) {}
        bool daemon;
        uid_t uid;
        gid_t gid;
    };

    // Why an operation answered false, for the bus reply: a plain failure,
    // or a refusal of what was asked.
    struct Outcome {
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

    // The logo from a folder a caller named, or from a USB path.
    bool updateLogo(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr) const;
    bool updateAnimated(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr) const;
    bool updateLogo(unsigned long index, Outcome* out = nullptr) const;
    bool updateAnimated(unsigned long index, Outcome* out = nullptr) const;

    // Imports the user configuration CfgFile from a folder or a USB path
    // into the parameters in memory (the configuration service's
    // readConfig with reset); the file in CfgPath is not written. The texts
    // imported count in the part of the callers' budget of the caller (of
    // root for a folder when the caller's user is 0, or byRoot).
    bool updateConfig(const std::string& directory, const Caller& caller = {}, Outcome* out = nullptr) const;
    bool updateConfig(unsigned long index, Outcome* out = nullptr, bool byRoot = true) const;

    // CfgPath/CfgFile to the USB path, replacing an earlier backup.
    bool backupConfig(unsigned long index, Outcome* out = nullptr) const;
    // The logo backups; each ends by sending its signal.
    void backupLogo(unsigned long index) const;
    void backupAnimated(unsigned long index) const;
    void sigBackupLogo(bool result) const;
    void sigBackupAnimated(bool result) const;

    // The certificate from a file a caller named; the copy gets mode 0600.
    bool addWebClientCert(const std::string& path, const Caller& caller = {}, Outcome* out = nullptr) const;

    // Queues a logo backup for the worker; false when the share of the
    // queue of root (root true) or of the other callers is full, or the
    // worker stopped (nothing is sent then).
    bool startBackup(unsigned long index, bool animated, bool root = true);
    // Queues work for the worker that answers the bus call when it has run
    // (the reply of a boolean member: the result, or the error of out); the
    // call is referenced meanwhile. False as startBackup (root: the call's
    // sender is root). The work runs on this service. Bus thread, under the
    // bus lock (the call is referenced there).
    using Work = std::function<bool(SFileOps& self, Outcome* out)>;
    bool startCall(sd_bus_message* call, Work work, bool root);
    // Stops the worker: the running operation ends, the waiting backups
    // answer false and the waiting calls an error; later requests are
    // refused.
    void stopWorker();

    static SFileOps* getInstance() { return smpInstance; }

private:
    // Work for the worker: a logo backup (no call; dropped sends its
    // signal), or the work of a bus call, answered when it has run. The
    // call's reference is let go under the bus lock on whichever thread the
    // job ends (the worker, the one stopping it): the bus thread changes the
    // reference counts of the same message and of its connection meanwhile,
    // and they are not atomic.
    struct CallUnref {
        void operator()(sd_bus_message* m) const;
    };
    struct Job {
        std::unique_ptr<sd_bus_message, CallUnref> call; // referenced while the job lives
        Work work;
        std::function<void()> dropped;
        bool root = true; // counts in root's share of the queue
    };

    // The configuration folder (CfgPath); false when it is not configured.
    bool cfgDir(std::string& dir) const;
    // The user configuration's file name (CfgFile); false unless it is a
    // plain file name.
    bool cfgFile(std::string& name) const;
    // caller: the bus caller that named source, or null for the USB paths.
    bool updateFrom(const std::string& source, const std::string& name, const Caller* caller, Outcome* out) const;
    bool importConfig(const std::string& source, const Caller* caller, bool byRoot, Outcome* out) const;
    bool backupTo(unsigned long index, const std::string& name, size_t maxSize, Outcome* out) const;
    // call: the bus call of the job, referenced once the job is taken.
    bool queue(Job job, sd_bus_message* call = nullptr);
    // Ends the worker (the running job finishes, later ones are refused);
    // the jobs that waited.
    std::deque<Job> haltWorker();
    void runJobs();
    void runJob(const Job& job);
    // A waiting job that will not run.
    void dropJob(const Job& job) const;

    static SFileOps* smpInstance;

    mutable std::mutex pathMtx;
    std::string usbPath0;
    std::string usbPath1;

    std::mutex jobMtx;
    std::condition_variable jobCv;
    std::deque<Job> jobs;
    // Jobs waiting or running, of root and of the other callers.
    size_t rootJobs = 0;
    size_t otherJobs = 0;
    bool jobsStopped = false;
    std::thread jobWorker;
};

} // namespace Service
