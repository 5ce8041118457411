// The frame of every exported call: pre-checks, handle checks, device codes
// turned into errno and last errors, the default connection and the
// library settings through the interface.
#include "ZentTestSupport.h"

#include <zent/zent.h>

#include <cerrno>

using namespace zenttest;

namespace {

// Every handle test runs with the library's default settings.
class FrameTest : public SimTest {
protected:
    // The last error of the process outlives a test, so it is set to 0 here; otherwise a code
    // stored by an earlier test would show up in processError().
    void SetUp() override
    {
        SimTest::SetUp();
        zent::processLastError().store(0);
    }

    // The order matters: handles are closed and the default connection is ended while the
    // simulated controller is still there, and the base class clears up last.
    void TearDown() override
    {
        for (void* h : handles)
            ZentXClose(h);
        // Runs after tests that never called zent_init and after one that already called
        // zent_fini, so it has to accept both.
        zent_fini();
        uint32_t one = 1;
        // Settings 0 and 1 belong to the process and would otherwise carry over, such as the 4
        // that one test stores. They are written directly because the exported call needs a
        // connection with a device.
        zent::libConfig().set(0, &one, 4);
        zent::libConfig().set(1, &one, 4);
        SimTest::TearDown();
    }

    // Opens a connection and notes it for TearDown. It throws because the ASSERT macros can only
    // be used in functions that return void; the test framework reports the exception as a failure
    // of the running test.
    void* open()
    {
        void* h = nullptr;
        if (ZentXOpen(&h) != 1)
            throw std::runtime_error("ZentXOpen failed");
        handles.push_back(h);
        return h;
    }

    // Holds the code of failures that have no device to belong to, such as a bad handle. Failures
    // of a device go to its connection instead.
    uint32_t processError() { return zent::processLastError().load(); }
    void setProcessError(uint32_t code) { zent::processLastError().store(code); }
    // Reads the raw library code, where ZentXGetLastError gives the errno made from it: 87 here is
    // EINVAL there. The handle is dereferenced, so it must still be open.
    uint32_t connectionError(void* h) { return static_cast<zent::ConnectionRecord*>(h)->lastError; }

    // A test that closes a handle itself must also take it out of here, or TearDown closes it a
    // second time.
    std::vector<void*> handles;
};

} // namespace

TEST_F(FrameTest, OpenAndClose)
{
    // A value no open would return, used as a marker. It is never dereferenced and only shows that
    // a failed open leaves the caller's variable alone.
    void* h = reinterpret_cast<void*>(0x1);
    errno = 0;
    EXPECT_EQ(ZentXOpen(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    // Closing null counts as success, so clean-up code needs no check of its own.
    EXPECT_EQ(ZentXClose(nullptr), 1);

    Controller::remove(name); // no controller: the open fails like the missing device node
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZentXOpen(&h), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1)) << "the handle stays unchanged";
    EXPECT_NE(err.find("KvrZent: Failed to open IO device, errno = 2 (No such file or directory)\n"), std::string::npos);
    EXPECT_NE(err.find("The VLOX kernel module might not be installed (correctly) or you are not a permitted to "
                       "access '/dev/vlox' in read/write mode\n"),
              std::string::npos);
}

