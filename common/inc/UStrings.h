#pragma once

#include "UObject.h"

#include <vector>

// A list of strings, usually the pieces of a separated text.
class UStrings : public UObject {
public:
    explicit UStrings(char16_t separator = u' ') : m_separator(separator) {}
    // Splits text at every separator, left to right; non-empty pieces are kept, trimmed.
    UStrings(const UString& text, char16_t separator);

    int add(const UString& text);
    int add(const char16_t* characters, int length);
    // The first item whose whole text is a prefix of text (an empty item matches anything), or -1.
    int findPrefixOf(std::u16string_view text) const;

    int getCount() const noexcept { return static_cast<int>(m_items.size()); }
    // Empty text outside the list.
    UString getAt(int index) const;
    char16_t separator() const noexcept { return m_separator; }

private:
    std::vector<UString> m_items;
    char16_t m_separator;
};
