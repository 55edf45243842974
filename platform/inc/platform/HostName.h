#pragma once
// A host as the profile or the gateway names it: a DNS name or an IPv4/IPv6 literal.

#include <string>
#include <utility>

namespace platform {

// RawName is the text as given. CanonicalName is the form used to connect and compare: the raw
// name with ASCII letters in lower case, or what the creator supplies. An empty canonical name
// means the name could not be made canonical (the connect driver reports such a host as
// unresolvable).
class HostName {
public:
    HostName() = default;
    explicit HostName(std::u16string rawName) : m_rawName(std::move(rawName)), m_canonicalName(canonicalOf(m_rawName))
    {
    }
    HostName(std::u16string rawName, std::u16string canonicalName)
        : m_rawName(std::move(rawName)), m_canonicalName(std::move(canonicalName))
    {
    }

    const std::u16string& rawName() const noexcept { return m_rawName; }
    const std::u16string& canonicalName() const noexcept { return m_canonicalName; }

    friend bool operator==(const HostName&, const HostName&) = default;

private:
    static std::u16string canonicalOf(std::u16string text)
    {
        for (char16_t& c : text)
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
        return text;
    }

    std::u16string m_rawName;
    std::u16string m_canonicalName;
};

} // namespace platform
