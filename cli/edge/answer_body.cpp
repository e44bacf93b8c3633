#include "cli/edge/answer_body.h"

#include "cli/edge/request_refusals.h"
#include "cli/edge/tunnel_frame_writer.h"
#include "cli/edge/tunnel_sizes.h"
#include "host/error.h"
#include "host/base64.h"

#include <algorithm>
#include <cstring>

namespace tessaron::cli {

namespace {

// The body bytes of one part: a multiple of three, so that every part but the last encodes
// to Base64 alone.
constexpr std::size_t rawPartBytes = sizes::answerPartBytes / 4 * 3;

}  // namespace

std::size_t waitingAnswerBytes(const LocalAnswer& answer) {
    std::size_t bytes = answer.message.id.size() + answer.message.body.size() + sizes::sendingTaskBytes;
    for (const auto& [name, value] : answer.message.headers) bytes += name.size() + value.size() + sizes::heldFieldBytes;
    return bytes;
}

AnswerFrame answerFrameAround(const tunnel::TunnelResponseMessage& message) {
    AnswerFrame frame;
    if (message.body.empty()) {
        frame.text = tunnel::encode(message);
    } else {
        auto bodiless = message;
        bodiless.body.clear();
        frame.text = tunnel::encode(bodiless);
    }
    // "body" is the frame's first member (members are in order of their names).
    constexpr std::string_view member = R"("body":")";
    frame.bodyAt = frame.text.find(member) + member.size();
    return frame;
}

std::uint64_t answerFrameBytes(const AnswerFrame& frame, std::uint64_t bodyBytes) {
    return frame.text.size() + (bodyBytes + 2) / 3 * 4;
}

AnswerFrameParts::AnswerFrameParts(AnswerFrame frame, const Spool& body)
    : frame_(std::move(frame)), body_(body),
      rawBytes_(static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), rawPartBytes))),
      raw_(std::make_unique_for_overwrite<char[]>(rawBytes_)) {}

std::string_view AnswerFrameParts::next(bool& last) {
    const std::uint64_t bodyBytes = body_.size();
    part_.clear();
    if (sent_ == 0) part_.append(frame_.text, 0, frame_.bodyAt);
    // Body bytes copied out of the spool's pieces until the part's share is full.
    std::size_t raw = 0;
    while (raw < rawBytes_ && bodyRead_ < bodyBytes) {
        const auto view = body_.view(bodyRead_, raw_.get() + raw, rawBytes_ - raw);
        if (view.empty()) break;
        if (view.data() != raw_.get() + raw) std::memcpy(raw_.get() + raw, view.data(), view.size());
        raw += view.size();
        bodyRead_ += view.size();
    }
    const std::size_t at = part_.size();
    part_.resize(at + base64EncodedSize(raw));
    base64EncodeTo(std::string_view(raw_.get(), raw), part_.data() + at);
    if (bodyRead_ == bodyBytes) part_.append(frame_.text, frame_.bodyAt);
    sent_ += part_.size();
    last = bodyRead_ == bodyBytes;
    return part_;
}

boost::asio::awaitable<void> sendAnswer(TunnelFrameWriter& writer, LocalAnswer answer,
                                        const tunnel::TunnelRequestMessage& request, RefusalLog& refusals,
                                        const std::function<void(const std::string&)>& printError) {
    std::string unread;     // why the answer's part on disk could not be read back
    bool produced = false;  // a part of it went to the writer
    bool inParts = false;
    try {
        // While its frame waits its turn, the answer holds that frame alone, not its message beside.
        if (!answer.body || answer.body->empty()) {
            std::string text = tunnel::encode(answer.message);
            answer = {};
            co_await writer.sendText(std::move(text));
            co_return;
        }
        AnswerFrameParts parts(answerFrameAround(answer.message), *answer.body);
        answer.message = {};
        const auto next = [&](bool& last) {
            try {
                const std::string_view part = parts.next(last);
                produced = true;
                return part;
            } catch (const SystemError& e) {
                unread = std::strerror(e.code());
                throw;
            }
        };
        if (parts.size() <= sizes::wholeMessageBytes) {
            std::string text;
            text.reserve(static_cast<std::size_t>(parts.size()));
            for (bool last = false; !last;) text.append(next(last));
            answer.body.reset();
            co_await writer.sendText(std::move(text));
        } else {
            inParts = true;
            // Named, not a temporary of the co_await expression: g++ 12 destroys capturing
            // lambdas that are temporaries of a co_await expression twice.
            const TunnelFrameWriter::PartSource source = next;
            co_await writer.sendParts(source);
        }
        co_return;
    } catch (...) {
        if (unread.empty()) co_return;
    }
    const std::string bound = unreadableMet("answer", unread);
    if (inParts && produced) {
        printError(answerCutOffSentence(request.id, static_cast<int>(request.targetPort), bound));
        co_return;
    }
    // Named, not a temporary of the co_await expression: g++ 12 destroys braced aggregates
    // that are temporaries of a co_await expression twice.
    const Refusal refusal{RefusalCause::unreadable, bound};
    try {
        co_await writer.sendText(tunnel::encode(refusedAnswer(request, refusal, refusals)));
    } catch (...) {
    }
}

}  // namespace tessaron::cli
