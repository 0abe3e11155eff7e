// A forward-only XML reader over a document held in memory, node by node.
// DTD processing is prohibited: a document holding "<!DOCTYPE" or
// "<!ENTITY" anywhere (a comment or CDATA section included) is refused
// before anything is parsed, as is any document type or entity node met
// later; nothing is expanded and nothing is loaded from the network or the
// disk. The bytes are read as UTF-8 whatever the document declares.
// One reader belongs to one thread; the document must outlive the reader.
#pragma once

#include <memory>
#include <string_view>

namespace plintera::platform {

enum class XmlNodeType {
  element,
  end_element,
  text,
  cdata,
  whitespace,  // white space between markup, significant or not
  other,       // comments, processing instructions, the XML declaration
};

enum class XmlRead {
  node,   // a node was read; the accessors describe it
  end,    // the document ended well-formed
  error,  // malformed, refused or too large; every later read is an error too
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view document);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  XmlRead read();

  // The current node; valid after read() returned XmlRead::node, until the
  // next read().
  XmlNodeType type() const;
  int depth() const;                    // the root element is at depth 0
  std::string_view local_name() const;  // elements: the name without its prefix
  bool empty_element() const;           // elements: written self-closing
  std::string_view value() const;       // text, CDATA and white space: UTF-8

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::platform
