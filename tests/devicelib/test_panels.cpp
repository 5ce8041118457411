// The panel manager: selection, panel links and link chips, the panel access
// lock, the version block cache, the panel lock, display brightness and
// equalizer, resets.
#include "PanelTestSupport.h"

#include <zent/zent.h>

#include <cerrno>

using namespace zenttest;
using zent::Code;

namespace {

// Drives the panel manager and the device methods built on it against a simulated controller,
// checking return codes, outputs and the exact exchanges logged. A test puts register values or
// command answers into sim, clears the log and calls the method, so what the log then holds
// belongs to that call alone. The device methods return a status code with 0 for success, while
// the ZentX functions return 1 or 0 and leave the reason in errno. Selection and version block
// cache belong to one device object, but output width and text encoding are library settings that
// outlast a call. The block built here is the answer to command 32 that the cache, text and lock
// group tests share.
std::vector<uint8_t> versionBlock()
{
    std::vector<uint8_t> b(256, 0);
    std::memcpy(b.data(), "Version:", 8);
    // The six characters fill bytes 8 to 13, so the X sits exactly where the NUL is due. A reader
    // that forgot to force it would return K1.23X.
    std::memcpy(b.data() + 8, "K1.23X", 6);              // text 0, byte 13 forced to NUL
    // Bytes 19 to 29; the trailing Y at byte 29 plays the same part as the X above.
    std::memcpy(b.data() + 19, "LAYOUT-007Y", 11);       // text 1, byte 29 forced to NUL
    // 89 letters, bytes 39 to 127. Forcing byte 127 to NUL leaves a text of 88.
    std::memset(b.data() + 39, 'Z', 127 - 39 + 1);       // text 2 runs over byte 127
    for (int p = 0; p < 16; ++p) {                       // lock-group words, big-endian
        // Each panel gets a different word, so a wrong index or byte order shows. Panel 5 has 05
        // at byte 154 and A5 at byte 155, which reads as 0x05A5.
        b[144 + 2 * p] = static_cast<uint8_t>(p);
        b[145 + 2 * p] = static_cast<uint8_t>(0xA0 + p);
    }
    return b;
}

} // namespace

// Known ids map to a fixed code and several ids may share one, as 0x0DE0 and 0xE05D do. An unknown
// id becomes its own four hex digits with leading zeros, so the lookup still succeeds for it.
TEST(ZentPanelFormats, LinkChipTable)
{
    const struct {
        uint16_t id;
        const char* code;
    } cases[] = {{0x0DE0, "LK01"}, {0xE05D, "LK01"}, {0xE035, "LK02"}, {0x725C, "LK03"}, {0x7238, "LK04"},
                 {0xB261, "LK05"}, {0xB25D, "LK06"}, {0x722C, "LK10"}, {0x1A2B, "1A2B"}, {0x00AB, "00AB"},
                 {0xABCD, "ABCD"}};
    for (const auto& c : cases) {
        // Refilled for each case, so a lookup that wrote nothing cannot pass on the previous
        // case's text.
        char code[5] = "????";
        EXPECT_EQ(zent::linkChipCodeOfId(c.id, code), 0u) << std::hex << c.id;
        EXPECT_STREQ(code, c.code) << std::hex << c.id;
    }
    // A refused id must leave the caller's buffer untouched, which the comparison with the old
    // text proves.
    char code[5] = "kept";
    EXPECT_EQ(zent::linkChipCodeOfId(0xE0DD, code), 50u) << "a converter has no link chip";
    EXPECT_STREQ(code, "kept");
    // The codes are numbered 1 to 10, and number to text to number must give back the same number.
    // 0 means no such code in both directions.
    for (unsigned n = 1; n <= 10; ++n) {
        const char* text = zent::linkChipCodeText(n);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(text), 4u);
        EXPECT_EQ(zent::linkChipCodeOf(text), n);
        // strspn counts the leading hex digits, so 4 would mean that the whole code could be
        // mistaken for the text of an unknown id. The L of LK01 already stops the count at 0.
        EXPECT_NE(std::strspn(text, "0123456789ABCDEF"), 4u) << text << " reads like an unknown chip id";
    }
    EXPECT_EQ(zent::linkChipCodeText(0), nullptr);
    EXPECT_EQ(zent::linkChipCodeText(11), nullptr);
    EXPECT_EQ(zent::linkChipCodeOf("LK0"), 0u);
}

// Panels run from 0 to 15, and 15 is the local one. Selecting only changes state in the object;
// the link is looked at by the operations that use the selection.
TEST_F(PanelTest, SelectionBelongsToTheDeviceObject)
{
    zent::CVlox& a = device();
    zent::CVlox& b = device();
    sim->clearLog();
    EXPECT_EQ(a.ZentSelectPanel(15), 0u);
    EXPECT_EQ(a.ZentSelectPanel(16), 87u);
    EXPECT_EQ(a.panels().getSelectedPanel(), 15) << "a refused selection keeps the previous one";
    EXPECT_TRUE(a.panels().isLocalPanelSelected());
    EXPECT_EQ(b.panels().getSelectedPanel(), 0) << "each device object has its own selection";
    EXPECT_TRUE(log().empty()) << "selecting touches no controller";

    uint8_t out[8];
    // The filler shows how many bytes the getter writes: a byte beyond the configured width must
    // still read 0xEE.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(a.ZentGetSelectedPanel(out), 0u);
    EXPECT_EQ(out[0], 15);
    EXPECT_EQ(out[1], 0xEE) << "one byte with width 1";
    // The width is a library setting, not an argument, so the same call now writes four bytes and
    // the caller's buffer must have room for them.
    setWidth(4);
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(a.ZentGetSelectedPanel(out), 0u);
    uint32_t word = 0;
    std::memcpy(&word, out, 4);
    EXPECT_EQ(word, 15u);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(a.ZentGetSelectedPanel(nullptr), 87u);
}

