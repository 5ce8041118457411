// The two shared objects as outside programs see them: exactly the export
// table, every name resolvable, the default connection opened at load, the
// real library on a machine without the controller, interposition of the
// handle form; the example programs and the zent-sim tool.
#include "TestSupport.h"

#include <dlfcn.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>

// Tests the built libraries and programs from the outside, with nm, dlopen and child processes,
// the way a foreign program would meet them. The libraries are loaded in forked children because
// loading already opens the default connection and may print to standard error, which the tests
// capture. For the programs, a simulated controller is created with the zent-sim tool under the
// fixture's model name, and the program finds it through ZENT_SIM. That controller has to exist
// before the program starts if the connection made at load is to succeed. Afterwards the output is
// compared, often character for character, and the fixture removes the controller and the named
// semaphores.
TVX_TEST_SANDBOX("/dev/shm");

namespace {

// The exported interface: every operation in its handle and default form.
const char* const kOperations[] = {
    "SetLibConfig", "GetLibConfig", "GetDeviceType", "GetLastValue", "Debug", "IoControl",
    "ReadVloxRegister", "WriteVloxRegister", "ReadVloxPanelRegister", "WriteVloxPanelRegister",
    "ReadVloxCommand", "ReadVloxCommand256", "WriteVloxCommand", "WriteVloxCommand256",
    "UploadFile", "UploadModuleFile", "UploadPanelModuleFile", "DownloadFile", "DownloadModuleFile",
    "DownloadPanelModuleFile",
    "RebootFpga", "RebootPanelModuleFpga", "ShutdownUps", "CPUReset", "SetUpdateMode", "GetUpdateMode", "EnableTi",
    "GetKeyCount", "GetKeyMatrix", "GetKey", "GetKeySwitches", "GetKeyLayer", "SetKeyLayer", "GetKeyLayerMode",
    "EnableKeys", "AreKeysEnabled", "GetKeyCfgValue", "GetKeyCfgState", "DeleteKeyCfgFile", "WaitForTouchEvent",
    "GetLedCount", "GetLedMatrix", "SetLedMatrix", "GetLed", "SetLed",
    "GetDisplayBrightness", "SetDisplayBrightness", "GetDisplayDefaultBrightness", "SetDisplayDefaultBrightness",
    "GetDisplayEqualizer", "SetDisplayEqualizer", "GetSelectedPanel", "SelectPanel", "LockPanel", "IsPanelLocked",
    "GetPanelLockTime", "SetPanelLockTime", "GetPanelLock", "SetPanelLock", "GetPanelLockGroup",
    "GetTemperature", "GetTemperatureEx", "GetTemperatureLog", "GetVoltage", "GetFanEx", "GetFanLog",
    "GetFanValue", "SetFanValue", "GetAlarm", "GetHardwareValue", "SetHardwareValue", "GetFirmwareValue",
    "GetFactoryValue", "SetFactoryValue", "GetStatisticsValue", "GetWatchdogValue", "SetWatchdogValue",
    "ToggleWatchdog", "GetUserSerialId", "SetUserSerialId",
    "GetModuleName", "GetModuleHardwareValue", "SetModuleHardwareValue", "GetModuleFirmwareValue",
    "GetModuleFactoryValue", "GetModuleStatisticsValue", "GetModuleStatisticsValueEx",
    "GetModuleTemperatureValue", "GetModuleFanValue", "GetModuleFanValueEx",
    "GetPanelModuleName", "GetPanelModuleHardwareValue", "GetPanelModuleFirmwareValue",
    "GetPanelModuleFactoryValue", "GetPanelModuleStatisticsValue", "GetPanelModuleStatisticsValueEx",
    "GetPanelModuleTemperatureValue",
    "GetLastError",
};

// The names the dynamic symbol table must hold, C++ names mangled.
std::set<std::string> exportTable()
{
    // Six names stand outside the scheme of operations: open and close, plus four C++ functions in
    // mangled form. The endings give the parameters: v is none, j an unsigned int and Pv a void
    // pointer, so changing a signature changes the exported name.
    std::set<std::string> names{"ZentXOpen", "ZentXClose", "_Z9zent_initv", "_Z9zent_finiv",
                                "_Z14ZentFanControlj", "_Z15ZentXFanControlPvj"};
    for (const char* op : kOperations) {
        // Each operation yields two names; GetKey becomes ZentGetKey and ZentXGetKey.
        names.insert(std::string("Zent") + op);
        names.insert(std::string("ZentX") + op);
    }
    return names;
}

std::string library(const char* file)
{
    return tvx::test::buildDir() + "/devicelib/" + file;
}

// Runs the command through a shell and returns its standard output; a caller that wants error text
// adds 2>&1. The status is the raw one from pclose, so compare it with 0 or take it apart with
// WEXITSTATUS.
std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = ::pclose(p);
    if (status)
        *status = rc;
    return out;
}

