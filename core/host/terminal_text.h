#pragma once
// Text quoted from others (the panel, the guest, limactl) made safe to show on a terminal
// or in a log: nothing in it may move the cursor, start a new line, reorder what follows
// or hide itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron {

// `text` made safe to show on a terminal: control characters (C0, DEL and C1) become
// escapes ("\n", "\t", "\r", "\x1B", "\u0085"); so do the characters that reorder, hide
// or join text, or break lines, without being controls: every format character (General
// Category Cf: the bidirectional marks, embeddings, overrides and isolates, the zero-width
// characters, the soft hyphen, the byte order mark, the tag characters, …) and the line and
// paragraph separators U+2028 and U+2029. A character escapes as "\u" and four hexadecimal
// digits ("\u202E"), or beyond U+FFFF as "\U" and eight ("\U000E0001"), so that each escape
// reads back as one character. Each byte of an invalid UTF-8 sequence becomes "\xNN";
// everything else is unchanged. With `keepLineFeeds`, line feeds stay as they are (for the
// program's own messages of several lines). Escaping twice changes nothing more.
std::string escapedForTerminal(std::string_view text, bool keepLineFeeds = false);

// The end of what a program printed, for a one-line message that says why it failed:
// its last lines, escaped as above (line feeds too), of at most about
// `maxBytes` bytes; a cut at the front is shown as "…". Empty when it printed nothing.
std::string escapedTail(std::string_view text, std::size_t maxBytes);

}  // namespace tessaron
