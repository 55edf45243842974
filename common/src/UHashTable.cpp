#include "UHashTable.h"

#include "UConvert.h"
#include "UPropertyList.h"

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

int UHashTable::indexOf(std::u16string_view key) const
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (equalsNoCase(m_items[i].m_key.view(), key))
            return static_cast<int>(i);
    return -1;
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

int UHashTable::setValue(const UString& key, const UString& value)
{
    if (UHashTableItem* item = find(key.view())) {
        item->m_value = value;
        return 0;
    }
    m_items.emplace_back(key, value);
    return 1;
}

void UHashTable::copyFrom(const UHashTable& other)
{
    if (&other == this) {
        const std::vector<UHashTableItem> copy = m_items;
        m_items.insert(m_items.end(), copy.begin(), copy.end());
        return;
    }
    m_items.insert(m_items.end(), other.m_items.begin(), other.m_items.end());
}

UString UHashTable::toString() const
{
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
    UString rest(text);
    rest.Trim();
    if (rest.IsEmpty())
        return 0;
    int counter = 0;
    auto store = [&](const UString& token) {
        // Keys are unique by construction: append without searching.
        m_items.emplace_back(UFormat(u"%s%d", prefix, counter), token);
        ++counter;
    };
    for (;;) {
        UString left;
        UString token;
        if (split(rest, left, token, separator, true) < 0) {
            if (!rest.IsEmpty())
                store(rest);
            break;
        }
        if (!token.IsEmpty())
            store(token);
        rest = left;
    }
    return counter;
}
