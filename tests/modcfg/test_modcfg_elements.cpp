// The module-settings reader, element by element: one table per kind.
#include "ModCfgTestUtil.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using modcfg_test::countOf;
using modcfg_test::describe;
using modcfg_test::moduleDoc;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// One row of a table: the XML to place inside Module and what the reader must make of it. Parse
// wraps body into a full document, reads it into a fresh DevConfig and compares the description,
// the log and the keyboard flags. The struct is an aggregate, so a row may stop after logs and the
// rest keeps its defaults: no settings and both flags false.
struct ElemCase {
    const char* name;
    std::string body;               // content of "Module"
    std::string expect;             // describe() of the result
    // Each text starts with its level in brackets, since Parse uses that prefix to decide whether
    // it counts as an error or a warning. A text that occurs several times in the log is listed
    // once, because all its occurrences are counted; listing it twice would double the sum and
    // fail the case.
    std::vector<std::string> logs;  // log texts that must appear, with level
    // Settings by parameter name, stored before the reader runs. They go into the shared
    // SettingsDB and Parse does not put the old values back, so a row whose result depends on a
    // setting has to name it itself.
    std::map<std::string, std::string> cfg = {};
    // Expected keyboard default of the touch keys. A KeyChar other than "Bit" raises it, also an
    // empty one: "A" gives true, "Bit" leaves false.
    bool fakeTouch = false;
    bool fakeSerial = false;
};

// These helpers nest from the inside out, so that a row shows only the part under test:
// touch(tkey(...)) puts a Key with one Config into a TouchConfig. The attribute text is inserted
// as it is, so its order is the order the reader meets.
std::string touch(const std::string& b) { return "<TouchConfig>" + b + "</TouchConfig>"; }
std::string serial(const std::string& b) { return "<SerialConfig>" + b + "</SerialConfig>"; }
std::string platform(const std::string& b) { return "<PlatformConfig>" + b + "</PlatformConfig>"; }
std::string tkey(const std::string& cfgAttrs) { return "<Key><Config " + cfgAttrs + "/></Key>"; }
std::string rgb(const std::string& b) { return platform("<RGBLeds>" + b + "</RGBLeds>"); }
std::string sensors(const std::string& b) { return platform("<Sensors>" + b + "</Sensors>"); }
std::string gpios(const std::string& b) { return platform("<GPIOs>" + b + "</GPIOs>"); }
std::string usb(const std::string& b) { return platform("<USB>" + b + "</USB>"); }

// The expected messages carry their level in front and, where the reader ends the line, the line
// end too. Matching the line end makes sure that no further text follows in the same message.
const std::string kKeyUndef = "[error]Node key config not fully defined!\n";
const std::string kKeyAttr = "[error]Found in node key a not expected attribute!\n";
const std::string kGpioUndef = "[error]ModuleCfgParser: parseGPIO: Node config not fully defined!\n";
const std::string kGpioOd = "[warning]ModuleCfgParser: parseGPIO: DI has open drain property";
const std::string kRgbUndef = "[error]ModuleCfgParser: parseRGBLed: Node config not fully defined!\n";
const std::string kRgbAttr = "[error]ModuleCfgParser: parseRGBLed: Found in a node a not expected attribute!\n";
const std::string kAlsUndef = "[error]ModuleCfgParser: parseLightSensor: Node config not fully defined!\n";
const std::string kAlsAttr = "[error]ModuleCfgParser: parseLightSensor: Found in a node a not expected attribute!\n";
const std::string kTempAttr = "[error]ModuleCfgParser: parseTemperature: Found in a node a not expected attribute!\n";
const std::string kUsbUndef = "[error]ModuleCfgParser: parseUSBIf: Node not fully defined!\n";
const std::string kUsbAttr = "[error]ModuleCfgParser: parseUSBIf: Found in a node a not expected attribute!\n";

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ElemCase. Without it a failed case would be printed as raw bytes.
void PrintTo(const ElemCase& c, std::ostream* os) { *os << c.name; }

class ElementTable : public ::testing::TestWithParam<ElemCase> {};

