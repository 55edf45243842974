/*
 * Keeps a byte queue as a ring of reference-counted chunk pointers plus a running byte total that
 * never exceeds INT_MAX. Appends copy into the tail chunk's free room when the bytes fit,
 * otherwise into one new chunk; that chunk may be the spare left by extractToBuf. extractToBuf
 * copies from the head chunk by advancing its offset and releases chunks it empties. extractToXBuf
 * hands whole chunk pointers, with their references, to another buffer. The ring starts in inline
 * storage and doubles when full.
 */
#include "UXBuf.h"

#include "UConvert.h"
#include "UException.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

UAutoRefPtr<UXBuf> UXBuf::create()
{
    return UAutoRefPtr<UXBuf>(check_new(new (std::nothrow) UXBuf()));
}

UXBuf::~UXBuf() { clear(); }

// Doubles the capacity until extra free slots exist, e.g. capacity 10 with 10 nodes and extra 1
// gives 20. The guard keeps the last doubling below INT_MAX. The new array is allocated before
// anything changes, so a failed allocation leaves the buffer as it was.
void UXBuf::growNodes(int extra)
{
    if (extra > INT_MAX / 2 - m_count)
        U_RAISE(u"UXBuf::growNodes()", u"EXCEPTION - %s, %d", u"invalid size", extra);
    int capacity = m_nodeCapacity;
    while (capacity - m_count < extra)
        capacity *= 2;
    UXBufChunk** nodes = check_new(new (std::nothrow) UXBufChunk*[static_cast<std::size_t>(capacity)]);
    // at() unwraps the ring, so the nodes land in queue order from slot 0, which is why m_head
    // becomes 0.
    for (int i = 0; i < m_count; ++i)
        nodes[i] = at(i);
    if (m_nodes != m_inline)
        delete[] m_nodes;
    m_nodes = nodes;
    m_nodeCapacity = capacity;
    m_head = 0;
}

// No bounds check: reserveNodes must already have made room. The index wraps at most once, e.g.
// head 8, count 5, capacity 10 gives slot 3.
void UXBuf::pushBack(UXBufChunk* chunk) noexcept
{
    int index = m_head + m_count;
    if (index >= m_nodeCapacity)
        index -= m_nodeCapacity;
    m_nodes[index] = chunk;
    ++m_count;
}

// Releases the reference the node held; the slot is nulled first so the ring never points at a
// released chunk.
void UXBuf::popFront() noexcept
{
    UXBufChunk* chunk = m_nodes[m_head];
    m_nodes[m_head] = nullptr;
    if (++m_head == m_nodeCapacity)
        m_head = 0;
    --m_count;
    chunk->release();
}

// Releases no chunks: callers must have popped them (clear) or handed their references over
// (extractToXBuf).
void UXBuf::resetNodes() noexcept
{
    if (m_nodes != m_inline)
        delete[] m_nodes;
    m_nodes = m_inline;
    m_nodeCapacity = kInlineNodes;
    m_head = 0;
    m_count = 0;
    m_total = 0;
}

void UXBuf::clear() noexcept
{
    while (m_count > 0)
        popFront();
    resetNodes();
    // exchange nulls m_spare before the release, so the buffer never keeps a pointer to a released
    // chunk.
    if (UXBufChunk* spare = std::exchange(m_spare, nullptr))
        spare->release();
}

