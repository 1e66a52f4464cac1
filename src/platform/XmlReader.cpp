#include "platform/XmlReader.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsBlankText(std::string_view s) {
    for (char c : s) {
        if (!IsBlank(c)) {
            return false;
        }
    }
    return true;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Element names compared with ASCII letter case ignored; the two bytes of a
// GBK character are compared exactly.
bool NamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size();) {
        if (IsGbkLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) {
                return false;
            }
            i += 2;
        } else {
            if (LowerAscii(a[i]) != LowerAscii(b[i])) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

bool NumericReference(std::string_view ref, unsigned& code) {
    // ref is what stands between "&#" and ";"
    if (ref.empty()) {
        return false;
    }
    unsigned base = 10;
    if (ref[0] == 'x' || ref[0] == 'X') {
        base = 16;
        ref.remove_prefix(1);
    }
    // Leading zeros, however many, do not count against the length.
    while (ref.size() > 1 && ref[0] == '0') {
        ref.remove_prefix(1);
    }
    if (ref.empty() || ref.size() > 8) {
        return false;
    }
    unsigned value = 0;
    for (char c : ref) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * base + digit;
    }
    code = value;
    return true;
}

bool IsReferenceChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#';
}

} // namespace

std::string DecodeXmlEntities(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        const size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        // A reference is letters, digits and "#" up to its ";". Looking no
        // further than those keeps the decoding linear in the text's length.
        size_t semi = amp + 1;
        while (semi < raw.size() && IsReferenceChar(raw[semi])) {
            ++semi;
        }
        if (semi >= raw.size() || raw[semi] != ';') {
            out.push_back('&');
            i = amp + 1;
            continue;
        }
        const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
        unsigned code = 0;
        if (ref == "amp") {
            out.push_back('&');
        } else if (ref == "lt") {
            out.push_back('<');
        } else if (ref == "gt") {
            out.push_back('>');
        } else if (ref == "apos") {
            out.push_back('\'');
        } else if (ref == "quot") {
            out.push_back('"');
        } else if (!ref.empty() && ref[0] == '#' && NumericReference(ref.substr(1), code) &&
                   code < 255) {
            out.push_back(static_cast<char>(code));
        } else {
            // An unknown or out-of-range reference stays as written.
            out.append(raw.substr(amp, semi - amp + 1));
        }
        i = semi + 1;
    }
    return out;
}

std::string XmlNode::Attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes_) {
        if (key == name) {
            return value;
        }
    }
    return std::string();
}

const XmlNode* XmlNode::Child(std::size_t position) const {
    return position < children_.size() ? children_[position].get() : nullptr;
}

std::string XmlNode::Value() const {
    return IsBlankText(text_) ? std::string() : text_;
}

class XmlParser {
public:
    explicit XmlParser(std::string_view s) : s_(s) {}

    std::unique_ptr<XmlNode> Parse() {
        SkipMisc(/*beforeRoot=*/true);
        if (AtEnd() || s_[pos_] != '<') {
            Fail("no root element");
        }
        auto root = std::make_unique<XmlNode>();
        bool empty = StartTag(*root);
        if (!empty) {
            Content(*root);
        }
        SkipMisc(/*beforeRoot=*/false);
        if (!AtEnd()) {
            Fail("content after the root element");
        }
        return root;
    }

private:
    [[noreturn]] void Fail(const char* what) {
        throw EXmlError(std::string("XML: ") + what + " at byte " + std::to_string(pos_));
    }

