// IPv4/IPv6 address, netmask and subnet texts: whatever parses prints and parses back to the same
// value, and masks and prefix lengths stay within their family's bounds.

#include "FuzzSupport.h"
#include "UException.h"
#include "UIPAddress.h"
#include "UIPv4Address.h"
#include "UIPv4Netmask.h"
#include "UIPv6Address.h"
#include "UIPv6AddressExpanded.h"
#include "UIPv6NetmaskExpanded.h"
#include "UIPvXSubnet.h"

#include <algorithm>
#include <optional>

using namespace fuzzsupport;

namespace {

// The parsed value, or nullopt when the parser refused the text with a UException.
template <class Parse>
auto attempt(Parse parse) -> std::optional<decltype(parse())>
{
    try {
        return parse();
    } catch (const UException&) {
        return std::nullopt;
    }
}

void checkText(const UString& text)
{
    bool ok = false;
    // A refused text must leave the result at zero; an accepted one must print as a text that
    // parses back to the same value.
    const std::uint32_t v4 = parseIPv4(text.view(), ok);
    if (ok) {
        bool again = false;
        FUZZ_CHECK(parseIPv4(ipv4ToString(v4).view(), again) == v4 && again);
    } else {
        FUZZ_CHECK(v4 == 0);
    }

    // Each parser that throws UException counts as a refusal; any value it accepts must survive
    // printing with toString and parsing again.
    if (const auto a = attempt([&] { return UIPv4Address::parse(text); }))
        FUZZ_CHECK(UIPv4Address::parse(a->toString()) == *a);

    if (const auto m = attempt([&] { return UIPv4Netmask::parse(text); })) {
        // The prefix length is the netmask's bit count; rebuilding the mask from it must give the
        // same mask.
        const unsigned int prefix = m->asCiscoValue();
        FUZZ_CHECK(prefix <= 32);
        FUZZ_CHECK(UIPv4Netmask::fromCiscoValue(prefix) == *m);
        FUZZ_CHECK(UIPv4Netmask::parse(m->toString()) == *m);
    }

    // Without "::" the text must already be expanded and comes back unchanged; with it, no "::"
    // may remain.
    if (const auto expanded = attempt([&] { return UIPv6Address::Expand(text); })) {
        if (text.Find(u"::") < 0)
            FUZZ_CHECK(*expanded == text);
        else
            FUZZ_CHECK(expanded->Find(u"::") < 0);
    }

    if (const auto a = attempt([&] { return UIPv6AddressExpanded::parse(text); }))
        FUZZ_CHECK(UIPv6AddressExpanded::parse(a->toString()) == *a);

    if (const auto m = attempt([&] { return UIPv6NetmaskExpanded::parse(text); })) {
        const unsigned int prefix = m->asCiscoValue();
        FUZZ_CHECK(prefix <= 128);
        FUZZ_CHECK(UIPv6NetmaskExpanded::fromCiscoValue(prefix) == *m);
        FUZZ_CHECK(UIPv6NetmaskExpanded::parse(m->toString()) == *m);
    }

    // The text is parsed as a subnet of each family in turn; an accepted one reports that family
    // and a prefix within its bound, 32 or 128.
    for (const auto family : {UIPvXSubnet::Family::IPv4, UIPvXSubnet::Family::IPv6}) {
        const auto s = attempt([&] { return UIPvXSubnet::parse(text, family); });
        if (!s)
            continue;
        FUZZ_CHECK(s->family() == family);
        const unsigned int prefix = s->prefixLength();
        FUZZ_CHECK(prefix <= (family == UIPvXSubnet::Family::IPv4 ? 32u : 128u));
        FUZZ_CHECK(UIPvXSubnet::parse(s->toString(), family) == *s);
    }
}

void checkMaskBytes(const std::uint8_t* data, std::size_t size)
{
    UIPv6Bytes mask{};
    // Short input leaves the remaining mask bytes zero.
    std::copy_n(data, std::min(size, mask.size()), mask.begin());
    // The sentinel -5 shows whether mask2plen wrote the length: a refused mask must leave it
    // untouched.
    int length = -5;
    if (mask2plen(&mask, &length)) {
        FUZZ_CHECK(length >= 0 && length <= 128);
        // An accepted length must rebuild the very same mask bytes.
        FUZZ_CHECK(UIPv6NetmaskExpanded::fromCiscoValue(static_cast<unsigned int>(length)).bytes() == mask);
    } else {
        FUZZ_CHECK(length == -5);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    // The same bytes are tried both as Latin-1 text and as UTF-16 text.
    checkText(latin1(data, size));
    checkText(utf16(data, size));
    checkMaskBytes(data, size);
    return 0;
}