void UXBuf::copyBufToTail(const void* data, int length)
{
    if (length < 0)
        U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", length);
    // A null pointer is accepted only with length 0.
    if (!data) {
        if (length == 0)
            return;
        U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %p, %d", u"invalid parameters", data, length);
    }
    if (length == 0)
        return;
    // The total is a 32-bit count; refuse what it cannot hold.
    if (length > INT_MAX - m_total)
        U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", length);

    // Fast path. trimTo sets end to offset plus n, so it is given the held length plus the new
    // bytes: offset 100, end 300 and 50 more bytes give trimTo(250), so end becomes 350.
    if (m_count > 0) {
        UXBufChunk* tail = at(m_count - 1);
        if (tail->room() >= length) {
            std::memcpy(tail->storage() + tail->end(), data, static_cast<std::size_t>(length));
            tail->trimTo(tail->length() + length);
            m_total += length;
            return;
        }
    }

    // Reserved before a chunk is taken or made, so the noexcept pushBack cannot fail while this
    // method holds a chunk reference.
    reserveNodes(1);
    if (UXBufChunk* spare = std::exchange(m_spare, nullptr)) {
        // Reused only when a new chunk would have the same capacity, so the layout is the same.
        if (spare->capacity() == std::max(length, kMinChunkCapacity)) {
            // The spare still carries the offset and end from its last use; they are reset here
            // and by trimTo.
            spare->setOffset(0);
            std::memcpy(spare->storage(), data, static_cast<std::size_t>(length));
            spare->trimTo(length);
            pushBack(spare);
            m_total += length;
            return;
        }
        spare->release();
    }
    UXBufChunk* chunk = nullptr;
    // Both failures of the constructor become one raise under this method's name.
    try {
        chunk = new UXBufChunk(data, length, kMinChunkCapacity);
    } catch (const std::bad_alloc&) {
    } catch (const UException&) {
    }
    if (!chunk)
        U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %p, %d", u"new UXBufChunk() failed", data, length);
    // This is the reference the node holds, later dropped by popFront.
    chunk->addRef();
    pushBack(chunk);
    m_total += length;
}

void UXBuf::copyBufsToTail(const void* head, int headLength, const void* body, int bodyLength)
{
    if (headLength < 0 || bodyLength < 0)
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %d, %d", u"invalid size", headLength, bodyLength);
    if ((!head && headLength > 0) || (!body && bodyLength > 0))
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %p, %d, %p, %d", u"invalid parameters", head, headLength,
                body, bodyLength);
    // One empty part is one plain append; when both are empty, copyBufToTail(body, 0) returns at
    // once.
    if (headLength == 0 || bodyLength == 0) {
        copyBufToTail(headLength ? head : body, headLength ? headLength : bodyLength);
        return;
    }
    // The sum is formed only after both checks show it fits.
    if (bodyLength > INT_MAX - headLength || headLength + bodyLength > INT_MAX - m_total)
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %d, %d", u"invalid size", headLength, bodyLength);
    const int length = headLength + bodyLength;
    // When the tail has room, two appends fill it exactly as one append of the joined bytes would.
    if (m_count > 0 && at(m_count - 1)->room() >= length) {
        copyBufToTail(head, headLength);
        copyBufToTail(body, bodyLength);
        return;
    }

    // Both parts in one new chunk, sized (or reused) as for the joined bytes.
    appendNewChunk(head, headLength, body, bodyLength, std::max(length, kMinChunkCapacity));
}

void UXBuf::copyBufsToTail(const void* head, int headLength, const void* body, int bodyLength, int chunkCapacity)
{
    // A capacity at or below the minimum adds nothing, so the plain overload handles the call.
    if (chunkCapacity <= kMinChunkCapacity) {
        copyBufsToTail(head, headLength, body, bodyLength);
        return;
    }
    if (headLength < 0 || bodyLength < 0)
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %d, %d", u"invalid size", headLength, bodyLength);
    if ((!head && headLength > 0) || (!body && bodyLength > 0))
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %p, %d, %p, %d", u"invalid parameters", head, headLength,
                body, bodyLength);
    if (bodyLength > INT_MAX - headLength || headLength + bodyLength > INT_MAX - m_total)
        U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %d, %d", u"invalid size", headLength, bodyLength);
    const int length = headLength + bodyLength;
    // Unlike the plain overload, a single empty part goes on to appendNewChunk, which moves the
    // other part to the front.
    if (length == 0)
        return;
    if (m_count > 0 && at(m_count - 1)->room() >= length) {
        copyBufToTail(head, headLength);
        copyBufToTail(body, bodyLength);
        return;
    }
    // With chunkCapacity 4096 and a 1500-byte packet, the chunk gets 4096 bytes, and later packets
    // up to 4096 bytes can reuse it as the spare.
    appendNewChunk(head, headLength, body, bodyLength, std::max(length, chunkCapacity));
}

