// A small HTTP/1.1 server on 127.0.0.1 for the browser tests and benchmark:
// serves fixed pages, answers every request with "Connection: close" and
// records what it was asked (request line and headers). A page can hold its
// requests unanswered until it is changed, drop them (close without an
// answer), or ask for Basic credentials.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tvx::test {

class HttpServer {
public:
    enum class Answer { Serve, Hold, Drop };
    struct Page {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        Answer answer = Answer::Serve;
        // "user:password": requests without these Basic credentials get 401
        // with the realm.
        std::string credentials{};
        std::string realm{};
    };
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names lower-cased
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds a free port on 127.0.0.1 and starts serving.
    bool start();
    void stop();
    int port() const { return portNo; }
    std::string url(const std::string& path) const;

    void setPage(const std::string& path, const Page& page);
    void setPage(const std::string& path, const std::string& html);

    std::vector<Request> requests() const;
    // Requests for a path (the part before "?").
    int count(const std::string& path) const;
    // Headers of the last request for the path; empty when none came.
    std::map<std::string, std::string> lastHeaders(const std::string& path) const;
    void clearRequests();

private:
    void run();
    // False while the request is incomplete or held.
    bool handle(int fd, std::string& buffer);
    void wake();

    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    int portNo = 0;
    std::thread thread;
    mutable std::mutex lock;
    std::map<std::string, Page> pages;
    std::vector<Request> seen;
    // Clients whose request waits for its page to change (server thread only).
    std::set<int> held;
    std::atomic<bool> stopping{false};
};

// One GET of http://127.0.0.1:<port><path>; the status code, or -1 when no
// answer came. The body goes to *body when given.
int httpGet(int port, const std::string& path, std::string* body = nullptr);

} // namespace tvx::test
