#pragma once

#include "UHashTable.h"

#include <cstdint>
#include <optional>
#include <string_view>

// The configuration carrier of channels and the result carrier of the gateway client.
class UPropertyList : public UHashTable {
public:
    // Replaces the list by the "key: value" lines of text; where a key occurs on several lines
    // the first wins. The number of items.
    int parse(const UString& text);
    // Replaces the list by the separator-delimited tokens of text, stored under prefix0 (the
    // last token), prefix1, ... (counted from the end); empty tokens are skipped. The count.
    int splitToList(const UString& text, char16_t separator, const UString& prefix);

    // Numbers in values, all read by parseInteger: a missing key and a bad value (not a number, or
    // outside the range) both give nothing, or the default. A caller to whom the two differ asks
    // contains() first.
    std::optional<int> getInt(std::u16string_view key) const;
    std::optional<int> getInt(std::u16string_view key, int min, int max) const;
    int getInt(std::u16string_view key, int defaultValue) const;
    std::optional<std::uint32_t> getUnsigned(std::u16string_view key, std::uint32_t max = UINT32_MAX) const;
};

// A plain key/value pair (HTTP headers).
class KeyValue : public UObject {
public:
    KeyValue() = default;
    KeyValue(UString key, UString value) : m_key(std::move(key)), m_value(std::move(value)) {}
    UString m_key;
    UString m_value;
};
