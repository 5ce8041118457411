/*
 * Matches FAT partitions and disks on USB to configured ports and shows each match as a status
 * value and a symbolic link. start() sets up the interfaces, scans the drives present and starts
 * Run(), which waits for udev events. Scan and events both go through handleDevice(), which fills
 * a UsbInfo and passes it to offer() or detach(). These two change the interfaces under the device
 * description's write lock and update status and links after releasing it. An interface's position
 * in that list is also its index in status, so the list must keep its order.
 */
#include "monitor/UsbMon.h"

#include "config/DevConfig.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "monitor/DiagValue.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

// ---- USBIf --------------------------------------------------------------------

bool USBIf::attachDrive(const std::string& busNum, const std::string& drvDevPath, const std::string& drvDevNode,
                        const std::string& drvLabel)
{
    // The first drive keeps the interface until detach(). This also absorbs a drive reported
    // twice, by the scan and by an event queued meanwhile: the second report changes nothing.
    if (connected)
        return false;
    // An interface without a bus number accepts its port on any bus.
    if (!bus.empty() && bus != busNum)
        return false;
    // The interface's port, or a port behind a hub on it: device path 1.4
    // is on port 1, 2.1.3 on port 2.1.
    const bool onPort = drvDevPath == port || (drvDevPath.size() > port.size() &&
                                               drvDevPath.compare(0, port.size(), port) == 0 &&
                                               drvDevPath[port.size()] == '.');
    // The dot test keeps port 1 from taking path 14: the prefix fits, but the next character is 4.
    // An empty port takes only an empty path or one that begins with a dot.
    if (!onPort)
        return false;
    // Nothing is written before all checks have passed, so a refused drive leaves the interface as
    // it was. detach() later finds the drive by this node.
    devNode = drvDevNode;
    label = drvLabel;
    connected = true;
    devPath = drvDevPath;
    return true;
}

namespace Monitor {

const std::string UsbMon::scmFsType = "vfat";

namespace {

constexpr char kUndefined[] = "undefined";
constexpr char kAdd[] = "add";
constexpr char kRemove[] = "remove";

// Callers keep the result in a local declared before the lock, so that the lock is released before
// the reference to the holder is.
std::shared_ptr<DevHwCfg<USBIf>> usbIfs() { return SettingsDB::getInstance()->getDevConf()->getUSBIfs(); }

// A text from udev or a drive as it may appear in a log line: control
// characters show as "?".
std::string printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 labels through unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return out;
}

// libudev gives null for a missing property, and a std::string must not be built from null.
std::string text(const char* s, const char* fallback = "") { return s ? s : fallback; }

} // namespace

// start() empties the eventfd by reading until a read fails, so it must not block. Close-on-exec
// keeps it out of applications the daemon starts.
UsbMon::UsbMon() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Without the eventfd a stop waits for the current poll (at most
    // scmPollMs) instead.
}