// Relies on nm printing address, type and name for each symbol. Undefined symbols have no address
// and would shift the three columns, hence the option that leaves them out.
std::set<std::string> definedDynamicSymbols(const std::string& path)
{
    std::set<std::string> names;
    std::istringstream in(run("nm -D --defined-only " + path));
    std::string address, type, name;
    while (in >> address >> type >> name)
        names.insert(name);
    return names;
}

// Runs f in a child process with standard error in a file; its exit code.
int inChild(const std::function<int()>& f, const std::string& errFile)
{
    // Empties the stdio buffers first; otherwise the child would inherit pending output and could
    // write it a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard error is redirected before f runs, so messages printed while a library is being
        // loaded land in the file too.
        int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            ::dup2(fd, 2);
        // Stays 100 when f throws, a value that the functions passed in here do not return
        // themselves.
        int rc = 100;
        try {
            rc = f();
        } catch (...) {
        }
        // Ends the child without exit handlers or static destructors, so the test framework copied
        // by the fork does not run its own shutdown.
        _exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, for example 139 for signal 11,
    // so a crash cannot look like the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Compared character for character with what the library prints. A change to the message has to be
// made in both places.
const char* kOpenFailure =
    "KvrZent: Failed to open IO device, errno = 2 (No such file or directory)\n"
    "The VLOX kernel module might not be installed (correctly) or you are not a permitted to access '/dev/vlox' "
    "in read/write mode\n";

// Gives each test a model name, a scratch directory and a clean environment. No controller is
// created here, because several tests first check what happens without one.
class SharedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time from sharing a controller.
        // ZENT_SIM is then cleared, so a value from the caller's environment cannot reach a child;
        // tests pass it to each program explicitly.
        model = "/zentshared-" + std::to_string(::getpid());
        ::unsetenv("ZENT_SIM");
    }
    void TearDown() override
    {
        // Runs after every test, also one that never created a controller, so the complaint about
        // a missing one is thrown away.
        run(tool() + " -n " + model + " remove 2>/dev/null");
        // Named semaphores outlive the processes that used them. Without the unlink, a count left
        // behind by one test would carry over into the next.
        for (const char* s : {"/kvrzent-datalock", "/kvrzent-panel", "/kvrzent-hypervisor", "/kvrzent-panellock"})
            ::sem_unlink(s);
    }
    std::string tool() const { return library("zent-sim"); }
    tvx::test::TempDir dir;
    std::string model;
};

} // namespace

// Compares both ways: a missing name breaks programs that use it, and an extra one becomes an
// interface by accident. Two loops are used so that a failure names the symbol.
TEST_F(SharedTest, ExportTableIsExact)
{
    const std::set<std::string> expected = exportTable();
    // 98 operations in two forms make 196, and the six single names bring it to 202. A duplicate
    // in the list would vanish in the set and show up here.
    ASSERT_EQ(expected.size(), 202u);
    for (const char* file : {"libzent.so", "libzent-sim.so"}) {
        std::set<std::string> got = definedDynamicSymbols(library(file));
        for (const auto& n : expected)
            EXPECT_TRUE(got.count(n)) << file << " lacks " << n;
        for (const auto& n : got)
            EXPECT_TRUE(expected.count(n)) << file << " exports " << n;
    }
}

TEST_F(SharedTest, EveryNameResolves)
{
    for (const char* file : {"libzent.so", "libzent-sim.so"}) {
        const std::string path = library(file);
        int rc = inChild(
            [&] {
                // RTLD_NOW binds every function reference at load, so an unresolved one fails here
                // and not at its first call.
                void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (!lib)
                    return 1;
                int missing = 0;
                // Counts the names that dlsym does not find; the exit code 2 separates this from a
                // library that did not load at all.
                for (const auto& n : exportTable())
                    missing += ::dlsym(lib, n.c_str()) == nullptr;
                ::dlclose(lib);
                return missing == 0 ? 0 : 2;
            },
            dir.file("err"));
        EXPECT_EQ(rc, 0) << file << ": " << tvx::test::readFile(dir.file("err"));
    }
}

