#pragma once
// Byte queue stored as a list of reference-counted chunks: appends fill the tail chunk's free room,
// reads consume from the head by moving its offset, and whole buffers hand their chunks over
// without copying bytes. Not locked: one thread at a time; chunk counts are atomic.

#include "IAutoRef.h"
#include "UXBufChunk.h"

#include <cstdint>
#include <span>
#include <type_traits>

class UXBuf : public IAutoRef<UXBuf> {
public:
    static constexpr int kMinChunkCapacity = 1024;

    // A new empty buffer, already referenced. Raises "pointer is NULL" when allocation fails.
    static UAutoRefPtr<UXBuf> create();

    // Appends length bytes (data may be null only when length is 0).
    void copyBufToTail(const void* data, int length);
    // Appends head then body, leaving the chunks as copyBufToTail of the joined bytes would.
    void copyBufsToTail(const void* head, int headLength, const void* body, int bodyLength);
    // The same, except that a new chunk gets at least chunkCapacity bytes (never below
    // kMinChunkCapacity). For a buffer that carries one packet at a time: emptied by extractToBuf,
    // it keeps its chunk and refills that for every later packet up to chunkCapacity bytes.
    void copyBufsToTail(const void* head, int headLength, const void* body, int bodyLength, int chunkCapacity);
    // Moves up to maxLength bytes from the front into dst; the number moved.
    int extractToBuf(void* dst, int maxLength);
    // Moves every chunk to the tail of *dst (no bytes copied) and empties this buffer; the number
    // of bytes moved. A buffer extracted into itself is left as it is and 0 is returned.
    int extractToXBuf(const UAutoRefPtr<UXBuf>& dst);

    int getTotalLength() const noexcept { return m_total; }
    int chunkCount() const noexcept { return m_count; }
    // Drops every chunk (also the one kept for reuse) and the node storage.
    void clear() noexcept;

    // Zero-copy read access, front to back. f takes the held bytes of one chunk
    // (std::span<const std::uint8_t>, never empty); when f returns bool, false stops the walk.
    // The spans are valid until the buffer is next modified. True when the walk was not stopped.
    template <class F>
    bool forEachSpan(F&& f) const
    {
        return forEachChunk([&](const UXBufChunk& c) { return call(f, c.bytes()); });
    }
    // Same walk over the chunks themselves (offset, end, capacity).
    template <class F>
    bool forEachChunk(F&& f) const
    {
        for (int i = 0; i < m_count; ++i)
            if (!call(f, static_cast<const UXBufChunk&>(*at(i))))
                return false;
        return true;
    }

protected:
    friend class IAutoRef<UXBuf>;  // the last release deletes
    ~UXBuf() override;

private:
    // The first node block lives inside the object, so small buffers need no node allocation.
    static constexpr int kInlineNodes = 10;
    static constexpr int kMaxSpareCapacity = 16 * 1024;

    UXBuf() noexcept = default;

    template <class F, class A>
    static bool call(F& f, const A& arg)
    {
        if constexpr (std::is_convertible_v<std::invoke_result_t<F&, const A&>, bool>)
            return static_cast<bool>(f(arg));
        else {
            f(arg);
            return true;
        }
    }

    UXBufChunk* at(int i) const noexcept
    {
        int index = m_head + i;
        if (index >= m_nodeCapacity)
            index -= m_nodeCapacity;
        return m_nodes[index];
    }
    // Makes room for extra more nodes; raises on allocation failure and then changes nothing.
    void reserveNodes(int extra)
    {
        if (extra > m_nodeCapacity - m_count)
            growNodes(extra);
    }
    void growNodes(int extra);
    // Appends head then body (together at least one byte) as one new chunk of capacity bytes,
    // reusing the kept chunk when it has exactly that capacity.
    void appendNewChunk(const void* head, int headLength, const void* body, int bodyLength, int capacity);
    // Takes over the caller's reference; room must have been reserved.
    void pushBack(UXBufChunk* chunk) noexcept;
    void popFront() noexcept;
    void resetNodes() noexcept;

    // Ring of chunk pointers, each holding one reference.
    UXBufChunk** m_nodes = m_inline;
    int m_nodeCapacity = kInlineNodes;
    int m_head = 0;
    int m_count = 0;
    int m_total = 0;
    // The last chunk used up by extractToBuf when that emptied the buffer, kept (one reference)
    // for the next append that would make a chunk of exactly its capacity.
    UXBufChunk* m_spare = nullptr;
    UXBufChunk* m_inline[kInlineNodes];  // slots are written before they are read
};
