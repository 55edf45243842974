#pragma once
// The bytes waiting to be sent on one connection. A download can fill it up to the connection's
// limit (a client that reads slowly); once it has drained, the memory above a small bound goes
// back, so that a thousand idle tunnels do not each keep their peak.

#include <cstddef>
#include <string>

namespace orvgw {

class OutputBuffer {
public:
    // Capacity kept once drained: a few full-size frames, so that small replies allocate nothing.
    static constexpr std::size_t kKeptCapacity = 16384;
    // Sent bytes are dropped from the front once there are this many and they are most of it.
    static constexpr std::size_t kCompactAfter = 65536;

    // Where new bytes are appended.
    std::string& tail() { return m_text; }
    const char* data() const { return m_text.data() + m_sent; }
    std::size_t pending() const { return m_text.size() - m_sent; }
    bool empty() const { return pending() == 0; }
    std::size_t capacity() const { return m_text.capacity(); }

    // n bytes of data() went out.
    void consumed(std::size_t n);
    // Drops what waits (the connection is cut).
    void clear();

private:
    void releaseIfLarge();

    std::string m_text;
    std::size_t m_sent = 0;
};

} // namespace orvgw
