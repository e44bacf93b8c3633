#pragma once
// The answer of a local service on its way to the edge: its body, as the HTTP parser reads
// it, goes to a spool (memory while the requests' budget has room, then disk), and its
// "response" frame is encoded from there part by part as it is sent, so that an answer of
// any size costs the helper a part of memory, not its size.

#include "cli/edge/spool.h"
#include "panel/tunnel_messages.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessaron::cli {

class RefusalLog;
class TunnelFrameWriter;

// The body type of the HTTP parser that reads an answer.
struct AnswerBody {
    struct value_type {
        std::shared_ptr<Spool> spool;  // set before the body is read
        bool spoolFull = false;        // the spool had no room for a part (it says why): the read failed
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer buffer(*it);
                if (!body_.spool->append(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()))) {
                    body_.spoolFull = true;
                    ec = boost::asio::error::no_buffer_space;
                    return taken;
                }
                taken += buffer.size();
            }
            return taken;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// A local service's answer: the message, and its body when it has one (the message's own
// body, Base64, is then empty).
struct LocalAnswer {
    LocalAnswer(tunnel::TunnelResponseMessage message = {}) : message(std::move(message)) {}
    tunnel::TunnelResponseMessage message;
    std::shared_ptr<Spool> body;
};

// What an answer holds in memory while it waits to be sent: its id, its head's fields (each
// with its place among them) and a body it carries in the message, and its sending task;
// not a body in its spool, which counts there.
std::size_t waitingAnswerBytes(const LocalAnswer& answer);

// An answer's "response" frame, encoded around the place of its Base64 body: `text` is the
// frame of `message` with an empty body, the body going at `bodyAt`.
struct AnswerFrame {
    std::string text;
    std::size_t bodyAt = 0;
};
AnswerFrame answerFrameAround(const tunnel::TunnelResponseMessage& message);  // its body ignored
// The size of the frame with `bodyBytes` of body.
std::uint64_t answerFrameBytes(const AnswerFrame& frame, std::uint64_t bodyBytes);

// The frame of an answer whose body waits in a spool, in parts of about sizes::answerPartBytes: the
// same text as tunnel::encode() gives with the Base64 of the whole body.
class AnswerFrameParts {
public:
    AnswerFrameParts(AnswerFrame frame, const Spool& body);
    // The next part (valid until the next call), `last` set with the last one; throws when
    // the spool cannot be read back.
    std::string_view next(bool& last);
    std::uint64_t size() const { return answerFrameBytes(frame_, body_.size()); }

private:
    AnswerFrame frame_;
    const Spool& body_;
    std::uint64_t sent_ = 0;      // of the frame
    std::uint64_t bodyRead_ = 0;  // of the body
    std::size_t rawBytes_;                // body bytes in a part (a multiple of 3 but for the last)
    std::unique_ptr<char[]> raw_;         // those of one part, copied out of the spool
    std::string part_;
};

// The answer's frame, written in turn with the other frames: whole when it is small, else in
// parts (frames of one message, between which the socket's control frames pass). It joins
// the writer's queue at once, counted there with what waits for the uplink: an answer from
// a service has waited for room before it gave back its connection, and one given without a
// service (a refusal) counts against the frame loop's mark. Failures to
// write (the connection ended) are the connection's, and end here silently. An answer whose
// part on disk cannot be read back is answered 502 while nothing of it was sent; once parts
// were sent, the message is cut off (the writer ends the connection); the log says which.
boost::asio::awaitable<void> sendAnswer(TunnelFrameWriter& writer, LocalAnswer answer,
                                        const tunnel::TunnelRequestMessage& request, RefusalLog& refusals,
                                        const std::function<void(const std::string&)>& printError);

}  // namespace tessaron::cli
