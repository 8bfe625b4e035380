// A logger of the test's own, for tests that read what the daemon logs.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

// A logger of the test's own: a datagram socket bound at a path of a
// throw-away directory, never the system's /dev/log.
class test_logger {
public:
    explicit test_logger(const std::string& path) : path_(path) { bind_socket(); }
    ~test_logger() { close_socket(); }
    test_logger(const test_logger&) = delete;
    test_logger& operator=(const test_logger&) = delete;

    // The logger restarted: its old socket goes, a new one takes the path.
    void restart() {
        close_socket();
        bind_socket();
    }
    void close_socket() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }
    // Every datagram queued so far.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) return lines;
            lines.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }

private:
    void bind_socket() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        ASSERT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    std::string path_;
    int fd_ = -1;
};

// The text of a line, after the header "<PRI>Mmm dd hh:mm:ss zv_watchd: ",
// without the C library's terminator.
inline std::string log_text(const std::string& line) {
    const std::size_t start = line.find(": ");
    if (start == std::string::npos) return line;
    std::string text = line.substr(start + 2);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
    return text;
}
