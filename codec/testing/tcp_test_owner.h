// An encoder owner that carries the encoder's bytes over a loopback TCP
// socket, so a standard RFB client can connect to it. One connection; the
// reader thread feeds what arrives to the encoder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "codec/server/encoder.h"
#include "foundation/io/netbuf.h"

namespace vask_test {

// Listens from construction on, so port() can be handed to a client before serve() is called.
// serve() starts a thread that accepts the client, starts the encoder, passes it what arrives and
// stops it when the socket ends; the encoder's output comes back through send(). mutex_ guards
// fd_, sent_ and closed_ between these threads. After serve(), finish() has to run before
// destruction, because destroying a joinable std::thread terminates the process.
class tcp_test_owner final : public vask::encoder_ifc::transport {
  public:
    tcp_test_owner() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("tcp_test_owner: listen");
        // sin_port was zero at bind, so the system chose a free port; getsockname has written it
        // back into a.
        port_ = ntohs(a.sin_port);
    }
    ~tcp_test_owner() override {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (fd_ >= 0) ::close(fd_);
    }

    uint16_t port() const { return port_; }

    // Accepts the client, starts the encoder and feeds it until the socket ends.
    void serve(tarq::refc_obj<vask::encoder> e) {
        reader_ = std::thread([this, e]() mutable {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            {
                std::lock_guard lock(mutex_);
                fd_ = fd;
            }
            if (fd < 0) return;
            e->start();
            char block[65536];
            for (;;) {
                // Reads through the local fd without mutex_, so a blocked recv does not hold up
                // send() or close().
                const ssize_t n = ::recv(fd, block, sizeof block, 0);
                if (n <= 0) break;
                netbuf b;
                b.append_bytes(block, static_cast<std::size_t>(n));
                e->received(b);
            }
            e->stop();
        });
    }
    // Ends the connection and waits for the reader.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // shutdown wakes the blocked recv, which lets the reader stop the encoder and end. The
            // descriptor stays open until the destructor, so its number cannot be reused under the
            // reader.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        if (reader_.joinable()) reader_.join();
    }

    void send(netbuf& data) override {
        const std::string bytes = data.to_string();
        std::lock_guard lock(mutex_);
        std::size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            // One call may take part of the data, so the loop resumes at done; MSG_NOSIGNAL makes
            // a vanished peer an error return, not a SIGPIPE.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Counts what the encoder handed over, even when the loop ended early.
        sent_ += bytes.size();
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void message(const std::string&) override {}
    void user_active(bool) override {}
    void black_screen_end(int32_t*) override {}
    void desktop_driver(uint32_t) override {}
    void region(const vask::Rect&) override {}
    void pause(int32_t*) override {}

    uint64_t sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

  private:
    int listen_fd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    uint64_t sent_ = 0;
    bool closed_ = false;
};

} // namespace vask_test
