#include "TunnelFraming.h"

#include "UHdlcCodec.h"
#include "UOrvFrame.h"

namespace orvgw {

namespace {
// The largest PPP frame taken from a client: the largest MRU the gateway agrees to, plus the
// PPP header and a little slack for padding.
constexpr int kMaxPayload = 16384 + 64;
} // namespace

bool TunnelFraming::feed(const std::uint8_t* data, std::size_t n, const FrameHandler& handler)
{
    m_pending.insert(m_pending.end(), data, data + n);
    m_frame.resize(4 + kMaxPayload);
    std::size_t pos = 0;
    const int frameRoom = static_cast<int>(m_frame.size());
    while (pos < m_pending.size()) {
        const int available = static_cast<int>(std::min<std::size_t>(m_pending.size() - pos, 1 << 30));
        if (m_fast) {
            const int r = UOrvFrame::extract(m_pending.data() + pos, available, m_frame.data(), frameRoom, kMaxPayload);
            if (r == UOrvFrame::kNeedMore)
                break;
            if (r < 0) {
                m_error = "the stream holds no Orv frame header (code " + std::to_string(r) + ")";
                m_pending.clear();
                return false;
            }
            handler(m_frame.data(), static_cast<std::size_t>(r));
            pos += static_cast<std::size_t>(r);
            continue;
        }
        const UHdlcCodec::DecodeResult d =
            UHdlcCodec::decode(m_pending.data() + pos, available, m_synced, m_frame.data(), frameRoom);
        pos += static_cast<std::size_t>(d.consumed);
        if (d.status == UHdlcCodec::Status::NeedMore)
            break;
        if (d.status == UHdlcCodec::Status::Frame && d.fcsGood)
            handler(m_frame.data(), static_cast<std::size_t>(d.length));
        else
            ++m_badFrames;  // a bad FCS, an abort, or a frame too short or long: dropped
        if (d.consumed == 0)
            break;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(pos));
    // An HDLC frame never closed: do not hold more than one largest frame's worth of it.
    if (!m_fast && m_pending.size() > 2 * (4 + kMaxPayload) + 8) {
        ++m_badFrames;
        m_pending.clear();
        m_synced = false;
    }
    return true;
}

void TunnelFraming::encode(const std::vector<std::uint8_t>& orv, std::string& out) const
{
    if (m_fast) {
        out.append(reinterpret_cast<const char*>(orv.data()), orv.size());
        return;
    }
    const int room = static_cast<int>(orv.size() * 2 + 16);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    const int n = UHdlcCodec::encode(orv.data(), static_cast<int>(orv.size()),
                                     reinterpret_cast<std::uint8_t*>(out.data() + at), room);
    out.resize(n > 0 ? at + static_cast<std::size_t>(n) : at);
}

} // namespace orvgw