// Runs one row from settings to result. The settings are stored first because the fallback for
// touch keys depends on them, and the capture is opened before the reader is built so that none of
// its messages is missed. The result is then checked three ways: the description of the device,
// the exact number of errors and warnings, and the flags for the synthetic keyboard.
TEST_P(ElementTable, Parse)
{
    const auto& c = GetParam();
    auto map = SettingsDB::getInstance()->getCfgMap();
    for (const auto& [n, v] : c.cfg)
        map->getAt(n)->setStr(v);
    TempDir dir;
    const std::string file = dir.file("module-settings.xml");
    tvx::test::writeFile(file, moduleDoc(c.body));
    // Debug level is needed because many rows expect debug texts, such as the positions of added
    // keys.
    LogCapture log(Log::eDebug);
    auto dev = std::make_shared<DevConfig>();
    ModuleCfgParser parser(dev);
    // True for each row, also where elements are rejected: a bad element costs a log message and
    // its own entry, while the document as a whole still counts as read.
    EXPECT_TRUE(parser.ParseFile(file));
    EXPECT_EQ(describe(*dev), c.expect);

    const std::string text = log.text();
    size_t errors = 0, warnings = 0;
    // Adds up how many errors and warnings the listed texts account for.
    // UnexpectedAttributeNotCounted lists two error texts and a debug text; with each logged once,
    // errors becomes 2, and the whole log must then hold exactly two "[error]" marks. Debug texts
    // only have to be present and are not counted.
    for (const auto& m : c.logs) {
        EXPECT_NE(text.find(m), std::string::npos) << "missing: " << m << "\nlog:\n" << text;
        // rfind with start 0 can match only at the very beginning, so this is a prefix test. A
        // level mark further inside the text, as in the open-drain row for inputs, does not change
        // how the entry is counted.
        errors += m.rfind("[error]", 0) == 0 ? countOf(text, m) : 0;
        warnings += m.rfind("[warning]", 0) == 0 ? countOf(text, m) : 0;
    }
    // Nothing reported beyond what the case expects.
    EXPECT_EQ(countOf(text, "[error]"), errors) << text;
    EXPECT_EQ(countOf(text, "[warning]"), warnings) << text;
    EXPECT_EQ(dev->getTouchKeys()->fakeKbdDefault.load(), c.fakeTouch);
    EXPECT_EQ(dev->getSerialKeys()->fakeKbdDefault.load(), c.fakeSerial);
    // With no user lists loaded, either default is enough: TouchKeys expects true and false and so
    // true here, SerialKeysAndLeds the other way round with the same result.
    EXPECT_EQ(dev->useFakeKbd(), c.fakeTouch || c.fakeSerial);
}

// The names become part of the test names, so within one instantiation they must be unique and
// made of letters, digits or underscores, or GoogleTest refuses the suite.
std::string caseName(const ::testing::TestParamInfo<ElemCase>& i) { return i.param.name; }

// Settings for the fallback key, which takes the place of a rejected touch key. Without a home
// button its position is the number of keys already there: after keys 0 and 1 it is 2, in an empty
// list 0.
const std::map<std::string, std::string> kNoHome = {{ParamNames::KvrHomeBtnSupport, "0"}};
// With a home button at 7, a fallback key that comes first lands on 7. After keys 0 and 1 it gets
// position 1, where the table without home button gives 2.
const std::map<std::string, std::string> kHome = {{ParamNames::KvrHomeBtnSupport, "1"},
                                                  {ParamNames::KvrHomeBtnPos, "7"}};

