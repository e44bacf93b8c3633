#include "cli/edge/large_frame_reader.h"

#include "host/json.h"

#include <cstring>

namespace tessaron::cli {

namespace {

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Longer member names are not "body", and are not kept while they are read.
constexpr std::size_t longestKey = 8;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void LargeFrameReader::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (inBody_) {
            at = feedBody(bytes, at);
            continue;
        }
        const char c = bytes[at++];
        rest_.push_back(c);
        if (inString_) {
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                inString_ = false;
                if (inKey_) {
                    inKey_ = false;
                    afterKey_ = true;
                }
                continue;
            }
            if (inKey_ && key_.size() <= longestKey) key_.push_back(c);
            continue;
        }
        if (whitespace(c)) continue;
        const bool valueOfBody = bodyNext_;
        bodyNext_ = false;
        switch (c) {
        case '"':
            if (depth_ == 1 && valueOfBody) {
                if (bodySeen_) throw json::DecodingError("The frame has more than one body.");
                bodySeen_ = true;
                inBody_ = true;
            } else {
                inString_ = true;
                if (depth_ == 1 && expectKey_) {
                    inKey_ = true;
                    expectKey_ = false;
                    key_.clear();
                }
            }
            break;
        case ':':
            if (depth_ == 1 && afterKey_) {
                afterKey_ = false;
                bodyNext_ = key_ == "body";
            }
            break;
        case '{':
        case '[':
            ++depth_;
            expectKey_ = depth_ == 1 && c == '{';
            break;
        case '}':
        case ']':
            --depth_;
            break;
        case ',':
            expectKey_ = depth_ == 1;
            break;
        default:
            break;
        }
    }
}

std::size_t LargeFrameReader::feedBody(std::string_view bytes, std::size_t at) {
    if (bodyEscape_ || inHex_) {
        const char c = bytes[at++];
        if (inHex_) {
            hex_.push_back(c);
            if (hex_.size() == 4) {
                inHex_ = false;
                unsigned code = 0;
                for (const char digit : hex_) {
                    const int value = hexValue(digit);
                    if (value < 0) invalid_ = true;
                    code = code * 16 + static_cast<unsigned>(value < 0 ? 0 : value);
                }
                escapedCharacter(code);
            }
            return at;
        }
        bodyEscape_ = false;
        if (c == 'u') {
            inHex_ = true;
            hex_.clear();
        } else {
            // Of the other escapes only "\/" stands for a character of the alphabet.
            escapedCharacter(c == '/' ? '/' : 0);
        }
        return at;
    }
    const std::size_t end = bytes.find_first_of("\"\\", at);
    decode(bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return bytes.size();
    if (bytes[end] == '"') {
        inBody_ = false;
        rest_.push_back('"');
    } else {
        bodyEscape_ = true;
    }
    return end + 1;
}

void LargeFrameReader::escapedCharacter(unsigned code) {
    const bool alphabet = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
                          (code >= '0' && code <= '9') || code == '+' || code == '/' || code == '=';
    if (!alphabet) {
        invalid_ = true;
        return;
    }
    const char c = static_cast<char>(code);
    decode(std::string_view(&c, 1));
}

void LargeFrameReader::decode(std::string_view base64) {
    if (base64.empty() || invalid_ || refused_) return;
    decoded_.resize(base64.size() / 4 * 3 + 6);
    const std::size_t size = decoder_.feed(base64, decoded_.data());
    if (decoder_.failed()) {
        invalid_ = true;
        return;
    }
    if (size > 0 && !body_(std::string_view(decoded_.data(), size))) refused_ = true;
}

LargeFrameReader::Result LargeFrameReader::finish() {
    Result result;
    result.frame = std::move(rest_);
    if (!bodySeen_) {
        result.body = Body::none;
    } else if (refused_) {
        result.body = Body::refused;
    } else if (invalid_ || inBody_ || !decoder_.finish()) {
        result.body = Body::invalid;
    } else {
        result.body = Body::whole;
    }
    return result;
}

}  // namespace tessaron::cli
