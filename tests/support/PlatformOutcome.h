#pragma once
// How a platform call ended, for tests that compare failures: whether it raised a
// PlatformException, with its code and message. And a loopback port nothing listens on.

#include "Utf.h"
#include "platform/PlatformException.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

struct Outcome {
    bool threw = false;
    platform::HResult code = 0;
    std::string message;
};

template <class F>
Outcome outcomeOf(F&& body)
{
    try {
        body();
    } catch (const platform::PlatformException& e) {
        return {true, e.code(), u8(e.message())};
    }
    return {};
}

// A port that was free a moment ago: a connect to it is refused.
inline std::uint16_t closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace testsupport
