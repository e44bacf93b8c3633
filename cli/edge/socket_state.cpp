#include "cli/edge/socket_state.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tessaron::cli {

bool nothingToRead(int socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool keepUnsentBelow(int socket, std::size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
    const int value = static_cast<int>(bytes);
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
#else
    (void)socket;
    (void)bytes;
    return false;
#endif
}

}  // namespace tessaron::cli
