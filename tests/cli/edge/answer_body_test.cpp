#include "cli/edge/answer_body.h"

#include "cli/edge/request_refusals.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "cli/edge/tunnel_sizes.h"
#include "host/base64.h"
#include "support/open_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <tuple>
#include <vector>

using namespace tessaron;

// An answer, of any size, held in memory, on disk or both, becomes the plain encoder's frame
// part by part, no part much larger than a part's share; a body with no room left fails its read.
TEST(AnswerBody, IsReadIntoItsSpoolAndSentAsThePlainFrameInParts) {
    tessaron::testing::TempDir folder;
    const auto spool = std::make_shared<cli::SpoolDirectory>(folder / "spool", cli::SpoolLimits{64u << 20, 0});
    constexpr std::size_t part = cli::sizes::answerPartBytes;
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

// An answer whose part on disk cannot be read back is never dropped in silence: while nothing
// of it was sent it is answered 502, and once parts were sent the message is cut off (the
// writer ends the connection); the log says which, and why.
TEST(AnswerBody, OneThatCannotBeReadBackIsAnswered502OrCutOffAndTheLogSaysWhy) {
    tessaron::testing::TempDir folder;
    const auto spool = std::make_shared<cli::SpoolDirectory>(folder / "spool", cli::SpoolLimits{64u << 20, 0});
    // Its files' descriptors now refuse reads ("Bad file descriptor").
    const auto breakFiles = [&] { tessaron::testing::breakReadsOfFilesIn(folder / "spool"); };
    struct Row {
        const char* name;
        std::size_t size;
        bool afterFirstPart;  // the files break once the first part is written
    };
    for (const Row row : {Row{"small, whole", 1000, false}, Row{"large, before its first part", 2u << 20, false},
                          Row{"large, after its first part", 2u << 20, true}}) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context io;
        std::vector<std::string> frames, parts, log;
        bool abandoned = false;
        cli::TunnelFrameWriter writer(
            io.get_executor(),
            [&](const std::string& text) -> boost::asio::awaitable<void> {
                frames.push_back(text);
                co_return;
            },
            nullptr,
            [&](std::string_view part, bool) -> boost::asio::awaitable<void> {
                parts.emplace_back(part);
                if (row.afterFirstPart) breakFiles();
                co_return;
            },
            [&] { abandoned = true; });
        cli::MemoryBudget none(0);
        cli::LocalAnswer answer{tunnel::TunnelResponseMessage{"response", "r1", 200, {}, ""}};
        answer.body = std::make_shared<cli::Spool>(none, spool);
        ASSERT_TRUE(answer.body->append(std::string(row.size, 'a')));
        if (!row.afterFirstPart) breakFiles();
        const tunnel::TunnelRequestMessage request{"request", "r1", "GET", "/", {}, "", 8080};
        const std::function<void(const std::string&)> printError = [&](const std::string& line) { log.push_back(line); };
        cli::RefusalLog refusals(io.get_executor(), printError);
        boost::asio::co_spawn(io, cli::sendAnswer(writer, std::move(answer), request, refusals, printError),
                              boost::asio::detached);
        io.run();
        const std::string why = cli::unreadableMet("answer", "Bad file descriptor");
        if (row.afterFirstPart) {
            EXPECT_TRUE(abandoned);
            EXPECT_EQ(parts.size(), 1u);
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(log, std::vector<std::string>{cli::answerCutOffSentence("r1", 8080, why)});
        } else {
            EXPECT_FALSE(abandoned);
            EXPECT_TRUE(parts.empty());
            ASSERT_EQ(frames.size(), 1u);
            const auto sent = tunnel::decodeResponse(frames[0]);
            EXPECT_EQ(sent.status, 502);
            EXPECT_EQ(base64Decode(sent.body), "Local port 8080 is unavailable.");
            EXPECT_EQ(log, std::vector<std::string>{cli::boundMetSentence("r1", 8080, why)});
        }
    }
}