    bool AtEnd() const { return pos_ >= s_.size(); }
    bool StartsWith(std::string_view token) const { return s_.substr(pos_, token.size()) == token; }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(s_[pos_])) {
            ++pos_;
        }
    }

    // The text up to `terminator`, which is consumed; fails when it is missing.
    std::string_view Until(std::string_view terminator, const char* what) {
        const size_t end = s_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            Fail(what);
        }
        std::string_view body = s_.substr(pos_, end - pos_);
        pos_ = end + terminator.size();
        return body;
    }

    // Whitespace, declarations, comments and a document type before or after
    // the root. A document type is skipped whole; nothing in it is acted on.
    void SkipMisc(bool beforeRoot) {
        for (;;) {
            SkipBlanks();
            if (StartsWith("<?")) {
                pos_ += 2;
                Until("?>", "unterminated processing instruction");
            } else if (StartsWith("<!--")) {
                pos_ += 4;
                Until("-->", "unterminated comment");
            } else if (beforeRoot && StartsWith("<!DOCTYPE")) {
                SkipDoctype();
            } else {
                return;
            }
        }
    }

    void SkipDoctype() {
        pos_ += 9;
        int bracket = 0;
        char quote = 0;
        while (!AtEnd()) {
            const char c = s_[pos_++];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++bracket;
            } else if (c == ']') {
                --bracket;
            } else if (c == '>' && bracket <= 0) {
                return;
            }
        }
        Fail("unterminated document type");
    }

    static bool IsNameEnd(char c) { return IsBlank(c) || c == '/' || c == '>' || c == '='; }

    std::string_view Name() {
        const size_t start = pos_;
        while (!AtEnd() && !IsNameEnd(s_[pos_]) && s_[pos_] != '<') {
            ++pos_;
        }
        if (pos_ == start) {
            Fail("missing name");
        }
        return s_.substr(start, pos_ - start);
    }

    // Reads "<name attr='v' ...>" or "<name .../>"; true for the empty form.
    bool StartTag(XmlNode& element) {
        ++pos_; // '<'
        element.kind_ = XmlNode::Kind::Element;
        element.name_ = std::string(Name());
        for (;;) {
            SkipBlanks();
            if (AtEnd()) {
                Fail("unterminated start tag");
            }
            if (StartsWith("/>")) {
                pos_ += 2;
                return true;
            }
            if (s_[pos_] == '>') {
                ++pos_;
                return false;
            }
            std::string name(Name());
            SkipBlanks();
            if (AtEnd() || s_[pos_] != '=') {
                Fail("attribute without a value");
            }
            ++pos_;
            SkipBlanks();
            if (AtEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
                Fail("attribute value without quotes");
            }
            const char quote[2] = {s_[pos_], '\0'};
            ++pos_;
            std::string_view raw = Until(quote, "unterminated attribute value");
            if (raw.find('<') != std::string_view::npos) {
                Fail("'<' in an attribute value");
            }
            // An attribute may stand once in an element: which of two "type"
            // attributes a request means is anybody's guess.
            if (HasAttribute(element, name)) {
                Fail(("attribute '" + name + "' given twice").c_str());
            }
            element.attributes_.emplace_back(std::move(name), DecodeXmlEntities(raw));
        }
    }

    static bool HasAttribute(const XmlNode& element, const std::string& name) {
        for (const auto& attribute : element.attributes_) {
            if (attribute.first == name) {
                return true;
            }
        }
        return false;
    }

    void AddChild(XmlNode& parent, XmlNode::Kind kind, std::string text) {
        auto node = std::make_unique<XmlNode>();
        node->kind_ = kind;
        node->text_ = std::move(text);
        parent.children_.push_back(std::move(node));
    }

    void AddText(XmlNode& element, std::string text) {
        element.text_ += text;
        if (!IsBlankText(text)) {
            AddChild(element, XmlNode::Kind::Text, std::move(text));
        }
    }

    // The content of `root` down to its end tag, without recursion.
    void Content(XmlNode& root) {
        std::vector<XmlNode*> open{&root};
        while (!open.empty()) {
            XmlNode& current = *open.back();
            if (AtEnd()) {
                Fail("missing end tag");
            }
            if (s_[pos_] != '<') {
                const size_t end = s_.find('<', pos_);
                const size_t stop = end == std::string_view::npos ? s_.size() : end;
                AddText(current, DecodeXmlEntities(s_.substr(pos_, stop - pos_)));
                pos_ = stop;
            } else if (StartsWith("</")) {
                pos_ += 2;
                std::string_view name = Name();
                SkipBlanks();
                if (AtEnd() || s_[pos_] != '>') {
                    Fail("unterminated end tag");
                }
                ++pos_;
                if (!NamesEqual(name, current.name_)) {
                    Fail("end tag does not match");
                }
                open.pop_back();
            } else if (StartsWith("<!--")) {
                pos_ += 4;
                AddChild(current, XmlNode::Kind::Comment,
                         std::string(Until("-->", "unterminated comment")));
            } else if (StartsWith("<![CDATA[")) {
                pos_ += 9;
                AddText(current, std::string(Until("]]>", "unterminated CDATA section")));
            } else if (StartsWith("<?")) {
                pos_ += 2;
                AddChild(current, XmlNode::Kind::ProcessingInstruction,
                         std::string(Until("?>", "unterminated processing instruction")));
            } else if (StartsWith("<!")) {
                Fail("unexpected declaration");
            } else {
                if (open.size() >= kMaxXmlDepth) {
                    Fail("elements nested too deep");
                }
                auto child = std::make_unique<XmlNode>();
                XmlNode* raw = child.get();
                current.children_.push_back(std::move(child));
                if (!StartTag(*raw)) {
                    open.push_back(raw);
                }
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

XmlDocument XmlDocument::Load(std::string_view text) {
    XmlDocument document;
    document.root_ = XmlParser(text).Parse();
    return document;
}
