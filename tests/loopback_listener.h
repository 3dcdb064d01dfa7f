// SPDX-License-Identifier: MIT
// A collector's listening socket for the transports' tests: TCP on
// 127.0.0.1, at a port the kernel picks.
#ifndef TRELVO_TESTS_LOOPBACK_LISTENER_H
#define TRELVO_TESTS_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace trelvo_test {

// The listening socket, with its port in `port`; -1 when one cannot be made.
inline int listen_on_loopback(std::string &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = std::to_string(ntohs(a.sin_port));
    return fd;
}

}  // namespace trelvo_test

#endif
