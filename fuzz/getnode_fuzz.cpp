// The gateway client's element lookup in reply texts.
// Input: "<index digit><tag>\n<text>" (no newline: empty tag, the whole input is the text).

#include "FuzzSupport.h"
#include "UVandrel.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view head, body;
    split(input, '\n', head, body);
    int index = 0;
    if (!head.empty() && head[0] >= '0' && head[0] <= '9') {
        index = head[0] - '0';
        head.remove_prefix(1);
    }
    const UString tag = latin1(head);
    const UString text = UString::fromUtf8(body);
    const UString def(u"\u2400default\u2400");

    const UString found = UVandrel::getNode(text, tag, index, def);
    if (found == def && text.Find(def.view()) < 0)
        return 0;

    // What comes back lies between an opening tag (with or without attributes) and the closing one.
    const UString close = UString(u"</") + tag.view() + u">";
    FUZZ_CHECK(found.Find(close.view()) < 0);
    const UString plain = UString(u"<") + tag.view() + u">" + found.view() + close.view();
    const UString withAttributes = UString(u"<") + tag.view() + u" " + found.view() + close.view();
    FUZZ_CHECK(text.Find(plain.view()) >= 0 || text.Find(withAttributes.view()) >= 0);
    return 0;
}
