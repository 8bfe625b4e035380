#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(BoardName, OnlyTheExactNameIsExcluded) {
    EXPECT_TRUE(board_is_excluded("tl-wr1043nd"));
    for (const char* other : {"TL-WR1043ND", "tl-wr1043n", "tl-wr1043nd\r", "tl-wr1043nd ", ""})
        EXPECT_FALSE(board_is_excluded(other)) << '"' << other << '"';
}

TEST(BoardName, MissingOrNotARegularFile) {
    test_tree tree;
    tree.mkdirs("dir/");
    ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);
    // A FIFO with no writer would hold a blocking open forever: the test
    // ends if the read does not come back.
    alarm(10);
    for (const std::string& path : {tree.path("none"), tree.path("dir"), tree.path("fifo"),
                                   std::string("/dev/null")}) {
        const board_name board = detail::read_board_name_from(path.c_str());
        EXPECT_FALSE(board.opened) << path;
        EXPECT_STREQ(board.name, "") << path;
    }
    // A FIFO with a writer that has written the name: still not a board-name file.
    const int reader = open(tree.path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(tree.path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "tl-wr1043nd\n", 12), 12);
    EXPECT_FALSE(detail::read_board_name_from(tree.path("fifo").c_str()).opened);
    close(writer);
    close(reader);
    alarm(0);
}

TEST(Watchdog, WithoutDeviceNothingIsWrittenAndNoStopIsRequested) {
    ASSERT_LT(watchdog_fd, 0);
    watchdog_feed();
    EXPECT_FALSE(watchdog_emergency()) << "no watchdog: the caller must reboot";
    EXPECT_FALSE(watchdog_stop_requested());
}

}  // namespace
