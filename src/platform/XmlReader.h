#pragma once
// A small XML reader for the door lock requests: one root element, elements,
// attributes, text, comments. It never expands a DTD or an external entity,
// limits the nesting depth, and raises EXmlError on malformed input.
//
// Texts are the program's text (GBK): a name's letters are compared without
// regard to ASCII case, and a trail byte of a double-byte character is never
// taken for a letter.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class XmlNode {
public:
    enum class Kind { Element, Text, Comment, ProcessingInstruction };

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }

    // The attribute's value with entities decoded; empty when absent.
    std::string Attribute(std::string_view name) const;
    // The child at `position` among this element's children, counted from 0;
    // nullptr beyond the last. Whitespace between elements is no child; a
    // comment, or text standing between elements, is.
    const XmlNode* Child(std::size_t position) const;
    std::size_t ChildCount() const { return children_.size(); }
    // The text content as written, entities decoded; empty when it holds
    // blanks only.
    std::string Value() const;

private:
    friend class XmlParser;
    Kind kind_ = Kind::Element;
    std::string name_;
    std::vector<std::pair<std::string, std::string>> attributes_; // raw values
    std::vector<std::unique_ptr<XmlNode>> children_;
    std::string text_; // raw text content (Text, Comment nodes; and an element's own text)
};

class XmlDocument {
public:
    // Raises EXmlError when the text is not one well-formed root element.
    static XmlDocument Load(std::string_view text);

    const XmlNode& Root() const { return *root_; }

private:
    std::unique_ptr<XmlNode> root_;
};

// Decodes "&amp;", "&lt;", "&gt;", "&apos;", "&quot;"; a numeric reference
// (decimal, or hexadecimal after "x", with any number of leading zeros)
// below 255 becomes that single character; anything else stays as written.
std::string DecodeXmlEntities(std::string_view raw);

// Elements may nest this deep at most.
inline constexpr std::size_t kMaxXmlDepth = 256;