// Loading must succeed even when the device is absent; the failure is kept for the calls. The test
// therefore needs a machine without /dev/vlox.
TEST_F(SharedTest, RealLibraryWithoutTheController)
{
    const std::string path = library("libzent.so");
    // Each step has its own exit code from 1 to 4, since the code is all that comes back from the
    // child.
    int rc = inChild(
        [&] {
            void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib)
                return 1;
            // dlsym gives untyped addresses, so these casts must match the library's declarations;
            // the compiler cannot check them.
            auto getKeyCount = reinterpret_cast<int (*)(void*)>(::dlsym(lib, "ZentGetKeyCount"));
            auto getLastError = reinterpret_cast<uint32_t (*)()>(::dlsym(lib, "ZentGetLastError"));
            auto open = reinterpret_cast<int (*)(void**)>(::dlsym(lib, "ZentXOpen"));
            uint8_t n = 0;
            // Cleared before the call, so ENOENT must have been set by it and not left over from
            // the load.
            errno = 0;
            if (getKeyCount(&n) != 0 || errno != ENOENT)
                return 2;
            // The last error repeats the errno value and can be asked for without a working
            // connection.
            if (getLastError() != ENOENT)
                return 3;
            void* h = nullptr;
            errno = 0;
            // A failed open must not leave a handle behind, so the pointer is checked along with
            // the result.
            if (open(&h) != 0 || errno != ENOENT || h != nullptr)
                return 4;
            ::dlclose(lib);
            return 0;
        },
        dir.file("err"));
    EXPECT_EQ(rc, 0);
    // Printed once at load and once by the failed open.
    EXPECT_EQ(tvx::test::readFile(dir.file("err")), std::string(kOpenFailure) + kOpenFailure);
}

TEST_F(SharedTest, DefaultFormReachesAnInterposedHandleForm)
{
    // The controller must exist before the helper program starts, because its default connection
    // is opened while the library loads.
    run(tool() + " -n " + model + " create");
    tvx::test::Process p;
    ASSERT_TRUE(p.start({tvx::test::buildDir() + "/tests/devicelib/zent_interpose"}, {{"ZENT_SIM", model}}));
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.out(), "1 4242\n");
}

TEST_F(SharedTest, ExampleProgramPrintsTheDeviceType)
{
    const std::string example = tvx::test::buildDir() + "/devicelib/examples/zent_device_type";
    {
        // The first run happens before any controller is created: ZENT_SIM names a model that does
        // not exist, and the program ends with 1.
        tvx::test::Process p;
        ASSERT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
        EXPECT_EQ(p.wait(), 1);
        // Only the beginning is compared, as the program may add lines of its own after the
        // library's message.
        EXPECT_EQ(p.err().substr(0, std::strlen(kOpenFailure)), kOpenFailure);
    }
    int status = 0;
    run(tool() + " -n " + model + " create --device-id 24", &status);
    ASSERT_EQ(status, 0);
    tvx::test::Process p;
    ASSERT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
    EXPECT_EQ(p.wait(), 0) << p.err();
    // The id 24 appears as 0x18 in register 40 and is translated to device type 30; the two
    // numbers are not the same thing.
    EXPECT_EQ(p.out(), "device id register 40: 0x18\ndevice type: 30\n");
}

