#include <gtest/gtest.h>

#include <string>

#include "test_tree.hpp"
#include "watchdog/watchdog.hpp"

namespace {

TEST(BoardName, LastByteReadIsRemovedWhateverItIs) {
    struct {
        std::string content;
        std::string name;
    } const cases[] = {
        {"tl-wr1043nd\n", "tl-wr1043nd"},
        {"tl-wr1043nd", "tl-wr1043n"},          // no newline: the last letter goes
        {"tl-wr1043nd\r\n", "tl-wr1043nd\r"},   // only the newline goes
        {"", ""},
        {"\n", ""},
        {std::string(256, 'a') + "tail\n", std::string(255, 'a')},  // one read of 256 bytes
        {std::string("ab\0cd\n", 6), "ab"},       // a NUL ends the name as logged
    };
    for (const auto& c : cases) {
        test_tree tree;
        tree.write("board_name", c.content);
        const board_name board = detail::read_board_name_from(tree.path("board_name").c_str());
        EXPECT_TRUE(board.opened);
        EXPECT_EQ(std::string(board.name), c.name) << c.content.size() << " bytes";
    }
}

TEST(BoardName, MissingOrUnreadableFile) {
    test_tree tree;
    board_name board = detail::read_board_name_from(tree.path("none").c_str());
    EXPECT_FALSE(board.opened);
    EXPECT_STREQ(board.name, "");
    // A directory opens but can't be read: the name is empty, the file counts as there.
    tree.mkdirs("dir/");
    board = detail::read_board_name_from(tree.path("dir").c_str());
    EXPECT_TRUE(board.opened);
    EXPECT_STREQ(board.name, "");
}

TEST(Watchdog, WithoutDeviceNothingIsWrittenAndNoStopIsRequested) {
    ASSERT_LT(watchdog_fd, 0);
    watchdog_feed();
    watchdog_emergency();
    EXPECT_FALSE(watchdog_stop_requested());
}

}  // namespace
