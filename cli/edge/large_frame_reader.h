#pragma once
// A frame from the edge too large to hold whole (a request with a body of megabytes), read
// as it arrives: its body's Base64 is decoded straight into the body's place, part by part,
// and every other member is kept as text, within a bound and the connection's memory, so
// that the frame costs little beyond its body's place however large it is. The text left,
// with an empty body where the body stood, is then decoded as any frame (tunnel::classify),
// so that what a frame may hold is judged the same way whatever its size. Member names are
// read as JSON reads them, escapes and all.

#include "cli/edge/spool.h"
#include "host/base64.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::cli {

class LargeFrameReader {
public:
    // `body` takes each part of the decoded body and says whether it had room for it; once it
    // had none the rest of the body is passed over. The other members are kept within
    // `membersBytes`; beyond the first `ownBytes` (what a frame read whole may hold), they
    // take from `memory` (when given) as they grow, given back when the reader goes.
    explicit LargeFrameReader(std::function<bool(std::string_view)> body,
                              std::size_t membersBytes = std::numeric_limits<std::size_t>::max(),
                              MemoryBudget* memory = nullptr, std::size_t ownBytes = 0);
    ~LargeFrameReader();
    LargeFrameReader(const LargeFrameReader&) = delete;
    LargeFrameReader& operator=(const LargeFrameReader&) = delete;

    // The frame's next bytes. Throws json::DecodingError for a second "body" member.
    void feed(std::string_view bytes);

    enum class Body {
        none,     // the frame has no "body" string
        whole,    // decoded whole into its place
        invalid,  // not canonical Base64
        refused,  // its place had no room for it
    };
    struct Result {
        std::string frame;  // the frame's text with "body":"" in place of its body
        Body body = Body::none;
        // The other members had no room (beyond membersBytes, or the memory had none): the
        // frame was read to its end and `frame` is empty; what the top level said of its
        // "type", "id" and "targetPort" is kept, so that a request can still be answered.
        bool membersRefused = false;
        std::string type;
        std::string id;
        std::optional<std::int64_t> targetPort;
    };
    // Once the last bytes were fed.
    Result finish();

private:
    // Body text from `at`; the index after what was taken.
    std::size_t feedBody(std::string_view bytes, std::size_t at);
    void decode(std::string_view base64);
    // One character of the body's text, as its escape gave it.
    void escapedCharacter(unsigned code);
    // One character of the text kept; once there is no room for it, nothing more is kept.
    void keep(char c);
    // The top-level value read in `captured_` for the member being read.
    void endCapture(bool number);

    std::function<bool(std::string_view)> body_;
    std::size_t membersBytes_;
    MemoryBudget* memory_;
    std::size_t ownBytes_;
    std::size_t held_ = 0;  // of memory_, for rest_ beyond ownBytes_
    bool membersRefused_ = false;
    std::string rest_;
    std::string key_;         // the top-level member name being read, as written
    std::string member_;      // the name of the top-level member whose value is next or being read
    std::string captured_;    // a top-level value being read ("type", "id", "targetPort")
    bool capturing_ = false;
    bool inNumber_ = false;
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    bool inKey_ = false;
    bool expectKey_ = false;
    bool afterKey_ = false;
    bool valueNext_ = false;  // the value of member_ is next
    bool inBody_ = false;
    bool bodySeen_ = false;
    bool bodyEscape_ = false;
    std::string hex_;         // of a \u escape in the body, as it arrives
    bool inHex_ = false;
    bool invalid_ = false;
    bool refused_ = false;
    Base64StreamDecoder decoder_;
    std::string decoded_;
    std::string type_;
    std::string id_;
    std::optional<std::int64_t> targetPort_;
};

}  // namespace tessaron::cli
