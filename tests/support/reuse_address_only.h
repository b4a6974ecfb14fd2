#pragma once

#include <sys/socket.h>

#include <httplib.h>

// Only SO_REUSEADDR: the library's default SO_REUSEPORT would let two test servers share a port.
inline void useReuseAddressOnly(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
}
