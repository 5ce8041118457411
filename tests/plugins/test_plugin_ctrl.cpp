// Loading plug-ins from folders: which files are taken, what is refused,
// lookups, and the order of destruction.
#include "TestSupport.h"
#include "PluginTestUtil.h"

#include "core/PluginCtrl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using tvx::test::LogCapture;
using tvx::test::TempDir;
using namespace tvx::plugintest;

namespace {

// Holds the level tag and the line end too, because PathThatIsNoFolder compares the whole captured
// text with it.
const std::string kNotADir = "[warning]PluginCtrl::loadPlugins: failed to access plugin directory\n";

TEST(PluginCtrl, FolderWithEntriesThatAreNoPlugins)
{
    PluginFolder dir;
    // Only libb.so qualifies by name and opens; everything else is skipped
    // by name or refused with an error line.
    install(plugin("gpio"), dir.file("libb.so"));
    install(plugin("buzzer"), dir.file("liba.so.2"));
    // Ends in .so as text.so does, yet is expected to be skipped by name, so the ending alone does
    // not qualify a file.
    install(plugin("sysctrl"), dir.file("x.so"));
    install(fixture("nomaker"), dir.file("libnomaker.so"));
    install(fixture("nullmaker"), dir.file("libnull.so"));
    install(fixture("throwmaker"), dir.file("libthrow.so"));
    // The missing symbol has to fail the open itself, not a later call into the plug-in; the check
    // for "undefined symbol" below looks for the loader's reason in the log.
    install(fixture("unresolved"), dir.file("libneedy.so"));
    install(fixture("throwtype"), dir.file("libnokind.so"));
    tvx::test::writeFile(dir.file("notes.txt"), "not a library\n");
    tvx::test::writeFile(dir.file("text.so"), "not a library either\n");
    // A folder passes the check by name and is refused only when it is opened as a library.
    fs::create_directory(dir.file("folder.so"));
    setPluginPath(dir.path());

    LogCapture log(Log::eDebug);
    PluginCtrl ctrl;
    ctrl.loadPlugins();
    const std::string text = log.text();

    EXPECT_TRUE(log.contains("[debug]Open plugin: " + dir.path() + "\n"));
    for (const char* tried : {"libb.so", "libnomaker.so", "libnull.so", "libthrow.so", "libneedy.so", "libnokind.so",
                              "text.so", "folder.so"})
        EXPECT_TRUE(log.contains(std::string("[debug]Trying to load plugin: ") + tried + "\n")) << tried;
    for (const char* skipped : {"liba.so.2", "x.so", "notes.txt"})
        EXPECT_FALSE(log.contains(skipped)) << skipped;

    // Entries that end in a colon and a space are beginnings only, since the loader's own text
    // follows them. The libnokind.so entry spans two log lines, so it also checks that the second
    // comes directly after the first.
    const std::vector<std::string> errors = {
        "[error]Failed to find plugin function: libnomaker.so: ",
        "[error]Failed to create plugin: libnull.so: no object\n",
        "[error]Failed to create plugin: libthrow.so: no hardware\n",
        "[error]Failed to open plugin: libneedy.so: ",
        // Its getType throws: asked once, under the plug-in call guard.
        "[error]PluginCtrl: libnokind.so: getType and getName failed: no kind\n"
        "[error]Failed to create plugin: libnokind.so: it cannot tell its kind and name\n",
        "[error]Failed to open plugin: text.so: ",
        "[error]Failed to open plugin: folder.so: ",
    };
    for (const auto& e : errors)
        EXPECT_TRUE(log.contains(e)) << e << "\n" << text;
    EXPECT_TRUE(log.contains("undefined symbol")) << text;

    // The file is called libb.so, but the plug-in is found as gpio: kind and name come from the
    // object, not from the file name.
    auto* gpio = ctrl.getPlugin(Plugin::eGPIOHdl);
    ASSERT_NE(gpio, nullptr);
    EXPECT_EQ(gpio->getName(), "gpio");
    // The buzzer and sysctrl plug-ins lie in the folder as liba.so.2 and x.so, so finding neither
    // kind shows that skipped files were not loaded. For a kind without plug-ins, getPlugin gives
    // null but getPlugins gives an empty list, which callers may dereference.
    for (auto t : {Plugin::eBuzzer, Plugin::eInputHdl, Plugin::ePlatform, Plugin::eSysCtrl}) {
        EXPECT_EQ(ctrl.getPlugin(t), nullptr) << t;
        EXPECT_TRUE(ctrl.getPlugins(t)->empty()) << t;
    }
    EXPECT_EQ(ctrl.getPlugins(Plugin::eGPIOHdl)->size(), 1u);
    EXPECT_EQ(ctrl.getPlugin(std::string("gpio")), gpio);
    EXPECT_EQ(ctrl.getPlugin(std::string("orphan")), nullptr);
}

TEST(PluginCtrl, PathThatIsNoFolder)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("file"), "x");
    for (const std::string& path : {dir.file("missing"), dir.file("file"), std::string("Unused"), std::string()}) {
        setPluginPath(path);
        LogCapture log(Log::eDebug);
        PluginCtrl ctrl;
        ctrl.loadPlugins();
        // Comparing the whole text also proves that no load was tried and no error line followed
        // the warning.
        EXPECT_EQ(log.text(), "[debug]Open plugin: " + path + "\n" + kNotADir) << path;
        EXPECT_EQ(ctrl.getPlugin(Plugin::ePlatform), nullptr);
        EXPECT_TRUE(ctrl.getPlugins(Plugin::eBuzzer)->empty());
    }
}

