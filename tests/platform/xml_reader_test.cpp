#include "platform/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace plintera::platform {
namespace {

// One line per node: type, depth, then the name (elements, with "/" when
// self-closing) or the value (text, CDATA, white space).
std::vector<std::string> nodes(std::string_view document, XmlRead* last = nullptr) {
  XmlReader reader(document);
  std::vector<std::string> out;
  XmlRead read;
  while ((read = reader.read()) == XmlRead::node) {
    std::string line = std::to_string(reader.depth()) + " ";
    switch (reader.type()) {
      case XmlNodeType::element:
        line += "<" + std::string(reader.local_name()) + (reader.empty_element() ? "/>" : ">");
        break;
      case XmlNodeType::end_element:
        line += "</" + std::string(reader.local_name()) + ">";
        break;
      case XmlNodeType::text:
        line += "text:" + std::string(reader.value());
        break;
      case XmlNodeType::cdata:
        line += "cdata:" + std::string(reader.value());
        break;
      case XmlNodeType::whitespace:
        line += "blank:" + std::to_string(reader.value().size());
        break;
      case XmlNodeType::other:
        line += "other";
        break;
    }
    out.push_back(line);
  }
  if (last != nullptr) *last = read;
  EXPECT_EQ(reader.read(), read == XmlRead::end ? XmlRead::end : XmlRead::error);
  return out;
}

TEST(XmlReader, WalksNodesWithDepthsNamesAndValues) {
  XmlRead last;
  const auto got = nodes(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:s=\"urn:s\">\n"
      " <s:path d=\"M0 0\"><desc>a &amp; &#x41;&lt;\xC3\xA9</desc></s:path>\n"
      " <rect/><!-- note --><g><![CDATA[{\"x\":\"<y>\"}]]></g>\n"
      "</svg>",
      &last);
  const std::vector<std::string> expected = {
      "0 <svg>",   "1 blank:2", "1 <path>", "2 <desc>", "3 text:a & A<\xC3\xA9",   "2 </desc>", "1 </path>",
      "1 blank:2", "1 <rect/>", "1 other",  "1 <g>",    "2 cdata:{\"x\":\"<y>\"}", "1 </g>",    "1 blank:1",
      "0 </svg>",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(last, XmlRead::end);
}

TEST(XmlReader, MalformedDocumentsEndInAnError) {
  const std::string documents[] = {
      "",
      "<svg>",
      "<svg></g>",
      "<svg><path></svg>",
      "<svg a=1/>",
      "<svg/><svg/>",
      "<svg>&undeclared;</svg>",
      "<svg>\xFF</svg>",  // not UTF-8
      "<svg>\xC3</svg>",
      std::string("<svg>\0</svg>", 12),
      "text only",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    XmlRead last;
    nodes(document, &last);
    EXPECT_EQ(last, XmlRead::error);
  }
}

// The bytes are read as UTF-8 whatever the declaration names, so the refusal
// of DTD markup below holds for every document.
TEST(XmlReader, ReadsUtf8WhateverTheDeclarationSays) {
  XmlRead last;
  EXPECT_EQ(nodes("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>", &last),
            (std::vector<std::string>{"0 <a>", "1 text:\xC3\xA9", "0 </a>"}));
  EXPECT_EQ(last, XmlRead::end);
  // UTF-16 is not detected: its bytes are not UTF-8 text.
  const std::string utf16("<\0a\0/\0>\0", 8);
  nodes(utf16, &last);
  EXPECT_EQ(last, XmlRead::error);
}

TEST(XmlReader, RefusesEveryDocumentTypeDeclaration) {
  plintera::testing::TempFolder folder;
  const auto secret = folder.path() / "secret.txt";
  plintera::testing::TempFolder::write(secret, "planted-secret-7731");
  const std::string uri = "file://" + secret.string();
  const std::string documents[] = {
      "<!DOCTYPE svg><svg/>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\"><svg/>",
      "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + uri + "\">]><a>&x;</a>",
      "<!DOCTYPE a SYSTEM \"" + uri + "\"><a/>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + uri + "\">%p;]><a/>",
      "<!DOCTYPE a [<!ATTLIST a b CDATA \"&#x41;\">]><a/>",
      "<a><!ENTITY x \"y\"></a>",
      // Refused wherever the markup stands, a comment or CDATA section included.
      "<a><!-- <!DOCTYPE --></a>",
      "<a><![CDATA[<!ENTITY]]></a>",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    XmlReader reader(document);
    EXPECT_EQ(reader.read(), XmlRead::error);
    EXPECT_EQ(reader.read(), XmlRead::error);
  }
  // Markup that merely looks alike is read.
  XmlRead last;
  nodes("<a><!-- doctype --><![CDATA[<!doctype]]></a>", &last);
  EXPECT_EQ(last, XmlRead::end);
}

TEST(XmlReader, DepthAndSizeLimits) {
  const auto nest = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<g>";
    for (int i = 0; i < levels; ++i) text += "</g>";
    return text;
  };
  XmlRead last;
  EXPECT_EQ(nodes(nest(200), &last).size(), 400u);
  EXPECT_EQ(last, XmlRead::end);
  nodes(nest(100000), &last);
  EXPECT_EQ(last, XmlRead::error);
}

}  // namespace
}  // namespace plintera::platform