// The same range check seen through a handle: status 87 becomes return value 0 with errno EINVAL.
TEST_F(PanelTest, SelectionThroughTheInterface)
{
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    EXPECT_EQ(ZentXSelectPanel(h, 16), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ZentXSelectPanel(h, 7), 1);
    uint8_t p = 0;
    EXPECT_EQ(ZentXGetSelectedPanel(h, &p), 1);
    EXPECT_EQ(p, 7);
    ZentXClose(h);
}

// Only bits 0 and 1 of register 0x6C decide. With bit 1 clear the answer is 55 whatever bit 0
// says, bit 1 alone gives 1167, and both together give 0. 0xFC, 0xFE and 0xFF repeat this with the
// upper bits set to show that they are ignored.
TEST_F(PanelTest, LinkCheckMatrix)
{
    zent::CVlox& d = device();
    const struct {
        uint32_t status;
        Code code;
    } cases[] = {{0x00, 55}, {0x01, 55}, {0x02, 1167}, {0x03, 0}, {0xFC, 55}, {0xFE, 1167}, {0xFF, 0}};
    for (const auto& c : cases) {
        sim->setPanelRegister(4, 0x6C, c.status);
        sim->clearLog();
        EXPECT_EQ(d.panels().checkPanelLink(4, true), c.code) << "status 0x" << std::hex << c.status;
        // The panel must be selected before its register is read; one select and one read are the
        // whole cost of a check.
        EXPECT_EQ(lines(), (std::vector<std::string>{"sel 4", "r8 0x6c"}));
    }
    // The arguments are the request, its key, the errno and how many calls fail. ENODEV maps to
    // 1167, the same code as a link that is down, so the status alone does not tell the two apart.
    sim->failNext(zent::kReadRegister8, 0x6C, ENODEV, 1);
    EXPECT_EQ(d.panels().checkPanelLink(4, true), 1167u) << "the read's own error";
    sim->failNext(zent::kReadRegister8, 0x6C, EIO, 1);
    EXPECT_EQ(d.panels().checkPanelLink(4, true), 1359u);
}

