#pragma once
// Cuts the tunnel byte stream into Orv frames and frames outgoing ones, in either framing:
// HDLC-like (flags, escapes, FCS-16) or fast (the Orv frames as they are).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvgw {

class TunnelFraming {
public:
    using FrameHandler = std::function<void(const std::uint8_t* orv, std::size_t length)>;

    explicit TunnelFraming(bool fast) : m_fast(fast) {}

    // Feeds stream bytes; every complete frame goes to handler. False when the stream cannot
    // be framed any more (a fast-framing header that is not an Orv header): close the tunnel.
    bool feed(const std::uint8_t* data, std::size_t n, const FrameHandler& handler);
    // Appends the framed form of one Orv frame to out.
    void encode(const std::vector<std::uint8_t>& orv, std::string& out) const;

    bool fast() const { return m_fast; }
    int badFrames() const { return m_badFrames; }
    const std::string& error() const { return m_error; }

private:
    bool m_fast;
    bool m_synced = false;
    std::vector<std::uint8_t> m_pending;
    std::vector<std::uint8_t> m_frame;
    int m_badFrames = 0;
    std::string m_error;
};

} // namespace orvgw
