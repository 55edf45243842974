/*
 * Holds a list of UString items, built by splitting text on one separator or by adding items one
 * at a time, with prefix lookup and bounds-checked access.
 */
#include "UStrings.h"

UStrings::UStrings(const UString& text, char16_t separator) : m_separator(separator)
{
    const std::u16string_view all = text.view();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = all.find(separator, start);
        const std::u16string_view piece = all.substr(start, end == std::u16string_view::npos ? end : end - start);
        // Only pieces empty before trimming are dropped, so with ',' as separator "a, ,b" gives
        // "a", an empty item and "b".
        if (!piece.empty()) {
            UString item(piece);
            item.Trim();
            m_items.push_back(item);
        }
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
}

int UStrings::add(const UString& text)
{
    m_items.push_back(text);
    return 0;
}

int UStrings::add(const char16_t* characters, int length)
{
    // A null pointer with length 0 adds an empty item.
    if (!characters && length > 0)
        return -1;
    m_items.emplace_back(characters, length);
    return 0;
}

int UStrings::findPrefixOf(std::u16string_view text) const
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (text.substr(0, m_items[i].view().size()) == m_items[i].view())
            return static_cast<int>(i);
    return -1;
}

UString UStrings::getAt(int index) const
{
    // An out-of-range index gives an empty string.
    return index >= 0 && index < getCount() ? m_items[static_cast<std::size_t>(index)] : UString();
}
