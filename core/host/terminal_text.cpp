#include "host/terminal_text.h"

#include "host/process_runner.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace tessaron {
namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0; its code point in `code`.
std::size_t sequenceAt(std::string_view text, std::size_t i, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length =
        lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size() || !isValidUTF8(std::string(text.substr(i, length)))) return 0;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return length;
}

// The characters that reorder, hide or join the text around them, or break its lines,
// without being controls: every format character (General Category Cf, Unicode 15.0) and
// the line and paragraph separators U+2028 and U+2029. Sorted, not overlapping.
constexpr std::pair<char32_t, char32_t> invisibleRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isInvisible(char32_t code) {
    const auto* after = std::upper_bound(std::begin(invisibleRanges), std::end(invisibleRanges), code,
                                         [](char32_t c, const auto& range) { return c < range.first; });
    return after != std::begin(invisibleRanges) && code <= std::prev(after)->second;
}

}  // namespace

std::string escapedForTerminal(std::string_view text, bool keepLineFeeds) {
    static const char* hex = "0123456789ABCDEF";
    const auto codeEscape = [](char32_t code) {
        const bool wide = code > 0xFFFF;
        std::string escape = wide ? "\\U" : "\\u";
        for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) escape += hex[(code >> shift) & 15];
        return escape;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t code = 0;
        const std::size_t length = sequenceAt(text, i, code);
        if (length == 0) {
            out += "\\x";
            out += hex[lead >> 4];
            out += hex[lead & 15];
            ++i;
            continue;
        }
        if (code < 0x20 || code == 0x7F) {
            if (code == '\n' && keepLineFeeds) out += '\n';
            else if (code == '\n') out += "\\n";
            else if (code == '\t') out += "\\t";
            else if (code == '\r') out += "\\r";
            else out += std::string("\\x") + hex[lead >> 4] + hex[lead & 15];
        } else if ((code >= 0x80 && code <= 0x9F) || isInvisible(code)) {
            out += codeEscape(code);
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
    // Each escape is a few bytes more than its character: the escaped text keeps to its bound
    // too, with the last characters whose escapes fit whole.
    std::string escaped;
    std::vector<std::size_t> starts;  // where each character's escape starts in `escaped`
    for (std::size_t i = 0; i < tail.size();) {
        char32_t code = 0;
        const std::size_t length = std::max<std::size_t>(sequenceAt(tail, i, code), 1);
        starts.push_back(escaped.size());
        escaped += escapedForTerminal(tail.substr(i, length));
        i += length;
    }
    if (escaped.size() > maxBytes) {
        const auto first = std::lower_bound(starts.begin(), starts.end(), escaped.size() - maxBytes);
        escaped.erase(0, first == starts.end() ? escaped.size() : *first);
        cut = true;
    }
    return cut ? "\u2026" + escaped : escaped;
}

}  // namespace tessaron
