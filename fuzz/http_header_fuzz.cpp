// The HTTP reply header record: any bytes, as they arrive from the gateway.

#include "FuzzSupport.h"
#include "UHTTPResponseHeader.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    UHTTPResponseHeader header;
    // A record that parsed once is parsed over; nothing of the first may survive.
    header.parse(reinterpret_cast<const unsigned char*>("HTTP/1.0 200 OK\r\nStale: 1\r\n\r\n"), 30);
    const int result = header.parse(data, static_cast<int>(size));
    if (size == 0) {
        FUZZ_CHECK(result == 0);
        return 0;
    }

    FUZZ_CHECK(result == 0 || result == 1);
    if (result == 1) {
        FUZZ_CHECK(header.getStatusCode() >= 100 && header.getStatusCode() <= 999);
        FUZZ_CHECK(!header.getProtocolVersion().IsEmpty());
    } else {
        FUZZ_CHECK(header.getStatusCode() == 0);
    }
    const UString input = latin1(data, size);
    const UString& status = header.getStatusText();
    FUZZ_CHECK(status.Find(u'\n') < 0);
    FUZZ_CHECK(status.GetLength() <= input.GetLength());

    UString value;
    bool staleSeen = false;
    for (const KeyValue& item : header.getItems()) {
        // An item is one line: its name holds no colon, neither holds a line end.
        FUZZ_CHECK(item.m_key.Find(u':') < 0 && item.m_key.Find(u'\n') < 0 && item.m_value.Find(u'\n') < 0);
        UString line = item.m_key;
        line += u":";
        line += item.m_value;
        FUZZ_CHECK(input.Find(line.view()) >= 0);
        // Lookup finds an item of that name (the first, which may carry another value).
        FUZZ_CHECK(header.getHeader(item.m_key.view(), value) == 1);
        staleSeen = staleSeen || (item.m_key == u"Stale" && item.m_value == u" 1\r" && input.Find(u"Stale: 1\r") < 0);
    }
    FUZZ_CHECK(!staleSeen);
    return 0;
}
