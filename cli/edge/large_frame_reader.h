#pragma once
// A frame from the edge too large to hold whole (a request with a body of megabytes), read
// as it arrives: its body's Base64 is decoded straight into the body's place, part by part,
// and every other member is kept as text, so that the frame costs a part of memory beyond
// its body's place however large it is. The text left, with an empty body where the body
// stood, is then decoded as any frame (tunnel::classify), so that what a frame may hold is
// judged the same way whatever its size.

#include <functional>
#include <string>
#include <string_view>

#include "host/base64.h"

namespace tessaron::cli {

class LargeFrameReader {
public:
    // `body` takes each part of the decoded body and says whether it had room for it; once it
    // had none the rest of the body is passed over.
    explicit LargeFrameReader(std::function<bool(std::string_view)> body) : body_(std::move(body)) {}

    // The frame's next bytes. Throws json::DecodingError for a second "body" member.
    void feed(std::string_view bytes);

    enum class Body {
        none,     // the frame has no "body" string
        whole,    // decoded whole into its place
        invalid,  // not canonical Base64: a request's body is then empty, as for a whole frame
        refused,  // its place had no room for it
    };
    struct Result {
        std::string frame;  // the frame's text with "body":"" in place of its body
        Body body = Body::none;
    };
    // Once the last bytes were fed.
    Result finish();

private:
    // Body text from `at`; the index after what was taken.
    std::size_t feedBody(std::string_view bytes, std::size_t at);
    void decode(std::string_view base64);
    // One character of the body's text, as its escape gave it.
    void escapedCharacter(unsigned code);

    std::function<bool(std::string_view)> body_;
    std::string rest_;
    std::string key_;         // the top-level member name being read
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    bool inKey_ = false;
    bool expectKey_ = false;
    bool afterKey_ = false;
    bool bodyNext_ = false;   // the value after "body": is next
    bool inBody_ = false;
    bool bodySeen_ = false;
    bool bodyEscape_ = false;
    std::string hex_;         // of a \u escape in the body, as it arrives
    bool inHex_ = false;
    bool invalid_ = false;
    bool refused_ = false;
    Base64StreamDecoder decoder_;
    std::string decoded_;
};

}  // namespace tessaron::cli