UsbMon::~UsbMon()
{
    // The thread polls wakeFd, so it has to end before the descriptor is closed.
    stopThread();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void UsbMon::prepare()
{
    if (prepared)
        return;
    prepared = true;
    auto map = SettingsDB::getInstance()->getCfgMap();
    auto holder = usbIfs();

    if (holder->activeSize() == 0) {
        if (const auto* devs = dynamic_cast<const TavrixCfgArr*>(map->getAt(ParamNames::UsbMonDevs))) {
            const auto* paths = dynamic_cast<const TavrixCfgArr*>(map->getAt(ParamNames::UsbFilePaths));
            const size_t n = std::min<size_t>(devs->size(), scmMaxMonDevs);
            for (size_t i = 0; i < n; ++i) {
                const TavrixCfgVar* member = devs->at(i);
                auto u = std::make_unique<USBIf>();
                u->name = member->getName();
                u->dev = member->getStr();
                const TavrixCfgVar* path = paths ? paths->at(i) : nullptr;
                u->path = path ? path->getStr() : std::string(kUndefined);
                // The limit of 26 members keeps the letter in range: i = 0 gives /dev/usba, i = 25
                // gives /dev/usbz.
                u->devLink = std::string("/dev/usb") + static_cast<char>('a' + i);
                // The value is split at its first dash: "1-1.4" gives bus "1" and port "1.4".
                // Without a dash both are left unset.
                const size_t dash = u->dev.find('-');
                if (dash != std::string::npos) {
                    u->bus = u->dev.substr(0, dash);
                    u->port = u->dev.substr(dash + 1);
                }
                holder->addDefault(std::move(u));
            }
            if (devs->size() > n)
                LOG_WARNING << "UsbMon: " << ParamNames::UsbMonDevs << " has " << devs->size()
                            << " members: only the first " << n << " are USB interfaces\n";
        }
    }

    size_t count = 0;
    {
        auto lk = holder->writeLock();
        auto& list = holder->activeList();
        count = list.size();
        for (size_t i = 0; i < count; ++i)
            list[i]->statusId = static_cast<uint8_t>(i);
    }
    // One slot per interface, null at first; those beyond the status values stay null, and
    // setStatus() skips them.
    status.assign(count, nullptr);
    for (size_t i = 0; i < count && i < scmMaxStatusValues; ++i)
        status[i] = registerDiag(*map, std::string(ParamNames::UsbStatus) + std::to_string(i),
                                 toParamE(eUsbStatusBase + static_cast<int32_t>(i)));
    if (count > scmMaxStatusValues)
        LOG_WARNING << "UsbMon: " << count << " USB interfaces: only the first " << scmMaxStatusValues
                    << " have a status value\n";
}

int UsbMon::start()
{
    if (isRunning())
        return 1;
    prepare();
    // A wake-up left from the last stop.
    if (wakeFd >= 0) {
        // One read resets the counter and the next fails, which ends the loop. Run() never reads
        // this descriptor, so a leftover count would make each of its polls return at once.
        uint64_t n = 0;
        while (::read(wakeFd, &n, sizeof n) > 0) {
        }
    }
    // The monitor listens before the drives present are scanned, so that a
    // drive plugged in meanwhile is not missed.
    ctx = udev_new();
    if (!ctx) {
        // No thread: the interfaces stay detached.
        LOG_INFO << "UsbMon: Failed to create udev device\n";
        removeStaleLinks();
        return -1;
    }
    // The "udev" source delivers events after the udev rules have run, so the ID_ properties that
    // getAttributes() reads are set. The filters must be added before receiving is enabled. Two
    // are needed because a stick may carry its file system on a partition or on the whole disk.
    monitor = udev_monitor_new_from_netlink(ctx, "udev");
    if (monitor) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "partition");
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk");
        if (udev_monitor_enable_receiving(monitor) < 0) {
            udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }
    if (!monitor)
        LOG_ERROR << "UsbMon: cannot receive udev events: drives plugged in later are not seen\n";
    // The scan allocates much at once: it runs here, on the calling thread,
    // not on the new thread while the daemon may fork an application (a
    // fork while another thread allocates can leave the child with a locked
    // allocator in sanitizer builds).
    scan(ctx);
    // Only after the scan is it known which interfaces have a drive; their links are kept.
    removeStaleLinks();
    const int rc = startThread();
    // Run() never took over the udev objects, so they are released here, and cleared so that no
    // stale pointer remains.
    if (rc != 0) {
        if (monitor)
            udev_monitor_unref(monitor);
        if (ctx)
            udev_unref(ctx);
        monitor = nullptr;
        ctx = nullptr;
    }
    return rc;
}

int UsbMon::stop() { return stopThread(); }

