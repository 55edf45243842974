#pragma once

#include "UObject.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

class UHashTableItem : public UObject {
public:
    UHashTableItem() = default;
    UHashTableItem(UString key, UString value) : m_key(std::move(key)), m_value(std::move(value)) {}
    UString m_key;
    UString m_value;
};

// An ordered list of text key/value pairs with case-insensitive keys; the first match wins.
// Items keep their insertion order; an index from each key (case-folded) to its first item makes
// lookups and inserts constant-time on average, so lists from the gateway may be long.
// The key of an item found is not to be changed through the pointer: the index would not follow.
class UHashTable : public UObject {
public:
    UHashTableItem* find(std::u16string_view key);
    const UHashTableItem* find(std::u16string_view key) const;
    int indexOf(std::u16string_view key) const;
    int getCount() const noexcept { return static_cast<int>(m_items.size()); }
    // Empty text outside the list.
    UString getKey(int index) const;
    UString getValue(int index) const;
    UString getValue(std::u16string_view key) const;
    bool contains(std::u16string_view key) const { return indexOf(key) >= 0; }
    // Replaces the value of an existing key (keeping the stored key's spelling): 0; appends: 1.
    int setValue(const UString& key, const UString& value);
    // Appends copies of every item of other, in order.
    void copyFrom(const UHashTable& other);
    // "key=value\n" per item.
    UString toString() const;
    void clear() noexcept;

protected:
    // Appends an item without looking for its key first; where the key is there already, the
    // earlier item stays the one found.
    void append(const UString& key, const UString& value);

private:
    // Hash and equality under the case folding of equalsNoCase, so a lookup needs no folded copy.
    struct FoldedHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view key) const noexcept;
    };
    struct FoldedEqual {
        using is_transparent = void;
        bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return equalsNoCase(a, b); }
    };

    std::vector<UHashTableItem> m_items;
    // Each distinct key (as first stored) to the index of its first item.
    std::unordered_map<UString, std::size_t, FoldedHash, FoldedEqual> m_index;
};
