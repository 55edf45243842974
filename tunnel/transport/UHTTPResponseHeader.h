#pragma once
// The header of an HTTP reply: status line, protocol version, header items and status code.

#include "UPropertyList.h"

#include <cstdint>
#include <vector>

class UHTTPResponseHeader : public UObject {
public:
    UHTTPResponseHeader() { m_bytes.reserve(128); }

    // Parses the bytes of a reply header (each byte one character). The first line is the status
    // line, upper-cased; each following line with a colon up to the first empty line adds an item
    // (name before the first colon, value after it up to the LF, both untouched). 0 when nothing
    // was parsed: no bytes, or no status line of the form "<version> <three-digit code 100-999>".
    int parse(const unsigned char* bytes, int count);
    // Nonzero when an item's name equals name (both sides upper-cased); value gets its value.
    int getHeader(std::u16string_view name, UString& value) const;

    // The upper-cased status line, without its line end.
    const UString& getStatusText() const noexcept { return m_statusLine; }
    const UString& getProtocolVersion() const noexcept { return m_version; }
    int getStatusCode() const noexcept { return m_statusCode; }
    const std::vector<KeyValue>& getItems() const noexcept { return m_items; }

private:
    std::vector<unsigned char> m_bytes;
    UString m_statusLine;
    UString m_version;
    std::vector<KeyValue> m_items;
    int m_statusCode = 0;
};