TEST_F(PanelTest, LinkChipOfThePanel)
{
    zent::CVlox& d = device();
    zent::PanelManager& pm = d.panels();
    // Both low bits set: the link must be up before the chip can be identified.
    sim->setPanelRegister(4, 0x6C, 0x03);
    // LK01 belongs to the group and counts as code 1 at revisions 2 and 3 but not at 1, while LK02
    // to LK06 count even at revision 0. LK10 and the unknown 1A2B stay outside the group although
    // their codes can be read.
    struct Case {
        uint16_t id;
        uint8_t revision;
        const char* code;
        bool inGroup, code1, code2, code3, code4, code5, code6;
    } cases[] = {
        {0x0DE0, 1, "LK01", false, false, false, false, false, false, false},
        {0x0DE0, 2, "LK01", true, true, false, false, false, false, false},
        {0xE05D, 3, "LK01", true, true, false, false, false, false, false},
        {0xE035, 0, "LK02", true, false, true, false, false, false, false},
        {0x725C, 0, "LK03", true, false, false, true, false, false, false},
        {0x7238, 0, "LK04", true, false, false, false, true, false, false},
        {0xB261, 0, "LK05", true, false, false, false, false, true, false},
        {0xB25D, 0, "LK06", true, false, false, false, false, false, true},
        {0x722C, 5, "LK10", false, false, false, false, false, false, false},
        {0x1A2B, 5, "1A2B", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Byte 0 is the version, bits 8 to 11 the revision and the upper half the id. Bits 12 to
        // 15 are set as noise that the revision must not pick up: id 0x0DE0 with revision 2 gives
        // 0x0DE0F217.
        sim->setPanelRegister(4, 0x60, 0x17 | uint32_t(c.revision) << 8 | 0xF000 | uint32_t(c.id) << 16);
        zent::LinkChipInfo chip{};
        ASSERT_EQ(pm.readLinkChip(4, chip), 0u) << c.code;
        EXPECT_STREQ(chip.code, c.code);
        EXPECT_EQ(chip.revision, c.revision) << "bits 0-3 of byte 1 only";
        EXPECT_EQ(chip.version, 0x17);
        EXPECT_EQ(pm.isLinkChipInGroup(4), c.inGroup) << c.code << " rev " << int(c.revision);
        EXPECT_EQ(pm.isLinkChipCode1(4), c.code1) << c.code << " rev " << int(c.revision);
        EXPECT_EQ(pm.isLinkChipCode2(4), c.code2) << c.code;
        EXPECT_EQ(pm.isLinkChipCode3(4), c.code3) << c.code;
        EXPECT_EQ(pm.isLinkChipCode4(4), c.code4) << c.code;
        EXPECT_EQ(pm.isLinkChipCode5(4), c.code5) << c.code;
        EXPECT_EQ(pm.isLinkChipCode6(4), c.code6) << c.code;
        EXPECT_FALSE(pm.isConverter(4));
    }
    // A converter: the lookup fails after storing revision and version.
    sim->setPanelRegister(4, 0x60, 0xE0DD0342);
    // In 0xE0DD0342 the id is 0xE0DD, the low four bits of byte 1 give revision 3 and byte 0 gives
    // version 0x42.
    zent::LinkChipInfo chip{};
    EXPECT_EQ(pm.readLinkChip(4, chip), 50u);
    EXPECT_EQ(chip.revision, 3);
    EXPECT_EQ(chip.version, 0x42);
    EXPECT_TRUE(pm.isConverter(4));
    EXPECT_FALSE(pm.isLinkChipInGroup(4));
    // Unreachable panels count as converters; their chip cannot be read.
    sim->setPanelRegister(4, 0x60, 0xE0350200);
    sim->setPanelRegister(4, 0x6C, 0x02);
    // The register now names an LK02, yet the error is the link's: the link check comes first and
    // the id is not used.
    EXPECT_EQ(pm.readLinkChip(4, chip), 1167u);
    EXPECT_TRUE(pm.isConverter(4));
    EXPECT_FALSE(pm.isLinkChipCode2(4));
    sim->setPanelRegister(4, 0x6C, 0x03);
    // The link is up again and only the one identification read fails. The fault is used up by
    // this call, so the checks below see the LK02.
    sim->failNext(zent::kReadRegister32, 0x60, EIO, 1);
    EXPECT_TRUE(pm.isConverter(4)) << "identification unreadable";
    // The overloads without a panel use the selected one.
    pm.selectPanel(4);
    EXPECT_TRUE(pm.isLinkChipCode2());
    EXPECT_EQ(pm.readLinkChip(chip), 0u);
}

// A cached block serves reads up to and including 1000 ms after it was fetched. Each stage moves
// fakeNow and counts the exchanges of command 32 to tell a cached answer from a fetched one.
TEST_F(PanelTest, VersionBlockCacheFollowsTheClock)
{
    zent::CVlox& d = device();
    zent::PanelManager& pm = d.panels();
    ASSERT_TRUE(sim->setCommand(32, 0, 2, 1, versionBlock()));
    // Counts since the last clearLog, so the expected numbers below run on until the log is
    // cleared again.
    auto reads = [&] { return commandLog(32).size(); };
    uint8_t out[256];

    // The first second after boot: a cache never filled is not fresh,
    // whatever its stamp.
    fakeNow = 0;
    // With the tick at 0, an untouched stamp of 0 would give an age of 0. Only a separate notion
    // of being filled forces this first read.
    sim->clearLog();
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(std::memcmp(out, "Version:", 8), 0) << "read from the controller, not zeros";
    EXPECT_EQ(commandLog(32)[0].request, zent::kReadCommand256);
    EXPECT_EQ(out[13], 0);
    EXPECT_EQ(out[29], 0);
    EXPECT_EQ(out[127], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(out + 8), "K1.23");
    for (uint32_t t : {0u, 500u, 1000u}) {
        fakeNow = t;
        ASSERT_EQ(pm.readVersionBlock(out), 0u);
        EXPECT_EQ(reads(), 1u) << "cached at " << t;
        EXPECT_EQ(out[127], 0) << "the NULs are forced into cached copies too";
    }
    // One millisecond past the limit; the fetch also renews the stamp.
    fakeNow = 1001;
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 2u);

    // Across the 32-bit wrap of the tick.
    fakeNow = 0xFFFFFE00;
    // Far more than 1000 ms after the last stamp, so this fetches and places the new stamp 512 ms
    // before the wrap.
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 3u);
    // The age is an unsigned difference: 0x100 minus 0xFFFFFE00 is 0x300 modulo 2 to the 32, or
    // 768. Comparing the ticks themselves would go wrong here, because the later one is the
    // smaller.
    fakeNow = 0x100; // 768 ms later
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 3u);
    // 0x1E9 plus the 0x200 before the wrap is 0x3E9, or 1001, just over the limit.
    fakeNow = 0x1E9; // 1001 ms later
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 4u);

    // invalidateVersionBlock tells the controller and empties the cache.
    sim->clearLog();
    ASSERT_EQ(pm.invalidateVersionBlock(), 0u);
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    // The second read comes although the clock has not moved, so it is the emptied cache and not
    // its age that causes it.
    EXPECT_EQ(lines(), (std::vector<std::string>{"cw 25/0/1/1", "cr256 32/0/2/1"}));

    // A failing clock is never fresh.
    fakeNow = zent::kClockFailed;
    // Both reads get the same failure value. Treated as a tick it would give the second read an
    // age of 0 and a cached answer.
    sim->clearLog();
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    ASSERT_EQ(pm.readVersionBlock(out), 0u);
    EXPECT_EQ(reads(), 2u);

    // A block without its magic: 1168, and it stays cached.
    fakeNow = 10000000;
    std::vector<uint8_t> bad = versionBlock();
    // One letter in the wrong case is enough to break the magic.
    bad[0] = 'v';
    sim->setCommand(32, 0, 2, 1, bad);
    sim->clearLog();
    // The check runs on the cached copy too: the second call reports 1168 again without asking the
    // controller.
    EXPECT_EQ(pm.readVersionBlock(out), 1168u);
    EXPECT_EQ(pm.readVersionBlock(out), 1168u);
    EXPECT_EQ(reads(), 1u);

    // A failed read leaves the cache as it was (here: empty).
    zent::CVlox& other = device();
    // A new device object starts with an empty cache, and the fault hits its first fetch.
    sim->failNext(zent::kReadCommand256, 32, EIO, 1);
    EXPECT_EQ(other.panels().readVersionBlock(out), 1359u);
    sim->setCommand(32, 0, 2, 1, versionBlock());
    sim->clearLog();
    EXPECT_EQ(other.panels().readVersionBlock(out), 0u);
    // Had the failed read marked the cache as filled, this count would be 0.
    EXPECT_EQ(reads(), 1u);
}

