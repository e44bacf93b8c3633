#pragma once
// Text quoted from others (the panel, the guest, limactl) made safe to show on a terminal
// or in a log: nothing in it may move the cursor, start a new line, reorder what follows
// or hide itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron {

// `text` made safe to show on a terminal: control characters (C0, DEL and C1) become
// escapes ("\n", "\t", "\r", "\x1B", "\u0085"), so do the characters that reorder or hide
// text or break lines without being controls (the bidirectional embeddings, overrides and
// isolates U+202A–U+202E and U+2066–U+2069, the zero-width characters and directional
// marks U+200B–U+200F, the line and paragraph separators U+2028 and U+2029: "\u202E"),
// and each byte of an invalid UTF-8 sequence becomes "\xNN"; everything else is
// unchanged. With `keepLineFeeds`, line feeds stay as they are (for the program's own
// messages of several lines). Escaping twice changes nothing more.
std::string escapedForTerminal(std::string_view text, bool keepLineFeeds = false);

// The end of what a program printed, for a one-line message that says why it failed:
// its last lines, escaped as above (line feeds too), of at most about
// `maxBytes` bytes; a cut at the front is shown as "…". Empty when it printed nothing.
std::string escapedTail(std::string_view text, std::size_t maxBytes);

}  // namespace tessaron
