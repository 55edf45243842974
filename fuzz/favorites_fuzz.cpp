// The resource list reply, parsed with the XML document the host uses (pugixml).

#include "FuzzSupport.h"
#include "PugiXmlDocument.h"
#include "UVandrel.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    // The static initializer installs the XML factory only on the first input.
    static const bool installed = [] {
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        return true;
    }();
    (void)installed;

    UPropertyList list;
    const int result = UVandrel::ParseFavorites(data, static_cast<int>(size), list);
    if (result != 0) {
        // A failure must be reported as a negative code.
        FUZZ_CHECK(result < 0);
        return 0;
    }
    // favCount entries, each with a name; nothing numbered beyond them.
    const UString countText = list.getValue(u"favCount");
    FUZZ_CHECK(!countText.IsEmpty());
    int count = 0;
    for (const char16_t c : countText.view()) {
        FUZZ_CHECK(c >= u'0' && c <= u'9');
        count = count * 10 + (c - u'0');
        // Bounding the count by the input size keeps it from overflowing and keeps the loop below
        // short.
        FUZZ_CHECK(count <= static_cast<int>(size));
    }
    // Each entry numbered 0 to count - 1 needs a name that is not empty, plus parameters and a
    // caption.
    for (int k = 0; k < count; ++k) {
        FUZZ_CHECK(!list.getValue(UFormat(u"favName%d", k)).IsEmpty());
        FUZZ_CHECK(list.contains(UFormat(u"favParams%d", k)));
        FUZZ_CHECK(list.contains(UFormat(u"favCaption%d", k)));
    }
    // No entry may exist past favCount.
    FUZZ_CHECK(!list.contains(UFormat(u"favName%d", count)));
    return 0;
}
