#pragma once
// A bottom channel for the framing tests: serves scripted incoming bytes in chosen chunk sizes
// and records every write as one packet.

#include "IUChannelImpl.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace framingtest {

using Bytes = std::vector<std::uint8_t>;

class ScriptedChannel : public IUChannelImpl {
public:
    int getType() override { return 99; }
    int Open() override
    {
        ++opens;
        if (openResult == 0)
            m_bOpen = 1;
        return openResult;
    }
    int Close() override
    {
        ++closes;
        m_bOpen = 0;
        return 0;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    using IUChannelImpl::setProperties;
    // Serves at most the next chunk size of the script (cycled; none = as much as fits).
    int Read(unsigned char* data, int length) override
    {
        readLengths.push_back(length);
        if (readResult < 0)
            return readResult;
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), incoming.size() - position);
        if (!chunks.empty())
            n = std::min(n, chunks[chunkIndex++ % chunks.size()]);
        std::copy_n(incoming.begin() + static_cast<std::ptrdiff_t>(position), n, data);
        position += n;
        return static_cast<int>(n);
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        if (failWritesAfter >= 0 && static_cast<int>(packets.size()) >= failWritesAfter)
            return -7;
        packets.emplace_back(data + offset, data + offset + length);
        return writeResult >= 0 ? writeResult : length;
    }
    int isAvailable(int) override { return position < incoming.size() ? 1 : 0; }
    int setProperties(UPropertyList& properties) override
    {
        ++propertyCalls;
        lastScope = -1;
        lastFastPPPMode = properties.getValue(u"FastPPPMode");
        return 5;
    }
    int setProperties(UPropertyList& properties, int scope) override
    {
        ++propertyCalls;
        lastScope = scope;
        lastFastPPPMode = properties.getValue(u"FastPPPMode");
        return 6;
    }
    int getStatistics(std::uint64_t* received, std::uint64_t* sent) override
    {
        *received = 1111;
        *sent = 2222;
        return 0;
    }

    void feed(const Bytes& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }
    bool drained() const { return position >= incoming.size(); }

    int opens = 0;
    int closes = 0;
    int openResult = 0;
    int readResult = 0;       // a negative value fails every read
    int writeResult = -1;     // when 0 or more, every write reports it
    int failWritesAfter = -1; // when 0 or more, writes fail once this many packets are recorded
    int propertyCalls = 0;
    int lastScope = -2;
    UString lastFastPPPMode;
    Bytes incoming;
    std::size_t position = 0;
    std::vector<std::size_t> chunks;
    std::size_t chunkIndex = 0;
    std::vector<int> readLengths;
    std::vector<Bytes> packets;
};

} // namespace framingtest
