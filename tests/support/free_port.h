#pragma once
// A loopback TCP port chosen by the system and held for a program under test that takes a fixed
// port from its configuration. A port merely found free and let go can be taken by anything
// before the program listens (an outgoing connection's local port, another test's server). The
// holding socket is bound with SO_REUSEADDR and never listens: the program, which sets
// SO_REUSEADDR too, still listens there, while the system gives the port to no bind to port 0 and
// to no outgoing connection for as long as it is held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

class HeldLoopbackPort {
public:
    // `host` is the address the program will listen on; a name (or nothing) is held as 127.0.0.1,
    // where the program's loopback names and its default lead.
    explicit HeldLoopbackPort(const std::string& host = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int yes = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no free loopback port on " << host;
            return;
        }
        port_ = ntohs(address.sin_port);
    }

    int port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
};
