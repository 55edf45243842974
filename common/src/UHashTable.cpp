/*
 * Keeps string pairs in insertion order in a vector, with a side index from key to position whose
 * hash folds case, so every key lookup goes through indexOf. setValue replaces a found value or
 * appends, and append keeps vector and index in step. UPropertyList builds on it: splitToList cuts
 * text into numbered pieces, parse turns "key:value" lines into pairs, and getInt and getUnsigned
 * read values back within bounds.
 */
#include "UHashTable.h"

#include "UConvert.h"
#include "UPropertyList.h"

#include <climits>
#include <cstdint>

UHashTableItem* UHashTable::find(std::u16string_view key)
{
    const int i = indexOf(key);
    return i < 0 ? nullptr : &m_items[static_cast<std::size_t>(i)];
}

const UHashTableItem* UHashTable::find(std::u16string_view key) const
{
    const int i = indexOf(key);
    return i < 0 ? nullptr : &m_items[static_cast<std::size_t>(i)];
}

std::size_t UHashTable::FoldedHash::operator()(std::u16string_view key) const noexcept
{
    // FNV-1a over the folded characters: equal under equalsNoCase means equal hashes.
    std::uint64_t h = 14695981039346656037ull;
    for (char16_t c : key) {
        const char16_t f = foldCase(c);
        // Both bytes of each folded unit go in, low byte first, so units that differ only in the
        // high byte still change the hash.
        h = (h ^ static_cast<std::uint8_t>(f)) * 1099511628211ull;
        h = (h ^ static_cast<std::uint8_t>(f >> 8)) * 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}

// Returns -1 when the key is absent; find turns that into null and getValue into an empty string.
int UHashTable::indexOf(std::u16string_view key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? -1 : static_cast<int>(it->second);
}

UString UHashTable::getKey(int index) const
{
    return index >= 0 && index < getCount() ? m_items[static_cast<std::size_t>(index)].m_key : UString();
}

UString UHashTable::getValue(int index) const
{
    return index >= 0 && index < getCount() ? m_items[static_cast<std::size_t>(index)].m_value : UString();
}

UString UHashTable::getValue(std::u16string_view key) const
{
    const UHashTableItem* item = find(key);
    return item ? item->m_value : UString();
}

// Returns 1 when the pair was added and 0 when an existing value was replaced; a replaced key
// keeps its position.
int UHashTable::setValue(const UString& key, const UString& value)
{
    if (UHashTableItem* item = find(key.view())) {
        item->m_value = value;
        return 0;
    }
    append(key, value);
    return 1;
}

void UHashTable::append(const UString& key, const UString& value)
{
    m_items.emplace_back(key, value);
    try {
        // If the key is already indexed, try_emplace keeps the older position, so the new item is
        // stored but lookups still reach the first item with that key.
        m_index.try_emplace(m_items.back().m_key, m_items.size() - 1);
    } catch (...) {
        // Dropping the item again when indexing throws keeps vector and index from disagreeing.
        m_items.pop_back();
        throw;
    }
}

void UHashTable::copyFrom(const UHashTable& other)
{
    // Copied first: other may be this list, which grows below.
    const std::vector<UHashTableItem> copy = other.m_items;
    // Reserving once keeps the appends below from reallocating the vector part way through; keys
    // already present are appended again, not merged.
    m_items.reserve(m_items.size() + copy.size());
    for (const UHashTableItem& item : copy)
        append(item.m_key, item.m_value);
}

void UHashTable::clear() noexcept
{
    m_items.clear();
    m_index.clear();
}

UString UHashTable::toString() const
{
    // Each pair becomes one "key=value" line in insertion order, e.g. a:1 and b:2 give
    // "a=1\nb=2\n"; an empty table gives an empty string.
    UString out;
    for (const UHashTableItem& item : m_items) {
        out += item.m_key;
        out += u'=';
        out += item.m_value;
        out += u'\n';
    }
    return out;
}

int UPropertyList::parse(const UString& text)
{
    UPropertyList lines;
    // lines holds the raw lines under the keys "0", "1", and so on, the last line first.
    lines.splitToList(text, u'\n', UString());
    clear();
    // splitToList numbers lines from the end; apply them last to first so the first line wins.
    for (int i = 0; i < lines.getCount(); ++i) {
        UString key;
        UString value;
        split(lines.getValue(i), key, value, u':', false);
        setValue(key, value);
    }
    return getCount();
}

int UPropertyList::splitToList(const UString& text, char16_t separator, const UString& prefix)
{
    clear();
    // Cut from the end, as repeated splits at the last separator would, but over positions: the
    // rest is never copied, so a long text costs one pass. Trimming the rest between cuts only
    // drops blank pieces, which are skipped anyway.
    const std::u16string_view all = text.view();
    int counter = 0;
    std::size_t end = all.size();
    // For "a\n\n b " with prefix "L" the loop yields L0 = "b", skips the empty middle piece, then
    // L1 = "a" and returns 2; an empty text yields nothing and 0.
    for (;;) {
        // The rfind from end - 1 finds the separator that closes the current piece; end == 0 is
        // handled apart because end - 1 would wrap.
        const std::size_t at = end == 0 ? std::u16string_view::npos : all.rfind(separator, end - 1);
        const std::size_t begin = at == std::u16string_view::npos ? 0 : at + 1;
        std::u16string_view token = all.substr(begin, end - begin);
        while (!token.empty() && isWideSpace(token.front()))
            token.remove_prefix(1);
        while (!token.empty() && isWideSpace(token.back()))
            token.remove_suffix(1);
        if (!token.empty()) {
            // Keys are unique by construction: append without searching.
            append(UFormat(u"%s%d", prefix, counter), UString(token));
            ++counter;
        }
        if (at == std::u16string_view::npos)
            break;
        end = at;
    }
    return counter;
}

std::optional<int> UPropertyList::getInt(std::u16string_view key, int min, int max) const
{
    const UHashTableItem* item = find(key);
    if (!item)
        return std::nullopt;
    const std::optional<std::int64_t> value = parseInteger(item->m_value.view(), min, max);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<int> UPropertyList::getInt(std::u16string_view key) const { return getInt(key, INT_MIN, INT_MAX); }

int UPropertyList::getInt(std::u16string_view key, int defaultValue) const
{
    return getInt(key).value_or(defaultValue);
}

std::optional<std::uint32_t> UPropertyList::getUnsigned(std::u16string_view key, std::uint32_t max) const
{
    const UHashTableItem* item = find(key);
    if (!item)
        return std::nullopt;
    const std::optional<std::int64_t> value = parseInteger(item->m_value.view(), 0, max);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}
