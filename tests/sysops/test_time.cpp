// Setting the clock over the bus: the text formats, the slew/step boundary,
// the largest time, daylight saving, refusals and failures. The clock is a
// stand-in: no test steps the machine's clock.
#include "SysOpsBus.h"

#include "core/ParamNames.h"
#include "startup/ProcCtrl.h"

#include <cerrno>
#include <cstdint>

namespace sysops {
namespace {

using Lines = std::vector<std::string>;

// 2024-01-15 08:30:20 local (CET), the stand-in clock's time.
const time_t kNow = utc(2024, 1, 15, 7, 30, 20);

std::string set(time_t t) { return "set " + std::to_string(t) + ".0"; }
std::string slew(long d) { return "slew " + std::to_string(d) + ".0"; }

class Time : public SysOpsBus {
protected:
    // The clock calls of one request on a fresh clock at now; "Invalid" or
    // the error name when the request was refused.
    Lines setTime(const std::string& text, time_t now = kNow)
    {
        clock = std::make_shared<FakeClock>(now);
        ops->setClock(clock);
        if (!ok(client.call("SetTime", "s", text.c_str())))
            return {client.lastError + " " + client.lastErrorMessage};
        return clock->calls();
    }
    Lines setUnixTime(uint64_t seconds)
    {
        clock = std::make_shared<FakeClock>(kNow);
        ops->setClock(clock);
        if (!ok(client.call("SetUnixTime", "t", seconds)))
            return {client.lastError + " " + client.lastErrorMessage};
        return clock->calls();
    }
};

const char kInvalid[] = "org.freedesktop.DBus.Error.InvalidArgs Invalid time";

TEST_F(Time, TextFormats)
{
    const struct {
        const char* text;
        Lines expected;
    } cases[] = {
        {"24-02-29 13:45", {set(utc(2024, 2, 29, 12, 45))}},
        {"2024-02-29 13:45", {set(utc(2024, 2, 29, 12, 45))}},
        {"2024-02-29", {set(utc(2024, 2, 29, 7, 30, 20))}}, // the time of day stays
        {"13:45", {set(utc(2024, 1, 15, 12, 45))}},          // the date stays
        {"  2024-02-29 13:45\t ", {set(utc(2024, 2, 29, 12, 45))}},
        {"08:35", {slew(280)}},
        {"2038-01-19 04:14", {set(utc(2038, 1, 19, 3, 14))}},
        {"2024-02-29 13:45:10", {kInvalid}}, // seconds: no format takes them
        {"2023-02-29 10:00", {kInvalid}},    // no such date
        {"24-13-01", {kInvalid}},
        {"13:45 tomorrow", {kInvalid}},
        {"hello", {kInvalid}},
        {"", {kInvalid}},
        {"2038-01-19 04:15", {kInvalid}}, // beyond the largest time
        {"69-12-31", {kInvalid}},         // 1969: before 1970
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(setTime(c.text), c.expected);
    }
    EXPECT_TRUE(log.contains("[debug]SSysOps: parseTimestamp: 2024-02-29 13:45:10 failed\n"));
    EXPECT_TRUE(log.contains("[warning]SSysOps: setTime: 2023-02-29 10:00 is no valid local time\n"));
    EXPECT_TRUE(log.contains("[warning]SSysOps: setTime: 2147483700 > 2147483647\n"));
}

// mktime decides daylight saving for the requested date, not today's.
TEST_F(Time, DaylightSavingOfTheRequestedDate)
{
    EXPECT_EQ(setTime("2024-07-01 12:00"), Lines{set(utc(2024, 7, 1, 10, 0))});               // CEST, asked in winter
    EXPECT_EQ(setTime("2024-12-01 12:00", utc(2024, 7, 1, 10, 0)), Lines{set(utc(2024, 12, 1, 11, 0))}); // CET, in summer
    EXPECT_EQ(setTime("2024-03-31 02:30"), Lines{kInvalid}); // skipped by the change to summer time
    EXPECT_EQ(setTime("2024-03-31 03:30"), Lines{set(utc(2024, 3, 31, 1, 30))});
}

TEST_F(Time, SlewOrStepAndTheLargestTime)
{
    const struct {
        uint64_t seconds;
        Lines expected;
    } cases[] = {
        {static_cast<uint64_t>(kNow), {slew(0)}},
        {static_cast<uint64_t>(kNow + 300), {slew(300)}},
        {static_cast<uint64_t>(kNow + 301), {set(kNow + 301)}},
        {static_cast<uint64_t>(kNow - 300), {slew(-300)}},
        {static_cast<uint64_t>(kNow - 301), {set(kNow - 301)}},
        {0, {set(0)}},
        {2147483647u, {set(2147483647)}},
        {2147483648u, {kInvalid}},
        {UINT64_MAX, {kInvalid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(setUnixTime(c.seconds), c.expected);
    }
    EXPECT_TRUE(log.contains("[warning]SSysOps: setTime: 2147483648 > 2147483647\n"));
    EXPECT_TRUE(log.contains("[warning]SSysOps: setTime: 18446744073709551615 > 2147483647\n"));
}

TEST_F(Time, RefusedWhileTheNtpClientIsActive)
{
    setValue("ActivateNtpClient", "1");
    EXPECT_EQ(setTime("2024-02-29 13:45"), Lines{kInvalid});
    EXPECT_EQ(setUnixTime(kNow + 1000), Lines{kInvalid});
    EXPECT_EQ(tvx::test::countOf(log.text(), "[warning]SSysOps: setTime: Failed to set time: NTP client active \n"),
              2u);
}

// A clock that cannot be set is an error reply.
TEST_F(Time, FailedClockCallIsAnErrorReply)
{
    clock = std::make_shared<FakeClock>(kNow);
    clock->failWith(EPERM);
    ops->setClock(clock);
    EXPECT_FALSE(ok(client.call("SetUnixTime", "t", static_cast<uint64_t>(kNow + 1000))));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(log.contains("[error]SSysOps: setTime: failed to set the clock to " + std::to_string(kNow + 1000) +
                             ": "));
    EXPECT_FALSE(ok(client.call("SetUnixTime", "t", static_cast<uint64_t>(kNow + 100))));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_TRUE(log.contains("[error]SSysOps: setTime: failed to set100, 0\n"));
    EXPECT_FALSE(ok(client.call("SetTime", "s", "13:45")));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(clock->calls(), (Lines{set(kNow + 1000), slew(100), set(utc(2024, 1, 15, 12, 45))}));
}

TEST_F(Time, TextOver64KiBIsRefused)
{
    const std::string big(70 * 1024, '1');
    EXPECT_FALSE(ok(client.call("SetTime", "s", big.c_str())));
    EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(clock->calls().empty());
}

// Any zone is stored as the caller gave it and reaches the time-zone tool
// as that unsigned number, never as a negative one (which the tool would
// take for an option); the main loop is asked to run the tool.
TEST_F(Time, TimeZoneIsStoredAndTheToolAskedFor)
{
    setValue(ParamNames::CfgTimeZoneCmd, "/usr/sbin/tz-tool");
    const struct {
        uint32_t zone;
        int daylightSaving;
        const char* stored;
    } cases[] = {
        {5u, 1, "5"},
        {0u, 0, "0"},
        {2147483647u, 1, "2147483647"},
        {2147483648u, 0, "2147483648"},
        {4294967295u, 0, "4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_TRUE(ok(client.call("SetTimeZone", "ub", c.zone, c.daylightSaving)));
        const std::string dst = c.daylightSaving ? "1" : "0";
        EXPECT_EQ(param(eTimeZone), c.stored);
        EXPECT_EQ(param(eActivateDaylightSavingTime), dst);
        EXPECT_EQ(ProcCtrl::buildArgs(eCfgTimeZone, ""), (Lines{"/usr/sbin/tz-tool", c.stored, dst}));
        EXPECT_EQ(drainEvents(), Lines{"10"});
    }
}

} // namespace
} // namespace sysops