// Values 0 to 2 are texts cut from the version block, and value 3 comes from a register and
// follows the configured width. Other numbers, a null buffer and size 0 give 87.
TEST_F(PanelTest, KeyConfigurationValuesOfTheVersionBlock)
{
    zent::CVlox& d = device();
    ASSERT_TRUE(sim->setCommand(32, 0, 2, 1, versionBlock()));
    char text[128];
    ASSERT_EQ(d.ZentGetKeyCfgValue(0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "K1.23");
    ASSERT_EQ(d.ZentGetKeyCfgValue(1, text, sizeof text), 0u);
    EXPECT_STREQ(text, "LAYOUT-007");
    ASSERT_EQ(d.ZentGetKeyCfgValue(2, text, sizeof text), 0u);
    EXPECT_EQ(std::strlen(text), 127u - 39u) << "the last text ends where the block forces its NUL";
    // K1.23 needs six bytes with its NUL. With five the call reports 234 but still fills the
    // buffer with a terminated, shortened text.
    EXPECT_EQ(d.ZentGetKeyCfgValue(0, text, 5), 234u) << "one short";
    EXPECT_STREQ(text, "K1.2");
    EXPECT_EQ(d.ZentGetKeyCfgValue(4, text, sizeof text), 87u);
    EXPECT_EQ(d.ZentGetKeyCfgValue(0, nullptr, 8), 87u);
    EXPECT_EQ(d.ZentGetKeyCfgValue(0, text, 0), 87u);

    // Value 3: bit 16 of register 72, the controller's key layer support,
    // as a boolean; a clear bit is the answer false, not an error.
    const struct {
        // The second and fourth cases are there for the mask: all bits set must give 1 and not a
        // larger number, and all bits but 16 must give 0.
        uint32_t reg;
        uint8_t expected;
    } kLayerSupport[] = {{1u << 16, 1}, {0xFFFFFFFFu, 1}, {0, 0}, {~(1u << 16), 0}};
    uint8_t b = 0xEE;
    for (const auto& c : kLayerSupport) {
        SCOPED_TRACE(c.reg);
        setKeyLayerRegister(c.reg);
        // Set again before every call, since an output left unwritten could otherwise pass for the
        // expected value.
        b = 0xEE;
        ASSERT_EQ(d.ZentGetKeyCfgValue(3, &b, 1), 0u);
        EXPECT_EQ(b, c.expected);
    }
    setKeyLayerRegister(1u << 16);
    // The width is still 1, so a size of 4 is refused even though it is larger than needed.
    EXPECT_EQ(d.ZentGetKeyCfgValue(3, &b, 4), 87u) << "size must equal the width";
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    b = 0;
    EXPECT_EQ(ZentXGetKeyCfgState(h, &b), 1);
    EXPECT_EQ(b, 1);
    setWidth(4);
    uint32_t w = 0;
    // Cleared first, so the EINVAL checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(ZentXGetKeyCfgState(h, &w), 0) << "the state form passes size 1, which width 4 refuses";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ZentXGetKeyCfgValue(h, 3, &w, 4), 1);
    EXPECT_EQ(w, 1u);
    uint32_t two = 2;
    // Setting 1 is the text encoding, given as a four-byte value. With it at 2 the texts are
    // refused with EPERM.
    zent::libConfig().set(1, &two, 4);
    EXPECT_EQ(ZentXGetKeyCfgValue(h, 0, text, sizeof text), 0);
    EXPECT_EQ(errno, EPERM) << "texts only with text encoding 1";
    ZentXClose(h);
}

// The lock is a named semaphore shared between processes, and the object remembers whether it
// holds it. Only that memory decides whether an unlock posts; a post too many would let two
// holders in at once.
TEST_F(PanelTest, AccessLockGivesBackOnlyWhatItHolds)
{
    zent::CVlox& d = device();
    zent::PanelManager& pm = d.panels();
    sim->clearLog();
    EXPECT_EQ(pm.unlockPanelAccess(), 0u) << "nothing held, nothing to give back";
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1) << "not posted above its value";

    ASSERT_EQ(pm.lockPanelAccess(), 0u);
    EXPECT_TRUE(pm.holdsPanelAccess());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 0);
    EXPECT_EQ(pm.unlockPanelAccess(), 0u);
    EXPECT_EQ(pm.unlockPanelAccess(), 0u) << "a second unlock finds nothing";
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);

    // Another process holds the lock: the wait fails, and nothing of the
    // other holder's is given back.
    zent::sim::populatePanel(*sim, 3);
    // Takes the semaphore through a separate holder, so the panel manager's wait runs out with
    // 121.
    SemaphoreHolder other(zent::kPanelLockSemaphore);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(pm.lockPanelAccess(), 121u);
    EXPECT_FALSE(pm.holdsPanelAccess());
    sim->clearLog();
    zent::ModuleVersion v{};
    EXPECT_EQ(pm.readPanelModuleVersion(3, 1, v), 121u);
    // The yes or no form has no way to report the failed lock and answers false, although the
    // panel was populated with its modules.
    EXPECT_FALSE(pm.isPanelModulePresent(3, 1));
    EXPECT_TRUE(log().empty()) << "no exchange and no release after a failed lock";
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 0) << "still the other process's";
    other.release();
    // Nothing about the panel has changed since the failure above, so the lock alone was the
    // cause.
    EXPECT_EQ(pm.readPanelModuleVersion(3, 1, v), 0u);
}

