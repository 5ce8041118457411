// GUI tests get an X server of their own and the GUI leak setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(HarnessGui, OwnDisplayAndSettings)
{
    const char* display = getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display[0], ':');
    EXPECT_STREQ(getenv("QT_QPA_PLATFORM"), "xcb");
    EXPECT_STREQ(getenv("QTWEBENGINE_DISABLE_SANDBOX"), "1");
    const char* lsan = getenv("LSAN_OPTIONS");
    ASSERT_NE(lsan, nullptr);
    EXPECT_NE(std::string(lsan).find("lsan-gui.supp"), std::string::npos);
    // The server answers.
    EXPECT_EQ(system("xdpyinfo > /dev/null 2>&1 || xset q > /dev/null 2>&1"), 0);
}