// These checks come first in an exported call and leave a trace only in errno. Neither the
// connection nor the process stores a code, so ZentXGetLastError can't be used to learn about
// them.
TEST_F(FrameTest, ArgumentPreChecksStoreNoLastError)
{
    void* h = open();
    setProcessError(0);
    // A single byte, while some rows claim up to 257: the call has to return before it touches the
    // buffer.
    uint8_t v = 0;
    // The rows sit right at the limits: 1 to 4 for registers, 16 for short commands and 256 for
    // long ones. Sizes 2 and 3 are missing because they pass this stage and are refused by the
    // device, which does store an error.
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"key count, null out", [&] { return ZentXGetKeyCount(h, nullptr); }},
        {"device type, null out", [&] { return ZentXGetDeviceType(h, nullptr); }},
        {"LED state, null out", [&] { return ZentXGetLed(h, 0, 0, nullptr); }},
        {"serial id, null out", [&] { return ZentXGetUserSerialId(h, nullptr); }},
        {"register size 0", [&] { return ZentXReadVloxRegister(h, 40, &v, 0); }},
        {"register size 5", [&] { return ZentXReadVloxRegister(h, 40, &v, 5); }},
        {"register write size 5", [&] { return ZentXWriteVloxRegister(h, 40, &v, 5); }},
        {"panel register size 0", [&] { return ZentXReadVloxPanelRegister(h, 0x6C, &v, 0); }},
        {"panel register write size 5", [&] { return ZentXWriteVloxPanelRegister(h, 0x6C, &v, 5); }},
        {"short command length 17", [&] { return ZentXReadVloxCommand(h, 1, 0, 0, 0, &v, 17, 0xFFFFFFFF); }},
        {"long command length 257", [&] { return ZentXReadVloxCommand256(h, 1, 0, 0, 0, &v, 257, 0xFFFFFFFF); }},
        {"short write length 17", [&] { return ZentXWriteVloxCommand(h, 1, 0, 0, 0, &v, 17, 0xFFFFFFFF); }},
        {"long write length 257", [&] { return ZentXWriteVloxCommand256(h, 1, 0, 0, 0, &v, 257, 0xFFFFFFFF); }},
    };
    // Done after open(), which reads registers and so fills the log.
    sim->clearLog();
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(connectionError(h), 0u) << c.what;
        EXPECT_EQ(processError(), 0u) << c.what;
    }
    EXPECT_TRUE(log().empty()) << "nothing reached the controller";
    // The null-pointer check comes before the handle check.
    errno = 0;
    // With the handle looked at first, the result would be ESTALE and a process error of 6.
    EXPECT_EQ(ZentXGetKeyCount(nullptr, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(processError(), 0u);
}

// A failure that belongs to no connection goes to the process: code 6, seen as ESTALE. Asking for
// the last error with such a handle returns that value too, without the handle being followed.
TEST_F(FrameTest, HandlesWithoutDevice)
{
    uint8_t n = 0;
    // Real memory of the right type that was never opened. What the record contains therefore
    // can't prove a handle; the library has to know which ones it gave out.
    zent::ConnectionRecord madeUp;
    void* h = open();
    void* closed = open();
    ZentXClose(closed);
    // The closed handle was the last one stored, so this removes it and keeps h for TearDown. The
    // variable is used below only as a stale pointer value.
    handles.pop_back();
    struct Case {
        const char* what;
        void* handle;
    } cases[] = {{"null handle", nullptr}, {"made-up handle", &madeUp}, {"closed handle", closed}};
    for (auto& c : cases) {
        setProcessError(0);
        errno = 0;
        EXPECT_EQ(ZentXReadVloxRegister(c.handle, 40, &n, 1), 0) << c.what;
        EXPECT_EQ(errno, ESTALE) << c.what;
        EXPECT_EQ(processError(), 6u) << c.what;
        EXPECT_EQ(ZentXGetLastError(c.handle), static_cast<uint32_t>(ESTALE)) << c.what;
    }
    // h stayed open during the failures above and must not have picked up their code.
    EXPECT_EQ(connectionError(h), 0u) << "an open connection keeps its own last error";
    EXPECT_EQ(ZentXClose(&madeUp), 1) << "closing a handle that was never open does nothing";
}

// The functions without a handle use a connection made by zent_init. When that finds no
// controller, later calls answer ENOENT with process code 110, which differs from the ESTALE and 6
// of a bad handle.
TEST_F(FrameTest, DefaultConnectionWithoutDevice)
{
    // Must come before zent_init, which is where the opening is tried.
    Controller::remove(name);
    testing::internal::CaptureStderr();
    zent_init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("errno = 2"), std::string::npos);
    uint8_t n = 0;
    errno = 0;
    EXPECT_EQ(ZentGetKeyCount(&n), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ZentGetLastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(processError(), 110u);
    errno = 0;
    EXPECT_EQ(ZentReadVloxRegister(40, &n, 1), 0);
    EXPECT_EQ(errno, ENOENT);
    uint32_t one = 1;
    EXPECT_EQ(ZentSetLibConfig(0, &one, 4), 0) << "the settings also go through the connection";
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FrameTest, DefaultConnectionWorksLikeAHandle)
{
    // Set before zent_init, since the device reads its id when it is built and not when the type
    // is asked for.
    sim->setRegister(40, 22); // device type 28
    zent_init();
    uint32_t type = 0;
    ASSERT_EQ(ZentGetDeviceType(&type), 1);
    EXPECT_EQ(type, 28u);
    uint8_t v = 0;
    ASSERT_EQ(ZentReadVloxRegister(40, &v, 1), 1);
    EXPECT_EQ(v, 22);
    // ENODEV becomes code 1167 and then ENOLINK. It is stored with the default connection, so the
    // process error stays 0 below.
    sim->failNext(zent::kReadRegister8, 40, ENODEV, 1);
    errno = 0;
    EXPECT_EQ(ZentReadVloxRegister(40, &v, 1), 0);
    EXPECT_EQ(errno, ENOLINK);
    EXPECT_EQ(ZentGetLastError(), static_cast<uint32_t>(ENOLINK));
    EXPECT_EQ(processError(), 0u);
    // Takes the device away from the default connection; the next call must fail like one made
    // before any successful init.
    zent_fini();
    errno = 0;
    EXPECT_EQ(ZentReadVloxRegister(40, &v, 1), 0);
    EXPECT_EQ(errno, ENOENT) << "after unloading, the default connection has no device";
}

// Two translations follow each other: errno of the controller to library code, and code to errno
// of the interface. They are no identity: an injected EIO becomes 1359 and leaves as EPERM, while
// the EIO a caller sees stems from EPROTO by way of 1117. EINVAL and EBADRQC share 87, so the
// original cause can't be recovered.
TEST_F(FrameTest, DeviceCodesBecomeErrno)
{
    const struct {
        int injected;  // errno the controller answers
        uint32_t code; // the library's code
        int err;       // errno at the interface
    } table[] = {
        {EINTR, 995, EINTR},         {EFAULT, 1784, EINVAL},   {EBUSY, 170, EBUSY},
        {ENODEV, 1167, ENOLINK},     {EINVAL, 87, EINVAL},     {EBADRQC, 87, EINVAL},
        {ENOTTY, 1, ENOSYS},         {ENODATA, 23, EILSEQ},    {EPROTO, 1117, EIO},
        {EOPNOTSUPP, 22, EPROTO},    {EADDRNOTAVAIL, 50, EOPNOTSUPP}, {ETIMEDOUT, 121, ETIMEDOUT},
        {EIO, 1359, EPERM},          {ENOSPC, 1359, EPERM},
    };
    void* h = open();
    uint32_t v = 0;
    for (const auto& row : table) {
        // Armed for a single request, so the failure is used up by the call below and doesn't
        // reach the next row.
        sim->failNext(zent::kReadRegister32, 8, row.injected, 1);
        errno = 0;
        EXPECT_EQ(ZentXReadVloxRegister(h, 8, &v, 4), 0) << row.injected;
        EXPECT_EQ(errno, row.err) << row.injected;
        EXPECT_EQ(connectionError(h), row.code) << row.injected;
        EXPECT_EQ(ZentXGetLastError(h), static_cast<uint32_t>(row.err)) << row.injected;
    }
    // A success leaves the last error in place.
    EXPECT_EQ(ZentXReadVloxRegister(h, 8, &v, 4), 1);
    // Still the code of the last row. A caller may ask for the last error only after a call that
    // returned 0.
    EXPECT_EQ(connectionError(h), 1359u);
}

// Two connections to the same controller fail at different times, and neither may see the other's
// code.
TEST_F(FrameTest, LastErrorIsPerConnection)
{
    void* a = open();
    void* b = open();
    uint8_t v = 0;
    EXPECT_EQ(ZentXReadVloxRegister(a, 40, &v, 2), 0) << "size 2 passes the interface, the device refuses it";
    EXPECT_EQ(ZentXGetLastError(a), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(connectionError(a), 87u);
    // b has not failed yet, so a code found here would have leaked over from a.
    EXPECT_EQ(connectionError(b), 0u);
    EXPECT_EQ(ZentXGetLastError(b), 0u);
    EXPECT_EQ(ZentXReadVloxRegister(b, 40, &v, 3), 0);
    EXPECT_EQ(connectionError(b), 87u);
    EXPECT_EQ(processError(), 0u) << "device failures stay with their connection";
}

// The device answers 1 for these operations, and the interface must show that as ENOSYS, which
// lets a program tell a missing feature from a failed one.
TEST_F(FrameTest, NotProvidedOperationsAnswerEnosys)
{
    void* h = open();
    uint32_t v = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"temperature log", [&] { return ZentXGetTemperatureLog(h, 0, &v, 4); }},
        {"fan value", [&] { return ZentXGetFanValue(h, 0, &v, 4); }},
        {"fan control", [&] { return ZentXFanControl(h, 1); }},
        {"debug", [&] { return ZentXDebug(h, &v, 4); }},
        {"UPS shutdown", [&] { return ZentXShutdownUps(h, 0); }},
        {"fan log", [&] { return ZentXGetFanLog(h, 0, &v, 4); }},
        {"set fan value", [&] { return ZentXSetFanValue(h, 0, &v, 4); }},
    };
    for (auto& c : cases) {
        // Needed in each round, because the rows expect the same value and the one left by the
        // previous row would hide a call that sets nothing.
        errno = 0;
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(errno, ENOSYS) << c.what;
        EXPECT_EQ(connectionError(h), 1u) << c.what;
    }
}