// In the expected text T lists touch keys, S serial keys and L LEDs. A key is its position, its
// character in quotes unless that is "Bit", and for serial keys the serial position after "@":
// 64'F1'@2. A key needs two known attributes, and an unknown one is reported but not counted, so
// KeyPos with Foo is rejected while KeyPos, Foo and KeyChar pass. Positions are unsigned 64-bit
// numbers: "-1" wraps to 18446744073709551615, and "abc" reads as 0. The Keys, Leds and Led levels
// are optional groupings only where a row shows it, as for a Key placed directly in TouchConfig.
INSTANTIATE_TEST_SUITE_P(
    Keys, ElementTable,
    ::testing::Values(
        ElemCase{"TouchKeys", touch("<Keys>" + tkey("KeyPos=\"0\" KeyChar=\"Bit\"") + tkey("KeyPos=\"5\" KeyChar=\"A\"") + "</Keys>"),
                 "T[0 5'A']", {"[debug]Added touch key: 0\n", "[debug]Added touch key: 5\n"}, {}, true},
        ElemCase{"KeyDirectlyInTouchConfig", touch(tkey("KeyChar=\"Bit\" KeyPos=\"3\"")), "T[3]", {}},
        ElemCase{"TwoConfigsInOneKey", touch("<Key><Config KeyPos=\"1\" KeyChar=\"Bit\"/><Config KeyPos=\"2\" KeyChar=\"Bit\"/></Key>"),
                 "T[1 2]", {}},
        ElemCase{"FallbackWithoutHomeButton",
                 touch(tkey("KeyPos=\"0\" KeyChar=\"Bit\"") + tkey("KeyPos=\"1\" KeyChar=\"Bit\"") + tkey("KeyPos=\"9\"")),
                 "T[0 1 2]", {kKeyUndef, "[debug]touchKeyFallback: Added touch key: 2\n"}, kNoHome},
        ElemCase{"FallbackWithHomeButton",
                 touch(tkey("KeyPos=\"0\" KeyChar=\"Bit\"") + tkey("KeyPos=\"1\" KeyChar=\"Bit\"") + tkey("KeyPos=\"9\"")),
                 "T[0 1 1]", {kKeyUndef, "[debug]touchKeyFallback: Added touch key: 1\n"}, kHome},
        ElemCase{"FallbackFirstKeyAtHomePosition", touch(tkey("KeyPos=\"9\"")), "T[7]",
                 {kKeyUndef, "[debug]touchKeyFallback: Added touch key: 7\n"}, kHome},
        ElemCase{"FallbackWithoutAttributes", touch("<Key><Config/></Key>"), "T[0]",
                 {kKeyUndef, "[debug]touchKeyFallback: Added touch key: 0\n"}, kNoHome},
        ElemCase{"FallbackForKeyWithoutConfig", touch("<Key/>"), "T[0]", {"[debug]touchKeyFallback: Added touch key: 0\n"},
                 kNoHome},
        // The rejected key still marks the holder for the synthetic keyboard.
        ElemCase{"OnlyKeyCharRejectedButFlagged", touch(tkey("KeyChar=\"X\"")), "T[0]",
                 {kKeyUndef, "[debug]touchKeyFallback: Added touch key: 0\n"}, kNoHome, true},
        ElemCase{"EmptyKeyChar", touch(tkey("KeyPos=\"4\" KeyChar=\"\"")), "T[4'']", {}, {}, true},
        ElemCase{"UnexpectedAttribute", touch(tkey("KeyPos=\"1\" Foo=\"x\" KeyChar=\"Bit\"")), "T[1]", {kKeyAttr}},
        ElemCase{"UnexpectedAttributeNotCounted", touch(tkey("KeyPos=\"1\" Foo=\"x\"")), "T[0]",
                 {kKeyAttr, kKeyUndef, "[debug]touchKeyFallback: Added touch key: 0\n"}, kNoHome},
        // A serial position means nothing for a touch key; it is accepted.
        ElemCase{"SerialPosOnTouchKey", touch(tkey("KeyPos=\"2\" SerialPos=\"9\"")), "T[2]", {}},
        ElemCase{"NegativeAndNonNumericPositions",
                 touch(tkey("KeyPos=\"-1\" KeyChar=\"Bit\"") + tkey("KeyPos=\"abc\" KeyChar=\"Bit\"")),
                 "T[18446744073709551615 0]", {"[debug]Added touch key: 18446744073709551615\n"}},
        ElemCase{"SerialKeysAndLeds",
                 serial("<Keys>" + tkey("KeyPos=\"64\" KeyChar=\"F1\" SerialPos=\"2\"") + tkey("SerialPos=\"3\" KeyPos=\"65\" KeyChar=\"Bit\"") +
                        "</Keys><Leds><Led><Config SerialPos=\"3\"/></Led></Leds><Led><Config SerialPos=\"4\"/></Led>"),
                 "S[64'F1'@2 65@3] L[3 4]", {"[debug]Added serial key: 64\n", "[debug]Added serial key: 65\n"}, {}, false,
                 true},
        // No fallback outside the touch part.
        ElemCase{"SerialKeyRejected", serial(tkey("SerialPos=\"3\"")), "", {kKeyUndef}},
        ElemCase{"LedFirstAttributeNotSerialPos", serial("<Led><Config Foo=\"1\" SerialPos=\"2\"/></Led><Led><Config/></Led>"),
                 "", {}},
        ElemCase{"LedOutsideSerialPart", touch("<Led><Config SerialPos=\"1\"/></Led>") + "<Led><Config SerialPos=\"1\"/></Led>",
                 "", {}},
        ElemCase{"KeyOutsideAnyPart", tkey("KeyPos=\"1\" KeyChar=\"A\""), "", {}},
        // In the platform part a key is walked as a platform element.
        ElemCase{"KeyInPlatformPart",
                 platform("<Key><USB><IF Name=\"a\" Dev=\"1-1\" Path=\"/p\" DevLink=\"/dev/usba\"/></USB>"
                          "<Config KeyPos=\"1\" KeyChar=\"A\"/></Key>"),
                 "USB[a|1-1|/p|/dev/usba|1|1||||0|0]", {}},
        ElemCase{"KeysOfAllParts",
                 touch(tkey("KeyPos=\"0\" KeyChar=\"Bit\"")) + serial(tkey("KeyPos=\"8\" KeyChar=\"F1\" SerialPos=\"0\"")) +
                     touch(tkey("KeyPos=\"1\" KeyChar=\"Bit\"")),
                 "T[0 1] S[8'F1'@0]", {}, {}, false, true}),
    caseName);

