// A file that fstat calls regular (size 0) but whose read waits for data,
// put where a program expects a file, for the tests that show it is not
// waited on: a symbolic link to the trace_pipe of a tracing instance of the
// test's own (tracefs mounted on a folder of its own, in the test's mount
// sandbox), or to /proc/kmsg where tracefs cannot be mounted.
//
// With `release`, a watcher thread lets a reader that waits go: it records
// a line in the instance and turns its tracing off, over and over; a
// blocking read then returns the line and, at the next read, the end of the
// file. A reader that does not wait gets EAGAIN either way. So an
// in-process test of code that would wait fails on its result instead of
// hanging. Without it (a program under test in a child process), the child
// stays held and the test sees it not answer.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace tvx::test {

class BlockingFileAt {
public:
    explicit BlockingFileAt(std::string path, bool release = false) : link(std::move(path))
    {
        char dir[] = "/tmp/tvx-tracefs-XXXXXX";
        if (::mkdtemp(dir) && ::mount("nodev", dir, "tracefs", 0, nullptr) == 0) {
            mountDir = dir;
            static std::atomic<int> serial{0};
            instance = mountDir + "/instances/tvx-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
            if (::mkdir(instance.c_str(), 0700) == 0)
                target = instance + "/trace_pipe";
            else
                instance.clear();
        } else if (dir[0]) {
            ::rmdir(dir);
        }
        if (target.empty()) {
            const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                target = "/proc/kmsg";
            }
        }
        if (target.empty())
            return;
        ::unlink(link.c_str());
        made = ::symlink(target.c_str(), link.c_str()) == 0;
        if (made && release && !instance.empty())
            watcher = std::thread([this] {
                while (!done) {
                    put("tracing_on", "1");
                    put("trace_marker", "x");
                    put("tracing_on", "0");
                    ::usleep(2000); // a held reader is let go within this
                }
            });
    }
    ~BlockingFileAt()
    {
        done = true;
        if (watcher.joinable())
            watcher.join();
        if (made)
            ::unlink(link.c_str());
        // The instance outlives the mount (it is the kernel's): removed once
        // no reader holds it, a held one let go meanwhile, for a while.
        for (int tries = 0; !instance.empty() && ::rmdir(instance.c_str()) != 0 && errno == EBUSY && tries < 1000;
             ++tries) {
            put("tracing_on", "1");
            put("trace_marker", "x");
            put("tracing_on", "0");
            ::usleep(10000);
        }
        if (!mountDir.empty()) {
            ::umount2(mountDir.c_str(), MNT_DETACH);
            ::rmdir(mountDir.c_str());
        }
    }
    BlockingFileAt(const BlockingFileAt&) = delete;
    BlockingFileAt& operator=(const BlockingFileAt&) = delete;

    bool ok() const { return made; }
    // What the link points to: a trace_pipe or /proc/kmsg.
    const std::string& file() const { return target; }

private:
    void put(const char* name, const char* text) const
    {
        const int fd = ::open((instance + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, text, std::char_traits<char>::length(text));
            ::close(fd);
        }
    }

    std::string link, mountDir, instance, target;
    bool made = false;
    std::atomic<bool> done{false};
    std::thread watcher;
};

} // namespace tvx::test
