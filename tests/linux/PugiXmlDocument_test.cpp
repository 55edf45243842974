// The XML document on pugixml.

#include "PugiXmlDocument.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Lists the names of the element's direct children in order, in UTF-8 so that a failed comparison
// prints readably.
std::vector<std::string> childNames(const XmlElement& element)
{
    std::vector<std::string> names;
    for (const auto& c : element.children())
        names.push_back(u8(c->name()));
    return names;
}

TEST(PugiXmlDocument, WalksElementsAttributesAndText)
{
    PugiXmlDocument doc;
    // The declared encoding is iso-8859-1, yet the text arrives as UTF-16. It also holds a
    // comment, loose text between elements, an entity reference, nested markup and a CDATA
    // section.
    doc.loadXml(u"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
                u"<root a=\"1\"><!-- note -->\n"
                u"  <favorites type=\"VPN\">\n"
                u"    <favorite><name>na &amp; me</name><caption>A <b>bold</b> <![CDATA[<raw>]]></caption></favorite>\n"
                u"    text between\n"
                u"    <favorite/>\n"
                u"  </favorites>\n"
                u"  <favorites type=\"second\"/>\n"
                u"</root>");
    const auto root = doc.root();
    ASSERT_TRUE(root);
    EXPECT_EQ(u8(root->name()), "root");
    EXPECT_EQ(u8(root->attribute(u"a").value_or(u"?")), "1");
    EXPECT_FALSE(root->attribute(u"missing").has_value());
    // Only elements are counted: the comment and whitespace under root, and "text between" under
    // favorites, do not show up as children.
    EXPECT_EQ(childNames(*root), (std::vector<std::string>{"favorites", "favorites"}));

    // The first match in document order, so the "VPN" element and not the "second" one.
    const auto favorites = doc.firstElementByName(u"favorites");
    ASSERT_TRUE(favorites);
    EXPECT_EQ(u8(favorites->attribute(u"type").value_or(u"?")), "VPN");
    EXPECT_EQ(childNames(*favorites), (std::vector<std::string>{"favorite", "favorite"}));

    const auto entries = favorites->children();
    const auto& first = entries.at(0);
    ASSERT_TRUE(first->child(u"name"));
    EXPECT_EQ(u8(first->child(u"name")->innerText()), "na & me");
    // Inner text joins the text of nested elements and CDATA in order: "A " + "bold" + " " +
    // "<raw>".
    EXPECT_EQ(u8(first->child(u"caption")->innerText()), "A bold <raw>");
    EXPECT_FALSE(first->child(u"params"));
    EXPECT_EQ(u8(entries.at(1)->innerText()), "");

    EXPECT_TRUE(doc.firstElementByName(u"root"));
    // Names must match whole; "fav" finds nothing, although it is a prefix of "favorites".
    EXPECT_FALSE(doc.firstElementByName(u"fav"));
}

TEST(PugiXmlDocument, KeepsTextBeyondAscii)
{
    PugiXmlDocument doc;
    // A character outside the basic plane and a numeric character reference; both must come back
    // as UTF-16.
    doc.loadXml(u"<r k=\"\u00e9\u20ac\"><t>\U0001F600 &#x263A; \u00fc</t></r>");
    EXPECT_EQ(doc.root()->attribute(u"k").value_or(u""), u"\u00e9\u20ac");
    EXPECT_EQ(doc.root()->child(u"t")->innerText(), u"\U0001F600 \u263A \u00fc");
}

TEST(PugiXmlDocument, DeclaredEntitiesAreNeverExpanded)
{
    PugiXmlDocument doc;
    doc.loadXml(u"<!DOCTYPE r [<!ENTITY boom \"BOOM\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
                u"<r><a>&boom;</a><b>&ext;</b></r>");
    // An entity declared in the DOCTYPE stays as its literal reference, so neither the internal
    // nor the external one is read.
    EXPECT_EQ(u8(doc.root()->child(u"a")->innerText()), "&boom;");
    EXPECT_EQ(u8(doc.root()->child(u"b")->innerText()), "&ext;");
}

TEST(PugiXmlDocument, MalformedTextThrowsAndLeavesNoDocument)
{
    const char16_t* bad[] = {u"", u"   ", u"<a><b></a>", u"<a>", u"plain text", u"<a x=1/>"};
    for (const char16_t* text : bad) {
        PugiXmlDocument doc;
        // A valid document is loaded first, so the check at the end shows that a failed load also
        // drops what was there before.
        doc.loadXml(u"<old/>");
        try {
            doc.loadXml(text);
            ADD_FAILURE() << "accepted: " << u8(text);
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), WEB_E_INVALID_XML_HR) << u8(text);
            EXPECT_NE(u8(e.message()).find("XML parse error"), std::string::npos);
        }
        // After a failed load, `root()` is empty rather than the old `<old/>`.
        EXPECT_FALSE(doc.root()) << u8(text);
    }
}

TEST(PugiXmlDocument, FactoryMakesIndependentDocuments)
{
    // The previous factory is kept and put back at the end, so later tests see the process as it
    // was.
    auto previous = setXmlDocumentFactory([] { return makePugiXmlDocument(); });
    auto one = createXmlDocument();
    auto two = createXmlDocument();
    one->loadXml(u"<one/>");
    two->loadXml(u"<two/>");
    EXPECT_EQ(u8(one->root()->name()), "one");
    EXPECT_EQ(u8(two->root()->name()), "two");
    // With no factory installed, creating a document throws instead of returning nothing.
    setXmlDocumentFactory({});
    EXPECT_THROW(createXmlDocument(), PlatformException);
    setXmlDocumentFactory(std::move(previous));
}

} // namespace