void UsbMon::wakeForStop()
{
    // The descriptor stays readable until start() empties it, so a stop requested just before the
    // thread enters poll() is not lost.
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

void UsbMon::getAttributes(udev_device* dev, udev_device* usbDevice, UsbInfo& info)
{
    // For a stick behind a hub on port 1 of bus 1 these may read "1" and "1.4", the form USBIf
    // compares with its bus and port. The strings belong to the udev device and are copied because
    // info may outlive it.
    if (usbDevice) {
        if (const char* v = udev_device_get_sysattr_value(usbDevice, "busnum"))
            info.busNumber = v;
        if (const char* v = udev_device_get_sysattr_value(usbDevice, "devpath"))
            info.devPath = v;
    }
    if (const char* v = udev_device_get_property_value(dev, "ID_BUS"))
        info.isUsb = std::string(v) == "usb";
    info.devName = text(udev_device_get_property_value(dev, "DEVNAME"));
    info.fsLabel = text(udev_device_get_property_value(dev, "ID_FS_LABEL"), kUndefined);
    info.fsType = text(udev_device_get_property_value(dev, "ID_FS_TYPE"), kUndefined);
}

bool UsbMon::handleLink(const std::string& link, bool create, const std::string& target)
{
    namespace fs = std::filesystem;
    try {
        // symlink_status does not follow the link, so one whose drive is gone is found too, and
        // remove deletes the link, not its target. If something other than a link is there,
        // create_symlink throws and the result is false.
        if (fs::is_symlink(fs::symlink_status(link)))
            fs::remove(link);
        if (!create)
            return true;
        fs::create_symlink(target, link);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR << "UsbMon::handleLink: exception: " << e.what() << "\n";
        return false;
    }
}

void UsbMon::setStatus(size_t index, bool attached)
{
    if (index < status.size() && status[index])
        status[index]->setBool(attached);
}

void UsbMon::offer(const UsbInfo& info)
{
    // A drive without a node has nothing to link to.
    if (info.devName.empty())
        return;
    // Labels reach the bus: valid UTF-8 only.
    const std::string label = utf8OrLatin1(info.fsLabel);
    // Collected under the lock and worked off after it, so that readers of the device description
    // do not wait for logging and file-system calls.
    std::vector<std::pair<size_t, std::string>> taken;
    {
        auto holder = usbIfs();
        auto lk = holder->writeLock();
        auto& list = holder->activeList();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->attachDrive(info.busNumber, info.devPath, info.devName, label))
                taken.emplace_back(i, list[i]->devLink);
    }
    for (const auto& [index, link] : taken) {
        LOG_INFO << printable(info.devName) << ": USB flash drive added with label: " << printable(label) << "\n";
        setStatus(index, true);
        handleLink(link, true, info.devName);
    }
}

void UsbMon::detach(const UsbInfo& info)
{
    if (info.devName.empty())
        return;
    // The drive's node decides; its bus and device path only when they are
    // still known (a pulled stick's sysfs tree may be gone already).
    std::vector<std::pair<size_t, std::string>> released;
    {
        auto holder = usbIfs();
        auto lk = holder->writeLock();
        auto& list = holder->activeList();
        for (size_t i = 0; i < list.size(); ++i) {
            USBIf& u = *list[i];
            // The node must match exactly: removing /dev/sdb does not release an interface that
            // holds /dev/sdb1.
            if (!u.connected || u.devNode != info.devName)
                continue;
            if (!info.busNumber.empty() && !u.bus.empty() && u.bus != info.busNumber)
                continue;
            // The event's path must be a prefix of the stored one: "1" fits a drive at "1.4", but
            // not one at "2.1". An empty path or "0" counts as unknown and skips the test.
            if (!info.devPath.empty() && info.devPath != "0" &&
                u.devPath.compare(0, info.devPath.size(), info.devPath) != 0)
                continue;
            u.connected = false;
            u.label.clear();
            released.emplace_back(i, u.devLink);
        }
    }
    for (const auto& [index, link] : released) {
        LOG_INFO << printable(info.devName) << ": USB flash drive removed\n";
        setStatus(index, false);
        handleLink(link, false, info.devName);
    }
}

void UsbMon::handleDevice(udev_device* dev, bool fromEvent)
{
    // The parent belongs to dev and is not released separately.
    udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    // A device from the scan carries no action, so it is handled as newly added.
    const char* action = fromEvent ? udev_device_get_action(dev) : kAdd;
    if (!action)
        return;
    const std::string act = action;
    // A removed drive's usb_device may be gone already; any other device
    // must be on USB.
    if (!usbDevice && act != kRemove)
        return;
    UsbInfo info;
    getAttributes(dev, usbDevice, info);
    LOG_DEBUG << "usb info: " << "\nUSB?: " << info.isUsb << "\nbus number: " << printable(info.busNumber)
              << "\ndev path: " << printable(info.devPath) << "\ndev name: " << printable(info.devName)
              << "\nfs label: " << printable(info.fsLabel) << "\nfs type: " << printable(info.fsType) << "\n";
    // Other actions, such as "change", are ignored. A removal is not filtered by bus or file
    // system, since those properties may be missing by then; detach() goes by the node.
    if (act == kAdd) {
        // A disk that only holds a partition table has no file system type, so it stops here and
        // its partition is offered instead.
        if (info.isUsb && info.fsType == scmFsType)
            offer(info);
    } else if (act == kRemove) {
        detach(info);
    }
}

