#pragma once
// A small read-only XML document model: parse a text, walk elements, read names, attributes and
// text. Documents are parsed without DTD processing: no entity is declared or fetched, only the
// five predefined entities and character references are decoded.

#include "platform/PlatformException.h"
#include "platform/ProcessFactory.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// An element of a loaded document; valid while its document lives.
class XmlElement {
public:
    virtual ~XmlElement() = default;

    virtual std::u16string name() const = 0;
    // The attribute's value; nullopt when the element has none of that name.
    virtual std::optional<std::u16string> attribute(std::u16string_view name) const = 0;
    // The text of every text and CDATA node below the element, in document order.
    virtual std::u16string innerText() const = 0;
    // The element's child elements in document order (text, comments and the like are left out).
    virtual std::vector<std::unique_ptr<XmlElement>> children() const = 0;
    // The first child element of that name, or null.
    virtual std::unique_ptr<XmlElement> child(std::u16string_view name) const = 0;
};

class XmlDocument {
public:
    virtual ~XmlDocument() = default;

    // Replaces the document by the parsed text. Throws PlatformException (WEB_E_INVALID_XML_HR)
    // with the parser's reason and offset when the text is not well-formed XML.
    virtual void loadXml(std::u16string_view text) = 0;
    // The document element, or null when nothing is loaded.
    virtual std::unique_ptr<XmlElement> root() const = 0;
    // The first element of that name in document order, the document element included, or null.
    virtual std::unique_ptr<XmlElement> firstElementByName(std::u16string_view name) const = 0;
};

using XmlDocumentFactory = ProcessFactory<XmlDocument>::Function;

// Installs the process-wide factory (empty to remove it); returns the previous one.
inline XmlDocumentFactory setXmlDocumentFactory(XmlDocumentFactory factory)
{
    return ProcessFactory<XmlDocument>::install(std::move(factory));
}

// A new object from the installed factory; throws PlatformException when none is installed.
inline std::unique_ptr<XmlDocument> createXmlDocument()
{
    return ProcessFactory<XmlDocument>::create(u"no XML document implementation is installed");
}

} // namespace platform
