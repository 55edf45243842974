/*
 * Feeds redactForLog a table of header lines, URLs, request lines, form bodies and raw header
 * blocks, and compares each result with the text expected once secret values are replaced by three
 * stars.
 */
#include "IUErrorLog.h"
#include "LogCapture.h"
#include "URedact.h"
#include "Utf.h"

#include <gtest/gtest.h>

namespace {

struct RedactCase {
    const char16_t* text;
    const char16_t* expected;
};

TEST(RedactForLog, HidesSecretsAndKeepsTheRest)
{
    // The cases show the rules: every Cookie value is hidden but only the first Set-Cookie value,
    // so its attributes stay; Authorization headers lose scheme and value alike; parameter names
    // match in any case but only whole, so mysess, session_type and possess stay; an empty value
    // is left empty; and line ends are kept as they were.
    const RedactCase cases[] = {
        // Header lines: cookies and credentials.
        {u"Cookie: ZEVIvuvuvi=abc; VHOST=portal", u"Cookie: ZEVIvuvuvi=***; VHOST=***"},
        {u"cookie: ZEVIvuvuvi=abc", u"cookie: ZEVIvuvuvi=***"},
        {u"Cookie: bare", u"Cookie: ***"},
        {u"Set-Cookie: ZEVIvuvuvi=abc; path=/; secure", u"Set-Cookie: ZEVIvuvuvi=***; path=/; secure"},
        {u"Set-Cookie: other=1; path=/sess=x", u"Set-Cookie: other=***; path=/sess=x"},
        {u"Authorization: Basic dXNlcjpwYXNz", u"Authorization: ***"},
        {u"Proxy-Authorization: Negotiate abc\r\n", u"Proxy-Authorization: ***\r\n"},
        {u"User-Agent: UA=1", u"User-Agent: UA=1"},
        // URLs and request lines: token, signature and session parameters.
        {u"https://gw:443/my.logon.php3?outform=xml&pre_inspection=c2Vzc2lvbj0mZGV2aWNl+/==&check=1&unique=0a1b",
         u"https://gw:443/my.logon.php3?outform=xml&pre_inspection=***&check=1&unique=0a1b"},
        {u"GET /myvpn?sess=0123abcd&hdlc_framing=no&ipv4=yes HTTP/1.0",
         u"GET /myvpn?sess=***&hdlc_framing=no&ipv4=yes HTTP/1.0"},
        {u"GET /tunnel?host=10.0.0.1&port=443&sess=s1 HTTP/1.0", u"GET /tunnel?host=10.0.0.1&port=443&sess=*** HTTP/1.0"},
        {u"/x?Token=t&SIGNATURE=s&session=q", u"/x?Token=***&SIGNATURE=***&session=***"},
        // Form bodies.
        {u"username=bob&password=p%40ss&login=Logon&client_data=cd1", u"username=bob&password=***&login=Logon&client_data=***"},
        // Names that merely end like a secret stay.
        {u"/x?mysess=1&session_type=2&possess=3", u"/x?mysess=1&session_type=2&possess=3"},
        // An empty value stays empty.
        {u"/x?sess=&a=1", u"/x?sess=&a=1"},
        // A raw reply header block, line by line.
        {u"HTTP/1.0 200 OK\r\nSet-Cookie: ZEVIvuvuvi=s9; path=/\r\nX-VPN-client-IP: 10.1.1.2\r\n\r\n",
         u"HTTP/1.0 200 OK\r\nSet-Cookie: ZEVIvuvuvi=***; path=/\r\nX-VPN-client-IP: 10.1.1.2\r\n\r\n"},
        {u"", u""},
    };
    // Both sides are turned into UTF-8 so a mismatch prints readably, and the streamed input names
    // the failing case.
    for (const RedactCase& c : cases)
        EXPECT_EQ(u8(redactForLog(c.text)), u8(c.expected)) << u8(c.text);
}

} // namespace
