/*
 * Loads XML texts from memory with XmlDocument::Load and checks either the tree that comes back or
 * the EXmlError it raises. Two tables drive the parameterised tests, one of malformed texts and
 * one of character references; the remaining tests look at single rules of the reader. Results are
 * read through Root, then Child by position, Attribute by name and Value. Positions matter because
 * comments and loose text count as children too, while blanks between elements do not.
 */
#include "platform/XmlReader.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

namespace {

struct MalformedCase {
    // Serves as the test's name and also picks out the one row whose text is built at run time.
    const char* name;
    std::string text;
};

const MalformedCase kMalformed[] = {
    {"Empty", ""},
    {"BlanksOnly", "  \r\n"},
    {"TextOnly", "hello"},
    {"TextBeforeRoot", "x<r/>"},
    {"MissingEndTag", "<r><a>1</a>"},
    {"MismatchedEndTag", "<r><a>1</b></r>"},
    {"EndTagWithoutStart", "</r>"},
    {"UnterminatedStartTag", "<r type='x'"},
    {"UnquotedAttribute", "<r type=IssueCard/>"},
    {"AttributeWithoutValue", "<r type/>"},
    {"UnterminatedComment", "<r><!-- x</r>"},
    {"UnterminatedCdata", "<r><![CDATA[x</r>"},
    {"TwoRoots", "<r/><s/>"},
    {"TextAfterRoot", "<r/>tail"},
    {"LessThanInAttribute", "<r a='<'/>"},
    {"NestedTooDeep", std::string(300 * 3, ' ')}, // filled in below
    {"CutOffInName", "<r><a"},
    {"Declaration", "<r><!ENTITY x 'y'></r>"},
};

// Nested(2) gives "<a><a></a></a>". The result is well formed for a depth of 1 or more, so depth
// alone can make Load refuse it.
std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
        s += "<a>";
    }
    for (int i = 0; i < depth; ++i) {
        s += "</a>";
    }
    return s;
}

class MalformedXmlTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedXmlTest, RaisesXmlError) {
    std::string text = GetParam().text;
    // Matched by name: rename the row and this must change with it, or the test would load the
    // row's blanks, which raise the same error for another reason.
    if (std::string(GetParam().name) == "NestedTooDeep") {
        text = Nested(300);
    }
    EXPECT_THROW(XmlDocument::Load(text), EXmlError);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedXmlTest, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlReaderTest, ReadsRootAttributesAndChildrenByPosition) {
    const auto doc = XmlDocument::Load("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
                                       "<DoorRequest type=\" IssueCard \" other='x'>\r\n"
                                       "  <a/>\r\n  <b>R1</b>\r\n  <c> 01 </c>\r\n  <d>   </d>\r\n"
                                       "</DoorRequest>\r\n");
    const XmlNode& root = doc.Root();
    EXPECT_EQ(root.name(), "DoorRequest");
    EXPECT_EQ(root.Attribute("type"), " IssueCard ");
    EXPECT_EQ(root.Attribute("other"), "x");
    // A missing attribute reads as the empty string, so callers cannot tell it from an empty one.
    // Names are matched with their case, hence "TYPE" finds nothing.
    EXPECT_EQ(root.Attribute("missing"), "");
    EXPECT_EQ(root.Attribute("TYPE"), "");
    // Stops the test here if the count is off, because the lines below go through the Child
    // pointers without a check.
    ASSERT_EQ(root.ChildCount(), 4u);
    EXPECT_EQ(root.Child(0)->Value(), "");
    EXPECT_EQ(root.Child(1)->Value(), "R1");
    EXPECT_EQ(root.Child(2)->Value(), " 01 "); // as written, not trimmed
    EXPECT_EQ(root.Child(3)->Value(), "");     // blanks only read as empty
    // A position past the end gives a null pointer, not an exception.
    EXPECT_EQ(root.Child(4), nullptr);
}

TEST(XmlReaderTest, CommentsAndTextBetweenElementsTakePositions) {
    const auto doc =
        XmlDocument::Load("<r><a>0</a><!-- note --><b>1</b>loose<c>2</c>\n  <d>3</d></r>");
    const XmlNode& root = doc.Root();
    // The six are a, the comment, b, "loose", c and d. The line break before d takes no position,
    // but the comment moves b from 1 to 2.
    ASSERT_EQ(root.ChildCount(), 6u);
    EXPECT_EQ(root.Child(1)->kind(), XmlNode::Kind::Comment);
    EXPECT_EQ(root.Child(2)->Value(), "1");
    EXPECT_EQ(root.Child(3)->kind(), XmlNode::Kind::Text);
    EXPECT_EQ(root.Child(3)->Value(), "loose");
    EXPECT_EQ(root.Child(4)->Value(), "2");
    EXPECT_EQ(root.Child(5)->Value(), "3");
}

TEST(XmlReaderTest, EndTagsMatchIgnoringAsciiCase) {
    EXPECT_NO_THROW(XmlDocument::Load("<Root><RoomNo>1</ROOMNO></root>"));
}

