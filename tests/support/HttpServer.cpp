/*
 * Serves test pages over HTTP from one background thread, which polls a wake pipe, the listening
 * socket and its client connections. Bytes gather per connection until the headers are complete,
 * then the request is recorded and answered from the page table, and the connection closes. Test
 * threads change pages and read the records under one mutex; a page change also writes to the
 * pipe, so that requests kept waiting are tried again. Stopping uses the same pipe and joins the
 * thread before its descriptors are closed. A small blocking client for single GET requests is
 * here too.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace tvx::test {

namespace {

constexpr size_t kMaxClients = 64;
// Checked after each read is appended, so a buffer can pass this by part of one read before its
// connection is closed unanswered.
constexpr size_t kMaxRequest = 64 * 1024;

// Works on the server's non-blocking sockets and on the client's blocking one. MSG_NOSIGNAL turns
// a write to a closed peer into an error instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The send buffer is full: wait up to 2 seconds for room, then give up. On the server
        // thread no other client is served during this wait.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Three bytes become four characters of 6 bits each: "a:b" gives "YTpi". A rest of one or two
// bytes is padded with "=": "a" gives "YQ==" and "a:" gives "YTo=". The unsigned char casts keep
// bytes above 127 from turning negative and indexing outside the alphabet.
std::string base64(const std::string& in)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
    }
    return out;
}

} // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start()
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0)
        return false;
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it took.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 64) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    portNo = ntohs(addr.sin_port);
    // Started last, since run() uses the listening socket and the pipe from its first round.
    thread = std::thread([this] { run(); });
    return true;
}

void HttpServer::stop()
{
    if (thread.joinable()) {
        // Set before the byte is written, so that the loop finds it true when that byte wakes it.
        stopping = true;
        char c = 'x';
        (void)!::write(wakeFds[1], &c, 1);
        thread.join();
    }
    // Only after the join, as the thread polls these descriptors. Setting them to -1 makes a
    // second stop(), such as the destructor's, harmless.
    for (int* fd : {&listenFd, &wakeFds[0], &wakeFds[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::string HttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(portNo) + path;
}

void HttpServer::setPage(const std::string& path, const Page& page)
{
    {
        std::lock_guard<std::mutex> g(lock);
        pages[path] = page;
    }
    // Held requests look at their page again.
    wake();
}

void HttpServer::wake()
{
    // Before start() there is no pipe, so pages can be set up early. A full pipe makes the write
    // fail, which loses nothing: the bytes already in it wake the loop.
    if (wakeFds[1] >= 0) {
        char c = 'p';
        (void)!::write(wakeFds[1], &c, 1);
    }
}

void HttpServer::setPage(const std::string& path, const std::string& html)
{
    Page p;
    p.body = html;
    setPage(path, p);
}

std::vector<HttpServer::Request> HttpServer::requests() const
{
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

int HttpServer::count(const std::string& path) const
{
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const Request& r) {
        // The query is cut from the recorded path only: "/a?x=1" counts for "/a". Without a "?"
        // find() gives npos and the whole path is compared.
        return r.path.substr(0, r.path.find('?')) == path;
    }));
}

std::map<std::string, std::string> HttpServer::lastHeaders(const std::string& path) const
{
    std::lock_guard<std::mutex> g(lock);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
        if (it->path.substr(0, it->path.find('?')) == path)
            return it->headers;
    return {};
}

void HttpServer::clearRequests()
{
    std::lock_guard<std::mutex> g(lock);
    seen.clear();
}

void HttpServer::run()
{
    // Browsers open connections ahead of their requests; each client is
    // served as soon as its request is complete, none blocks the others.
    std::map<int, std::string> clients;
    for (;;) {
        // Rebuilt each round: index 0 is the pipe, 1 the listening socket, clients follow from 2.
        // A client accepted in this round is first polled in the next.
        std::vector<pollfd> fds;
        fds.push_back({wakeFds[0], POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (auto& c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            char c;
            // Empties the non-blocking pipe, so several wakes lead to one pass and poll() does not
            // return again for old bytes.
            while (::read(wakeFds[0], &c, 1) == 1) {
            }
            if (stopping)
                break;
            // A page changed: held requests are answered (or held again).
            for (auto it = clients.begin(); it != clients.end();) {
                if (held.count(it->first) && handle(it->first, it->second)) {
                    ::close(it->first);
                    held.erase(it->first);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                // Connections over the limit are accepted and closed at once; left in the queue
                // they would keep poll() returning.
                if (clients.size() >= kMaxClients)
                    ::close(fd);
                else
                    clients[fd];
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            bool done = n <= 0;
            // A held client is still read, so that its closing is noticed, but what it sends is
            // discarded.
            if (!done && !held.count(fd)) {
                std::string& b = clients[fd];
                b.append(buf, static_cast<size_t>(n));
                done = b.size() > kMaxRequest || handle(fd, b);
            }
            if (done) {
                ::close(fd);
                clients.erase(fd);
                held.erase(fd);
            }
        }
    }
    for (auto& c : clients)
        ::close(c.first);
    held.clear();
}

// Returns true when the connection is finished with and run() must close it. The buffer is not
// consumed: each call parses it from the start, which lets a held request be handled again later.
// Anything after the blank line, such as a request body, is ignored.
bool HttpServer::handle(int fd, std::string& buffer)
{
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    Request req;
    std::istringstream in(buffer.substr(0, end));
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> req.method >> req.path;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        req.headers[name] = value;
    }
    Page page;
    {
        // The page is copied under the lock and sent after it is released, so a slow client does
        // not block setPage().
        std::lock_guard<std::mutex> g(lock);
        // A held request is recorded when it first comes.
        if (!held.count(fd))
            seen.push_back(req);
        auto it = pages.find(req.path.substr(0, req.path.find('?')));
        if (it != pages.end())
            page = it->second;
        else
            page = Page{404, "text/plain", "not found"};
    }
    if (page.answer == Answer::Hold) {
        held.insert(fd);
        return false;
    }
    if (page.answer == Answer::Drop)
        return true;
    std::string extra;
    // A missing header reads as an empty string and so fails the comparison. For credentials "a:b"
    // the header must be exactly "Basic YTpi". The changes below touch only the local copy of the
    // page.
    if (!page.credentials.empty() && req.headers["authorization"] != "Basic " + base64(page.credentials)) {
        page.status = 401;
        page.contentType = "text/html; charset=utf-8";
        page.body = "<!DOCTYPE html><html><head><title>Unauthorized</title></head><body>401</body></html>";
        extra = "WWW-Authenticate: Basic realm=\"" + page.realm + "\"\r\n";
    }
    // Content-Length is the full body size even for HEAD, whose answer leaves the body out.
    std::string head = "HTTP/1.1 " + std::to_string(page.status) + " " + reason(page.status) +
                       "\r\nContent-Type: " + page.contentType + "\r\nContent-Length: " +
                       std::to_string(page.body.size()) + "\r\n" + extra +
                       "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    writeAll(fd, head + (req.method == "HEAD" ? std::string() : page.body));
    return true;
}

int httpGet(int port, const std::string& path, std::string* body)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Limits each single send or receive to 5 seconds, not the whole exchange.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (!writeAll(fd, req)) {
        ::close(fd);
        return -1;
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, a timeout or an error: what has arrived so far is still evaluated.
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.size() > (1u << 20))
            break;
        // Servers that keep the connection open end their answer by length.
        const auto headEnd = answer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = answer.substr(0, headEnd);
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
            const auto cl = head.find("content-length:");
            // 4 skips the blank line and 15 the text "content-length:". With headEnd 100 and a
            // length of 20, reading stops once 124 bytes are there.
            if (cl != std::string::npos &&
                answer.size() - (headEnd + 4) >= static_cast<size_t>(std::atol(head.c_str() + cl + 15)))
                break;
        }
    }
    ::close(fd);
    // Stays -1 unless the answer starts like a status line; "HTTP/1.1 404 Not Found" gives 404,
    // the number after the first space.
    int status = -1;
    if (answer.compare(0, 5, "HTTP/") == 0) {
        const auto sp = answer.find(' ');
        if (sp != std::string::npos)
            status = std::atoi(answer.c_str() + sp + 1);
    }
    const auto end = answer.find("\r\n\r\n");
    if (body)
        *body = end == std::string::npos ? std::string() : answer.substr(end + 4);
    return status;
}

} // namespace tvx::test
