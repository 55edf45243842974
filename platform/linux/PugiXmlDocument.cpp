#include "PugiXmlDocument.h"

#include "platform/ErrorCodes.h"

#include <pugixml.hpp>

#include <string>

namespace platform {

namespace {

std::u16string toUtf16(const char* utf8)
{
    const std::wstring wide = pugi::as_wide(utf8 ? utf8 : ""); // UTF-32 on Linux
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        auto c = static_cast<char32_t>(w);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else if (c > 0x10FFFF) {
            out.push_back(u'\uFFFD');
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    return pugi::as_utf8(wide);
}

void appendText(const pugi::xml_node& node, std::string& out)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            appendText(child, out);
    }
}

class PugiXmlElement final : public XmlElement {
public:
    explicit PugiXmlElement(pugi::xml_node node) : m_node(node) {}

    std::u16string name() const override { return toUtf16(m_node.name()); }

    std::optional<std::u16string> attribute(std::u16string_view name) const override
    {
        const pugi::xml_attribute a = m_node.attribute(toUtf8(name).c_str());
        if (!a)
            return std::nullopt;
        return toUtf16(a.value());
    }

    std::u16string innerText() const override
    {
        std::string text;
        appendText(m_node, text);
        return toUtf16(text.c_str());
    }

    std::vector<std::unique_ptr<XmlElement>> children() const override
    {
        std::vector<std::unique_ptr<XmlElement>> out;
        for (pugi::xml_node child = m_node.first_child(); child; child = child.next_sibling())
            if (child.type() == pugi::node_element)
                out.push_back(std::make_unique<PugiXmlElement>(child));
        return out;
    }

    std::unique_ptr<XmlElement> child(std::u16string_view name) const override
    {
        const pugi::xml_node c = m_node.child(toUtf8(name).c_str());
        return c ? std::make_unique<PugiXmlElement>(c) : nullptr;
    }

private:
    pugi::xml_node m_node;
};

} // namespace

PugiXmlDocument::PugiXmlDocument() : m_document(std::make_unique<pugi::xml_document>()) {}

PugiXmlDocument::~PugiXmlDocument() = default;

void PugiXmlDocument::loadXml(std::u16string_view text)
{
    m_document->reset();
    // parse_doctype stays off: a DOCTYPE and its internal subset are skipped, never interpreted.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute |
                             pugi::parse_ws_pcdata;
    const pugi::xml_parse_result result =
        m_document->load_buffer(text.data(), text.size() * sizeof(char16_t), options, pugi::encoding_utf16);
    if (!result) {
        m_document->reset();
        throw PlatformException(WEB_E_INVALID_XML_HR, u"XML parse error: " + toUtf16(result.description()) +
                                                          u" at offset " +
                                                          toUtf16(std::to_string(result.offset).c_str()));
    }
}

std::unique_ptr<XmlElement> PugiXmlDocument::root() const
{
    const pugi::xml_node element = m_document->document_element();
    return element ? std::make_unique<PugiXmlElement>(element) : nullptr;
}

std::unique_ptr<XmlElement> PugiXmlDocument::firstElementByName(std::u16string_view name) const
{
    const std::string wanted = toUtf8(name);
    const pugi::xml_node found = m_document->find_node(
        [&](const pugi::xml_node& n) { return n.type() == pugi::node_element && wanted == n.name(); });
    return found ? std::make_unique<PugiXmlElement>(found) : nullptr;
}

std::unique_ptr<XmlDocument> makePugiXmlDocument()
{
    return std::make_unique<PugiXmlDocument>();
}

} // namespace platform
