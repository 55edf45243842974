// URL splitting and percent-encoding.

#include "FuzzSupport.h"
#include "UConvert.h"
#include "UEncoding.h"

using namespace fuzzsupport;

namespace {

// Seeds the outputs with sentinels so a refused URL can be shown to leave them untouched. The path
// may be found in the URL without its leading slash.
void checkParse(const UString& url)
{
    const UString hostBefore(u"unchanged-host");
    const UString pathBefore(u"unchanged-path");
    // Neither sentinel is a valid scheme or port, so any write to them is visible.
    int scheme = -7;
    int port = -9;
    UString host = hostBefore;
    UString path = pathBefore;
    if (!parseURL(url, scheme, host, path, port)) {
        // A refused text leaves every output as it was.
        FUZZ_CHECK(scheme == -7 && port == -9 && host == hostBefore && path == pathBefore);
        return;
    }
    FUZZ_CHECK(scheme >= URL_SCHEME_HTTP && scheme <= URL_SCHEME_FILE);
    FUZZ_CHECK(port >= 0 && port <= 65535);
    if (scheme == URL_SCHEME_FILE) {
        FUZZ_CHECK(host.Find(u'/') < 0 && host.Find(u'\\') < 0);
        FUZZ_CHECK(path.IsEmpty() || path[0] == u'\\');
        return;
    }
    // Neither path nor query nor fragment nor user information stays in the host.
    FUZZ_CHECK(host.view().find_first_of(u"/?#@") == std::u16string_view::npos);
    FUZZ_CHECK(!path.IsEmpty() && path[0] == u'/');
    // The host and the path are pieces of the URL.
    FUZZ_CHECK(url.Find(host.view()) >= 0);
    FUZZ_CHECK(url.Find(path.view()) >= 0 || url.Find(path.view().substr(1)) >= 0);
}

// Each UTF-8 byte of the text must become exactly "%" plus two upper-case hex digits; for example
// "é", UTF-8 C3 A9, gives "%C3%A9", six characters for two bytes.
void checkEncode(const UString& text)
{
    const UString encoded = urlEncodeAll(text);
    const std::string utf8 = UUTF8String(text).str();
    FUZZ_CHECK(encoded.GetLength() == static_cast<int>(utf8.size() * 3));
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto hex = [&](char16_t c) -> int {
            if (c >= u'0' && c <= u'9')
                return c - u'0';
            if (c >= u'A' && c <= u'F')
                return c - u'A' + 10;
            // Lower-case digits or any other character fail the run.
            fail("not upper-case hexadecimal", __FILE__, __LINE__);
        };
        const int at = static_cast<int>(i * 3);
        FUZZ_CHECK(encoded[at] == u'%');
        FUZZ_CHECK((hex(encoded[at + 1]) << 4 | hex(encoded[at + 2])) == static_cast<unsigned char>(utf8[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    // The same bytes are checked twice: read as Latin-1, one character per byte, then as UTF-16.
    const UString narrow = latin1(data, size);
    checkParse(narrow);
    checkEncode(narrow);
    const UString wide = utf16(data, size);
    checkParse(wide);
    checkEncode(wide);
    return 0;
}
