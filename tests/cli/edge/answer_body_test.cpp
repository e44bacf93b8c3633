#include "cli/edge/answer_body.h"

#include "host/base64.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using namespace tessaron;

// An answer, of any size, held in memory, on disk or both, becomes the plain encoder's frame
// part by part, no part much larger than a part's share; a body with no room left fails its read.
TEST(AnswerBody, IsReadIntoItsSpoolAndSentAsThePlainFrameInParts) {
    tessaron::testing::TempDir folder;
    const auto spool = std::make_shared<cli::SpoolDirectory>(folder / "spool", cli::SpoolLimits{64u << 20, 0});
    constexpr std::size_t part = cli::AnswerFrameParts::partBytes;
    const std::string escaped = "quote\"and\\back";
    // Size, memory budget, id.
    const std::vector<std::tuple<std::size_t, std::size_t, std::string>> rows = {
        {0, 1u << 20, "r1"},          {1, 1u << 20, "r1"},         {2, 0, "r1"},
        {part / 4 * 3, 1u << 20, "r1"}, {part / 4 * 3 + 1, 1000, "r1"}, {(3u << 20) + 5, 1u << 20, "r1"},
        {(1u << 20) + 2, 0, "r1"},    {1000, 1u << 20, escaped},
    };
    for (const auto& [size, memory, id] : rows) {
        SCOPED_TRACE(std::to_string(size) + " with " + std::to_string(memory) + " in memory, " + id);
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 + i / 7);
        cli::MemoryBudget budget(memory);
        boost::beast::http::response_header<> header;
        cli::AnswerBody::value_type read{std::make_shared<cli::Spool>(budget, spool)};
        cli::AnswerBody::reader reader(header, read);
        boost::beast::error_code ec;
        reader.init(size, ec);
        for (std::size_t at = 0; at < size; at += 1000) {
            reader.put(boost::asio::buffer(body.data() + at, std::min<std::size_t>(1000, size - at)), ec);
            ASSERT_FALSE(ec);
        }
        EXPECT_EQ(read.spool->size(), size);
        EXPECT_LE(budget.used(), memory);

        const tunnel::TunnelResponseMessage message{"response", id, 200, {{"X-Test", "a"}}, ""};
        auto expected = message;
        expected.body = base64Encode(body);
        cli::AnswerFrameParts parts(cli::answerFrameAround(message), *read.spool);
        EXPECT_EQ(parts.size(), tunnel::encode(expected).size());
        std::string frame;
        for (bool last = false; !last;) {
            const auto next = parts.next(last);
            EXPECT_LE(next.size(), part + 100);
            frame.append(next);
        }
        EXPECT_EQ(frame, tunnel::encode(expected));
    }

    // No room in memory nor on disk: the read fails, and says why.
    cli::MemoryBudget none(0);
    const auto full = std::make_shared<cli::SpoolDirectory>(folder / "full", cli::SpoolLimits{0, 0});
    boost::beast::http::response_header<> header;
    cli::AnswerBody::value_type read{std::make_shared<cli::Spool>(none, full)};
    cli::AnswerBody::reader reader(header, read);
    boost::beast::error_code ec;
    EXPECT_EQ(reader.put(boost::asio::buffer("abc", 3), ec), 0u);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(read.spoolFull);
}
