// A frame too large to hold whole, read in parts as it arrives: the frame it leaves decodes
// as the whole frame would, its body lands in its place, and what it keeps beyond that is
// small whatever the body's size.

#include "cli/edge/large_frame_reader.h"

#include "host/base64.h"
#include "host/json.h"
#include "panel/tunnel_messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace tessaron;
using namespace tessaron::cli;

namespace {

// Pairs what the reader reports with the body bytes its sink took.
struct Read {
    LargeFrameReader::Result result;
    std::string body;
};

// Feeds `frame` in parts of `part` bytes; the body's place takes up to `room` bytes, the
// other members up to `members`, from `memory`.
Read readInParts(const std::string& frame, std::size_t part, std::size_t room = std::string::npos,
                 std::size_t members = std::string::npos, MemoryBudget* memory = nullptr) {
    Read read;
    // The sink is the body's place. It refuses, by returning false, any part that would take the
    // collected body past `room`.
    LargeFrameReader reader(
        [&](std::string_view bytes) {
            if (read.body.size() + bytes.size() > room) return false;
            read.body.append(bytes);
            return true;
        },
        members, memory);
    // The last part may be shorter: a 10-byte frame in parts of 4 arrives as 4, 4 and 2 bytes.
    for (std::size_t at = 0; at < frame.size(); at += part) reader.feed(std::string_view(frame).substr(at, part));
    read.result = reader.finish();
    return read;
}

// The same non-text pattern as the answer body test, so the body is not plain ASCII.
std::string bytesOf(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    return bytes;
}

}  // namespace

TEST(LargeFrameReader, LeavesTheFrameAsAWholeReadingWouldAndTheBodyInItsPlace) {
    const std::string body = bytesOf(100'000);
    const std::string base64 = base64Encode(body);
    // As an encoder that escapes '/' and writes a letter as \u.
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(base64[0]));
    std::string escaped = first;
    for (std::size_t i = 1; i < base64.size(); ++i) escaped += base64[i] == '/' ? std::string("\\/") : std::string(1, base64[i]);
    struct Row {
        const char* name;
        std::string frame;
        LargeFrameReader::Body verdict;
        std::string body;
        // The top level's members that a refused request is answered with.
        std::string type, id;
        std::optional<std::int64_t> targetPort;
    };
    // A nested "body" member and an escaped JSON text inside a header value, so that only the
    // top-level body may be taken.
    const std::string headers = R"("headers":{"body":"not this one","X-A":"{\"b\":[1,2]}"})";
    // In "no body" the body and id sit only inside a nested array, so the verdict is none and the
    // id stays empty.
    const std::vector<Row> rows = {
        {"body last",
         R"({"type":"request","id":"r1","method":"POST","path":"/u",)" + headers + R"(,"targetPort":8080,"body":")" +
             base64 + "\"}",
         LargeFrameReader::Body::whole, body, "request", "r1", 8080},
        {"body first, with white space",
         "{ \"body\" : \"" + base64 + R"(" , "id":"r2","method":"PUT","path":"/u","headers":{},"targetPort":81,"type":"request"})",
         LargeFrameReader::Body::whole, body, "request", "r2", 81},
        {"the body's name escaped",
         R"({"type":"request","id":"r6","method":"POST","path":"/u","headers":{},"targetPort":80,"b\u006fdy":")" +
             base64 + "\"}",
         LargeFrameReader::Body::whole, body, "request", "r6", 80},
        {"'/' escaped",
         R"({"type":"request","id":"r3","method":"POST","path":"/","headers":{},"targetPort":80,"body":")" +
             escaped + "\"}",
         LargeFrameReader::Body::whole, body, "request", "r3", 80},
        {"not Base64",
         R"({"type":"request","id":"r4","method":"POST","path":"/","headers":{},"targetPort":80,"body":")" + base64 +
             "*\"}",
         LargeFrameReader::Body::invalid, "", "request", "r4", 80},
        {"an escape outside the alphabet",
         R"({"type":"request","id":"r5","method":"POST","path":"/","headers":{},"targetPort":80,"body":"QUJD\n"})",
         LargeFrameReader::Body::invalid, "", "request", "r5", 80},
        {"no body", R"({"type":"a later one","x":[{"body":")" + std::string(5000, 'p') + R"(","id":"n"}]})",
         LargeFrameReader::Body::none, "", "a later one", "", std::nullopt},
        {"another type", R"({"type":"stream_close","id":"s1","body":"QUJD"})", LargeFrameReader::Body::whole, "ABC",
         "stream_close", "s1", std::nullopt},
        {"an escaped id, a negative port", R"({"id":"r\u0037","targetPort":-8,"type":"req\/uest","body":""})",
         LargeFrameReader::Body::whole, "", "req/uest", "r7", -8},
    };
    for (const auto& row : rows) {
        // Each row is fed in parts of 1, 7, 4096 and 1 MiB bytes, so escapes and member names are
        // split at every point.
        for (const std::size_t part : {1u, 7u, 4096u, 1u << 20}) {
            // Rows with the 100000-byte body encode to far more than 20000 bytes, so they skip
            // one-byte parts.
            if (part == 1 && row.frame.size() > 20'000) continue;
            SCOPED_TRACE(std::string(row.name) + ", parts of " + std::to_string(part));
            const Read read = readInParts(row.frame, part);
            EXPECT_EQ(read.result.body, row.verdict);
            EXPECT_EQ(read.result.type, row.type);
            EXPECT_EQ(read.result.id, row.id);
            EXPECT_EQ(read.result.targetPort, row.targetPort);
            // The sink's bytes are compared only when the verdict is whole.
            if (row.verdict == LargeFrameReader::Body::whole) EXPECT_EQ(read.body, row.body);
            // The frame left decodes as the whole frame does, but for its body.
            const auto left = tunnel::classify(read.result.frame);
            const auto whole = tunnel::classify(row.frame);
            ASSERT_EQ(left.index(), whole.index());
            if (const auto* request = std::get_if<tunnel::TunnelRequestMessage>(&whole)) {
                auto expected = *request;
                // Unless no body was found, the frame left must hold an empty body. An invalid
                // body decodes to nothing here, which matches the row's empty body.
                if (row.verdict != LargeFrameReader::Body::none) {
                    EXPECT_EQ(base64Decode(expected.body).value_or(""), row.body);
                    expected.body.clear();
                }
                EXPECT_EQ(std::get<tunnel::TunnelRequestMessage>(left), expected);
            }
        }
    }
}

