/*
 * Hides secret values, line by line, in text bound for a log. A header line naming credentials or
 * cookies is handled by redactHeaderLine; every other line goes to redactPairs, which masks the
 * values of listed keys wherever they appear as key=value. Hidden values become "***", while keys,
 * separators and line ends are kept.
 */
#include "URedact.h"

#include <array>

namespace {

constexpr std::u16string_view kHidden = u"***";

// Parameters whose values carry tokens, signatures, sessions or passwords.
constexpr std::array<std::u16string_view, 14> kSecretKeys = {
    u"pre_inspection", u"sess",     u"session", u"sessionid", u"token",       u"signature",  u"password",
    u"passwd",         u"pwd",      u"secret",  u"client_data", u"ZEVIvuvuvi", u"MRHSession", u"auth",
};

bool isSecretKey(std::u16string_view key)
{
    for (std::u16string_view secret : kSecretKeys)
        if (equalsNoCase(key, secret))
            return true;
    return false;
}

bool isKeyChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-' || c == u'.';
}

bool endsValue(char16_t c) { return c == u'&' || c == u';' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// key=value pairs anywhere in the line (query, form body, cookie list): secret values hidden.
void redactPairs(std::u16string_view line, UString& out)
{
    std::size_t i = 0;
    while (i < line.size()) {
        // A key starts at the line start or after a separator.
        const bool atStart = i == 0 || !isKeyChar(line[i - 1]);
        if (atStart && isKeyChar(line[i])) {
            std::size_t keyEnd = i;
            while (keyEnd < line.size() && isKeyChar(line[keyEnd]))
                ++keyEnd;
            if (keyEnd < line.size() && line[keyEnd] == u'=' && isSecretKey(line.substr(i, keyEnd - i))) {
                out += line.substr(i, keyEnd + 1 - i);
                std::size_t valueEnd = keyEnd + 1;
                while (valueEnd < line.size() && !endsValue(line[valueEnd]))
                    ++valueEnd;
                // An empty value, as in "token=&", gets no marker.
                if (valueEnd > keyEnd + 1)
                    out += kHidden;
                i = valueEnd;
                continue;
            }
            // A non-secret key is copied whole so the scan resumes after it, not inside it.
            out += line.substr(i, keyEnd - i);
            i = keyEnd;
            continue;
        }
        out += line[i];
        ++i;
    }
}

// "Name: value" lines whose value is a credential or a cookie list; false for any other line.
bool redactHeaderLine(std::u16string_view line, UString& out)
{
    const std::size_t colon = line.find(u':');
    // colon == 0 rejects lines such as ":x"; names with characters outside isKeyChar, spaces
    // included, are not treated as headers.
    if (colon == std::u16string_view::npos || colon == 0)
        return false;
    std::u16string_view name = line.substr(0, colon);
    for (char16_t c : name)
        if (!isKeyChar(c))
            return false;
    const bool credential = equalsNoCase(name, u"Authorization") || equalsNoCase(name, u"Proxy-Authorization");
    const bool cookie = equalsNoCase(name, u"Cookie");
    const bool setCookie = equalsNoCase(name, u"Set-Cookie") || equalsNoCase(name, u"Set-Cookie2");
    if (!credential && !cookie && !setCookie)
        return false;

    std::u16string_view value = line.substr(colon + 1);
    std::size_t lead = 0;
    while (lead < value.size() && (value[lead] == u' ' || value[lead] == u'\t'))
        ++lead;
    std::u16string_view tail;  // the line end, kept
    std::size_t end = value.size();
    // The trailing CR/LF is cut off here and appended after the masked value.
    while (end > lead && (value[end - 1] == u'\r' || value[end - 1] == u'\n'))
        --end;
    tail = value.substr(end);
    out += line.substr(0, colon + 1);
    out += value.substr(0, lead);
    value = value.substr(lead, end - lead);

    if (credential) {
        if (!value.empty())
            out += kHidden;
        out += tail;
        return true;
    }
    // Cookie: every pair's value; Set-Cookie: the first pair's value (the rest are attributes).
    bool first = true;
    std::size_t start = 0;
    // The <= lets a trailing ';' still yield a last, empty part, so "a=1;" keeps its semicolon.
    while (start <= value.size()) {
        std::size_t stop = value.find(u';', start);
        if (stop == std::u16string_view::npos)
            stop = value.size();
        const std::u16string_view part = value.substr(start, stop - start);
        if (!first)
            out += u';';
        const std::size_t eq = part.find(u'=');
        // Example: Cookie "a=1; b" gives "a=***; ***", while Set-Cookie "id=9; Path=/" gives
        // "id=***; Path=/".
        if ((cookie || first) && eq != std::u16string_view::npos) {
            out += part.substr(0, eq + 1);
            out += kHidden;
        } else if (cookie && part.find_first_not_of(u' ') != std::u16string_view::npos) {
            out += part.substr(0, part.find_first_not_of(u' '));
            out += kHidden;  // a bare value without a name
        } else {
            out += part;
        }
        first = false;
        start = stop + 1;
    }
    out += tail;
    return true;
}

} // namespace

UString redactForLog(std::u16string_view text)
{
    UString out;
    std::size_t start = 0;
    // Each line keeps its '\n', so output lines match input lines one for one.
    while (start < text.size()) {
        std::size_t end = text.find(u'\n', start);
        end = end == std::u16string_view::npos ? text.size() : end + 1;
        const std::u16string_view line = text.substr(start, end - start);
        if (!redactHeaderLine(line, out))
            redactPairs(line, out);
        start = end;
    }
    return out;
}
