#include "platform/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <mutex>

namespace plintera::platform {

namespace {

// Markup that only a document type declaration can hold. Refusing the bytes
// before the parser runs means no declaration is ever read, so no entity can
// be expanded and no external subset or entity can be fetched.
bool holds_dtd_markup(std::string_view document) {
  for (std::size_t at = document.find("<!"); at != std::string_view::npos; at = document.find("<!", at + 2)) {
    const std::string_view rest = document.substr(at + 2);
    if (rest.starts_with("DOCTYPE") || rest.starts_with("ENTITY")) return true;
  }
  return false;
}

void ignore_error(void*, xmlErrorPtr) {}

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

struct XmlReader::Impl {
  xmlTextReaderPtr reader = nullptr;
  bool failed = false;
  XmlNodeType type = XmlNodeType::other;
  int depth = 0;
  bool empty = false;
};

XmlReader::XmlReader(std::string_view document) : impl_(std::make_unique<Impl>()) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (document.size() > static_cast<std::size_t>(INT_MAX) || holds_dtd_markup(document)) {
    impl_->failed = true;
    return;
  }
  // NONET: no network access. Never NOENT, DTDLOAD, DTDATTR or HUGE: no
  // entity is substituted, no external subset loaded, and the parser keeps
  // its limits on text, names and nesting. The encoding is fixed to UTF-8 so
  // the refusal above sees the bytes the parser reads.
  const int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  impl_->reader =
      xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", options);
  if (impl_->reader == nullptr) {
    impl_->failed = true;
    return;
  }
  xmlTextReaderSetStructuredErrorHandler(impl_->reader, ignore_error, nullptr);
}

XmlReader::~XmlReader() {
  if (impl_->reader != nullptr) xmlFreeTextReader(impl_->reader);
}

XmlRead XmlReader::read() {
  Impl& s = *impl_;
  if (s.failed) return XmlRead::error;
  const int result = xmlTextReaderRead(s.reader);
  if (result == 0) return XmlRead::end;
  if (result == 1) {
    s.depth = xmlTextReaderDepth(s.reader);
    switch (xmlTextReaderNodeType(s.reader)) {
      case XML_READER_TYPE_ELEMENT:
        s.type = XmlNodeType::element;
        break;
      case XML_READER_TYPE_END_ELEMENT:
        s.type = XmlNodeType::end_element;
        break;
      case XML_READER_TYPE_TEXT:
        s.type = XmlNodeType::text;
        break;
      case XML_READER_TYPE_CDATA:
        s.type = XmlNodeType::cdata;
        break;
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        s.type = XmlNodeType::whitespace;
        break;
      case XML_READER_TYPE_COMMENT:
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
      case XML_READER_TYPE_XML_DECLARATION:
        s.type = XmlNodeType::other;
        break;
      default:
        // Document types, entities, entity references and notations exist
        // only through a DTD, which is prohibited.
        s.failed = true;
        return XmlRead::error;
    }
    s.empty = s.type == XmlNodeType::element && xmlTextReaderIsEmptyElement(s.reader) == 1;
    if (s.depth >= 0) return XmlRead::node;
  }
  s.failed = true;
  return XmlRead::error;
}

XmlNodeType XmlReader::type() const {
  return impl_->type;
}

int XmlReader::depth() const {
  return impl_->depth;
}

std::string_view XmlReader::local_name() const {
  return view(xmlTextReaderConstLocalName(impl_->reader));
}

bool XmlReader::empty_element() const {
  return impl_->empty;
}

std::string_view XmlReader::value() const {
  return view(xmlTextReaderConstValue(impl_->reader));
}

}  // namespace plintera::platform
