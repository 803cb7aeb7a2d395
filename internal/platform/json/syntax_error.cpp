/*
 * Scans JSON text again without building values, to name the first break of the grammar and its
 * byte offset. ParseFirst asks for this after its parser has failed and falls back to the parser's
 * own message if nothing is found here. The grammar methods of SyntaxChecker share one cursor that
 * only moves forward: they return true with it just past what they accepted, or false once error_
 * is set. Callers return at once on false, which keeps the first error. A checker serves one Check
 * call, as cursor and error are not reset.
 */
#include "internal/platform/json/syntax_error.hpp"

#include <cstdio>

#include "internal/platform/json/utf8.hpp"

namespace quorvane::json {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Distinct from the digit 0, so the caller can tell a bad character from a zero.
    return -1;
}

// The offending character in quotes: printable text as itself, the rest as an escape.
std::string QuoteChar(std::string_view rest) {
    // rest must not be empty; Fail handles the end of input before it calls this.
    const char c = rest[0];
    switch (c) {
        case '\'':
            return "'\\''";
        case '\n':
            return "'\\n'";
        case '\r':
            return "'\\r'";
        case '\t':
            return "'\\t'";
        default:
            break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
    if (b >= 0x80) {
        // Quotes the whole sequence, since a single byte of it would make the message invalid
        // UTF-8. A byte that starts no valid sequence falls through to the \x form.
        if (const size_t n = Utf8SequenceLength(rest); n > 0) {
            return "'" + std::string(rest.substr(0, n)) + "'";
        }
    }
    // The longest result, such as '\xff' with its quotes, takes 6 characters and the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
    return buf;
}

// Recursive descent over the JSON grammar that stops at the first error.
class SyntaxChecker {
  public:
    SyntaxChecker(std::string_view text, size_t maxDepth) : s_(text), maxDepth_(maxDepth) {}

    std::optional<std::string> Check() {
        SkipSpace();
        // The return value can be dropped because error_ carries the outcome.
        Value(0);
        return error_;
    }

  private:
    bool AtEnd() const { return pos_ >= s_.size(); }
    // Reads without a bounds check, so AtEnd must be ruled out first.
    char Cur() const { return s_[pos_]; }
    void SkipSpace() {
        while (!AtEnd() && IsSpace(Cur())) ++pos_;
    }

    // Returns false in every case so that callers can write "return Fail(...)". At the end of
    // input the context is not used, which is why some callers pass an empty one.
    bool Fail(std::string_view context) {
        if (AtEnd()) {
            error_ = "unexpected end of JSON input";
        } else {
            error_ = "invalid character " + QuoteChar(s_.substr(pos_)) + " " +
                     std::string(context) + " at offset " + std::to_string(pos_);
        }
        return false;
    }

    // depth is the number of containers around this value. With a limit of 2, "[[1]]" passes and
    // "[[[1]]]" fails at offset 2. The limit also bounds the recursion.
    bool Value(size_t depth) {
        if (AtEnd()) return Fail("");
        switch (Cur()) {
            case '{':
                return Object(depth + 1);
            case '[':
                return Array(depth + 1);
            case '"':
                return String();
            case 't':
                return Literal("true");
            case 'f':
                return Literal("false");
            case 'n':
                return Literal("null");
            default:
                break;
        }
        if (Cur() == '-' || IsDigit(Cur())) return Number();
        return Fail("looking for beginning of value");
    }

    bool TooDeep(size_t depth) {
        if (depth <= maxDepth_) return false;
        error_ = "JSON nested too deeply at offset " + std::to_string(pos_);
        return true;
    }

    bool Object(size_t depth) {
        // Tested before the cursor moves, so the reported offset is that of the opening brace.
        if (TooDeep(depth)) return false;
        ++pos_;
        SkipSpace();
        // An empty object is accepted only here, before the loop. After a comma a key is required,
        // so {"a":1,} fails at the brace at offset 7.
        if (!AtEnd() && Cur() == '}') return ++pos_, true;
        for (;;) {
            if (AtEnd() || Cur() != '"') return Fail("looking for beginning of object key string");
            if (!String()) return false;
            SkipSpace();
            if (AtEnd() || Cur() != ':') return Fail("after object key");
            ++pos_;
            SkipSpace();
            if (!Value(depth)) return false;
            SkipSpace();
            if (!AtEnd() && Cur() == '}') return ++pos_, true;
            if (AtEnd() || Cur() != ',') return Fail("after object key:value pair");
            ++pos_;
            SkipSpace();
        }
    }

    bool Array(size_t depth) {
        if (TooDeep(depth)) return false;
        ++pos_;
        SkipSpace();
        // As with objects, "]" right after a comma is an error: "[1,]" fails in Value at offset 3.
        if (!AtEnd() && Cur() == ']') return ++pos_, true;
        for (;;) {
            if (!Value(depth)) return false;
            SkipSpace();
            if (!AtEnd() && Cur() == ']') return ++pos_, true;
            if (AtEnd() || Cur() != ',') return Fail("after array element");
            ++pos_;
            SkipSpace();
        }
    }

    // Starts on the opening quote and ends past the closing one. A high surrogate escape must be
    // followed directly by a low one, and pendingHigh carries that demand into the next round.
    bool String() {
        ++pos_;
        bool pendingHigh = false;  // the last escape was a high surrogate
        for (;;) {
            if (AtEnd()) return Fail("");
            const char c = Cur();
            if (c == '"' || c != '\\') {
                // A plain character or the closing quote cannot complete a surrogate pair.
                if (pendingHigh) return UnpairedSurrogate();
                if (c == '"') return ++pos_, true;
                // Control characters, such as a raw line break, must be escaped inside a string.
                if (static_cast<unsigned char>(c) < 0x20) return Fail("in string literal");
                ++pos_;
                continue;
            }
            ++pos_;
            if (AtEnd()) return Fail("");
            if (Cur() != 'u') {
                if (pendingHigh) return UnpairedSurrogate();
                static constexpr std::string_view kSimple = "\"\\/bfnrt";
                if (kSimple.find(Cur()) == std::string_view::npos)
                    return Fail("in string escape code");
                ++pos_;
                continue;
            }
            int code = 0;
            if (!HexEscape(code)) return false;
            const bool high = code >= 0xD800 && code <= 0xDBFF;
            const bool low = code >= 0xDC00 && code <= 0xDFFF;
            if (pendingHigh != low) return UnpairedSurrogate();
            pendingHigh = high;
        }
    }

    // At the 'u' of "\uXXXX".
    bool HexEscape(int& code) {
        ++pos_;
        for (int i = 0; i < 4; ++i) {
            if (AtEnd()) return Fail("");
            const int h = HexValue(Cur());
            if (h < 0) return Fail("in \\u hexadecimal character escape");
            // The caller passes code as 0; "00e9" builds up 0, 0, 14, 233.
            code = code * 16 + h;
            ++pos_;
        }
        return true;
    }

    bool UnpairedSurrogate() {
        // The cursor has already moved beyond the unpaired escape, hence "before offset".
        error_ =
            "unpaired UTF-16 surrogate in string literal before offset " + std::to_string(pos_);
        return false;
    }

    // Returns false without setting error_, unlike its neighbours, so Number can supply the
    // context.
    bool Digits() {
        if (AtEnd() || !IsDigit(Cur())) return false;
        while (!AtEnd() && IsDigit(Cur())) ++pos_;
        return true;
    }

    bool Number() {
        if (Cur() == '-') ++pos_;
        if (AtEnd() || !IsDigit(Cur())) return Fail("in numeric literal");
        // A leading zero stands alone. In "[01]" the number ends after "0", and Array then rejects
        // "1" at offset 2.
        if (Cur() == '0') {
            ++pos_;
        } else {
            Digits();
        }
        if (!AtEnd() && Cur() == '.') {
            ++pos_;
            if (!Digits()) return Fail("after decimal point in numeric literal");
        }
        if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
            ++pos_;
            if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++pos_;
            if (!Digits()) return Fail("in exponent of numeric literal");
        }
        return true;
    }

    bool Literal(std::string_view word) {
        // The cursor moves with i, so the error points at the first differing character: "trye"
        // fails at offset 2, expecting 'u'.
        for (size_t i = 0; i < word.size(); ++i, ++pos_) {
            if (AtEnd() || Cur() != word[i]) {
                return Fail("in literal " + std::string(word) + " (expecting '" +
                            std::string(1, word[i]) + "')");
            }
        }
        return true;
    }

    // A view, so the text must outlive the checker.
    std::string_view s_;
    size_t maxDepth_;
    size_t pos_ = 0;
    std::optional<std::string> error_;
};

}  // namespace

std::optional<std::string> DescribeSyntaxError(std::string_view text, size_t maxDepth) {
    return SyntaxChecker(text, maxDepth).Check();
}

}  // namespace quorvane::json