// Under a hypervisor the lock has two parts, the semaphore and then a claim on the controller
// through register 0xE0. Each failure path must leave both semaphores at 1, or the next user of
// the panel lock would wait in vain.
TEST_F(PanelHypervisorTest, AccessLockWithTheControllerClaim)
{
    zent::CVlox& d = device();
    zent::PanelManager& pm = d.panels();
    ASSERT_EQ(pm.lockPanelAccess(), 0u);
    EXPECT_TRUE(d.holdsClaim());
    // Releasing the claim fails: the semaphore is posted all the same and
    // the claim's error returned.
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1);
    EXPECT_EQ(pm.unlockPanelAccess(), 1359u);
    EXPECT_FALSE(pm.holdsPanelAccess());
    EXPECT_FALSE(d.holdsClaim());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    // The claim has a semaphore of its own, which must also come back when the release of the
    // claim fails.
    EXPECT_EQ(semaphoreValue(zent::kHypervisorSemaphore), 1);

    // The claim is never granted: the lock fails and gives its semaphore back.
    sim->setHypervisor(true);
    // The real-time side never lets go, so the wait for the claim ends with 33 after the panel
    // semaphore was already taken.
    sim->realTimeHoldForever(true);
    EXPECT_EQ(pm.lockPanelAccess(), 33u);
    EXPECT_FALSE(pm.holdsPanelAccess());
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    sim->realTimeHoldForever(false);

    // In an exchange the release's error wins over the read's.
    zent::sim::populatePanel(*sim, 3);
    // Without module 1 the read itself fails with 22. Together with the fault armed next, two
    // errors then compete for one return value.
    sim->removeModule(3, 1);
    // The last argument is the number of matching reads let through before the fault takes effect.
    sim->failNext(zent::kReadRegister8, 0xE0, EIO, 1, -1, 1); // the claim's read passes, the release's fails
    zent::ModuleVersion v{};
    EXPECT_EQ(pm.readPanelModuleVersion(3, 1, v), 1359u);
    EXPECT_EQ(semaphoreValue(zent::kPanelLockSemaphore), 1);
    sim->setHypervisor(true);
    EXPECT_EQ(pm.readPanelModuleVersion(3, 1, v), 22u) << "the read's own error once the release works";
    EXPECT_EQ(sim->arbitration().violations, 0u);
}