// The expected text gives the channels as red/green/blue with an empty place for a missing one,
// whatever their order in the XML. One channel is enough to keep the LED; fewer than three are
// noted at debug level with the number found. In TwoAndAStranger blue and red count, X is reported
// and left out, so the note says 2 and the result is r//b. With no channel the LED is dropped. A
// Config may stand directly in RGBLeds, but an RGBLed outside RGBLeds, or RGBLeds outside the
// platform part, yields nothing.
INSTANTIATE_TEST_SUITE_P(
    RGBLeds, ElementTable,
    ::testing::Values(
        ElemCase{"AllChannels", rgb("<RGBLed><Config ChannelRed=\"r\" ChannelGreen=\"g\" ChannelBlue=\"b\"/></RGBLed>"),
                 "RGB[r/g/b]", {}},
        ElemCase{"OnlyRed", rgb("<RGBLed><Config ChannelRed=\"r\"/></RGBLed>"), "RGB[r//]",
                 {"[debug]ModuleCfgParser: parseRGBLed: Only 1 RGB channels configured\n"}},
        ElemCase{"TwoAndAStranger", rgb("<RGBLed><Config ChannelBlue=\"b\" X=\"1\" ChannelRed=\"r\"/></RGBLed>"), "RGB[r//b]",
                 {kRgbAttr, "[debug]ModuleCfgParser: parseRGBLed: Only 2 RGB channels configured\n"}},
        ElemCase{"NoChannel", rgb("<RGBLed><Config/></RGBLed><RGBLed><Config X=\"1\"/></RGBLed>"), "", {kRgbUndef, kRgbAttr}},
        ElemCase{"ConfigDirectlyInRGBLeds", rgb("<Config ChannelRed=\"r\" ChannelGreen=\"g\" ChannelBlue=\"b\"/>"), "RGB[r/g/b]",
                 {}},
        ElemCase{"RGBLedOutsideRGBLeds", platform("<RGBLed><Config ChannelRed=\"r\"/></RGBLed>"), "", {}},
        ElemCase{"RGBLedsOutsidePlatform",
                 touch("<RGBLeds><RGBLed><Config ChannelRed=\"r\"/></RGBLed></RGBLeds>") +
                     "<RGBLeds><RGBLed><Config ChannelRed=\"r\"/></RGBLed></RGBLeds>",
                 "", {}}),
    caseName);