TEST(PluginCtrl, FolderThatCannotBeListed)
{
    // Root may list any folder; an unprivileged child may not list a
    // folder of mode 0700 owned by root (in /tmp, which it may pass).
    TempDir dir;
    install(plugin("gpio"), dir.file("libgpio.so"));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    setPluginPath(dir.path());
    LogCapture log(Log::eDebug);
    // The ids are dropped in a forked child, so the test process keeps its own. The group has to
    // change first, because after setuid the child may no longer call setgid with success. Exit
    // code 2 means the ids could not be dropped, 1 that the plug-in was loaded all the same, and 0
    // that none was found.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                _exit(2);
            PluginCtrl ctrl;
            ctrl.loadPlugins();
            _exit(ctrl.getPlugin(Plugin::eGPIOHdl) == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child logs this line and the parent checks it, so the capture has to carry text across
    // the fork. The path is a folder here, hence a different warning from kNotADir.
    EXPECT_TRUE(log.contains("[warning]PluginCtrl::loadPlugins: failed to list plugin directory: Permission denied\n"))
        << log.text();
    EXPECT_FALSE(log.contains("Trying to load plugin"));
}

TEST(PluginCtrl, TwoOfOneKindInFolderOrder)
{
    PluginFolder dir;
    install(fixture("lifecycle_a"), dir.file("libla.so"));
    install(fixture("lifecycle_b"), dir.file("liblb.so"));
    install(plugin("gpio"), dir.file("libgpio.so"));
    setPluginPath(dir.path());
    // The system lists a folder in no sorted order, so the expected order is read back from the
    // folder, after the files are installed, rather than assumed.
    const std::vector<std::string> order = listingOrder(dir.path(), {"libla.so", "liblb.so"});
    ASSERT_EQ(order.size(), 2u);
    // If liblb.so is listed first, first is lifecycle-b and second is lifecycle-a.
    const std::string first = order[0] == "libla.so" ? "lifecycle-a" : "lifecycle-b";
    const std::string second = order[0] == "libla.so" ? "lifecycle-b" : "lifecycle-a";

    LogCapture log(Log::eDebug);
    PluginCtrl ctrl;
    ctrl.loadPlugins();
    // With two plug-ins of one kind, the lookup by kind gives the one loaded first; the other is
    // reached by its name or through the list.
    auto* p = ctrl.getPlugin(Plugin::eSysCtrl);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), first);
    auto all = ctrl.getPlugins(Plugin::eSysCtrl);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->front()->getName(), first);
    EXPECT_EQ(all->back()->getName(), second);
    EXPECT_EQ(ctrl.getPlugin(second), all->back());
    // The list belongs to the caller; the objects stay with the controller.
    all.reset();
    EXPECT_EQ(ctrl.getPlugin(Plugin::eSysCtrl), p);
}

TEST(PluginCtrl, ObjectsGoBeforeTheirLibraries)
{
    PluginFolder dir;
    install(fixture("lifecycle_a"), dir.file("libla.so"));
    install(fixture("lifecycle_b"), dir.file("liblb.so"));
    install(plugin("input"), dir.file("libinput_demo.so"));
    setPluginPath(dir.path());
    const std::vector<std::string> order = listingOrder(dir.path(), {"libla.so", "liblb.so"});
    ASSERT_EQ(order.size(), 2u);
    auto label = [](const std::string& file) { return file == "libla.so" ? "lifecycle-a" : "lifecycle-b"; };

    // Declared outside the block so that it outlives the controller and catches what is logged
    // while the controller is destroyed.
    LogCapture log(Log::eDebug);
    {
        PluginCtrl ctrl;
        ctrl.loadPlugins();
        // A running thread of plug-in code must be stopped by its object
        // before the library goes.
        auto* input = dynamic_cast<Plugin::InputHdlIf*>(ctrl.getPlugin(Plugin::eInputHdl));
        ASSERT_NE(input, nullptr);
        input->init();
        // No stop follows: the thread still runs when the controller goes, which leaves stopping
        // it to the plug-in's destructor.
        input->start();
        // Drops the lines from loading and starting, so that only those of the destruction are
        // left to compare.
        log.clear();
    }
    const std::vector<std::string> lines = logLines(log.text(), "Lifecycle: ");
    // All objects go first and the libraries after them, both in load order. With libla.so listed
    // first this reads a destroyed, b destroyed, a unloaded, b unloaded. Closing a library while
    // its object lives would leave the destructor pointing at unmapped code.
    const std::vector<std::string> expected = {
        std::string("[debug]Lifecycle: ") + label(order[0]) + " destroyed",
        std::string("[debug]Lifecycle: ") + label(order[1]) + " destroyed",
        std::string("[debug]Lifecycle: ") + label(order[0]) + " unloaded",
        std::string("[debug]Lifecycle: ") + label(order[1]) + " unloaded",
    };
    EXPECT_EQ(lines, expected) << log.text();
    EXPECT_TRUE(log.contains("[debug]InputPlugin: destroyed\n"));
}

} // namespace