// Panel n is bit n of a 16-bit word, so panel 5 is 0x0020. Mode 0 touches the selected panel only,
// mode 1 gives the others the opposite state, and mode 2 gives every panel the same state.
TEST_F(PanelTest, PanelLockModes)
{
    zent::CVlox& d = deviceWithPanel(5);
    const struct {
        bool lock;
        // Unlocking in mode 0 sends 0xFFDF, but the mask 0x0020 lets only bit 5 through. In mode 1
        // the same value with a full mask unlocks panel 5 and locks the other fifteen.
        uint32_t mode;
        uint16_t value, mask;
    } cases[] = {{true, 0, 0x0020, 0x0020}, {false, 0, 0xFFDF, 0x0020}, {true, 1, 0x0020, 0xFFFF},
                 {false, 1, 0xFFDF, 0xFFFF}, {true, 2, 0xFFFF, 0xFFFF}, {false, 2, 0x0000, 0xFFFF}};
    for (const auto& c : cases) {
        sim->clearLog();
        ASSERT_EQ(d.ZentLockPanel(c.lock, c.mode), 0u);
        auto w = commandLog(25);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].request, zent::kWriteCommand);
        EXPECT_EQ(shortLine(w[0]), "cw 25/0/4/1");
        // Two 16-bit words in the controller's byte order, the value first and the mask second.
        EXPECT_EQ(w[0].length, 4u);
        EXPECT_EQ(zent::controllerU16(w[0].data), c.value) << c.lock << " mode " << c.mode;
        EXPECT_EQ(zent::controllerU16(w[0].data + 2), c.mask) << c.lock << " mode " << c.mode;
    }
    sim->clearLog();
    // The mode is checked before anything is sent, not even a select.
    EXPECT_EQ(d.ZentLockPanel(true, 3), 87u);
    EXPECT_TRUE(log().empty());

    // The controller applies the mask: locking panel 5 alone leaves the others.
    ASSERT_EQ(d.ZentLockPanel(false, 2), 0u);
    ASSERT_EQ(d.ZentLockPanel(true, 0), 0u);
    bool locked = false;
    uint8_t out = 0;
    ASSERT_EQ(d.ZentIsPanelLocked(&out), 0u);
    EXPECT_EQ(out, 1);
    uint16_t word = 0;
    ASSERT_EQ(d.ZentGetPanelLock(&word), 0u);
    EXPECT_EQ(word, 0x0020);
    d.panels().selectPanel(6);
    ASSERT_EQ(d.panels().isPanelLocked(locked), 0u);
    EXPECT_FALSE(locked);
    // Sends 0x0040 with a full mask, so the lock set on panel 5 above is cleared by the same
    // command.
    ASSERT_EQ(d.ZentLockPanel(true, 1), 0u) << "panel 6 locked, all others unlocked";
    d.panels().selectPanel(5);
    ASSERT_EQ(d.panels().isPanelLocked(locked), 0u);
    EXPECT_FALSE(locked);

    // Get and set of the whole word check the selected panel's link first.
    ASSERT_EQ(d.ZentSetPanelLock(0x1234, 0xFF00), 0u);
    // The mask takes the upper byte from 0x1234 and leaves the lower byte, where panel 6 is still
    // locked: 0x1200 with 0x0040 makes 0x1240.
    ASSERT_EQ(d.ZentGetPanelLock(&word), 0u);
    EXPECT_EQ(word, 0x1240);
    d.panels().selectPanel(9); // no panel
    sim->clearLog();
    EXPECT_EQ(d.ZentGetPanelLock(&word), 55u);
    EXPECT_EQ(d.ZentSetPanelLock(1, 1), 55u);
    EXPECT_TRUE(commands().empty());
    // Same controller word, different rule: asking for one panel's state skips the link check that
    // refuses the whole word with 55.
    EXPECT_EQ(d.panels().isPanelLocked(locked), 0u) << "the plain lock state needs no link";
}

// The time is held in 16 bits, so 65535 is the largest accepted, and 65536 is refused before any
// exchange instead of being cut to 0.
TEST_F(PanelTest, PanelLockTimeAndGroup)
{
    zent::CVlox& d = deviceWithPanel(5);
    sim->clearLog();
    EXPECT_EQ(d.ZentSetPanelLockTime(65536), 87u);
    EXPECT_TRUE(log().empty());
    ASSERT_EQ(d.ZentSetPanelLockTime(65535), 0u);
    ASSERT_EQ(d.ZentSetPanelLockTime(300), 0u);
    auto w = commandLog(25);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(shortLine(w[1]), "cw 25/0/3/1");
    // 300 is 0x012C, sent with the high byte first in the front half of a four-byte block; the
    // rest is zero.
    EXPECT_EQ(std::vector<uint8_t>(w[1].data, w[1].data + 4), (std::vector<uint8_t>{0x01, 0x2C, 0, 0}));
    uint32_t t = 0;
    ASSERT_EQ(d.ZentGetPanelLockTime(&t), 0u);
    EXPECT_EQ(t, 300u);

    ASSERT_TRUE(sim->setCommand(32, 0, 2, 1, versionBlock()));
    // The group comes from the version block and not from a command of its own, so the block has
    // to be in place before the first read caches it.
    uint16_t group = 0;
    ASSERT_EQ(d.ZentGetPanelLockGroup(&group), 0u);
    EXPECT_EQ(group, 0x05A5) << "big-endian word 5 of bytes 144-175";
    EXPECT_EQ(d.ZentGetPanelLockGroup(nullptr), 87u);
}