// A complete light sensor configuration. The integration time is compared as text, so "0.1" must
// come back unchanged and not as a rounded number.
const std::string kAlsCfg = "<Config IIODevice=\"iio:device0\" BaseName=\"vcnl4010\" IntegrationTime=\"0.1\"/>";

// The expected text is name, IIO device, base name and integration time. The last three are all
// required: without IntegrationTime the sensor is rejected, while an extra Gain is reported and
// the sensor kept. The name is optional and is taken only from the first attribute, so Id before
// Name leaves it empty without any message.
INSTANTIATE_TEST_SUITE_P(
    LightSensors, ElementTable,
    ::testing::Values(
        ElemCase{"Complete", sensors("<AmbientLight Name=\"als@29\">" + kAlsCfg + "</AmbientLight>"),
                 "ALS[als@29|iio:device0|vcnl4010|0.1]", {}},
        ElemCase{"NameNotFirst", sensors("<AmbientLight Id=\"1\" Name=\"als@29\">" + kAlsCfg + "</AmbientLight>"),
                 "ALS[|iio:device0|vcnl4010|0.1]", {}},
        ElemCase{"NoIntegrationTime",
                 sensors("<AmbientLight Name=\"a\"><Config IIODevice=\"d\" BaseName=\"b\"/></AmbientLight>"), "", {kAlsUndef}},
        ElemCase{"StrangerWithAllThree",
                 sensors("<AmbientLight><Config IIODevice=\"d\" Gain=\"2\" BaseName=\"b\" IntegrationTime=\"t\"/></AmbientLight>"),
                 "ALS[|d|b|t]", {kAlsAttr}},
        ElemCase{"OutsideSensors", platform("<AmbientLight Name=\"a\">" + kAlsCfg + "</AmbientLight>"), "", {}}),
    caseName);

// Builds one sensor inside Sensors. Either argument may be empty; the blank left in the tag is
// still valid XML.
std::string temp(const std::string& attrs, const std::string& children)
{
    return sensors("<Temperature " + attrs + ">" + children + "</Temperature>");
}
// MaxTemp and MaxHyst are stored times 1000, so 85 and 3 appear as 85000 and 3000. UpdateInterval
// is taken over as it is.
const std::string kTempCfg = "<Config UpdateInterval=\"5000\" MaxTemp=\"85\" MaxHyst=\"3\"/>";