// The calls take a handle, yet the settings live in the process: the value stored through a is
// read back through b.
TEST_F(FrameTest, LibConfigThroughTheInterfaceIsProcessWide)
{
    void* a = open();
    void* b = open();
    uint32_t v = 4;
    ASSERT_EQ(ZentXSetLibConfig(a, 0, &v, 4), 1);
    uint32_t got = 0;
    ASSERT_EQ(ZentXGetLibConfig(b, 0, &got, 4), 1);
    EXPECT_EQ(got, 4u) << "a change through one connection applies to all";
    errno = 0;
    // Setting 2 is refused by the library and not by the pre-checks, which is why the connection
    // stores 87.
    EXPECT_EQ(ZentXSetLibConfig(a, 2, &v, 4), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(connectionError(a), 87u);
    EXPECT_EQ(ZentXSetLibConfig(a, 0, &v, 2), 0);
    EXPECT_EQ(ZentXGetLibConfig(a, 0, nullptr, 4), 0);
    v = 2;
    EXPECT_EQ(ZentXSetLibConfig(a, 0, &v, 4), 0) << "a width of 2 would overflow callers' buffers";
    // Read again to show that a refused value leaves the former one in force.
    ASSERT_EQ(ZentXGetLibConfig(b, 0, &got, 4), 1);
    EXPECT_EQ(got, 4u);
}

// Follows data through the interface in both directions: a 32-bit write read back as its low byte
// 0x78, and a command's bytes read back from the place they were written to.
TEST_F(FrameTest, RegisterAccessThroughTheInterface)
{
    void* h = open();
    sim->clearLog();
    uint32_t v = 0x12345678;
    ASSERT_EQ(ZentXWriteVloxRegister(h, 0x30, &v, 4), 1);
    EXPECT_EQ(sim->getRegister(0x30), 0x12345678u);
    uint8_t b = 0;
    ASSERT_EQ(ZentXReadVloxRegister(h, 0x30, &b, 1), 1);
    EXPECT_EQ(b, 0x78);
    // Only 4 bytes are sent and fetched. The third is checked since it is not zero, unlike the
    // buffer it is read into.
    uint8_t data[16] = {1, 2, 3};
    ASSERT_EQ(ZentXWriteVloxCommand(h, 30, 0, 4, 1, data, 4, 0xFFFFFFFF), 1);
    uint8_t back[16] = {};
    ASSERT_EQ(ZentXReadVloxCommand(h, 30, 0, 4, 1, back, 4, 0xFFFFFFFF), 1);
    EXPECT_EQ(back[2], 3);
    uint8_t big[256] = {};
    EXPECT_EQ(ZentXReadVloxCommand256(h, 32, 0, 2, 1, big, 256, 0xFFFFFFFF), 0)
        << "256 bytes pass the interface; the simulated controller has no answer";
    // The length check would have given EINVAL. In the table of DeviceCodesBecomeErrno, EPROTO
    // comes from an EOPNOTSUPP of the controller, so the request did get there.
    EXPECT_EQ(errno, EPROTO);
    // Two register accesses and three commands, one request each; the unanswered one is logged as
    // well.
    ASSERT_EQ(sim->log().size(), 5u);
}
