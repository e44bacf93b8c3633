#include "cli/output.h"

#include <gtest/gtest.h>

namespace tessaron::cli {
namespace {

TEST(Output, TerminalEscapesLeaveTextButNeverAControlCharacterOrBrokenUTF8) {
    struct Case {
        std::string text;
        bool keepLineFeeds;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"vm \u201cstart\u201d \u2026 \u00e9 \U0001F600", false, "vm \u201cstart\u201d \u2026 \u00e9 \U0001F600"},
        {"\x1B[2J\x1B]0;title\x07", false, "\\x1B[2J\\x1B]0;title\\x07"},
        {"a\nb\tc\rd\x7F", false, "a\\nb\\tc\\rd\\x7F"},
        {"a\nb\r", true, "a\nb\\r"},
        {std::string("nul\0end", 7), false, "nul\\x00end"},
        {"\xC2\x9B" "31m", false, "\\u009B31m"},  // the one-byte form of ESC [
        {"bad \xFF\xFE end", false, "bad \\xFF\\xFE end"},
        {"cut \xE2\x80", false, "cut \\xE2\\x80"},
        {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},  // a UTF-16 surrogate
        {"C:\\path", false, "C:\\path"},
        // Invisible characters that reorder, hide or break what follows; their neighbours stay.
        {"a\u202Eexe.txt\u202C \u2066x\u2069 \u200B\u200F \u2028\u2029", true,
         "a\\u202Eexe.txt\\u202C \\u2066x\\u2069 \\u200B\\u200F \\u2028\\u2029"},
        // Every format character (Unicode 15.0's category Cf) and the two separators: each
        // range's ends escape, the characters just beside them stay.
        {"\u00AC\u00AD\u00AE \u05FF\u0600\u0605\u0606 \u061B\u061C\u061D \u06DC\u06DD\u06DE", false,
         "\u00AC\\u00AD\u00AE \u05FF\\u0600\\u0605\u0606 \u061B\\u061C\u061D \u06DC\\u06DD\u06DE"},
        {"\u070E\u070F\u0710 \u088F\u0890\u0891\u0892 \u08E1\u08E2\u08E3 \u180D\u180E\u180F", false,
         "\u070E\\u070F\u0710 \u088F\\u0890\\u0891\u0892 \u08E1\\u08E2\u08E3 \u180D\\u180E\u180F"},
        {"\u200A\u200B\u200F\u2010 \u2027\u2028\u202E\u202F \u205F\u2060\u2064\u2065 \u2065\u2066\u206F\u2070", false,
         "\u200A\\u200B\\u200F\u2010 \u2027\\u2028\\u202E\u202F \u205F\\u2060\\u2064\u2065 \u2065\\u2066\\u206F\u2070"},
        {"\uFEFE\uFEFF\uFF00 \uFFF8\uFFF9\uFFFB\uFFFC", false,
         "\uFEFE\\uFEFF\uFF00 \uFFF8\\uFFF9\\uFFFB\uFFFC"},
        {"\U000110BC\U000110BD\U000110BE \U000110CC\U000110CD\U000110CE \U0001342F\U00013430\U0001343F\U00013440", false,
         "\U000110BC\\U000110BD\U000110BE \U000110CC\\U000110CD\U000110CE \U0001342F\\U00013430\\U0001343F\U00013440"},
        {"\U0001BC9F\U0001BCA0\U0001BCA3\U0001BCA4 \U0001D172\U0001D173\U0001D17A\U0001D17B", false,
         "\U0001BC9F\\U0001BCA0\\U0001BCA3\U0001BCA4 \U0001D172\\U0001D173\\U0001D17A\U0001D17B"},
        {"\U000E0000\U000E0001\U000E0002 \U000E001F\U000E0020\U000E007F\U000E0080", false,
         "\U000E0000\\U000E0001\U000E0002 \U000E001F\\U000E0020\\U000E007F\U000E0080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escapedForTerminal(c.text, c.keepLineFeeds), c.shown);
        // Escaping twice changes nothing more, so a word escaped inside a message that is
        // escaped again as a whole reads the same.
        EXPECT_EQ(escapedForTerminal(escapedForTerminal(c.text, c.keepLineFeeds), c.keepLineFeeds), c.shown);
    }
}

// A message quoting the panel cannot print a line of its own: only the program's own
// messages of several lines keep their line feeds.
TEST(Output, ErrorsKeepLineFeedsOnlyWhenTheyAreTheProgramsOwn) {
    const auto printed = [](const std::string& message, bool keepLineFeeds) {
        ::testing::internal::CaptureStderr();
        printError(message, keepLineFeeds);
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(printed("Setup ended.\nPaired. Your Mac is linked.\u202E", false),
              "tessaron: Setup ended.\\nPaired. Your Mac is linked.\\u202E\n");
    EXPECT_EQ(printed("This Mac cannot host.\nUse another Mac.", true), "tessaron: This Mac cannot host.\nUse another Mac.\n");
}

}  // namespace
}  // namespace tessaron::cli
