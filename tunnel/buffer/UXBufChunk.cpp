#include "UXBufChunk.h"

#include "UException.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Blocks of freed chunks are kept per thread and handed to new chunks of exactly the same size:
// packet streams repeat a few sizes, and blocks above the allocator's small-size cache are slow
// to get back. Bounded: a few blocks of modest size per thread, freed when the thread ends.
constexpr int kCachedBlocks = 32;
constexpr int kMaxCachedBlock = 8 * 1024;  // so at most 256 KiB per thread

struct BlockCache {
    int sizes[kCachedBlocks] = {};  // scanned on every new chunk: kept apart from the blocks
    AutoMemory blocks[kCachedBlocks];
    int count = 0;
    int nextVictim = 0;
};

// Trivially destructible, so still readable while the thread's other objects are torn down.
thread_local BlockCache* t_cache = nullptr;
thread_local bool t_cacheGone = false;

struct BlockCacheOwner {
    BlockCacheOwner() = default;
    BlockCacheOwner(const BlockCacheOwner&) = delete;
    BlockCacheOwner& operator=(const BlockCacheOwner&) = delete;
    ~BlockCacheOwner()
    {
        delete t_cache;
        t_cache = nullptr;
        t_cacheGone = true;
    }
};

BlockCache* blockCache()
{
    if (t_cache || t_cacheGone)
        return t_cache;
    static thread_local BlockCacheOwner owner;  // registers the clean-up at thread exit
    t_cache = new (std::nothrow) BlockCache();
    return t_cache;
}

// Fills block with a block of exactly size bytes (contents unspecified); raises on failure.
void takeBlock(AutoMemory& block, int size)
{
    if (BlockCache* cache = t_cache) {
        for (int i = cache->count - 1; i >= 0; --i) {  // most recent first
            if (cache->sizes[i] == size) {
                block = std::move(cache->blocks[i]);
                if (i != --cache->count) {
                    cache->blocks[i] = std::move(cache->blocks[cache->count]);
                    cache->sizes[i] = cache->sizes[cache->count];
                }
                return;
            }
        }
    }
    block.malloc(size, false);
}

void recycleBlock(AutoMemory& block) noexcept
{
    if (!block.get() || block.size() > kMaxCachedBlock)
        return;
    BlockCache* cache = blockCache();
    if (!cache)
        return;
    int slot = cache->count;
    if (slot < kCachedBlocks) {
        ++cache->count;
    } else {
        // Full: replace in turn, so sizes no longer in use age out.
        slot = cache->nextVictim;
        cache->nextVictim = (cache->nextVictim + 1) % kCachedBlocks;
    }
    cache->sizes[slot] = block.size();
    cache->blocks[slot] = std::move(block);
}

} // namespace

UXBufChunk::UXBufChunk(const void* data, int length, int capacity)
{
    if (!data)
        U_RAISE(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s", u"buffer is NULL");
    if (length < 1)
        U_RAISE(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s, %d", u"invalid buffer size", length);
    const int size = std::max(length, capacity);
    takeBlock(m_storage, size);  // the room past length is written by later appends before it is read
    std::memcpy(m_storage.get(), data, static_cast<std::size_t>(length));
    m_end = length;
    m_capacity = size;
}

UXBufChunk::~UXBufChunk() { recycleBlock(m_storage); }

void UXBufChunk::trimTo(int n)
{
    // Compared against the room left so that offset + n cannot overflow.
    if (n < 0 || n > m_capacity - m_offset)
        U_RAISE(u"UXBufChunk::trimTo()", u"EXCEPTION - %s, %d, %d", u"invalid parameter", n, m_end);
    m_end = m_offset + n;
}

void UXBufChunk::setOffset(int n)
{
    if (n < 0 || n > m_end)
        U_RAISE(u"UXBufChunk::setOffset()", u"EXCEPTION - %s, %d, %d", u"invalid parameter", n, m_end);
    m_offset = n;
}