void UXBuf::appendNewChunk(const void* head, int headLength, const void* body, int bodyLength, int capacity)
{
    // The chunk constructor needs at least one byte, so the non-empty part must come first.
    if (headLength == 0) {  // the chunk starts with what there is
        head = body;
        headLength = bodyLength;
        bodyLength = 0;
    }
    const int length = headLength + bodyLength;
    reserveNodes(1);
    UXBufChunk* chunk = std::exchange(m_spare, nullptr);
    // A spare of any other capacity is released, so at most one spare exists at a time.
    if (chunk && chunk->capacity() != capacity) {
        chunk->release();
        chunk = nullptr;
    }
    if (chunk) {
        chunk->setOffset(0);
        std::memcpy(chunk->storage(), head, static_cast<std::size_t>(headLength));
    } else {
        try {
            chunk = new UXBufChunk(head, headLength, capacity);
        } catch (const std::bad_alloc&) {
        } catch (const UException&) {
        }
        if (!chunk)
            U_RAISE(u"UXBuf::copyBufsToTail()", u"EXCEPTION - %s, %p, %d", u"new UXBufChunk() failed", head, length);
        chunk->addRef();
    }
    if (bodyLength > 0)
        std::memcpy(chunk->storage() + headLength, body, static_cast<std::size_t>(bodyLength));
    // Offset is 0 here, so end equals the joined length.
    chunk->trimTo(length);
    pushBack(chunk);
    m_total += length;
}

int UXBuf::extractToBuf(void* dst, int maxLength)
{
    if (!dst || maxLength < 0)
        U_RAISE(u"UXBuf::extractToBuf()", u"EXCEPTION - %s, %p, %d", u"invalid input parameter", dst, maxLength);
    // An empty buffer or maxLength 0 returns 0 before dst is touched.
    if (m_total == 0)
        return 0;
    int n = std::min(maxLength, m_total);
    if (n < 1)
        return 0;

    auto* out = static_cast<std::uint8_t*>(dst);
    int copied = 0;
    while (n > 0) {
        UXBufChunk* chunk = m_count > 0 ? m_nodes[m_head] : nullptr;
        if (!chunk)
            U_RAISE(u"UXBuf::extractToBuf()", u"EXCEPTION - %s", u"current buf chink is NULL");
        const int held = chunk->length();
        const int k = std::min(n, held);
        std::memcpy(out + copied, chunk->storage() + chunk->offset(), static_cast<std::size_t>(k));
        copied += k;
        m_total -= k;
        n -= k;
        if (k == held) {
            // The chunk becomes the spare only when the buffer is now empty, no spare exists, no
            // other holder references the chunk, and its capacity is at most kMaxSpareCapacity.
            if (m_count == 1 && !m_spare && chunk->refCount() == 1 && chunk->capacity() <= kMaxSpareCapacity) {
                // Emptied: keep the chunk for the next append instead of freeing it.
                m_spare = chunk;
                m_nodes[m_head] = nullptr;
                m_head = 0;
                m_count = 0;
            } else {
                popFront();
            }
        } else {
            // Partial read: 300 held bytes and 100 wanted leave the offset 100 further on and 200
            // bytes held.
            chunk->setOffset(chunk->offset() + k);
        }
    }
    return copied;
}

int UXBuf::extractToXBuf(const UAutoRefPtr<UXBuf>& dst)
{
    UXBuf* target = dst.get();
    if (!target)
        U_RAISE(u"UXBuf::extractToXBuf()", u"EXCEPTION - %s, %p", u"invalid input parameter", target);
    // Into itself: appending its own chunks while emptying itself would lose them.
    if (target == this || m_total == 0)
        return 0;
    // Checked before anything moves, so a raise leaves both buffers unchanged.
    if (m_total > INT_MAX - target->m_total)
        U_RAISE(u"UXBuf::extractToXBuf()", u"EXCEPTION - %s, %d", u"invalid size", m_total);

    // Nodes are reserved before the first push, for the same reason.
    target->reserveNodes(m_count);
    for (int i = 0; i < m_count; ++i)
        target->pushBack(at(i));  // the node's reference moves with the chunk
    const int moved = m_total;
    target->m_total += moved;
    // Each node's reference now belongs to target, so the nodes are reset without a release; this
    // buffer keeps its spare.
    resetNodes();
    return moved;
}
