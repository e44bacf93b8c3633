/*
 * Queries the kernel about a connected TCP socket without reading from it: how many written bytes
 * it still queues, whether a read would find anything, and the limit on unsent bytes. Each query
 * falls back where the platform lacks the option.
 */
#include "cli/edge/socket_state.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tessaron::cli {

std::size_t acknowledgedBytes(int socket, std::size_t written) {
    int queued = 0;
#if defined(__linux__)
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) queued = 0;
#elif defined(SO_NWRITE)
    socklen_t length = sizeof queued;
    if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &queued, &length) != 0) queued = 0;
#else
    (void)socket;
#endif
    // A failed or absent query counts as 0 queued. The clamp keeps the result from wrapping: with
    // 100 written and 150 queued it gives 0 acknowledged.
    return written - std::min(written, static_cast<std::size_t>(std::max(queued, 0)));
}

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
