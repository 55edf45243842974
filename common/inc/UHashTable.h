#pragma once

#include "UObject.h"

#include <vector>

class UHashTableItem : public UObject {
public:
    UHashTableItem() = default;
    UHashTableItem(UString key, UString value) : m_key(std::move(key)), m_value(std::move(value)) {}
    UString m_key;
    UString m_value;
};

// An ordered list of text key/value pairs with case-insensitive keys; the first match wins.
// Searched linearly: lists are short and keep their insertion order.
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
    void clear() noexcept { m_items.clear(); }

protected:
    std::vector<UHashTableItem> m_items;
};