// Brightness is the first byte of the answer to command 72, addressed to the selected panel. Both
// directions refuse a converter and a panel that reports no control.
TEST_F(PanelTest, DisplayBrightness)
{
    zent::CVlox& d = deviceWithPanel(3);
    uint8_t b = 0;
    ASSERT_EQ(d.ZentGetDisplayBrightness(&b), 0u);
    EXPECT_EQ(b, 80);
    sim->clearLog();
    EXPECT_EQ(d.ZentSetDisplayBrightness(101), 87u);
    EXPECT_TRUE(log().empty());
    ASSERT_EQ(d.ZentSetDisplayBrightness(55), 0u);
    // A set reads before it writes, because only the old value tells whether the panel has
    // brightness control. The link is checked again before each of the two commands.
    EXPECT_EQ(lines(), (std::vector<std::string>{"sel 3", "r8 0x6c", "sel 3", "r32 0x60", // not a converter
                                                 "sel 3", "r8 0x6c", "cr 72/0/3/3", "sel 3", "r8 0x6c",
                                                 "cw 72/0/3/3"}));
    EXPECT_EQ(*sim->getCommand(72, 0, 3, 3), (std::vector<uint8_t>{55, 0, 0, 0}));
    ASSERT_EQ(d.ZentGetDisplayBrightness(&b), 0u);
    EXPECT_EQ(b, 55);

    // The default-brightness forms are the same operations.
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    // A new handle has its own selection, so the panel chosen on d does not carry over.
    ASSERT_EQ(ZentXSelectPanel(h, 3), 1);
    uint8_t viaDefault = 0, viaPlain = 0;
    ASSERT_EQ(ZentXGetDisplayDefaultBrightness(h, &viaDefault), 1);
    ASSERT_EQ(ZentXGetDisplayBrightness(h, &viaPlain), 1);
    EXPECT_EQ(viaDefault, viaPlain);
    ASSERT_EQ(ZentXSetDisplayDefaultBrightness(h, 60), 1);
    ASSERT_EQ(ZentXGetDisplayBrightness(h, &viaPlain), 1);
    EXPECT_EQ(viaPlain, 60);
    ZentXClose(h);

    // Without brightness control, on a converter, without panel.
    sim->setCommand(72, 0, 3, 3, {255, 0, 0, 0});
    // 255 in the first byte says that the panel has no brightness control. It is turned into
    // status 50 and not handed out as a value.
    EXPECT_EQ(d.ZentGetDisplayBrightness(&b), 50u);
    sim->clearLog();
    EXPECT_EQ(d.ZentSetDisplayBrightness(10), 50u);
    EXPECT_TRUE(commandLog(72).size() == 1 && commandLog(72)[0].request == zent::kReadCommand) << "nothing written";
    sim->setPanelRegister(3, 0x60, 0xE0DD0000);
    EXPECT_EQ(d.ZentGetDisplayBrightness(&b), 50u);
    d.panels().selectPanel(9);
    EXPECT_EQ(d.ZentGetDisplayBrightness(&b), 50u) << "an unreachable panel counts as a converter";
    // The null check comes first: panel 9 is still selected and would otherwise give 50.
    EXPECT_EQ(d.ZentGetDisplayBrightness(nullptr), 87u);
}

// The equalizer shares register 0x6C with the link status. Byte 2 holds the available bit and the
// automatic level, byte 3 the manual bit and the manual level, so a set must change its own bits
// and write back the rest.
TEST_F(PanelTest, DisplayEqualizer)
{
    zent::sim::PanelSetup setup;
    zent::CVlox& d = deviceWithPanel(3, setup);
    // Byte 2 is 0x15, where 0x10 means available and the low four bits are level 5. The low bits
    // of byte 0 keep the link up.
    sim->setPanelRegister(3, 0x6C, 0xE0150003); // byte 3: bits 5-7 set, manual off; byte 2: available, level 5
    uint8_t automatic = 0, level = 0;
    ASSERT_EQ(d.ZentGetDisplayEqualizer(&automatic, &level), 0u);
    EXPECT_EQ(automatic, 1);
    EXPECT_EQ(level, 5);
    EXPECT_EQ(d.ZentSetDisplayEqualizer(false, 16), 87u);
    ASSERT_EQ(d.ZentSetDisplayEqualizer(false, 9), 0u);
    // Byte 3 goes from 0xE0 to 0xF9: bits 5 to 7 stay, 0x10 turns manual on and 9 is the level.
    EXPECT_EQ(sim->getPanelRegister(3, 0x6C), 0xF9150003u) << "manual level 9, bits 5-7 kept";
    ASSERT_EQ(d.ZentGetDisplayEqualizer(&automatic, &level), 0u);
    EXPECT_EQ(automatic, 0);
    EXPECT_EQ(level, 9);
    ASSERT_EQ(d.ZentSetDisplayEqualizer(true, 2), 0u);
    // The level 2 passed with automatic is not stored; the 9 of the manual setting stays in the
    // register.
    EXPECT_EQ(sim->getPanelRegister(3, 0x6C), 0xE9150003u) << "automatic clears the manual bit only";

    // Through the interface with 32-bit values.
    setWidth(4);
    void* h = nullptr;
    ASSERT_EQ(ZentXOpen(&h), 1);
    ASSERT_EQ(ZentXSelectPanel(h, 3), 1);
    // The third word is a guard: two values of four bytes each must not reach it.
    uint32_t words[3] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    ASSERT_EQ(ZentXGetDisplayEqualizer(h, &words[0], &words[1]), 1);
    EXPECT_EQ(words[0], 1u);
    // In automatic mode the level reported is the 5 of byte 2, not the 9 still held in byte 3.
    EXPECT_EQ(words[1], 5u);
    EXPECT_EQ(words[2], 0xEEEEEEEEu);
    ZentXClose(h);
    // The outputs below are single bytes again. With the width left at 4, each getter would write
    // past them.
    resetLibConfig();

    // Not available; the local panel; a converter.
    sim->setPanelRegister(3, 0x6C, 0x00050003);
    // Byte 2 is now 0x05: a level is present but the available bit 0x10 is clear.
    EXPECT_EQ(d.ZentGetDisplayEqualizer(&automatic, &level), 50u);
    EXPECT_EQ(d.ZentSetDisplayEqualizer(true, 1), 50u);
    zent::sim::populatePanel(*sim, 15);
    d.panels().selectPanel(15);
    sim->clearLog();
    EXPECT_EQ(d.ZentGetDisplayEqualizer(&automatic, &level), 50u) << "not on the local panel";
    EXPECT_TRUE(log().empty());
    uint8_t b = 0;
    EXPECT_EQ(d.ZentGetDisplayBrightness(&b), 0u) << "brightness of the local panel can be read";
    EXPECT_EQ(b, 80);
    // The register set next says the equalizer is available, so the 50 can only come from the
    // converter id.
    sim->setPanelRegister(3, 0x60, 0xE0DD0000);
    sim->setPanelRegister(3, 0x6C, 0x00150003);
    d.panels().selectPanel(3);
    EXPECT_EQ(d.ZentGetDisplayEqualizer(&automatic, &level), 50u);
    EXPECT_EQ(d.ZentGetDisplayEqualizer(nullptr, &level), 87u);
}