TEST(LargeFrameReader, KeepsLittleBeyondTheBodyAndPassesOverWhatHasNoRoom) {
    const std::string body = bytesOf(12u << 20);
    const std::string frame = tunnel::encode(
        tunnel::TunnelRequestMessage{"request", "big", "POST", "/upload", {{"X-A", "1"}}, base64Encode(body), 8080});
    // 12 MiB of body in 64 KiB parts, with no room limit.
    const Read read = readInParts(frame, 64u << 10);
    EXPECT_EQ(read.result.body, LargeFrameReader::Body::whole);
    EXPECT_EQ(read.body, body);
    // What remains beyond the body stays under 200 bytes, although the body is over 16 MB in
    // Base64.
    EXPECT_LT(read.result.frame.size(), 200u);

    // With room for only 1 MiB the body is refused, yet the frame left still decodes as a request.
    const Read refused = readInParts(frame, 64u << 10, 1u << 20);
    EXPECT_EQ(refused.result.body, LargeFrameReader::Body::refused);
    EXPECT_LE(refused.body.size(), 1u << 20);
    EXPECT_TRUE(std::holds_alternative<tunnel::TunnelRequestMessage>(tunnel::classify(refused.result.frame)));

    // The other members are held within their bound and the memory they take from: beyond,
    // nothing of them is kept, but what a request needs to be answered.
    MemoryBudget memory(1u << 20);
    const std::string padded = tunnel::encode(tunnel::TunnelRequestMessage{
        "request", "padded", "POST", "/upload", {{"X-A", std::string(200u << 10, 'a')}}, base64Encode(body), 8080});
    // A 200 KiB header fits the 1 MiB budget, and every byte taken from it is given back by the
    // end.
    const Read kept = readInParts(padded, 64u << 10, std::string::npos, std::string::npos, &memory);
    EXPECT_FALSE(kept.result.membersRefused);
    EXPECT_EQ(memory.used(), 0u);
    // One pass uses a 128 KiB budget with members unbounded, the other has no budget and a 100 KiB
    // member bound. The 200 KiB header exceeds both.
    for (auto* budget : {&memory, static_cast<MemoryBudget*>(nullptr)}) {
        MemoryBudget small(128u << 10);
        const Read over = readInParts(padded, 64u << 10, std::string::npos, budget ? std::string::npos : 100u << 10,
                                      budget ? &small : nullptr);
        EXPECT_TRUE(over.result.membersRefused);
        // No frame is kept, but type, id and port are, so the request can still be answered.
        EXPECT_TRUE(over.result.frame.empty());
        EXPECT_EQ(over.result.type, "request");
        EXPECT_EQ(over.result.id, "padded");
        EXPECT_EQ(over.result.targetPort, 8080);
        EXPECT_EQ(small.used(), 0u);
    }

    LargeFrameReader twice([](std::string_view) { return true; });
    // A second top-level body is a decoding error, thrown from feed itself.
    EXPECT_THROW(twice.feed(R"({"body":"QUJD","body":"QUJD"})"), json::DecodingError);
}
