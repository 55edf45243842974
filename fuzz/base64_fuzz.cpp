// Base64: decoding any text, and encoding bytes or text and decoding them back.

#include "FuzzSupport.h"
#include "UConvert.h"
#include "UEncoding.h"

using namespace fuzzsupport;

namespace {

bool inAlphabet(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
           c == u'/';
}

void decodeText(const UString& text)
{
    Bytes bytes = {0xAA};  // decoding appends
    const int n = base64Decode(text.view(), bytes);
    std::size_t alphabet = 0;
    for (const char16_t c : text.view())
        alphabet += inAlphabet(c) ? 1 : 0;
    FUZZ_CHECK(n >= 0 && static_cast<std::size_t>(n) == bytes.size() - 1 && bytes[0] == 0xAA);
    FUZZ_CHECK(static_cast<std::size_t>(n) == alphabet * 6 / 8);
    // What was decoded encodes to the same alphabet characters, up to the bits of a cut group.
    if (n > 0) {
        UString again;
        base64Encode(bytes.data() + 1, n, again);
        Bytes back;
        base64Decode(again.view(), back);
        FUZZ_CHECK(back == Bytes(bytes.begin() + 1, bytes.end()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();

    // Bytes round trip: the encoding is canonical and decodes to the input.
    UString encoded;
    const int chars = base64Encode(data, static_cast<int>(size), encoded);
    FUZZ_CHECK(static_cast<std::size_t>(chars) == (size + 2) / 3 * 4);
    FUZZ_CHECK(encoded.GetLength() == chars);
    Bytes decoded;
    FUZZ_CHECK(base64Decode(encoded.view(), decoded) == static_cast<int>(size));
    FUZZ_CHECK(decoded == Bytes(data, data + size));

    // Any text, as bytes and as UTF-16 code units.
    decodeText(latin1(data, size));
    const UString wide = utf16(data, size);
    decodeText(wide);

    // Text round trip: the decoded bytes are the text's UTF-8 form.
    const UString viaText = base64EncodeText(wide);
    Bytes textBytes;
    base64Decode(viaText.view(), textBytes);
    const UUTF8String utf8(wide);
    FUZZ_CHECK(std::string(textBytes.begin(), textBytes.end()) == utf8.str());
    return 0;
}