// No attribute or child is required here: an empty Temperature still gives an entry, with "none"
// as its alarm limit. The limit is scaled by 1000 and has to fit a signed 32-bit number: 2147483
// becomes 2147483000, whereas 2147484 would pass 2147483647 and is reported and left at "none".
// The output of such an alarm is kept all the same. MaxLimit must be the first attribute of Alarm
// and Output its first child, otherwise that part is skipped silently. The output is named after
// the sensor with "_alarm" added, so cpu gives cpu_alarm and an unnamed sensor gives _alarm.
INSTANTIATE_TEST_SUITE_P(
    Temperatures, ElementTable,
    ::testing::Values(
        ElemCase{"Complete",
                 temp("Name=\"cpu\" NodeName=\"cpu-thermal\" Label=\"CPU\"",
                      kTempCfg + "<Alarm MaxLimit=\"90\"><Output Device=\"gpiochip2\" Line=\"3\" ActiveLow=\"true\"/></Alarm>"),
                 "TEMP[|cpu|cpu-thermal|CPU|5000|85000|3000|90000 A(cpu_alarm=gpiochip2:3 AL)]", {}},
        ElemCase{"Empty", sensors("<Temperature/>"), "TEMP[|||||||none]", {}},
        ElemCase{"UnknownAttributesIgnored", temp("Id=\"1\" Name=\"t\"", ""), "TEMP[|t||||||none]", {}},
        ElemCase{"UnknownConfigAttribute", temp("Name=\"t\"", "<Config MaxTemp=\"70\" MinTemp=\"1\"/>"),
                 "TEMP[|t||||70000||none]", {kTempAttr}},
        ElemCase{"AlarmOutputIncomplete", temp("Name=\"t\"", "<Alarm MaxLimit=\"90\"><Output ActiveLow=\"true\"/></Alarm>"),
                 "TEMP[|t||||||90000]", {kGpioUndef}},
        ElemCase{"AlarmWithoutLeadingMaxLimit",
                 temp("Name=\"t\"", "<Alarm Id=\"1\" MaxLimit=\"90\"><Output Device=\"d\"/></Alarm><Alarm/>"),
                 "TEMP[|t||||||none]", {}},
        ElemCase{"AlarmFirstChildNotOutput",
                 temp("Name=\"t\"", "<Alarm MaxLimit=\"5\"><Other/><Output Device=\"d\"/></Alarm>"), "TEMP[|t||||||5000]", {}},
        // A later alarm replaces the earlier one (the earlier output is freed).
        ElemCase{"SecondAlarmReplacesFirst",
                 temp("Name=\"t\"", "<Alarm MaxLimit=\"5\"><Output Device=\"a\"/></Alarm>"
                                    "<Alarm MaxLimit=\"6\"><Output Device=\"b\" Line=\"1\" OpenDrain=\"no\"/></Alarm>"),
                 "TEMP[|t||||||6000 A(t_alarm=b:1 OD)]", {}},
        ElemCase{"LargestLimit", temp("", "<Alarm MaxLimit=\"2147483\"/>"), "TEMP[|||||||2147483000]", {}},
        ElemCase{"SmallestLimit", temp("", "<Alarm MaxLimit=\"-2147483\"/>"), "TEMP[|||||||-2147483000]", {}},
        ElemCase{"LimitTooLarge", temp("", "<Alarm MaxLimit=\"2147484\"><Output Device=\"d\"/></Alarm>"),
                 "TEMP[|||||||none A(_alarm=d:0)]",
                 {"[error]ModuleCfgParser: parseTemperature: MaxLimit out of range: 2147484\n"}},
        ElemCase{"LimitTooSmall", temp("", "<Alarm MaxLimit=\"-2147484\"/>"), "TEMP[|||||||none]",
                 {"[error]ModuleCfgParser: parseTemperature: MaxLimit out of range: -2147484\n"}},
        ElemCase{"LimitBeyond64Bits", temp("", "<Alarm MaxLimit=\"99999999999999999999999\"/>"), "TEMP[|||||||none]",
                 {"[error]ModuleCfgParser: parseTemperature: MaxLimit out of range: 99999999999999999999999\n"}},
        ElemCase{"LimitNoNumber", temp("", "<Alarm MaxLimit=\"hot\"/>"), "TEMP[|||||||0]", {}},
        ElemCase{"TwoSensors", sensors("<Temperature Name=\"a\"/><Temperature Name=\"b\"/>"),
                 "TEMP[|a||||||none |b||||||none]", {}},
        ElemCase{"OutsideSensors", platform("<Temperature Name=\"a\"/>") + "<Temperature Name=\"b\"/>", "", {}}),
    caseName);

// One input whose line is described by a Config child. Empty attributes are allowed, which is how
// the rows without a name are written.
std::string di(const std::string& attrs, const std::string& cfg)
{
    return gpios("<DI " + attrs + "><Config " + cfg + "/></DI>");
}

