#include "host/terminal_text.h"

#include "host/process_runner.h"

namespace tessaron {
namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0.
std::size_t sequenceLengthAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length =
        lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size() || !isValidUTF8(std::string(text.substr(i, length)))) return 0;
    return length;
}

// The code point of a well-formed three-byte sequence.
char32_t codePoint3(std::string_view sequence) {
    return (char32_t(sequence[0] & 0x0F) << 12) | (char32_t(sequence[1] & 0x3F) << 6) | char32_t(sequence[2] & 0x3F);
}

// Invisible characters that reorder, hide or break the text around them.
bool shapesText(char32_t code) {
    return (code >= 0x200B && code <= 0x200F) || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string escapedForTerminal(std::string_view text, bool keepLineFeeds) {
    static const char* hex = "0123456789ABCDEF";
    const auto codeEscape = [](char32_t code) {
        std::string escape = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) escape += hex[(code >> shift) & 15];
        return escape;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLengthAt(text, i);
        if (length == 0) {
            out += "\\x";
            out += hex[lead >> 4];
            out += hex[lead & 15];
            ++i;
            continue;
        }
        if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
            if (lead == '\n' && keepLineFeeds) out += '\n';
            else if (lead == '\n') out += "\\n";
            else if (lead == '\t') out += "\\t";
            else if (lead == '\r') out += "\\r";
            else out += std::string("\\x") + hex[lead >> 4] + hex[lead & 15];
        } else if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += codeEscape(static_cast<unsigned char>(text[i + 1]));  // U+0080 to U+009F
        } else if (length == 3 && shapesText(codePoint3(text.substr(i, 3)))) {
            out += codeEscape(codePoint3(text.substr(i, 3)));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string escapedTail(std::string_view text, std::size_t maxBytes) {
    std::string_view tail = text;
    bool cut = false;
    if (tail.size() > maxBytes) {
        // The last whole lines that fit; within one long line, its end from a character's start.
        std::size_t from = tail.size() - maxBytes;
        const std::size_t lineStart = tail.find('\n', from);
        if (lineStart != std::string_view::npos && lineStart + 1 < tail.size()) from = lineStart + 1;
        while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80) ++from;
        tail.remove_prefix(from);
        cut = true;
    }
    std::string escaped = escapedForTerminal(tail);
    // Each escape is a few bytes more than its character: the escaped text keeps to its bound too.
    if (escaped.size() > maxBytes) {
        std::size_t from = escaped.size() - maxBytes;
        while (from < escaped.size() && (static_cast<unsigned char>(escaped[from]) & 0xC0) == 0x80) ++from;
        escaped.erase(0, from);
        cut = true;
    }
    return cut ? "\u2026" + escaped : escaped;
}

}  // namespace tessaron