TEST_F(SharedTest, ExampleListsThePanels)
{
    const std::string example = tvx::test::buildDir() + "/devicelib/examples/zent_panels";
    const std::string t = tool() + " -n " + model + " ";
    int status = 0;
    run(t + "create", &status);
    ASSERT_EQ(status, 0);
    {
        tvx::test::Process p;
        ASSERT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
        EXPECT_EQ(p.wait(), 0) << p.err();
        // A fresh controller has only the local panel, which the example lists apart from the
        // remote ones.
        EXPECT_EQ(p.out(), "panel 15: the local panel\nno remote panels\n");
    }
    // Three situations: a panel with default values, one with a gap in its modules and its own
    // temperature, and one whose link is down.
    for (const char* panel : {"panel 3 --modules 0,1,2", "panel 5 --temperature 45 --modules 0,1,3,4",
                              "panel 7 --link-down"}) {
        run(t + panel, &status);
        ASSERT_EQ(status, 0) << panel;
    }
    tvx::test::Process p;
    ASSERT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
    EXPECT_EQ(p.wait(), 0) << p.err();
    // The temperatures rise by one degree with the module number. Panel 5 starts at 45, so module
    // 3 shows 48 and module 4 shows 49, while the absent module 2 is left out.
    EXPECT_EQ(p.out(), "panel 3:\n"
                       "  module 0  Panel 3            revision 1.0     temperature 38.00 C\n"
                       "  module 1  Panel Link 3       version 2.03     temperature 39.00 C\n"
                       "  module 2  VNX Converter 3    version 3.03     temperature 40.00 C\n"
                       "panel 5:\n"
                       "  module 0  Panel 5            revision 1.0     temperature 45.00 C\n"
                       "  module 1  Panel Link 5       version 2.05     temperature 46.00 C\n"
                       "  module 3  Expansion Unit 5   revision 1.3     temperature 48.00 C\n"
                       "  module 4  HDBaseT 5          version 5.05     temperature 49.00 C\n"
                       "panel 7: link down\n"
                       "panel 15: the local panel\n");
    // The dump is taken after the example ran and shows traces of it: panel 5 is the last one
    // asked for modules, since panel 7 is down and panel 15 is local.
    std::string dump = run(t + "dump", &status);
    EXPECT_EQ(status, 0);
    for (const char* line : {"panel chosen for module commands: 5", "  panel 3: 75 module answers\n",
                             "    module 1: code LK02 version 0205\n", "    module 4 data: 48 45 41 44 00 14 00 00 ...\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "in:\n" << dump;
}

TEST_F(SharedTest, ExamplePrintsControllerAndModuleValues)
{
    const std::string example = tvx::test::buildDir() + "/devicelib/examples/zent_values";
    const std::string t = tool() + " -n " + model + " ";
    // Runs the example against the current model and returns what it printed, so it can be
    // repeated after the model changes.
    auto values = [&] {
        tvx::test::Process p;
        EXPECT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
        EXPECT_EQ(p.wait(), 0) << p.err();
        return p.out();
    };
    int status = 0;
    run(t + "create --device-id 14", &status);
    ASSERT_EQ(status, 0);
    run(t + "system --temperature 47 --serial 0x2024 --factory-mode 3", &status);
    ASSERT_EQ(status, 0);
    // Version digits go in without a point: 1203 is printed as 12.03.
    run(t + "system-module 5 --code IFM2 --version 1203 --temperature 30 --fan-rpm 1800", &status);
    ASSERT_EQ(status, 0);
    std::string out = values();
    for (const char* line :
         {"controller: Cabinet Controller QXC 70 (QXC70), device type 18\n",
          "  temperature 47 C, update mode off, factory mode on, hypervisor no\n",
          "  watchdog values 30 and 5, user serial id 0x00002024\n", "system modules:\n",
          "  module  0  System Unit            SYSU  version 1.00   temperature 35.00 C   counter 1000\n",
          "  module  5  IF Module 2            IFM2  version 12.03  temperature 30.00 C   counter 1234  fan 1800 rpm\n",
          "  module 11  CPU Board              CPUB  version 12.00  temperature 46.00 C   counter 2100\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    EXPECT_EQ(out.find("supply values"), std::string::npos) << "the panel PC's";

    // The panel PC: supply values; modules gone stop answering.
    run(t + "create --device-id 24", &status);
    // The model is created again under the same name with another id, so the module and
    // temperature values set above are not expected any more.
    ASSERT_EQ(status, 0);
    // The printed supply values are scaled: 1203 becomes 12030, 24 becomes 2400 and 330 becomes
    // 3300, so the middle one is multiplied by 100 and the others by 10.
    run(t + "system --modules 0,2 --supply 1203,24,330", &status);
    ASSERT_EQ(status, 0);
    run(t + "remove-system-module 2", &status);
    ASSERT_EQ(status, 0);
    out = values();
    for (const char* line : {"controller: Panel PC QXC 80 (QXC80), device type 30\n", "  temperature -, ",
                             "  supply values 3: 12030, 7: 2400, 8: 3300\n", "  module  0  System Unit "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // Module 2 was populated and then removed, so its name must be gone while module 0 is still
    // listed.
    EXPECT_EQ(out.find("Bus Unit"), std::string::npos) << out;
    std::string dump = run(t + "dump", &status);
    EXPECT_EQ(status, 0);
    for (const char* line : {"controller values: temperature 42 C, factory mode 0, update mode off",
                             "  module 0 index 0: code SYSU version 0100 counter 7, data block\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "in:\n" << dump;
}

// Walks through the tool's commands on one controller and then checks that the dump shows their
// effects together. The dump comes before the example runs, because the example uses up the
// injected faults.
TEST_F(SharedTest, ToolCreatesPopulatesAndDumps)
{
    const std::string t = tool() + " -n " + model + " ";
    int status = 0;
    EXPECT_NE(run(t + "create --device-id 20 --hypervisor", &status).find("device id 20, with hypervisor"),
              std::string::npos);
    ASSERT_EQ(status, 0);
    run(t + "set 0x30 0x1234", &status);
    EXPECT_EQ(status, 0);
    // Register numbers may be hexadecimal or decimal: 0x30 and 48 are the same register.
    EXPECT_EQ(run(t + "get 48"), "0x00001234\n");
    run(t + "set-panel 3 0x6c 3", &status);
    EXPECT_EQ(status, 0);
    // Sixteen hex digits make the eight bytes that the dump reports for command 32.
    run(t + "answer 32 0 2 1 56657273696f6e3a", &status);
    EXPECT_EQ(status, 0);
    // The arguments are the kind of exchange, the key, the errno and the count: the next two byte
    // reads of register 40 fail with errno 5.
    run(t + "fault read8 40 5 2", &status);
    EXPECT_EQ(status, 0);
    // Busy works on any kind of exchange with key 33 and shows up in the dump as errno 16.
    run(t + "busy 33 1", &status);
    EXPECT_EQ(status, 0);
    run(t + "rt hold", &status);
    EXPECT_EQ(status, 0);
    std::string dump = run(t + "dump", &status);
    EXPECT_EQ(status, 0);
    for (const char* line : {"  0x28 (40) = 0x00000014\n", "  0x30 (48) = 0x00001234\n", "  panel 3 0x6c = 0x00000003\n",
                             "  command 32 p1 2 p2 1: 8 bytes written, 1 sectors, 0 erases\n",
                             "  read8 key 40 index -1: errno 5 for the next 2\n",
                             "  any key 33 index -1: errno 16 for the next 1\n",
                             "claim: hypervisor yes, register 0xe0 = 0x41, Linux holder none, real-time side holds (for good)\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "in:\n" << dump;

    // The example reads register 40 through the injected faults.
    const std::string example = tvx::test::buildDir() + "/devicelib/examples/zent_device_type";
    tvx::test::Process p;
    ASSERT_TRUE(p.start({example}, {{"ZENT_SIM", model}}));
    EXPECT_EQ(p.wait(), 1) << "the second injected read error reaches the program";
    // The program sees error 1 although errno 5 was injected. The tool's log below still shows the
    // 5, so the change happens above the controller.
    EXPECT_NE(p.err().find("reading register 40 failed: Operation not permitted (last error 1)"), std::string::npos)
        << p.err();
    std::string log = run(t + "log 3");
    EXPECT_NE(log.find("read8       register 0x28 value 0x0 (panel 0) -> errno 5 (Input/output error)"),
              std::string::npos)
        << log;
    run(t + "clear-faults", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run(t + "dump").find("errno 5 for the next"), std::string::npos);
}

// Separates the two ways of failing: exit code 1 when the request is well formed but there is no
// controller, 2 when the arguments are wrong.
TEST_F(SharedTest, ToolRefusesBadInput)
{
    const std::string t = tool() + " -n " + model + " ";
    int status = 0;
    run(t + "dump 2>/dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "no controller yet";
    // With a controller in place, the refusals below can only come from the arguments.
    run(t + "create", &status);
    ASSERT_EQ(status, 0);
    // Many entries sit just past a limit: register 256, a value one above 32 bits, panel 16,
    // system module 16, index 4. Others break the form, such as the odd number of hex digits in
    // abc or the empty item in 1,,2.
    for (const char* bad : {"set 256 1", "set 1", "set 1 0x100000000", "set-panel 16 0x60 1", "set -1 2",
                            "answer 32 0 0 0 abc", "answer 32 0 0 0 zz", "answer 256 0 0 0 00", "fault bogus 1 5 1",
                            "fault read8 1 5", "rt maybe", "frobnicate", "create --device-id 300", "log 99999",
                            "get 1 2", "panel 16", "panel 3 --modules 5", "panel 3 --modules 0,12",
                            "panel 3 --link-code ABC", "panel 3 --temperature", "panel 3 --colour red",
                            "module-answer 16 122 0 0 0 00", "module-answer 3 122 0 0 0 0g",
                            "system --modules 16", "system --modules 1,,2", "system --factory-mode 4",
                            "system --supply 1,2", "system --temperature 200", "system --bogus",
                            "system-module 16", "system-module 3 --index 4", "system-module 3 --code AB",
                            "system-module 3 --version 10000", "remove-system-module 16"}) {
        // The message and the usage text go to standard error, which run does not collect by
        // itself.
        std::string err = run(t + bad + " 2>&1", &status);
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad << ": " << err;
        EXPECT_NE(err.find("zent-sim: "), std::string::npos) << bad;
        EXPECT_NE(err.find("usage:"), std::string::npos) << bad;
    }
}