// The expected text is name=device:line, with AL for active low. Device or Line alone is enough,
// the missing one showing as empty or 0; ActiveLow alone is not and the input is dropped. Only the
// low 8 bits of the line number remain: 300 is 256 + 44 and gives 44, and -1 gives 255. A Line
// that is no number reads as 0 but still counts as given. ActiveLow is compared exactly, so "True"
// does not set it. The name is taken from the first attribute only.
INSTANTIATE_TEST_SUITE_P(
    DigitalInputs, ElementTable,
    ::testing::Values(
        ElemCase{"Complete", di("Name=\"DI0\"", "Device=\"gpiochip1\" Line=\"4\" ActiveLow=\"true\""),
                 "DI[DI0=gpiochip1:4 AL]", {}},
        ElemCase{"ActiveLowCapitalised", di("Name=\"DI0\"", "Device=\"g\" ActiveLow=\"True\""), "DI[DI0=g:0]", {}},
        ElemCase{"LineLow8Bits", di("", "Line=\"300\""), "DI[=:44]", {}},
        ElemCase{"NegativeLine", di("", "Line=\"-1\""), "DI[=:255]", {}},
        ElemCase{"LineNoNumberStillGiven", di("", "Line=\"x\""), "DI[=:0]", {}},
        ElemCase{"OnlyActiveLow", di("Name=\"DI0\"", "ActiveLow=\"true\""), "", {kGpioUndef}},
        ElemCase{"NoAttributes", di("Name=\"DI0\"", ""), "", {kGpioUndef}},
        ElemCase{"OnlyDevice", di("Name=\"DI0\"", "Device=\"g\""), "DI[DI0=g:0]", {}},
        // The warning has no line end: the next log text continues the line.
        ElemCase{"OpenDrainOnInput", di("Name=\"DI0\"", "Device=\"g\" OpenDrain=\"true\""), "DI[DI0=g:0]",
                 {kGpioOd + "[info]ModuleCfgParser: device description: "}},
        ElemCase{"UnexpectedAttribute", di("Name=\"DI0\"", "Device=\"g\" Pull=\"up\""), "DI[DI0=g:0]",
                 {"[error]ModuleCfgParser: parseGPIO: Found a not expected attribute: Pull\n"}},
        ElemCase{"NameNotFirst", di("Id=\"1\" Name=\"DI0\"", "Device=\"g\""), "DI[=g:0]", {}},
        ElemCase{"ConfigOutsideDI", gpios("<Config Device=\"g\"/>"), "", {}},
        ElemCase{"OutsideGPIOs", platform("<DI Name=\"a\"><Config Device=\"g\"/></DI>"), "", {}}),
    caseName);

// Unlike an input, an output has no Config: its line is in an Output child, with an optional
// ReadBack beside it.
std::string dout(const std::string& attrs, const std::string& children)
{
    return gpios("<DO " + attrs + ">" + children + "</DO>");
}

INSTANTIATE_TEST_SUITE_P(
    DigitalOutputs, ElementTable,
    ::testing::Values(
        ElemCase{"WithReadBack",
                 dout("Name=\"DO0\"", "<Output Device=\"g\" Line=\"5\" OpenDrain=\"true\"/><ReadBack Device=\"g\" Line=\"6\"/>"),
                 "DO[DO0=g:5 RB(ReadBack=g:6)]", {}},
        ElemCase{"OpenDrainFalseMeansOpenDrain", dout("Name=\"DO0\"", "<Output Device=\"g\" OpenDrain=\"false\"/>"),
                 "DO[DO0=g:0 OD]", {}},
        ElemCase{"ReadBackFirst", dout("Name=\"DO0\"", "<ReadBack Line=\"6\"/><Output Line=\"5\"/>"),
                 "DO[DO0=:5 RB(ReadBack=:6)]", {}},
        ElemCase{"NoOutput", dout("Name=\"DO0\"", "<ReadBack Line=\"6\"/>"), "", {}},
        ElemCase{"OutputIncomplete", dout("Name=\"DO0\"", "<Output ActiveLow=\"true\"/><ReadBack Line=\"6\"/>"), "",
                 {kGpioUndef}},
        ElemCase{"ReadBackIncomplete", dout("Name=\"DO0\"", "<Output Line=\"5\"/><ReadBack ActiveLow=\"true\"/>"),
                 "DO[DO0=:5]", {kGpioUndef}},
        ElemCase{"OpenDrainOnReadBack", dout("Name=\"DO0\"", "<Output Line=\"5\"/><ReadBack Line=\"6\" OpenDrain=\"true\"/>"),
                 "DO[DO0=:5 RB(ReadBack=:6)]", {kGpioOd}},
        ElemCase{"SecondOutputIgnored", dout("Name=\"DO0\"", "<Output Line=\"5\"/><Output Line=\"7\"/>"), "DO[DO0=:5]",
                 {"[warning]ModuleCfgParser: parseDO: further Output ignored\n"}},
        ElemCase{"FailedFirstOutputNotReplaced", dout("Name=\"DO0\"", "<Output/><Output Line=\"7\"/>"), "",
                 {kGpioUndef, "[warning]ModuleCfgParser: parseDO: further Output ignored\n"}},
        ElemCase{"SecondReadBackIgnored",
                 dout("Name=\"DO0\"", "<Output Line=\"5\"/><ReadBack Line=\"6\"/><ReadBack Line=\"8\"/>"),
                 "DO[DO0=:5 RB(ReadBack=:6)]", {"[warning]ModuleCfgParser: parseDO: further ReadBack ignored\n"}},
        ElemCase{"NameNotFirst", dout("Id=\"1\" Name=\"DO0\"", "<Output Line=\"5\"/>"), "DO[=:5]", {}},
        ElemCase{"OtherChildrenIgnored", dout("Name=\"DO0\"", "<Config Line=\"1\"/><Output Line=\"5\"/>"), "DO[DO0=:5]", {}},
        ElemCase{"OutsideGPIOs", platform("<DO Name=\"a\"><Output Line=\"1\"/></DO>"), "", {}}),
    caseName);

