// Fake process tables: directories of <pid>/status files, as /proc has them,
// for the tests that compare one walk of the table with separate lookups.
#pragma once

#include <string>
#include <vector>

#include "test_tree.hpp"

// The head of a status file as the kernel writes it.
inline std::string fake_status(const std::string& name, char state = 'S') {
    return "Name:\t" + name + "\nUmask:\t0022\nState:\t" + state + " (x)\nTgid:\t1\n";
}

struct fake_entry {
    std::string dir;      // the entry's name below the root ("123", "self")
    std::string status;   // the status file's bytes
};

struct fake_table {
    std::string label;
    int self;  // the pid of the process that looks
    std::vector<fake_entry> entries;
};

// `count` processes named `name` in `state`, with pids from `first` on.
inline void add_processes(std::vector<fake_entry>& entries, int first, int count, const std::string& name,
                          char state = 'S') {
    for (int i = 0; i < count; ++i) entries.push_back({std::to_string(first + i), fake_status(name, state)});
}

// The tables: every rule of the lookup that one walk could get wrong.
inline std::vector<fake_table> fake_tables() {
    std::vector<fake_table> tables;
    tables.push_back({"empty", 1, {}});
    {
        fake_table t{"all seven running, each once", 1, {}};
        int pid = 100;
        for (const char* name : {"crond", "dropbear", "openvpn", "ntpclient", "chilli", "dnsmasq", "tm_tcp"})
            add_processes(t.entries, pid++, 1, name);
        tables.push_back(t);
    }
    {
        // Names that begin or end like a watched one, or differ in case,
        // and the right name where it is not the first line.
        fake_table t{"look-alikes only", 1, {}};
        int pid = 200;
        for (const char* name : {"cron", "crond2", "dnsmasq2", "Crond", "ntpclien", "ntpclient ",
                                 "dropbear-x", "tm_tc", "chilli2", "openvpn\t"})
            add_processes(t.entries, pid++, 1, name);
        t.entries.push_back({"230", "Umask:\t0022\nName:\tcrond\n"});
        t.entries.push_back({"231", "Name:\tdnsmasq"});        // cut before the newline
        t.entries.push_back({"232", "Name: openvpn\n"});       // blank, not a tab
        t.entries.push_back({"self", fake_status("crond")});   // not a number: never read
        t.entries.push_back({"net", fake_status("dnsmasq")});
        t.entries.push_back({"233", ""});                      // empty status
        tables.push_back(t);
    }
    {
        fake_table t{"look-alikes around the real ones", 1, {}};
        add_processes(t.entries, 300, 1, "crond2");
        add_processes(t.entries, 301, 1, "crond");
        add_processes(t.entries, 302, 1, "dnsmasq2");
        add_processes(t.entries, 303, 1, "dnsmasq");
        add_processes(t.entries, 304, 1, "cron");
        add_processes(t.entries, 305, 1, "");  // an empty name
        tables.push_back(t);
    }
    for (int dropbear_zombies : {10, 11}) {
        for (int chilli_zombies : {10, 11}) {
            for (int live : {0, 1}) {
                fake_table t{"zombies: dropbear " + std::to_string(dropbear_zombies) + ", chilli " +
                                 std::to_string(chilli_zombies) + (live ? ", one live each" : ", none live"),
                             1, {}};
                add_processes(t.entries, 400, dropbear_zombies, "dropbear", 'Z');
                add_processes(t.entries, 420, live, "dropbear");
                add_processes(t.entries, 430, chilli_zombies, "chilli", 'Z');
                add_processes(t.entries, 450, live, "chilli");
                // Zombies of the names looked up without a limit still count as running.
                add_processes(t.entries, 460, 12, "dnsmasq", 'Z');
                add_processes(t.entries, 480, 1, "crond", 'Z');
                tables.push_back(t);
            }
        }
    }
    {
        // Eleven dropbear zombies, one of them the looking process: only ten count.
        fake_table t{"own pid among 11 dropbear zombies", 505, {}};
        add_processes(t.entries, 500, 11, "dropbear", 'Z');
        tables.push_back(t);
    }
    {
        // The looking process bears a watched name, and the daemon's own name.
        fake_table t{"own pid named crond, another zv_watchd", 600, {}};
        add_processes(t.entries, 600, 1, "crond");
        add_processes(t.entries, 601, 1, "zv_watchd");
        add_processes(t.entries, 602, 1, "ntpclient");
        tables.push_back(t);
    }
    {
        fake_table t{"own pid named ntpclient, a second ntpclient", 700, {}};
        add_processes(t.entries, 700, 1, "ntpclient");
        add_processes(t.entries, 701, 1, "zv_watchd");
        add_processes(t.entries, 702, 1, "ntpclient");
        tables.push_back(t);
    }
    {
        // A State: line past the 128 bytes read is not seen.
        fake_table t{"zombie state beyond the head", 1, {}};
        const std::string padded = "Name:\tchilli\n" + std::string(130, 'x') + "\nState:\tZ (zombie)\n";
        for (int pid = 800; pid < 812; ++pid) t.entries.push_back({std::to_string(pid), padded});
        tables.push_back(t);
    }
    {
        fake_table t{"several of each, live and zombie mixed", 1, {}};
        int pid = 900;
        for (const char* name : {"crond", "dropbear", "openvpn", "ntpclient", "chilli", "dnsmasq", "tm_tcp"}) {
            add_processes(t.entries, pid, 3, name, 'Z');
            add_processes(t.entries, pid + 3, 3, name);
            pid += 10;
        }
        tables.push_back(t);
    }
    return tables;
}

// Writes the table below `rel` of the tree.
inline void write_fake_table(const test_tree& tree, const std::string& rel, const fake_table& table) {
    tree.mkdirs(rel + "/");
    for (const fake_entry& e : table.entries) tree.write(rel + "/" + e.dir + "/status", e.status);
}