// Command 34 carries the resets, told apart by the first byte sent. These calls differ in what a
// panel that cannot be reached means: rebootPanelFpga reports success, sendPanelResetByte reports
// the error.
TEST_F(PanelTest, PanelResets)
{
    zent::CVlox& d = deviceWithPanel(3);
    zent::PanelManager& pm = d.panels();
    for (uint32_t kind : {0u, 1u, 2u}) {
        sim->clearLog();
        ASSERT_EQ(pm.rebootPanelFpga(3, kind), 0u);
        auto c = commandLog(34);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(shortLine(c[0]), "cw 34/0/3/3");
        EXPECT_EQ(c[0].length, 16u);
        // Indexed by kind, one bit each: kind 0 sends 2, kind 1 sends 4 and kind 2 sends 8.
        static const uint8_t kResetByte[] = {2, 4, 8};
        EXPECT_EQ(c[0].data[0], kResetByte[kind]);
    }
    sim->clearLog();
    EXPECT_EQ(pm.rebootPanelFpga(3, 3), 87u);
    EXPECT_EQ(pm.rebootPanelFpga(16, 0), 87u);
    EXPECT_TRUE(log().empty());
    sim->setPanelRegister(4, 0x6C, 0x02);
    EXPECT_EQ(pm.rebootPanelFpga(4, 0), 0u) << "link down: nothing sent, no failure";
    EXPECT_TRUE(commands().empty());
    // The armed failure hits the write itself, and the caller still gets 0.
    sim->failNext(zent::kWriteCommand, 34, EIO, 1);
    EXPECT_EQ(pm.rebootPanelFpga(3, 0), 0u) << "the command's answer does not count";

    // The reboots of the interface on the selected panel.
    const struct {
        uint32_t target;
        int kind; // -1: refused with 50
    } targets[] = {{3, 0}, {36, 0}, {43, 0}, {5, 0}, {38, 0}, {37, 2}, {39, 2}, {0, -1}, {4, -1}, {40, -1}};
    for (const auto& t : targets) {
        sim->clearLog();
        EXPECT_EQ(d.ZentRebootFpga(t.target), t.kind < 0 ? 50u : 0u) << t.target;
        auto c = commandLog(34);
        ASSERT_EQ(c.size(), t.kind < 0 ? 0u : 1u) << t.target;
        if (t.kind >= 0) {
            EXPECT_EQ(c[0].data[0], t.kind == 0 ? 2 : 8) << t.target;
        }
    }
    // Targets 5 and 38 worked with panel 3 selected just before, so the refusal depends on the
    // selection alone.
    pm.selectPanel(15);
    EXPECT_EQ(d.ZentRebootFpga(5), 50u) << "not with the local panel selected";
    EXPECT_EQ(d.ZentRebootFpga(38), 50u);
    // The panel is an argument here, so the local panel being selected does not matter. Modules 0
    // to 4 are accepted, and module 2 alone gets reset byte 8.
    for (uint8_t module = 0; module < 7; ++module) {
        sim->clearLog();
        EXPECT_EQ(d.ZentRebootPanelModuleFpga(3, module), module < 5 ? 0u : 50u);
        auto c = commandLog(34);
        ASSERT_EQ(c.size(), module < 5 ? 1u : 0u);
        if (module < 5) {
            EXPECT_EQ(c[0].data[0], module == 2 ? 8 : 2);
        }
    }

    // The reset byte waits for a chip revision above 0.
    sim->clearLog();
    ASSERT_EQ(pm.sendPanelResetByte(3, 1), 0u);
    auto c = commandLog(34);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(c[0].data, c[0].data + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    // Byte 1 is 0, so the revision is 0. The call then succeeds without sending, which a caller
    // cannot tell from a reset that went out.
    sim->setPanelRegister(3, 0x60, 0xE0350005); // revision 0
    sim->clearLog();
    EXPECT_EQ(pm.sendPanelResetByte(3, 1), 0u);
    EXPECT_TRUE(commands().empty());
    // Revision 2 would be enough, but the converter id is refused with 50.
    sim->setPanelRegister(3, 0x60, 0xE0DD0205);
    EXPECT_EQ(pm.sendPanelResetByte(3, 1), 50u);
    // Panel 4 still has the link status 0x02 set earlier in this test.
    EXPECT_EQ(pm.sendPanelResetByte(4, 1), 1167u);
}