// An interface consists of attributes alone, so an empty element is enough.
std::string usbIf(const std::string& attrs) { return "<IF " + attrs + "/>"; }

// The expected text starts with Name, Dev, Path and DevLink, followed by the two halves of Dev;
// the remaining fields stay empty or 0 after reading. Dev is split at its first dash: "1-1.2"
// gives 1 and 1.2, "2-1-3" gives 2 and 1-3, while "11" and "-" leave both halves empty and the
// interface is still kept. All four attributes are required, in any order. An unknown fifth is
// reported without harm to the entry, but it cannot stand in for a missing one: Name, Dev, Speed
// and Path are rejected.
INSTANTIATE_TEST_SUITE_P(
    UsbIfs, ElementTable,
    ::testing::Values(
        ElemCase{"TwoInterfaces",
                 usb(usbIf("Name=\"USB0\" Dev=\"1-1\" Path=\"/media/usb0\" DevLink=\"/dev/usba\"") +
                     usbIf("DevLink=\"/dev/usbb\" Path=\"/media/usb1\" Dev=\"1-1.2\" Name=\"USB1\"")),
                 "USB[USB0|1-1|/media/usb0|/dev/usba|1|1||||0|0 USB1|1-1.2|/media/usb1|/dev/usbb|1|1.2||||0|0]", {}},
        ElemCase{"DevWithoutDash", usb(usbIf("Name=\"a\" Dev=\"11\" Path=\"/p\" DevLink=\"/l\"")), "USB[a|11|/p|/l||||||0|0]",
                 {}},
        ElemCase{"DevSplitAtFirstDash", usb(usbIf("Name=\"a\" Dev=\"2-1-3\" Path=\"/p\" DevLink=\"/l\"")),
                 "USB[a|2-1-3|/p|/l|2|1-3||||0|0]", {}},
        ElemCase{"DevDashOnly", usb(usbIf("Name=\"a\" Dev=\"-\" Path=\"/p\" DevLink=\"/l\"")), "USB[a|-|/p|/l||||||0|0]", {}},
        ElemCase{"ThreeOfFour", usb(usbIf("Name=\"a\" Dev=\"1-1\" Path=\"/p\"")), "", {kUsbUndef}},
        ElemCase{"NoAttributes", usb("<IF/>"), "", {kUsbUndef}},
        ElemCase{"FifthAttributeReported", usb(usbIf("Name=\"a\" Dev=\"1-1\" Speed=\"hs\" Path=\"/p\" DevLink=\"/l\"")),
                 "USB[a|1-1|/p|/l|1|1||||0|0]", {kUsbAttr}},
        ElemCase{"StrangerDoesNotCount", usb(usbIf("Name=\"a\" Dev=\"1-1\" Speed=\"hs\" Path=\"/p\"")), "",
                 {kUsbAttr, kUsbUndef}},
        ElemCase{"IFOutsideUSB", platform(usbIf("Name=\"a\" Dev=\"1-1\" Path=\"/p\" DevLink=\"/l\"")), "", {}},
        ElemCase{"USBOutsidePlatform", "<USB>" + usbIf("Name=\"a\" Dev=\"1-1\" Path=\"/p\" DevLink=\"/l\"") + "</USB>", "",
                 {}}),
    caseName);

} // namespace
