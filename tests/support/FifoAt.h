// A FIFO where a program expects a file, for the tests that show it is not
// waited on. A watcher thread opens the FIFO's writing end whenever some
// reader holds it open and closes it again at once: a reader that blocked
// in open() is let go (it then reads an empty stream and goes on), so a
// test of code that would wait on the FIFO fails on its result instead of
// hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace tvx::test {

class FifoAt {
public:
    // The FIFO at `path`; with `link`, a symbolic link there to it as well.
    explicit FifoAt(std::string path, std::string link = std::string())
        : fifo(std::move(path)), symlink(std::move(link))
    {
        ::unlink(fifo.c_str());
        made = ::mkfifo(fifo.c_str(), 0644) == 0;
        if (made && !symlink.empty()) {
            ::unlink(symlink.c_str());
            made = ::symlink(fifo.c_str(), symlink.c_str()) == 0;
        }
        if (made)
            watcher = std::thread([this] {
                while (!done) {
                    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                    ::usleep(1000); // a blocked reader is let go within this
                }
            });
    }
    ~FifoAt()
    {
        done = true;
        if (watcher.joinable())
            watcher.join();
        if (!symlink.empty())
            ::unlink(symlink.c_str());
        ::unlink(fifo.c_str());
    }
    FifoAt(const FifoAt&) = delete;
    FifoAt& operator=(const FifoAt&) = delete;
    bool ok() const { return made; }

private:
    std::string fifo, symlink;
    bool made = false;
    std::atomic<bool> done{false};
    std::thread watcher;
};

} // namespace tvx::test
