#include "OutputBuffer.h"

namespace orvgw {

void OutputBuffer::consumed(std::size_t n)
{
    m_sent += n;
    if (m_sent == m_text.size()) {
        clear();
        return;
    }
    // A busy tunnel never drains: drop what was sent before the buffer grows further.
    if (m_sent > kCompactAfter && m_sent * 2 > m_text.size()) {
        m_text.erase(0, m_sent);
        m_sent = 0;
        if (m_text.capacity() > kKeptCapacity && m_text.capacity() > 4 * m_text.size())
            m_text.shrink_to_fit();
    }
}

void OutputBuffer::clear()
{
    m_text.clear();
    m_sent = 0;
    releaseIfLarge();
}

void OutputBuffer::releaseIfLarge()
{
    if (m_text.capacity() > kKeptCapacity)
        std::string().swap(m_text);
}

} // namespace orvgw
