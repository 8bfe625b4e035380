#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "proc/find_process.hpp"
#include "test_tree.hpp"

namespace {

std::string status(const std::string& name, char state = 'S') {
    return "Name:\t" + name + "\nUmask:\t0022\nState:\t" + state + " (x)\nTgid:\t1\n";
}

struct proc_fixture : ::testing::Test {
    test_tree tree;
    void process(int pid, const std::string& content) {
        tree.write("proc/" + std::to_string(pid) + "/status", content);
    }
    int find(const char* name, int zombie_limit = 0, pid_t self = 1) {
        return detail::find_process_in(tree.path("proc").c_str(), name, zombie_limit, self);
    }
};

TEST(StatusNames, WholeNameAtTheVeryStart) {
    struct {
        const char* head;
        const char* name;
        bool match;
    } const cases[] = {
        {"Name:\tcrond\nState:\tS\n", "crond", true},
        {"Name:\tcrond\nState:\tS\n", "cron", false},        // prefix of a longer name
        {"Name:\tdnsmasq2\n", "dnsmasq", false},
        {"Name:\tdnsmasq", "dnsmasq", false},                  // cut off before the newline
        {"Umask:\t0022\nName:\tcrond\n", "crond", false},     // not the first line
        {"Name: crond\n", "crond", false},                     // blank, not a tab
        {"Name:\tmy service\n", "my service", true},
        {"Name:\tCrond\n", "crond", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::status_names(c.head, std::strlen(c.head), c.name), c.match)
            << c.head << " / " << c.name;
}

TEST(StatusNames, NameTooLongForThePatternMatchesNothing) {
    const std::string name(130, 'a');
    const std::string head = "Name:\t" + name + "\n";
    EXPECT_FALSE(detail::status_names(head.c_str(), head.size(), name.c_str()));
}

TEST_F(proc_fixture, FindsByExactNameAndSkipsSelfAndNonNumericEntries) {
    process(10, status("crond"));
    process(11, status("dnsmasq2"));
    tree.write("proc/self/status", status("dnsmasq"));  // never opened: not numeric
    tree.write("proc/net/status", status("dnsmasq"));
    EXPECT_EQ(find("crond"), 10);
    EXPECT_EQ(find("crond", 0, 10), -1);  // the caller is never reported
    EXPECT_EQ(find("dnsmasq"), -1);
    EXPECT_EQ(find("cron"), -1);
}

TEST_F(proc_fixture, EmptyOrUnreadableStatusMatchesNothing) {
    process(20, "");
    tree.mkdirs("proc/21/status/");  // a directory where the file should be
    EXPECT_EQ(find("crond"), -1);
}

TEST_F(proc_fixture, ZombieCountingAgainstTheLimit) {
    struct {
        int live;
        int zombies;
        int limit;
        bool found;
    } const cases[] = {
        {1, 11, 10, false},  // more zombies than the limit: missing despite a live one
        {0, 10, 10, true},   // exactly the limit, no live process: a zombie counts as a match
        {1, 10, 10, true},
        {0, 11, 0, true},    // limit 0: no zombie test at all
        {0, 0, 10, false},
    };
    for (const auto& c : cases) {
        test_tree t;
        int pid = 100;
        for (int i = 0; i < c.zombies; ++i)
            t.write("proc/" + std::to_string(pid++) + "/status", status("dropbear", 'Z'));
        for (int i = 0; i < c.live; ++i)
            t.write("proc/" + std::to_string(pid++) + "/status", status("dropbear"));
        t.write("proc/" + std::to_string(pid++) + "/status", status("crond", 'Z'));
        const int got = detail::find_process_in(t.path("proc").c_str(), "dropbear", c.limit, 1);
        EXPECT_EQ(got > 0, c.found) << c.live << " live, " << c.zombies << " zombies, limit " << c.limit;
        EXPECT_TRUE(got == -1 || (got >= 100 && got < pid)) << got;
    }
}

TEST_F(proc_fixture, ZombieStateBeyondTheFirst128BytesIsNotCounted) {
    const std::string padded = "Name:\tchilli\n" + std::string(130, 'x') + "\nState:\tZ (zombie)\n";
    for (int pid = 30; pid < 42; ++pid) process(pid, padded);
    EXPECT_GT(find("chilli", 10), 0);
}

TEST_F(proc_fixture, PositiveLimitReturnsTheLastMatchInDirectoryOrder) {
    for (int pid = 50; pid < 60; ++pid) process(pid, status("dropbear"));
    const int first = find("dropbear", 0);
    const int last = find("dropbear", 10);
    EXPECT_GT(first, 0);
    EXPECT_GT(last, 0);
    // Both walk the same order: with several matches the two answers differ.
    EXPECT_NE(first, last);
}

// One walk for several names answers each exactly as its own lookup does:
// the same pid (first match without a limit, last with one), the same -1.
TEST(WalkProcesses, AnswersEveryNameAsItsOwnLookupDoes) {
    const std::string too_long(121, 'n');  // "Name:\t<name>\n" would not fit 128 bytes
    const std::string longest(120, 'n');
    struct watched {
        const char* name;
        int zombie_limit;
    };
    const std::vector<std::vector<watched>> watch_sets = {
        // The check cycle's.
        {{"crond", 0}, {"dropbear", 10}, {"openvpn", 0}, {"ntpclient", 0}, {"chilli", 10}, {"dnsmasq", 0},
         {"tm_tcp", 0}},
        // Without a zombie limit anywhere, the walk may stop early.
        {{"crond", 0}, {"dropbear", 0}, {"ntpclient", 0}, {"chilli", 0}, {"zv_watchd", 0}},
        // Other limits, names that share a start, names at the pattern's bound.
        {{"cron", 2}, {"crond", 2}, {"dropbear", 1}, {"dnsmasq", 11}, {"chilli", 0}, {"tm_tcp", 10},
         {"zv_watchd", 10}, {too_long.c_str(), 0}, {longest.c_str(), 0}, {longest.c_str(), 10}, {"", 0}},
        {{"dropbear", 10}},
    };
    for (fake_table table : fake_tables()) {
        add_processes(table.entries, 1000, 1, too_long);
        add_processes(table.entries, 1001, 1, longest);
        test_tree tree;
        write_fake_table(tree, "proc", table);
        const std::string root = tree.path("proc");
        for (const std::vector<watched>& set : watch_sets) {
            std::vector<process_watch> watches(set.size());
            for (std::size_t i = 0; i < set.size(); ++i) {
                watches[i].name = set[i].name;
                watches[i].zombie_limit = set[i].zombie_limit;
            }
            ASSERT_TRUE(detail::walk_processes_in(root.c_str(), watches.data(), watches.size(), table.self));
            for (const process_watch& w : watches) {
                const int alone = detail::find_process_in(root.c_str(), w.name, w.zombie_limit, table.self);
                EXPECT_EQ(watch_result(w), alone)
                    << table.label << ": " << std::string(w.name).substr(0, 12) << " limit " << w.zombie_limit;
            }
        }
    }
}

TEST(WalkProcesses, MissingProcRootFailsWithTheReason) {
    process_watch watch{};
    watch.name = "crond";
    errno = 0;
    EXPECT_FALSE(detail::walk_processes_in("/nonexistent/proc", &watch, 1, 1));
    EXPECT_EQ(errno, ENOENT);
}

TEST(FindProcess, MissingProcRootGivesMinusOne) {
    EXPECT_EQ(detail::find_process_in("/nonexistent/proc", "crond", 0, 1), -1);
}

TEST(FindProcess, RealProcFindsThisProcessOnlyForOthers) {
    // The caller is never reported to itself (another copy of this binary may run).
    char comm[64] = {};
    FILE* f = std::fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(std::fgets(comm, sizeof comm, f), nullptr);
    std::fclose(f);
    comm[std::strcspn(comm, "\n")] = '\0';
    EXPECT_NE(find_process(comm, 0), getpid());
    EXPECT_NE(find_process(comm, 10), getpid());
    EXPECT_GT(detail::find_process_in("/proc", comm, 0, 0), 0);
}

}  // namespace
