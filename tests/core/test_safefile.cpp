// The daemon's file reader and atomic writer.
#include "TestSupport.h"

#include "core/SafeFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

using tvx::test::TempDir;

namespace {

// Runs one table over each kind of path. A refusal has to be told by the error number, by its text
// and by an output string left as it was.
TEST(SafeFile, ReadRegularWithALimit)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("ten"), "0123456789");
    tvx::test::writeFile(dir.file("empty"), "");
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("ten", dir.file("link").c_str()), 0);
    // The limit is inclusive: ten bytes pass with a limit of 10 and give EFBIG with 9, and an
    // empty file passes even with 0. A link is judged by the file it leads to.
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
        // A marker rather than an empty string, so that a failed read which cleared the output
        // would be noticed.
        std::string out = "before";
        int err = 0;
        const bool ok = SafeFile::readRegular(dir.file(c.file), out, c.limit, &err);
        EXPECT_EQ(ok, c.err == 0) << c.file;
        if (ok) {
            EXPECT_EQ(out, c.text) << c.file;
        } else {
            EXPECT_EQ(err, c.err) << c.file;
            EXPECT_EQ(out, "before") << c.file;
            // The text needs the limit as well as the error number, because the one for EFBIG
            // quotes it. EINVAL reads "not a regular file" here, not the system's usual wording.
            EXPECT_EQ(SafeFile::readErrorText(err, c.limit), c.text) << c.file;
        }
    }
}

// "abs" leads to "rel", which leads to "sub/target": two steps, the second relative to the folder
// of the link and not to the working directory. A path that is no link comes back unchanged, and a
// link to itself fails rather than going round for ever.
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
    // Set explicitly because the umask decides the mode of a newly written file; the same mode is
    // expected on the replaced file below.
    ASSERT_EQ(::chmod(dir.file("sub/target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("sub/target", dir.file("file").c_str()), 0);
    // A folder at the name a fixed temporary file would have taken.
    ASSERT_EQ(::mkdir(dir.file("sub/target.tmp").c_str(), 0755), 0);

    // Must come before the write: it is the old content that is to be kept, and the path given is
    // the link, not the target.
    ASSERT_TRUE(SafeFile::keepAs(dir.file("file"), dir.file("kept")));
    std::string why;
    ASSERT_TRUE(SafeFile::writeAtomic(dir.file("file"), "new", &why)) << why;
    struct stat st {};
    // lstat looks at the link itself, which must survive the write; the stat further down follows
    // a path to the file's own mode.
    ASSERT_EQ(::lstat(dir.file("file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tvx::test::readFile(dir.file("sub/target")), "new");
    ASSERT_EQ(::stat(dir.file("sub/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The kept file is the old content, not a link to the new one.
    EXPECT_EQ(tvx::test::readFile(dir.file("kept")), "old");
    // Zero shows two things: the write left no temporary file behind, and the folder "target.tmp"
    // is not counted. The path given is the link, yet the search takes place beside its target in
    // "sub".
    EXPECT_EQ(SafeFile::removeLeftovers(dir.file("file")), 0);

    // A crash's leftover goes; a folder of a matching name stays.
    tvx::test::writeFile(dir.file("sub/target.tmpQw12Er"), "partial");
    ASSERT_EQ(::mkdir(dir.file("sub/target.tmpFolder").c_str(), 0755), 0);
    EXPECT_EQ(SafeFile::removeLeftovers(dir.file("file")), 1);
    EXPECT_FALSE(tvx::test::fileExists(dir.file("sub/target.tmpQw12Er")));
    EXPECT_TRUE(tvx::test::fileExists(dir.file("sub/target.tmpFolder")));
}

// A copy opens only regular files without blocking, copies exactly their
// size into a new file renamed over the target (a link there is replaced),
// and a source shorter than its size leaves the old target.
TEST(SafeFile, CopyAtomic)
{
    // One descriptor serves all the copies made with copyAtomic below, so each must work wherever
    // the previous one left the read position.
    TempDir dir;
    tvx::test::writeFile(dir.file("src"), "0123456789");
    tvx::test::writeFile(dir.file("victim"), "victim");
    tvx::test::writeFile(dir.file("dest"), "old");
    ASSERT_EQ(::symlink("victim", dir.file("linked").c_str()), 0);
    ASSERT_EQ(::symlink("src", dir.file("srclink").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

    off_t size = -1;
    int err = 0;
    EXPECT_EQ(SafeFile::openRegular(dir.file("fifo"), 100, &size, &err), -1);
    EXPECT_EQ(err, EINVAL);
    // The same link opens two lines later, where the last argument is left out: following links is
    // the default, refusing them has to be asked for.
    EXPECT_EQ(SafeFile::openRegular(dir.file("srclink"), 100, &size, &err, SafeFile::Links::Refuse), -1);
    EXPECT_EQ(err, ELOOP);
    int fd = SafeFile::openRegular(dir.file("srclink"), 100, &size, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 10);
    char first[3];
    // Moves the position to 3. A copy that read on from there would deliver "3456789" and not the
    // ten bytes expected.
    ASSERT_EQ(::read(fd, first, sizeof first), 3); // the position does not matter

    std::string why;
    ASSERT_TRUE(SafeFile::copyAtomic(fd, size, dir.file("dest"), 0640, &why)) << why;
    EXPECT_EQ(tvx::test::readFile(dir.file("dest")), "0123456789");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("dest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The size passed decides how much is copied, not the length of the source: 4 of the 10 bytes
    // give "0123".
    ASSERT_TRUE(SafeFile::copyAtomic(fd, 4, dir.file("linked"), 0600, &why)) << why;
    ASSERT_EQ(::lstat(dir.file("linked").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(tvx::test::readFile(dir.file("linked")), "0123");
    EXPECT_EQ(tvx::test::readFile(dir.file("victim")), "victim");

    // The source ends before the size it had: a failure, nothing replaced,
    // nothing left behind.
    EXPECT_FALSE(SafeFile::copyAtomic(fd, 11, dir.file("dest"), 0644, &why));
    EXPECT_NE(why.find("the source ended after 10 of 11 bytes"), std::string::npos) << why;
    EXPECT_EQ(tvx::test::readFile(dir.file("dest")), "0123456789");
    ::close(fd);
    EXPECT_EQ(SafeFile::removeLeftovers(dir.file("dest")), 0);

    int openErr = 0;
    EXPECT_FALSE(SafeFile::copyRegular(dir.file("src"), dir.file("dest"), 9, 0644, SafeFile::Links::Follow, &why,
                                       &openErr));
    EXPECT_EQ(openErr, EFBIG);
    EXPECT_TRUE(SafeFile::copyRegular(dir.file("src"), dir.file("copy"), 10, 0644, SafeFile::Links::Follow, &why,
                                      &openErr))
        << why;
    EXPECT_EQ(tvx::test::readFile(dir.file("copy")), "0123456789");
    // Into a folder that is not there.
    EXPECT_FALSE(SafeFile::copyRegular(dir.file("src"), dir.file("none/copy"), 10, 0644, SafeFile::Links::Follow,
                                       &why, &openErr));
    // The copy failed, yet this error is 0, since the source could be opened and only the
    // destination was at fault. That tells it apart from the EFBIG case above.
    EXPECT_EQ(openErr, 0);
}

} // namespace
