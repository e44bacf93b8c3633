/*
 * Reads one frame's JSON as a stream without building a tree. Every byte outside the body's string
 * goes through keep() into rest_, and a small scanner tracks depth, strings, escapes and keys so
 * that the top-level "type", "id" and "targetPort" values can be captured on the way. Once the
 * top-level "body" value opens, feedBody() takes over. It passes runs of Base64 to decoder_ and
 * hands each decoded part to body_, while rest_ keeps only the two quotes, so the frame text reads
 * "body":"". finish() then reports the text kept, the captured values and how the body ended.
 */
#include "cli/edge/large_frame_reader.h"

#include "cli/edge/tunnel_sizes.h"
#include "host/json.h"

#include <cstring>

namespace tessaron::cli {

namespace {

bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of a JSON string as written between its quotes, its escapes read; empty when it
// is longer than `longest` or not a valid string.
std::string unescaped(const std::string& written, std::size_t longest) {
    if (written.size() > longest) return {};
    // With no backslash the text is already its own value, so JSON parsing is skipped.
    if (written.find('\\') == std::string::npos) return written;
    try {
        return json::Json::parse("\"" + written + "\"").get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

LargeFrameReader::LargeFrameReader(std::function<bool(std::string_view)> body, std::size_t membersBytes,
                                   MemoryBudget* memory, std::size_t ownBytes)
    : body_(std::move(body)), membersBytes_(membersBytes), memory_(memory), ownBytes_(ownBytes) {}

// Returns every step of memory_ that keep() took for rest_.
LargeFrameReader::~LargeFrameReader() {
    if (memory_) memory_->give(held_);
}

void LargeFrameReader::keep(char c) {
    if (membersRefused_) return;
    // Memory is taken a step at a time, only when rest_ has just filled ownBytes_ plus the steps
    // held so far. Were ownBytes_ 1000 and a step 4096, steps would be taken at sizes 1000 and
    // 5096.
    const bool moreMemory = memory_ && rest_.size() == ownBytes_ + held_;
    if (rest_.size() >= membersBytes_ || (moreMemory && !memory_->tryTake(sizes::memberStepBytes))) {
        membersRefused_ = true;
        // Swapping with an empty string frees rest_'s capacity, not just its contents; once
        // refused, nothing more is kept, while held_ stays until the destructor.
        std::string().swap(rest_);
        return;
    }
    if (moreMemory) held_ += sizes::memberStepBytes;
    rest_.push_back(c);
}

void LargeFrameReader::endCapture(bool number) {
    capturing_ = false;
    inNumber_ = false;
    if (number) {
        // feed() lets captured_ reach 11 characters, so an 11-character number is dropped here; a
        // lone "-" is excluded because stoll would throw on it.
        if (captured_.size() <= 10 && captured_ != "-") targetPort_ = std::stoll(captured_);
    } else if (member_ == "type") {
        type_ = unescaped(captured_, sizes::longestMemberValue);
    } else {
        id_ = unescaped(captured_, sizes::longestMemberValue);
    }
}

void LargeFrameReader::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (inBody_) {
            at = feedBody(bytes, at);
            continue;
        }
        const char c = bytes[at++];
        keep(c);
        // Key and value strings are kept as written, escapes included; unescaped() reads them once
        // the string closes.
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
                } else if (capturing_) {
                    endCapture(false);
                }
                continue;
            }
            std::string& text = inKey_ ? key_ : captured_;
            // One character past the bound is kept so that unescaped() sees the string as too long
            // and returns empty.
            if ((inKey_ || capturing_) && text.size() <= sizes::longestMemberValue) text.push_back(c);
            continue;
        }
        if (inNumber_) {
            if (digit(c) && captured_.size() <= 10) {
                captured_.push_back(c);
                continue;
            }
            // There is no continue here: the character that ended the number (",", "}" or
            // whitespace) is scanned below like any other.
            endCapture(true);
        }
        if (whitespace(c)) continue;
        // valueNext_ lasts for one non-whitespace character only, the first of the member's value.
        const bool valueNext = valueNext_;
        valueNext_ = false;
        switch (c) {
        case '"':
            // Only a top-level "body" is streamed; a nested one stays in rest_ as ordinary text.
            if (depth_ == 1 && valueNext && member_ == "body") {
                if (bodySeen_) throw json::DecodingError("The frame has more than one body.");
                bodySeen_ = true;
                inBody_ = true;
            } else {
                inString_ = true;
                if (depth_ == 1 && expectKey_) {
                    inKey_ = true;
                    expectKey_ = false;
                    key_.clear();
                } else if (depth_ == 1 && valueNext && (member_ == "type" || member_ == "id")) {
                    capturing_ = true;
                    captured_.clear();
                }
            }
            break;
        case ':':
            if (depth_ == 1 && afterKey_) {
                afterKey_ = false;
                member_ = unescaped(key_, sizes::longestMemberName);
                valueNext_ = true;
            }
            break;
        case '{':
        case '[':
            ++depth_;
            // The top-level object is depth 1; only its "{" and its commas make the next string a
            // key.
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
            // Only "targetPort" is captured as a number, starting at a digit or a minus sign.
            if (depth_ == 1 && valueNext && member_ == "targetPort" && (digit(c) || c == '-')) {
                inNumber_ = true;
                captured_.assign(1, c);
            }
            break;
        }
    }
}

std::size_t LargeFrameReader::feedBody(std::string_view bytes, std::size_t at) {
    if (bodyEscape_ || inHex_) {
        const char c = bytes[at++];
        if (inHex_) {
            // The four hex digits may arrive across several feed() calls. A bad digit counts as 0
            // and marks the body invalid.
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
    // Runs between escapes are decoded straight from the input without a copy.
    const std::size_t end = bytes.find_first_of("\"\\", at);
    decode(bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return bytes.size();
    if (bytes[end] == '"') {
        inBody_ = false;
        // The closing quote is kept, so rest_ ends up with an empty body string.
        keep('"');
    } else {
        bodyEscape_ = true;
    }
    return end + 1;
}

void LargeFrameReader::escapedCharacter(unsigned code) {
    const bool alphabet = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z') ||
                          (code >= '0' && code <= '9') || code == '+' || code == '/' || code == '=';
    // Any escape that gives a character outside the Base64 alphabet, such as \n, makes the body
    // invalid.
    if (!alphabet) {
        invalid_ = true;
        return;
    }
    const char c = static_cast<char>(code);
    decode(std::string_view(&c, 1));
}

void LargeFrameReader::decode(std::string_view base64) {
    if (base64.empty() || invalid_ || refused_) return;
    // Room for 3 bytes per 4 characters plus a margin; 8 characters give room for 18.
    decoded_.resize(base64.size() / 4 * 3 + 6);
    const std::size_t size = decoder_.feed(base64, decoded_.data());
    if (decoder_.failed()) {
        invalid_ = true;
        return;
    }
    // Once refused, later parts are skipped, but the body is still scanned up to its closing
    // quote.
    if (size > 0 && !body_(std::string_view(decoded_.data(), size))) refused_ = true;
}

LargeFrameReader::Result LargeFrameReader::finish() {
    Result result;
    // A number that runs to the frame's end is closed here.
    if (inNumber_) endCapture(true);
    result.frame = std::move(rest_);
    result.membersRefused = membersRefused_;
    result.type = type_;
    result.id = id_;
    result.targetPort = targetPort_;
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
