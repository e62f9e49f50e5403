// The settings-file format on its own: what the handler is given, and comma lists.
#include "input/input.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Handler given to settings_parse: it records each setting as "section|name|value" and refuses
// only the name "refused" by returning false, without writing a message, so the parser's own error
// text is what the test sees.
static bool settings_test_collect(void *context, const char *section, const char *name, const char *value,
                                  char *message) {
    (void)message;
    auto *seen = (std::vector<std::string> *)context;
    seen->push_back(std::string(section) + "|" + name + "|" + value);
    return strcmp(name, "refused") != 0;
}

TEST(Settings, HandsOverTrimmedSettingsBySection) {
    std::vector<std::string> seen;
    // Preset to "x" so the check below shows a successful parse empties the error buffer.
    char error[256] = "x";
    // Mixes CRLF and LF endings, an indented comment, a blank line, a padded section header, a
    // value with a second '=' and a trailing "# note", and a setting with no value.
    const char *text = "top = 1\r\n  # a comment\n\n[ one ]  \n a = b = c # note\nempty =\n[two]\nlast=line";
    ASSERT_EQ(settings_parse(text, settings_test_collect, &seen, error, sizeof error), 0);
    EXPECT_STREQ(error, "");
    const std::vector<std::string> expected = {"|top|1", "one|a|b = c", "one|empty|", "two|last|line"};
    EXPECT_EQ(seen, expected);
    seen.clear();
    // The refused setting is on the third line, so the return value is that line's number.
    EXPECT_EQ(settings_parse("[s]\nkept = 1\nrefused = 2\nnever = 3", settings_test_collect, &seen, error, sizeof error), 3);
    EXPECT_STREQ(error, "not a setting this file has") << "a handler that leaves no message";
    EXPECT_EQ(seen.size(), 2u) << "parsing ends at the failing line";
    EXPECT_EQ(settings_parse("", settings_test_collect, &seen, error, sizeof error), 0);
    // "a = " plus 507 characters makes a 511-character line.
    const std::string longest = "a = " + std::string(507, 'v');
    EXPECT_EQ(settings_parse(longest.c_str(), settings_test_collect, &seen, error, sizeof error), 0) << "511 fit";
}

TEST(Settings, SplitsListsWithoutCuttingItems) {
    static const struct {
        const char *text;
        int max;
        int count;
        const char *first;
    } cases[] = {
        {"keyboard, mouse ,pad", 8, 3, "keyboard"},
        {" , ,, ", 8, 0, ""},
        {"a,,b", 2, 2, "a"},
        {"a,b,c", 2, -1, ""},
        {"pad:0123456789012345678901234567890123456789", 1, 1, "pad:0123456789012345678901234567890123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Zeroed, and items[0] is only compared when the call returns a positive count; more items
        // than max gives -1.
        char items[8][SETTINGS_ITEM_BYTES] = {};
        int count = settings_list(c.text, items, c.max);
        EXPECT_EQ(count, c.count);
        if (count > 0) {
            EXPECT_STREQ(items[0], c.first);
        }
    }
}