TEST(XmlReaderTest, GbkTrailBytesAreNotLetters) {
    // 0xC3 0x61 and 0xC3 0x41 differ only in a trail byte that looks like a
    // letter: the names differ.
    EXPECT_THROW(XmlDocument::Load("<r><\xC3\x61>1</\xC3\x41></r>"), EXmlError);
    const auto doc = XmlDocument::Load(Utf8ToGbk("<请求 type='ReadCard'><房号>1</房号></请求>"));
    EXPECT_EQ(doc.Root().Child(0)->Value(), "1");
}

struct EntityCase {
    const char* raw;
    // A std::string and not a char pointer, since one expected value is a single NUL byte.
    std::string decoded;
};

class EntityTest : public testing::TestWithParam<EntityCase> {};

TEST_P(EntityTest, DecodesPredefinedAndSmallNumericReferences) {
    // Puts the same raw text into an attribute and an element, so both places must decode alike.
    // The attribute stands in double quotes, so raw may hold neither a bare quote nor "<".
    const auto doc = XmlDocument::Load(std::string("<r a=\"") + GetParam().raw + "\"><v>" +
                                       GetParam().raw + "</v></r>");
    EXPECT_EQ(doc.Root().Child(0)->Value(), GetParam().decoded);
    EXPECT_EQ(doc.Root().Attribute("a"), GetParam().decoded);
}

// Numbers decode to one byte up to 254: &#x42; is 66, "B", and &#254; is 0xFE, while 255 and above
// stay as written. Unknown names, a bare "&" and broken numbers stay too, without an error. In the
// last row reading goes on after the kept "&", so &#66; still becomes "B".
INSTANTIATE_TEST_SUITE_P(
    Cases, EntityTest,
    testing::Values(
        EntityCase{"a&amp;b", "a&b"}, EntityCase{"&lt;&gt;", "<>"},
        EntityCase{"&apos;&quot;", "'\""}, EntityCase{"&#65;&#x42;", "AB"},
        EntityCase{"&#254;", "\xFE"}, EntityCase{"&#255;", "&#255;"},
        EntityCase{"&#38665;", "&#38665;"}, EntityCase{"&nbsp;", "&nbsp;"},
        EntityCase{"a & b", "a & b"}, EntityCase{"&#;", "&#;"}, EntityCase{"&#12a;", "&#12a;"},
        // Leading zeros of any length do not matter.
        EntityCase{"&#0000000065;", "A"}, EntityCase{"&#x0000000042;", "B"},
        EntityCase{"&#00000000000000000000000000000000000000067;", "C"},
        EntityCase{"&#0000000255;", "&#0000000255;"},
        EntityCase{"&#00000000000000000000000000000000000000000;", std::string(1, '\0')},
        // A long run with no ";" leaves the "&" as written.
        EntityCase{"&#000000000000000000000000065 &#66;", "&#000000000000000000000000065 B"}));

TEST(XmlReaderTest, DocumentTypeIsSkippedAndNeverExpanded) {
    // The skip cannot end at the first ">", as the declarations in the brackets have their own.
    // The declared names stay unknown, so both references come out as plain text and the named
    // file plays no part.
    const auto doc = XmlDocument::Load(
        "<!DOCTYPE r [<!ENTITY big \"xxxxxxxx\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
        "<r><v>&big;&ext;</v></r>");
    EXPECT_EQ(doc.Root().Child(0)->Value(), "&big;&ext;");
}

TEST(XmlReaderTest, CdataIsTextAsWritten) {
    const auto doc = XmlDocument::Load("<r><v><![CDATA[a&amp;<b>]]></v></r>");
    // Inside CDATA neither the reference is decoded nor the tag read as an element.
    EXPECT_EQ(doc.Root().Child(0)->Value(), "a&amp;<b>");
}

TEST(XmlReaderTest, DepthLimitAllowsOrdinaryNesting) {
    // Checks one level below the limit and one above it; a text exactly at kMaxXmlDepth is not
    // covered.
    EXPECT_NO_THROW(XmlDocument::Load(Nested(static_cast<int>(kMaxXmlDepth) - 1)));
    EXPECT_THROW(XmlDocument::Load(Nested(static_cast<int>(kMaxXmlDepth) + 1)), EXmlError);
}

TEST(XmlReaderTest, AnAttributeGivenTwiceIsMalformed) {
    EXPECT_THROW(XmlDocument::Load("<r type='EraseCard' type='ReadCard'/>"), EXmlError);
    // The repeat is found with another attribute in between and even when both values are equal,
    // so no reader has to choose between two values.
    EXPECT_THROW(XmlDocument::Load("<r><a x='1' y='2' x='1'/></r>"), EXmlError);
    // Names differing in case are two attributes.
    EXPECT_EQ(XmlDocument::Load("<r type='ReadCard' Type='EraseCard'/>").Root().Attribute("type"),
              "ReadCard");
}

} // namespace