void UsbMon::scan(udev* u)
{
    udev_enumerate* e = udev_enumerate_new(u);
    if (!e) {
        LOG_ERROR << "UsbMon: cannot list the block devices\n";
        return;
    }
    udev_enumerate_add_match_subsystem(e, "block");
    // Property matches are alternatives: a block device is listed when either one fits.
    udev_enumerate_add_match_property(e, "DEVTYPE", "partition");
    udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        // A device can vanish between the listing and this call, which then gives null.
        udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!dev)
            continue;
        handleDevice(dev, false);
        udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
}

void UsbMon::removeStaleLinks()
{
    namespace fs = std::filesystem;
    // Two interfaces may share a link; it is kept as long as one of them has a drive.
    std::set<std::string> inUse, stale;
    {
        auto holder = usbIfs();
        auto lk = holder->readLock();
        for (const USBIf* u : holder->activeList())
            (u->connected ? inUse : stale).insert(u->devLink);
    }
    for (const std::string& link : stale) {
        if (link.empty() || inUse.count(link))
            continue;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(link, ec)))
            continue;
        // A link that disappeared meanwhile gives false without an error, and nothing is logged.
        if (fs::remove(link, ec))
            LOG_INFO << "UsbMon: removed " << link << ", left from an earlier run\n";
        else if (ec)
            LOG_ERROR << "UsbMon: cannot remove " << link << ": " << ec.message() << "\n";
    }
}

void UsbMon::Run()
{
    // The thread takes over the udev objects and leaves the members null for the next start().
    udev* u = std::exchange(ctx, nullptr);
    udev_monitor* mon = std::exchange(monitor, nullptr);
    const int fd = mon ? udev_monitor_get_fd(mon) : -1;

    while (!isStopRequested()) {
        pollfd fds[2] = {};
        nfds_t n = 0;
        // The udev socket, when there is one, is always entry 0; the code after poll() relies on
        // that. Without it entry 0 is the eventfd, which is why a negative fd ends the pass early.
        if (fd >= 0)
            fds[n++] = {fd, POLLIN, 0};
        if (wakeFd >= 0)
            fds[n++] = {wakeFd, POLLIN, 0};
        if (n == 0) {
            sleepFor(std::chrono::milliseconds(scmPollMs));
            continue;
        }
        // Events and a stop (wakeForStop) end the wait; only without the
        // eventfd does it end by itself, for the stop flag.
        const int r = ::poll(fds, n, wakeFd >= 0 ? -1 : scmPollMs);
        if (r < 0) {
            // Saved at once, as later calls may change errno.
            const int e = errno;
            if (e == EINTR)
                continue;
            pollFailed.log(Log::eWarning, "UsbMon poll() failed: " + Log::sysError(e) + "\n");
            sleepFor(std::chrono::seconds(1));
            continue;
        }
        if (isStopRequested())
            break;
        if (r == 0 || fd < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            pollFailed.clear();
            // One device is read per pass; if more are queued, the next poll() returns
            // immediately. Null means there was no event to handle.
            if (udev_device* dev = udev_monitor_receive_device(mon)) {
                handleDevice(dev, true);
                udev_device_unref(dev);
            }
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // A broken socket makes every poll() return at once, so the pause keeps the loop from
            // spinning.
            pollFailed.log(Log::eWarning, "UsbMon poll() failed: the udev monitor's socket broke\n");
            sleepFor(std::chrono::seconds(1));
        }
    }
    if (mon)
        udev_monitor_unref(mon);
    if (u)
        udev_unref(u);
    clearRunning();
}

} // namespace Monitor
