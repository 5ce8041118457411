// A simulated system controller in POSIX shared memory: the driver's side of
// the eight ioctl records, answered from registers, panel registers and
// stored command answers, with fault injection, an ioctl log and the claim
// handshake with a simulated real-time side.
#pragma once

#include "SimModel.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zent::sim {

constexpr const char* kModelEnvironment = "ZENT_SIM";
constexpr const char* kDefaultModelName = "/kvrzent-sim";
constexpr uint32_t kClaimRegister = 0xE0;
constexpr uint32_t kPanelSelectRegister = 95;
constexpr uint32_t kDeviceIdRegister = 40;
constexpr uint8_t kRealTimeValue = 0x01; // low nibble of register 0xE0 while the real-time side holds it

// The model named by ZENT_SIM, else the default; always with a leading '/'.
std::string modelName(const char* name = nullptr);

struct CreateOptions {
    uint8_t deviceId = 14;   // low byte of register 40
    bool hypervisor = false; // register 0xE0 shows a hypervisor (high nibble 4)
};

class Controller {
public:
    // Creates a fresh model under the name, replacing one that exists.
    // Throws std::runtime_error.
    static std::unique_ptr<Controller> create(const std::string& name, const CreateOptions& options = {});
    // Attaches to an existing model; null with errno set (ENOENT when there is none).
    static std::unique_ptr<Controller> attach(const std::string& name);
    static bool remove(const std::string& name);

    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    const std::string& name() const { return modelNameValue; }
    // The shared-memory descriptor of this attachment.
    int descriptor() const { return fd; }

    // One ioctl of the driver, issued by process pid on descriptor fd:
    // 0, or the errno to answer.
    int ioctl(int pid, int fd, unsigned long request, void* argument);

    // Registers (32 bits; 8-bit accesses reach the low byte). A banked
    // register shows the value of the panel selected in register 95.
    void setRegister(uint32_t reg, uint32_t value);
    uint32_t getRegister(uint32_t reg);
    void setPanelRegister(uint8_t panel, uint32_t reg, uint32_t value);
    uint32_t getPanelRegister(uint8_t panel, uint32_t reg);
    void setBanked(uint32_t reg, bool banked);
    bool isBanked(uint32_t reg);

    // Stored command answers; a write of the command stores its data. An
    // answer longer than one piece also answers the reads of the following
    // indexes (piece k from byte 16k, or 256k for long pieces). Writes of
    // command 102 (update mode 0x700, factory mode 0x900) switch register
    // 144 bit 23 and register 14 and are read back as a valid reply.
    bool setCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const std::vector<uint8_t>& data,
                    int error = 0);
    std::optional<std::vector<uint8_t>> getCommand(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2);
    // The memory behind the block streams (see Model): command 32 of (p1,
    // p2) from a byte address (a stored answer of command 32 at index i is
    // put there at 16 i; it has no errno of its own), and the flash of the controller (panel -1) or of a
    // panel's module, by its addresses. What was never written reads 0xFF;
    // the getters return nothing for a command-32 store never written.
    // These writes neither erase nor only clear bits.
    bool setBlocks(uint8_t p1, uint8_t p2, uint32_t address, const std::vector<uint8_t>& data);
    std::vector<uint8_t> getBlocks(uint8_t p1, uint8_t p2, uint32_t address, uint32_t length);
    bool setFlash(int panel, uint8_t module, uint32_t address, const std::vector<uint8_t>& data);
    std::vector<uint8_t> getFlash(int panel, uint8_t module, uint32_t address, uint32_t length);
    // Sector erases of a flash so far.
    uint64_t flashErases(int panel, uint8_t module);

    // errno for a command without stored answer (0: answer zeros).
    void setUnknownCommandError(int error);

    // Panels behind the controller. Module commands (113, 115, 116, 117,
    // 119, 122) answer for the panel last chosen by command 127, which the
    // model keeps for everybody: processes that interleave their choices
    // get each other's answers.
    // A stored answer of a module command of one panel (see ModuleEntry).
    bool setModuleAnswer(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                         const std::vector<uint8_t>& data, int error = 0);
    std::optional<std::vector<uint8_t>> getModuleAnswer(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1,
                                                        uint8_t p2);
    // The data of command 115 of a module (from byte 0; the rest reads 0xFF).
    bool setModuleData(uint8_t panel, uint8_t module, const std::vector<uint8_t>& data);
    std::vector<uint8_t> getModuleData(uint8_t panel, uint8_t module);
    // The module stops answering.
    void removeModule(uint8_t panel, uint8_t module);
    // The panel chosen for module commands (kNoPanel before any choice) and
    // the number of choices made.
    uint32_t chosenPanel();
    uint64_t panelChoices();
    // LED states of a panel's layer (32 bytes, LED k in bits 2(k mod 4) of byte k/4).
    std::vector<uint8_t> getLeds(uint8_t panel, uint8_t layer);

    // System modules. The values of a module are stored answers of its
    // commands (p1 the module, p2 the module index; see SimSystem.h); its
    // data block (command 99) is kept here, from byte 0, the rest reading
    // 0xFF.
    bool setSystemModuleData(uint8_t module, const std::vector<uint8_t>& data);
    std::vector<uint8_t> getSystemModuleData(uint8_t module);
    // The module stops answering: its stored answers and data go.
    void removeSystemModule(uint8_t module);
    // CPU resets asked for (command 80 with p1 2).
    uint64_t cpuResets();

    // Fault injection.
    bool addFault(const Fault& fault);
    bool failNext(uint32_t request, int32_t key, int error, uint32_t count, int32_t index = -1, uint32_t skip = 0);
    // The next count accesses of the command (reads and writes, short and
    // long) answer EBUSY.
    bool busyNext(uint8_t command, uint32_t count);
    void clearFaults();

    // The ioctl log, oldest first (the last kLogEntries).
    std::vector<LogEntry> log();
    void clearLog();
    uint64_t ioctlCount();
    // ioctls by request number (0 to 7: read8, write8, read32, write32,
    // cmdread, cmdwrite, cmdread256, cmdwrite256).
    std::array<uint64_t, 8> requestCounts();

    // The claim handshake.
    void setHypervisor(bool present);
    // The real-time side takes the controller when Linux does not hold it.
    bool realTimeTake();
    void realTimeRelease();
    // The real-time side takes the controller and never gives it back.
    void realTimeHoldForever(bool forever);
    Arbitration arbitration();
    void resetArbitrationCounters();

    // Runs f on the model under its lock (for dumps and tests).
    void inspect(const std::function<void(const Model&)>& f);

private:
    Controller(std::string name, int fd, Model* model);
    class Lock;

    std::string modelNameValue;
    int fd;
    Model* m;
};

// Text name of a request ("read8", "write32", "cmdread256", ...), or its number.
std::string requestName(uint32_t request);
// Request number of a name as requestName gives it, "any" 0; nullopt when unknown.
std::optional<uint32_t> requestOfName(const std::string& name);

} // namespace zent::sim
