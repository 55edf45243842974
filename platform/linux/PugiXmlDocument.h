#pragma once
// The XML document on pugixml. Text is parsed as UTF-8 whatever the declaration says; a DOCTYPE
// is skipped without being read, so no entity beyond the predefined five is ever expanded and
// nothing is fetched.

#include "platform/XmlDocument.h"

#include <memory>

namespace pugi {
class xml_document;
}

namespace platform {

class PugiXmlDocument final : public XmlDocument {
public:
    PugiXmlDocument();
    ~PugiXmlDocument() override;
    PugiXmlDocument(const PugiXmlDocument&) = delete;
    PugiXmlDocument& operator=(const PugiXmlDocument&) = delete;

    void loadXml(std::u16string_view text) override;
    std::unique_ptr<XmlElement> root() const override;
    std::unique_ptr<XmlElement> firstElementByName(std::u16string_view name) const override;

private:
    std::unique_ptr<pugi::xml_document> m_document;
};

std::unique_ptr<XmlDocument> makePugiXmlDocument();

} // namespace platform
