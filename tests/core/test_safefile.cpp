// The daemon's file reader and atomic writer.
#include "TestSupport.h"

#include "core/SafeFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using tvx::test::TempDir;

namespace {

TEST(SafeFile, ReadRegularWithALimit)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("ten"), "0123456789");
    tvx::test::writeFile(dir.file("empty"), "");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("ten", dir.file("link").c_str()), 0);
    struct Case {
        const char* file;
        size_t limit;
        int err; // 0: read
        const char* text;
    } cases[] = {
        {"ten", 10, 0, "0123456789"}, {"link", 10, 0, "0123456789"}, {"empty", 0, 0, ""},
        {"ten", 9, EFBIG, "larger than 9 bytes"}, {"fifo", 10, EINVAL, "not a regular file"},
        {"folder", 10, EISDIR, "Is a directory"}, {"missing", 10, ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string out = "before";
        int err = 0;
        const bool ok = SafeFile::readRegular(dir.file(c.file), out, c.limit, &err);
        EXPECT_EQ(ok, c.err == 0) << c.file;
        if (ok) {
            EXPECT_EQ(out, c.text) << c.file;
        } else {
            EXPECT_EQ(err, c.err) << c.file;
            EXPECT_EQ(out, "before") << c.file;
            EXPECT_EQ(SafeFile::readErrorText(err, c.limit), c.text) << c.file;
        }
    }
}

TEST(SafeFile, ResolveLinks)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub/target", dir.file("rel").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("rel").c_str(), dir.file("abs").c_str()), 0);
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    std::string t;
    ASSERT_TRUE(SafeFile::resolveLinks(dir.file("abs"), t));
    EXPECT_EQ(t, dir.file("sub/target")); // need not exist
    ASSERT_TRUE(SafeFile::resolveLinks(dir.file("plain"), t));
    EXPECT_EQ(t, dir.file("plain"));
    EXPECT_FALSE(SafeFile::resolveLinks(dir.file("loop"), t));
}

TEST(SafeFile, WriteAtomicThroughALinkAndKeepAs)
{
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    tvx::test::writeFile(dir.file("sub/target"), "old");
    ASSERT_EQ(::chmod(dir.file("sub/target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("sub/target", dir.file("file").c_str()), 0);
    // A folder at the name a fixed temporary file would have taken.
    ASSERT_EQ(::mkdir(dir.file("sub/target.tmp").c_str(), 0755), 0);

    ASSERT_TRUE(SafeFile::keepAs(dir.file("file"), dir.file("kept")));
    std::string why;
    ASSERT_TRUE(SafeFile::writeAtomic(dir.file("file"), "new", &why)) << why;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tvx::test::readFile(dir.file("sub/target")), "new");
    ASSERT_EQ(::stat(dir.file("sub/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The kept file is the old content, not a link to the new one.
    EXPECT_EQ(tvx::test::readFile(dir.file("kept")), "old");
    EXPECT_EQ(SafeFile::removeLeftovers(dir.file("file")), 0);

    // A crash's leftover goes; a folder of a matching name stays.
    tvx::test::writeFile(dir.file("sub/target.tmpQw12Er"), "partial");
    ASSERT_EQ(::mkdir(dir.file("sub/target.tmpFolder").c_str(), 0755), 0);
    EXPECT_EQ(SafeFile::removeLeftovers(dir.file("file")), 1);
    EXPECT_FALSE(tvx::test::fileExists(dir.file("sub/target.tmpQw12Er")));
    EXPECT_TRUE(tvx::test::fileExists(dir.file("sub/target.tmpFolder")));
}

} // namespace
