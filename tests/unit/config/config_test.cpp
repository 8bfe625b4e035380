// The configuration store reader: each case is a small package file (with
// delta files where they matter) and the answers config_get must give for it.
// Every case is read twice, from files under a temporary root and from memory,
// and both reads must agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "../test_tree.hpp"
#include "config/config.hpp"

namespace {

// Spelled out in the tables as the answer for "no value". EXPECT_STREQ counts two null pointers as
// equal, so a lookup that must find nothing passes only when config_get gives nullptr; an empty
// string would not pass.
constexpr const char* NONE = nullptr;
// The package every load and lookup names. The paths written by check() and every delta line, as
// in "zarvik.s.a=...", spell the same name. A change here must be made there too, or the delta
// lines become lines of another package and are skipped.
constexpr const char* PKG = "zarvik";

// One expected answer: config_get(h, PKG, section, option) must return a string equal to want, or
// nullptr when want is nullptr.
struct lookup {
    const char* section;
    const char* option;  // nullptr: the section's type
    const char* want;    // nullptr: none
};

// A table row for check(): the texts of up to three files and whether the load succeeds. The
// answers are checked only on a handle that loaded, so rows that fail leave them empty.
struct config_case {
    const char* what;
    const char* file;  // /etc/config/zarvik; nullptr: missing
    bool loads;
    std::vector<lookup> answers;
    const char* state = nullptr;  // /var/state/zarvik
    const char* save = nullptr;   // /tmp/.uci/zarvik
};

// Named truth values, so that a row reads as what it expects and not as a bare true or false.
constexpr bool LOADS = true;
constexpr bool FAILS = false;

// A null pointer becomes {nullptr, 0}, which the in-memory loader takes as a missing file, while
// "" becomes a present file of zero bytes. The two differ: an empty package file loads as a
// package without sections, and a missing one fails the load.
detail::config_text text_of(const char* s) { return {s, s ? std::strlen(s) : 0}; }

// Failure messages quote a string and write none for nullptr, so an expected empty string and an
// expected absence are told apart.
std::string shown(const char* s) { return s ? "\"" + std::string(s) + "\"" : "none"; }

// Each lookup is an EXPECT and not an ASSERT, so one wrong answer does not hide the others. A null
// handle is allowed: config_get then answers nullptr for everything, so only rows whose wants are
// all NONE can pass on it.
void expect_answers(config_handle* h, const std::vector<lookup>& answers) {
    for (const lookup& l : answers) {
        EXPECT_STREQ(config_get(h, PKG, l.section, l.option), l.want)
            << l.section << "/" << (l.option ? l.option : "(type)") << " should be "
            << shown(l.want);
    }
}

// Runs one row both ways. A file whose text is nullptr is not written at all, so the file loader
// sees it missing just as the memory loader does. The two loads must then agree with c.loads and
// give the same answers.
void check(const config_case& c) {
    SCOPED_TRACE(c.what);
    test_tree tree;
    if (c.file) tree.write("etc/config/zarvik", c.file);
    if (c.state) tree.write("var/state/zarvik", c.state);
    if (c.save) tree.write("tmp/.uci/zarvik", c.save);
    // Reads etc/config, var/state and tmp/.uci under the tree's root, the three places written
    // just above.
    config_handle* from_files = detail::config_load_at(tree.root().c_str(), PKG);
    config_handle* from_memory =
        detail::config_load_texts(PKG, text_of(c.file), text_of(c.state), text_of(c.save));
    // Checked separately, so a failure says which of the two readers disagrees.
    EXPECT_EQ(from_files != nullptr, c.loads) << "read from files";
    EXPECT_EQ(from_memory != nullptr, c.loads) << "read from memory";
    // Answers are looked for only on a handle that exists; a row that wrongly fails is already
    // reported just above.
    if (from_files) expect_answers(from_files, c.answers);
    if (from_memory) expect_answers(from_memory, c.answers);
    // config_release accepts nullptr, as WhatConfigGetAnswers checks, so a failed load needs no
    // guard here.
    config_release(from_files);
    config_release(from_memory);
}

// Rows run one after another, and each sets its own SCOPED_TRACE, so a failure names its row by
// the what text.
void check_all(const std::vector<config_case>& cases) {
    for (const config_case& c : cases) check(c);
}

// Worked examples from the rows: in "option e 5; option f 6" the ';' right after the unquoted 5
// drops the rest of the line, so f has no value, while "'1'; option b '2'" and "3 ; option d 4"
// keep the second command. An unclosed quote takes everything up to the next quote, newlines
// included, so "'x\noption b y\noption c 'z" gives one value for a and none for b or c. A
// byte-order mark fails because it becomes part of the first keyword.
TEST(ConfigGrammar, CommandsWordsQuotingAndComments) {
    check_all({
        {"keywords and their first letters",
         "package zarvik\nconfig network 'network'\noption mode router\no vpn_routing 1\n"
         "c tc tc\nl ports 80\noption enable 1\np zarvik\n",
         LOADS,
         {{"network", nullptr, "network"},
          {"network", "mode", "router"},
          {"network", "vpn_routing", "1"},
          {"tc", nullptr, "tc"},
          {"tc", "enable", "1"},
          {"tc", "ports", NONE}}},
        {"a longer prefix of a keyword is no keyword", "config t s\nopt a b\n", FAILS, {}},
        {"an unknown keyword fails", "config t s\nvalue a b\n", FAILS, {}},
        {"keywords are case-sensitive", "Config t s\n", FAILS, {}},
        {"single quotes keep everything up to the next quote",
         R"(config t s
option a 'x\y"#;$'
option b 'it'\''s'
)",
         LOADS,
         {{"s", "a", "x\\y\"#;$"}, {"s", "b", "it's"}}},
        {"in double quotes a backslash takes the next character literally",
         R"(config t s
option a "q\"\\\n\$#;'"
)",
         LOADS,
         {{"s", "a", "q\"\\n$#;'"}}},
        {"unquoted, a backslash escapes too",
         "config t s\noption a a\\ b\noption b \\'x\\'\n",
         LOADS,
         {{"s", "a", "a b"}, {"s", "b", "'x'"}}},
        {"pieces with no blank between them make one word",
         "config t s\noption a rou'ter 'ap\noption b \"x\"'y'z\n",
         LOADS,
         {{"s", "a", "router ap"}, {"s", "b", "xyz"}}},
        {"a backslash at the end of a line joins the next one on",
         "config t s\noption a abc\\\ndef\noption b \"ab\\\ncd\"\noption c ab\\\r\ncd\r\n"
         "option \\\n  d \\\n e\noption f 'ab\\\ncd'\n",
         LOADS,
         {{"s", "a", "abcdef"},
          {"s", "b", "abcd"},
          {"s", "c", "abcd"},
          {"s", "d", "e"},
          {"s", "f", "ab\\\ncd"}}},
        {"a quoted value runs over line ends",
         "config t s\noption a 'one\ntwo'\noption b \"x\r\ny\" # after\noption c z\n",
         LOADS,
         {{"s", "a", "one\ntwo"}, {"s", "b", "x\r\ny"}, {"s", "c", "z"}}},
        {"an unclosed quote swallows lines until a later quote closes it",
         "config t s\noption a 'x\noption b y\noption c 'z\n",
         LOADS,
         {{"s", "a", "x\noption b y\noption c z"}, {"s", "b", NONE}, {"s", "c", NONE}}},
        {"end of file inside single quotes fails", "config t s\noption a 'x\n", FAILS, {}},
        {"end of file inside double quotes fails", "config t s\noption a \"x\\\"\n", FAILS, {}},
        {"comments, whole lines or after a command, even inside a word",
         "# comment\n  # indented\nconfig t s # trailing\noption a b#c\noption d 'e#f'\n"
         "option g h # i j k\n#config u s\n",
         LOADS,
         {{"s", "a", "b"}, {"s", "d", "e#f"}, {"s", "g", "h"}, {"u", nullptr, NONE}}},
        {"';' ends a command, but right after an unquoted word the line is lost",
         "config t s\noption a '1'; option b '2'\noption c 3 ; option d 4\n"
         "option e 5; option f 6\noption g \"7\";option h 8\noption i 9; no command here\n"
         "option j 'x' ; # comment\n",
         LOADS,
         {{"s", "a", "1"},
          {"s", "b", "2"},
          {"s", "c", "3"},
          {"s", "d", "4"},
          {"s", "e", "5"},
          {"s", "f", NONE},
          {"s", "g", "7"},
          {"s", "h", "8"},
          {"s", "i", "9"},
          {"s", "j", "x"}}},
        {"CRLF line endings, blank CRLF lines included",
         "config t s\r\n\toption a b\r\n\r\noption c 'd'\r\n",
         LOADS,
         {{"s", nullptr, "t"}, {"s", "a", "b"}, {"s", "c", "d"}}},
        {"CR-only line endings make one long line", "config t s\roption a b\r", FAILS, {}},
        {"a byte-order mark is an unknown keyword",
         "\xEF\xBB\xBF"
         "config t s\n",
         FAILS,
         {}},
        {"leading whitespace of any kind",
         " \t\v\fconfig t s\n\t \toption a b\n",
         LOADS,
         {{"s", "a", "b"}}},
        {"an empty file is a package without sections", "", LOADS, {{"s", nullptr, NONE}}},
        {"a file of comments and blank lines", "# nothing\n\n   \n", LOADS, {{"s", nullptr, NONE}}},
        {"values keep their bytes as they are",
         "config t s\noption a 'caf\xC3\xA9\x01\x7f\xff'\noption b \"\tx\"\n",
         LOADS,
         {{"s", "a", "caf\xC3\xA9\x01\x7f\xff"}, {"s", "b", "\tx"}}},
        {"a blank in an unquoted value is one word too many",
         "config t s\noption mode router ap\n",
         FAILS,
         {}},
        {"config with three words", "config t s x\n", FAILS, {}},
        {"package with two words", "package a b\nconfig t s\n", FAILS, {}},
        {"config alone", "config\n", FAILS, {}},
        {"config with an empty type", "config '' s\n", FAILS, {}},
        {"option without a name", "config t s\noption\n", FAILS, {}},
        {"list without a name", "config t s\nlist\n", FAILS, {}},
        {"package without a name", "package\n", FAILS, {}},
        {"option before the first config", "option a b\nconfig t s\n", FAILS, {}},
        {"list before the first config", "list a b\nconfig t s\n", FAILS, {}},
        {"an error on the last line still fails the whole load",
         "config t s\noption a b\noption 'c\n",
         FAILS,
         {}},
    });
}

// NUL bytes count differently by kind of file. Anywhere in the package file, even inside a quoted
// value or a comment, they fail the whole load. In a delta file only the line holding the NUL is
// skipped.
TEST(ConfigGrammar, NulBytesFailTheLoadAndSpoilOnlyTheirDeltaLine) {
    // The length is passed explicitly because a C string would end at the embedded NUL; the
    // std::string (pointer, length) constructor keeps it and the bytes after it.
    const std::string file("config t s\noption a 'x\0y'\n", 25);
    EXPECT_EQ(detail::config_load_texts(PKG, {file.data(), file.size()}, {}, {}), nullptr);
    const std::string comment("config t s\n# \0\n", 15);
    EXPECT_EQ(detail::config_load_texts(PKG, {comment.data(), comment.size()}, {}, {}), nullptr);

    // Both options start at 1, so the answers show which delta lines applied. a stays 1 because
    // its line held the NUL, and b becomes 2 because the next line still applies.
    const char* base = "config t s\noption a 1\noption b 1\n";
    const std::string delta("zarvik.s.a=x\0y\nzarvik.s.b=2\n", 27);
    config_handle* h =
        detail::config_load_texts(PKG, text_of(base), {delta.data(), delta.size()}, {});
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(config_get(h, PKG, "s", "a"), "1");
    EXPECT_STREQ(config_get(h, PKG, "s", "b"), "2");
    config_release(h);
}

// There are three classes of name. Section and option names take only ASCII letters, digits and
// '_', and a digit may lead. Types take any printable ASCII without a blank, punctuation included.
// Package names take '-' as well. An empty type, option or package name fails, while an empty
// section name makes an anonymous section. A name that breaks its rule fails even when quoted.
TEST(ConfigNames, SectionOptionTypeAndPackageNames) {
    check_all({
        {"names take letters, digits and '_', a digit first too",
         "config t 0_aZ9\noption _O9 b\n",
         LOADS,
         {{"0_aZ9", "_O9", "b"}}},
        {"'-' in a section name", "config t a-b\n", FAILS, {}},
        {"'.' in a section name", "config t a.b\n", FAILS, {}},
        {"a blank in a quoted section name", "config t 'a b'\n", FAILS, {}},
        {"non-ASCII in a section name", "config t caf\xC3\xA9\n", FAILS, {}},
        {"extended syntax as a section name", "config t '@t[0]'\n", FAILS, {}},
        {"'-' in an option name", "config t s\noption a-b c\n", FAILS, {}},
        {"a blank in a quoted option name", "config t s\noption 'a b' c\n", FAILS, {}},
        {"'.' in a list name", "config t s\nlist a.b c\n", FAILS, {}},
        {"an empty option name", "config t s\noption '' c\n", FAILS, {}},
        {"an option with a bad name and no value", "config t s\noption a-b\n", FAILS, {}},
        {"types are printable ASCII, punctuation included",
         "config 'a-b.c_d:@' s\n",
         LOADS,
         {{"s", nullptr, "a-b.c_d:@"}}},
        {"a blank in a type", "config 'a b' s\n", FAILS, {}},
        {"non-ASCII in a type", "config t\xC3\xA9 s\n", FAILS, {}},
        {"a control character in a type", "config 't\x01' s\n", FAILS, {}},
        {"package names take '-' too, and do not change the package loaded",
         "package other-pkg_1\nconfig t s\noption a b\n",
         LOADS,
         {{"s", "a", "b"}}},
        {"'.' in a package name", "package a.b\n", FAILS, {}},
        {"an empty package name", "package ''\n", FAILS, {}},
        {"names are case-sensitive",
         "config t Net\noption Mode x\n",
         LOADS,
         {{"net", nullptr, NONE}, {"Net", "mode", NONE}, {"Net", "Mode", "x"}}},
    });
}

// How the counter goes: in "config t s\nconfig t s\nconfig network" the second command reopens s
// and makes no new section. network is therefore the second section made and is named cfg0202af.
TEST(ConfigNames, AnonymousSectionsGetGeneratedNamesOnly) {
    // "cfg", a section counter in two hex digits, the low 16 bits of the
    // type's Bernstein hash: the first anonymous "network" is cfg0102af.
    check_all({
        {"anonymous sections, with no name or an empty one",
         "config network\noption mode router\nconfig network ''\noption mode ap\nconfig zarvik\n",
         LOADS,
         {{"cfg0102af", "mode", "router"},
          {"cfg0202af", "mode", "ap"},
          {"cfg03317c", nullptr, "zarvik"},
          {"network", nullptr, NONE}}},
        // Our reading of "section counter": named sections are counted too.
        {"the counter counts every section made",
         "config t s\nconfig t s\nconfig network\n",
         LOADS,
         {{"cfg0202af", nullptr, "network"}}},
        {"a generated name can be reopened by name",
         "config network\noption a 1\nconfig network cfg0102af\noption b 2\n",
         LOADS,
         {{"cfg0102af", "a", "1"}, {"cfg0102af", "b", "2"}}},
        {"reopening a generated name with another type",
         "config network\nconfig t cfg0102af\n",
         FAILS,
         {}},
    });
    // The 255 named sections put the anonymous one 256th, where the counter needs three hex
    // digits: "cfg" + "100" + "02af" gives cfg10002af. The counter widens instead of wrapping to
    // 00, and the name grows by one character.
    std::string file;
    for (int i = 0; i < 255; ++i) file += "config t s" + std::to_string(i) + "\n";
    file += "config network\n";
    // No ASSERT on the load: a failed load leaves h null, config_get then answers nullptr, and the
    // EXPECT below reports it.
    config_handle* h = detail::config_load_texts(PKG, {file.data(), file.size()}, {}, {});
    EXPECT_STREQ(config_get(h, PKG, "cfg10002af", nullptr), "network") << "the 256th section";
    config_release(h);
}

// Repeats merge rather than fail, except a section name reused with another type. An empty option
// value never replaces or creates anything. config_get answers nullptr for any option that is a
// list, even one with a single item, so list rows expect NONE. The last command that sets
// something decides the kind: option after list gives a string, and list after option gives a
// list. A list command adds an item even with no value or an empty one.
TEST(ConfigDuplicates, RepeatedSectionsAndOptionsAndListMixing) {
    check_all({
        {"a repeated section is reopened: earlier options stay, later ones add or replace",
         "config t s\noption a 1\noption b 2\nconfig u x\nconfig t s\noption b 3\noption c 4\n",
         LOADS,
         {{"s", "a", "1"}, {"s", "b", "3"}, {"s", "c", "4"}, {"x", nullptr, "u"}}},
        {"the same section name with another type fails", "config t s\nconfig u s\n", FAILS, {}},
        {"a repeated option replaces the value",
         "config t s\noption a 1\noption a 2\n",
         LOADS,
         {{"s", "a", "2"}}},
        {"an empty option keeps the earlier value",
         "config t s\noption a router\noption a ''\noption a \"\"\noption a\noption b ''\n",
         LOADS,
         {{"s", "a", "router"}, {"s", "b", NONE}}},
        {"list after option makes a list; option after list makes a string",
         "config t s\noption a 1\nlist a 2\nlist b 1\nlist b 3\noption b 2\n",
         LOADS,
         {{"s", "a", NONE}, {"s", "b", "2"}}},
        {"a one-item list is still a list", "config t s\nlist a x\n", LOADS, {{"s", "a", NONE}}},
        {"a list without a value, or an empty one, still adds an item",
         "config t s\noption a v\nlist a\noption b v\nlist b ''\n",
         LOADS,
         {{"s", "a", NONE}, {"s", "b", NONE}}},
        {"an empty option leaves a list a list",
         "config t s\nlist a x\noption a ''\n",
         LOADS,
         {{"s", "a", NONE}}},
        {"options of one name in two sections stay apart",
         "config t s\noption a 1\nconfig t r\noption a 2\n",
         LOADS,
         {{"s", "a", "1"}, {"r", "a", "2"}}},
    });
}

// The package file shared by the delta cases: a network section with two string options and a
// one-item dns list, and a tc section with one option. An answer such as network/mode = router
// therefore means no delta line changed it.
constexpr const char* ROUTER = R"(config network 'network'
	option mode 'router'
	option vpn_routing '0'
	list dns '1.1.1.1'

config tc 'tc'
	option enable '1'
)";

// Delta lines are package.section[.option][=value], led by an optional command character: none
// sets, '-' deletes, '+' adds a section, '@' renames, '^' moves a section to a position, '|' adds
// a list item and '~' removes one. The state text applies first and the save text after it, so the
// save text wins where both set a value. Lines naming a missing section, a bad name or another
// package are skipped one by one; only the package file can fail the load.
TEST(ConfigDeltas, EveryCommandAndItsSkipRules) {
    check_all({
        {"a set replaces a value",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"}},
         "zarvik.network.mode=ap\n"},
        {"the save directory applies after the state directory",
         ROUTER,
         LOADS,
         {{"network", "mode", "bridge"}, {"tc", "enable", "0"}},
         "zarvik.network.mode=ap\nzarvik.tc.enable=0\n",
         "zarvik.network.mode=bridge\n"},
        {"quoted values as the library writes them",
         ROUTER,
         LOADS,
         {{"network", "mode", "my router"}, {"network", "vpn_service", "it's"}},
         "zarvik.network.mode='my router'\nzarvik.network.vpn_service='it'\\''s'\n"},
        {"a set creates an option, and skips a missing section",
         ROUTER,
         LOADS,
         {{"tc", "extra", "x"}, {"nosuch", "mode", NONE}, {"network", "mode", "ap"}},
         "zarvik.tc.extra=x\nzarvik.nosuch.mode=x\nzarvik.network.mode=ap\n"},
        {"a set with an empty value deletes the option",
         ROUTER,
         LOADS,
         {{"network", "mode", NONE}, {"network", "vpn_routing", "0"}},
         "zarvik.network.mode=\nzarvik.network.nosuch=\n"},
        {"a set replaces a list by a string",
         ROUTER,
         LOADS,
         {{"network", "dns", "8.8.8.8"}},
         "zarvik.network.dns=8.8.8.8\n"},
        {"a set without '=' is skipped",
         ROUTER,
         LOADS,
         {{"network", "mode", "router"}},
         "zarvik.network.mode\nzarvik.tc\n"},
        {"a section set creates a section or changes its type, options kept",
         ROUTER,
         LOADS,
         {{"vpn", nullptr, "tunnel"},
          {"vpn", "dev", "tun0"},
          {"tc", nullptr, "shaper"},
          {"tc", "enable", "1"}},
         "zarvik.vpn=tunnel\nzarvik.vpn.dev=tun0\nzarvik.tc=shaper\n"},
        {"a section set with an empty type deletes the section",
         ROUTER,
         LOADS,
         {{"tc", nullptr, NONE}, {"tc", "enable", NONE}},
         "zarvik.tc=\n"},
        {"a section set with a bad type is skipped",
         ROUTER,
         LOADS,
         {{"tc", nullptr, "tc"}},
         "zarvik.tc='a b'\nzarvik.tc=caf\xC3\xA9\n"},
        {"deletes of options and sections; absent ones are skipped",
         ROUTER,
         LOADS,
         {{"network", "mode", NONE},
          {"network", "vpn_routing", "0"},
          {"tc", nullptr, NONE},
          {"tc", "enable", NONE}},
         "-zarvik.network.mode\n-zarvik.tc\n-zarvik.nosuch\n-zarvik.network.nosuch\n"},
        {"a delete with an index on a string deletes it",
         ROUTER,
         LOADS,
         {{"network", "vpn_routing", NONE}, {"network", "dns", NONE}},
         "-zarvik.network.vpn_routing=0\n-zarvik.network.dns=0\n"},
        {"a deleted section comes back empty when set again",
         ROUTER,
         LOADS,
         {{"tc", nullptr, "tc"}, {"tc", "enable", NONE}},
         "-zarvik.tc\nzarvik.tc=tc\n"},
        {"an added section is reachable by its name",
         ROUTER,
         LOADS,
         {{"cfg0451ab", nullptr, "rule"}, {"cfg0451ab", "proto", "udp"}},
         "+zarvik.cfg0451ab=rule\nzarvik.cfg0451ab.proto=udp\n"},
        {"renames of a section and of an option",
         ROUTER,
         LOADS,
         {{"network", "mode", NONE},
          {"lan", "mode", NONE},
          {"lan", "role", "router"},
          {"lan", nullptr, "network"}},
         "@zarvik.network=lan\n@zarvik.lan.mode=role\n"},
        {"a rename to a bad name, or of something absent, is skipped",
         ROUTER,
         LOADS,
         {{"network", "mode", "router"}, {"x", nullptr, NONE}},
         "@zarvik.network=a-b\n@zarvik.network.mode=\n@zarvik.nosuch=x\n@zarvik.network.nosuch="
         "x\n"},
        {"renamed duplicates: a lookup finds the first in order, a delete the same one",
         ROUTER,
         LOADS,
         {{"network", "mode", "x"}, {"network", nullptr, "t"}},
         "zarvik.second=t\nzarvik.second.mode=x\n@zarvik.second=network\n"
         "-zarvik.network.vpn_routing\nzarvik.network.dns=y\n-zarvik.network\n"},
        {"renamed duplicate options: the first in order wins",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"}, {"network", "role", NONE}},
         "zarvik.network.role=ap\n@zarvik.network.role=mode\nzarvik.network.mode=bridge\n"
         "-zarvik.network.mode\n"},
        {"a reorder decides which duplicate comes first",
         ROUTER,
         LOADS,
         {{"network", "mode", "x"}, {"tc", "enable", "1"}},
         // network(A) tc network(B); ^1 gives tc A B; ^2 gives tc B A
         "zarvik.second=t\nzarvik.second.mode=x\n@zarvik.second=network\n^zarvik.network=1\n"
         "zarvik.network.probe=1\n^zarvik.network=2\n"},
        {"a reorder past the end moves to the end",
         ROUTER,
         LOADS,
         {{"network", "mode", "x"}},
         "zarvik.second=t\nzarvik.second.mode=x\n@zarvik.second=network\n^zarvik.network="
         "99999999999\n"},
        {"a list add turns a string or nothing into a list",
         ROUTER,
         LOADS,
         {{"network", "mode", NONE}, {"tc", "new", NONE}, {"nosuch", "x", NONE}},
         "|zarvik.network.mode=ap\n|zarvik.tc.new=1\n|zarvik.nosuch.x=1\n"},
        {"a list delete leaves a string alone and a list a list",
         ROUTER,
         LOADS,
         {{"network", "mode", "router"}, {"network", "dns", NONE}},
         "~zarvik.network.mode=router\n~zarvik.network.dns=1.1.1.1\n"},
        {"lines of another package are skipped",
         ROUTER,
         LOADS,
         {{"network", "mode", "router"}},
         "other.network.mode=x\nZarvik.network.mode=y\nzarvik2.network.mode=z\n"},
        {"a bad line is skipped alone",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"},
          {"network", "vpn_routing", "1"},
          {"tc", "enable", "1"},
          {"network", "chilli", "a\tb"}},
         "zarvik.network.vpn_routing=1 \n"  // a trailing blank
         "zarvik.network.mode=my router\n"  // an unquoted blank
         "zarvik.network.mode=x\r\n"        // CRLF
         "zarvik.network.a.b=1\n"           // four parts
         "zarvik.@network[0].mode=x\n"      // extended syntax
         "zarvik.tc.enable=0 # comment\n"   // a blank before a comment
         "zarvik.network.mode=a\x01"
         "b\n"                             // a control character
         "zarvik.network.chilli='a\tb'\n"  // a tab is fine
         "zarvik.network.Mode-x=1\n"       // a bad option name
         "=\n.\nzarvik\nzarvik.=x\n-\n^\n"
         "   zarvik.network.mode=ap\n"  // leading blanks are fine
         "zarvik.network.vpn_routing=1\n"},
        {"'#' glued to the value ends it; ';' drops the rest of the line",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"},
          {"tc", "enable", "0"},
          {"network", "vpn_routing", "0"},
          {"network", "chilli", "1"}},
         "zarvik.network.mode=ap#x y\nzarvik.tc.enable=0;zarvik.network.vpn_routing=1\n"
         "zarvik.network.chilli='1';zarvik.network.vpn_routing=1\n"},
        {"a value may hold '=' and '.'",
         ROUTER,
         LOADS,
         {{"network", "mode", "a=b.c"}},
         "zarvik.network.mode=a=b.c\n"},
        {"an unclosed quote swallows lines until a later quote",
         ROUTER,
         LOADS,
         {{"network", "mode", "a\nzarvik.tc.enable=0\nb"},
          {"tc", "enable", "1"},
          {"network", "vpn_routing", "1"}},
         "zarvik.network.mode='a\nzarvik.tc.enable=0\nb'\nzarvik.network.vpn_routing=1\n"},
        {"an unclosed quote to the end loses that line and every later one",
         ROUTER,
         LOADS,
         {{"network", "vpn_routing", "1"}, {"network", "mode", "router"}, {"tc", "enable", "1"}},
         "zarvik.network.vpn_routing=1\nzarvik.network.mode='open\nzarvik.tc.enable=0\n"},
        {"an unclosed quote in the state file does not touch the save file",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"}},
         "zarvik.network.mode='open\n",
         "zarvik.network.mode=ap\n"},
        {"blank lines and comment lines",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"}},
         "\n# note\n\n\t\nzarvik.network.mode=ap\n"},
        {"a backslash at a line end joins lines in a delta too",
         ROUTER,
         LOADS,
         {{"network", "mode", "ab"}},
         "zarvik.network.mode=a\\\nb\n"},
        {"no newline at the end of a delta file",
         ROUTER,
         LOADS,
         {{"network", "mode", "ap"}},
         "zarvik.network.mode=ap"},
        {"a missing package file fails even with deltas",
         nullptr,
         FAILS,
         {},
         "zarvik.network=network\nzarvik.network.mode=ap\n"},
        {"a syntax error fails even with deltas",
         "config t s\nbad\n",
         FAILS,
         {},
         "zarvik.network=network\n"},
        {"an empty package file with deltas",
         "",
         LOADS,
         {{"network", nullptr, "network"}, {"network", "mode", "ap"}},
         "zarvik.network=network\nzarvik.network.mode=ap\n"},
    });
}

// One package with a string option and a two-item list, asked every way a caller might get the
// arguments wrong.
TEST(ConfigLookups, WhatConfigGetAnswers) {
    const char* file =
        "config network 'network'\n\toption mode 'router'\n\tlist dns a\n\tlist dns b\n";
    config_handle* h = detail::config_load_texts(PKG, text_of(file), {}, {});
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(config_get(h, PKG, "network", nullptr), "network");
    EXPECT_STREQ(config_get(h, PKG, "network", "mode"), "router");
    EXPECT_EQ(config_get(h, PKG, "network", "dns"), nullptr);  // a list, not its first item
    EXPECT_EQ(config_get(h, PKG, "network", "missing"), nullptr);
    // Empty names find nothing, and neither do null names, rather than matching some section or
    // option by accident.
    EXPECT_EQ(config_get(h, PKG, "network", ""), nullptr);
    EXPECT_EQ(config_get(h, PKG, "missing", "mode"), nullptr);
    EXPECT_EQ(config_get(h, PKG, "missing", nullptr), nullptr);
    EXPECT_EQ(config_get(h, PKG, "", nullptr), nullptr);
    EXPECT_EQ(config_get(h, PKG, nullptr, "mode"), nullptr);
    // Names match literally: no extended syntax, no case folding.
    EXPECT_EQ(config_get(h, PKG, "@network[0]", "mode"), nullptr);
    EXPECT_EQ(config_get(h, PKG, "@[0]", "mode"), nullptr);
    // A dotted path given as the section is not split into section and option.
    EXPECT_EQ(config_get(h, PKG, "network.mode", nullptr), nullptr);
    EXPECT_EQ(config_get(h, PKG, "Network", "mode"), nullptr);
    // A handle answers for the package it holds.
    EXPECT_EQ(config_get(h, "other", "network", "mode"), nullptr);
    // A null package or a null handle also answers nullptr rather than failing.
    EXPECT_EQ(config_get(h, nullptr, "network", "mode"), nullptr);
    EXPECT_EQ(config_get(nullptr, PKG, "network", "mode"), nullptr);
    config_release(h);
    // Releasing nullptr must do nothing; check() relies on this after a failed load.
    config_release(nullptr);
}

// Strings from config_get belong to the handle that gave them. Loading and releasing another
// handle must neither change them nor free them.
TEST(ConfigLookups, EachHandleOwnsItsStringsUntilReleased) {
    config_handle* first =
        detail::config_load_texts(PKG, text_of("config t s\noption a one\n"), {}, {});
    ASSERT_NE(first, nullptr);
    const char* one = config_get(first, PKG, "s", "a");
    config_handle* second =
        detail::config_load_texts(PKG, text_of("config t s\noption a two\n"), {}, {});
    ASSERT_NE(second, nullptr);
    const char* two = config_get(second, PKG, "s", "a");
    // Released before the first string is read again, so storage shared between handles and freed
    // with either one would show here as a wrong value.
    config_release(second);
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(config_get(first, PKG, "s", "a"), "one");
    // Equal pointers would mean the two handles share storage.
    EXPECT_NE(one, two);
    config_release(first);
}

// ---- files under a root ------------------------------------------------------

config_handle* load_tree(const test_tree& tree) {
    return detail::config_load_at(tree.root().c_str(), PKG);
}

// Each delta file may be missing or be something other than a regular file, and the load goes on
// without it. The package file must be a regular file, or the load fails.
TEST(ConfigFiles, MissingOrIrregularFiles) {
    {
        test_tree tree;
        tree.write("var/state/zarvik", "zarvik.s=t\n");
        // A state delta alone is not enough: without the package file nothing loads.
        EXPECT_EQ(load_tree(tree), nullptr) << "no package file";
        tree.mkdirs("etc/config/");
        ASSERT_EQ(mkdir(tree.path("etc/config/zarvik").c_str(), 0755), 0);
        EXPECT_EQ(load_tree(tree), nullptr) << "a directory in its place";
    }
    {
        // A FIFO must neither be read as a package nor stall the load.
        test_tree tree;
        tree.mkdirs("etc/config/");
        ASSERT_EQ(mkfifo(tree.path("etc/config/zarvik").c_str(), 0644), 0);
        EXPECT_EQ(load_tree(tree), nullptr);
    }
    {
        // Delta files that are missing, a directory or a FIFO are skipped.
        test_tree tree;
        tree.write("etc/config/zarvik", "config t s\noption a 1\n");
        tree.mkdirs("var/state/");
        ASSERT_EQ(mkdir(tree.path("var/state/zarvik").c_str(), 0755), 0);
        tree.mkdirs("tmp/.uci/");
        ASSERT_EQ(mkfifo(tree.path("tmp/.uci/zarvik").c_str(), 0644), 0);
        // The answer comes from the package file alone. The directory and the FIFO in the delta
        // places add nothing and cause no failure.
        config_handle* h = load_tree(tree);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(config_get(h, PKG, "s", "a"), "1");
        config_release(h);
    }
}

// Names that would lead out of etc/config, or are not one plain file name, must be refused.
// etc/passwd holds a valid package text, so a load that did follow "../passwd" would succeed, and
// the EXPECT would report it.
TEST(ConfigFiles, PackageNamesThatAreNoSingleFileName) {
    test_tree tree;
    tree.write("etc/config/zarvik", "config t s\n");
    tree.write("etc/passwd", "config t s\n");
    for (const char* name : {"", "../passwd", "a/b", ".", "zarvik\n", "zar vik"}) {
        EXPECT_EQ(detail::config_load_at(tree.root().c_str(), name), nullptr) << name;
    }
    EXPECT_EQ(detail::config_load_at(tree.root().c_str(), nullptr), nullptr);
    EXPECT_EQ(detail::config_load_at(nullptr, PKG), nullptr);
    // config_load, the form without a root, is held to the same name rules.
    EXPECT_EQ(config_load(nullptr), nullptr);
    EXPECT_EQ(config_load("../../etc/passwd"), nullptr);
    // The fixed paths: no test machine has this package.
    EXPECT_EQ(config_load("zv-no-such-package"), nullptr);
}

// The limit is exact: a file of CONFIG_FILE_MAX_BYTES loads, and one byte more fails. Padding with
// a comment keeps the content valid, so size is the only reason left for a failure.
TEST(ConfigFiles, SizeLimit) {
    // Padding with a comment keeps the file valid up to the limit.
    const std::string head = "config t s\noption a 1\n#";
    // head ends with '#', so the x padding forms one comment line running to the end of the file.
    // The file is exactly CONFIG_FILE_MAX_BYTES long and still parses.
    std::string file = head + std::string(CONFIG_FILE_MAX_BYTES - head.size(), 'x');
    test_tree tree;
    tree.write("etc/config/zarvik", file);
    config_handle* h = load_tree(tree);
    ASSERT_NE(h, nullptr) << "exactly at the limit";
    EXPECT_STREQ(config_get(h, PKG, "s", "a"), "1");
    config_release(h);

    tree.write("etc/config/zarvik", file + "x");
    EXPECT_EQ(load_tree(tree), nullptr) << "one byte over";
    // The file plus nine limits of padding: ten times the limit in all.
    tree.write("etc/config/zarvik", file + std::string(9 * CONFIG_FILE_MAX_BYTES, 'x'));
    EXPECT_EQ(load_tree(tree), nullptr) << "ten times the limit";
    // The in-memory reader keeps the same limit. The extra byte is the std::string's own
    // terminating NUL, which data() keeps readable past size().
    EXPECT_EQ(detail::config_load_texts(PKG, {file.data(), file.size() + 1}, {}, {}), nullptr);

}

// A delta file over the limit is treated as missing, not as a failure: the package still loads,
// and the other delta still applies.
TEST(ConfigFiles, ADeltaFileOverTheLimitIsSkippedAsAMissingOne) {
    // Each delta sets its own option; the one over the limit would also turn
    // everything off if it applied.
    const std::string package = "config t s\noption a 1\noption b 1\noption c 1\n";
    const std::string state = "zarvik.s.b=state\n";
    const std::string save = "zarvik.s.c=save\n";
    const std::string off = "zarvik.s.a=0\nzarvik.s.b=0\nzarvik.s.c=0\n";
    // Pads with '#' to exactly CONFIG_FILE_MAX_BYTES. Each delta passed in ends with a newline, so
    // the padding forms a comment line of its own and the lines before it still apply. A text
    // already at or over the limit comes back unchanged.
    auto at_limit = [&](std::string delta) {  // comment lines are skipped
        while (delta.size() < CONFIG_FILE_MAX_BYTES) delta += "#";
        return delta;
    };
    // at_limit(off) is exactly the limit. The newline ends the comment line, and a second copy of
    // off follows, so the text is valid and over the limit. If it were applied, every option would
    // read 0 and the rows' answers would differ.
    const std::string big = at_limit(off) + "\n" + off;  // valid, one line over the limit
    // The rows hold std::string values because the big deltas are built at run time, unlike the
    // literal texts of config_case.
    struct {
        const char* what;
        std::string state, save;
        std::vector<lookup> answers;
    } const cases[] = {
        {"both deltas small", state, save, {{"s", "a", "1"}, {"s", "b", "state"}, {"s", "c", "save"}}},
        {"/var/state over the limit", big, save, {{"s", "a", "1"}, {"s", "b", "1"}, {"s", "c", "save"}}},
        {"/tmp/.uci over the limit", state, big, {{"s", "a", "1"}, {"s", "b", "state"}, {"s", "c", "1"}}},
        {"both over the limit", big, big, {{"s", "a", "1"}, {"s", "b", "1"}, {"s", "c", "1"}}},
        {"/var/state ten times the limit", big + std::string(9 * CONFIG_FILE_MAX_BYTES, '#'), save,
         {{"s", "a", "1"}, {"s", "b", "1"}, {"s", "c", "save"}}},
        {"/var/state exactly at the limit still applies", at_limit(state), save,
         {{"s", "a", "1"}, {"s", "b", "state"}, {"s", "c", "save"}}},
    };
    // Each row is loaded from files and then from memory; both readers must skip the same oversize
    // delta.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_tree tree;
        tree.write("etc/config/zarvik", package);
        tree.write("var/state/zarvik", c.state);
        tree.write("tmp/.uci/zarvik", c.save);
        config_handle* h = load_tree(tree);
        ASSERT_NE(h, nullptr);
        expect_answers(h, c.answers);
        config_release(h);
        // The same from bytes in memory.
        h = detail::config_load_texts(PKG, {package.data(), package.size()},
                                      {c.state.data(), c.state.size()},
                                      {c.save.data(), c.save.size()});
        ASSERT_NE(h, nullptr);
        expect_answers(h, c.answers);
        config_release(h);
    }
}

// ---- realistic router files ----------------------------------------------------

std::string fixture_root(const char* name) {
    // Fixtures are read from ZV_TEST_SOURCE_DIR/fixtures, or from ./fixtures when the variable is
    // unset.
    const char* dir = std::getenv("ZV_TEST_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/fixtures/" + name;
}

// A fixture directory, which holds etc/config/zarvik and in some fixtures the delta files too, and
// the answers its load must give.
struct router_case {
    const char* fixture;
    std::vector<lookup> answers;
};

TEST(ConfigRouterFiles, EndToEnd) {
    const router_case cases[] = {
        // As the firmware writes it, with run-time state in /var/state.
        {"hotspot",
         {{"network", "mode", "router"},
          {"network", "vpn_routing", "1"},
          {"network", "vpn_service", "zvvpn-eu2.example.net"},
          {"network", "chilli", "1"},
          {"tc", "enable", "1"},
          {"network", nullptr, "network"},
          {"network", "dns", NONE},
          {"wan", "proto", "dhcp"},
          {"cfg041638", "name", "guest"}}},
        // Edited by hand: CRLF, one-letter keywords, comments, mixed quoting.
        {"hand-edited",
         {{"network", "mode", "router ap"},
          {"network", "vpn_routing", "true"},
          {"network", "vpn_service", NONE},
          {"network", "chilli", "0"},
          {"tc", "enable", NONE},
          {"tc", nullptr, "tc"},
          {"cfg03ad58", "dest", "lan"}}},
        // Changes not yet committed in /tmp/.uci override the state.
        {"uncommitted",
         {{"network", "mode", "ap"},
          {"network", "vpn_routing", NONE},
          {"network", "vpn_service", NONE},
          {"network", "chilli", "1"},
          {"tc", "enable", NONE},
          {"tc", nullptr, NONE},
          {"shaper", "enable", "1"},
          {"shaper", nullptr, "tc"}}},
        // A syntax error (an unquoted blank) fails the whole package.
        {"broken", {{"network", "mode", NONE}}},
    };
    for (const router_case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string root = fixture_root(c.fixture);
        struct stat st;
        // Makes sure the fixture is where it is looked for. A missing directory would otherwise
        // fail the load, pass as the broken case, and fail the other cases for the wrong reason.
        ASSERT_EQ(stat((root + "/etc/config/zarvik").c_str(), &st), 0) << root;
        config_handle* h = detail::config_load_at(root.c_str(), PKG);
        // Only the "broken" fixture is expected to fail. Its answers are all NONE because
        // config_get on the null handle answers nullptr.
        EXPECT_EQ(h != nullptr, std::strcmp(c.fixture, "broken") != 0);
        expect_answers(h, c.answers);
        config_release(h);
    }
}

// ---- cost and memory ------------------------------------------------------------

// Inputs as big as a file may be (a little room for the lines around them).
constexpr std::size_t BIG_BYTES = CONFIG_FILE_MAX_BYTES - 4096;
constexpr double BIG_SECONDS_MAX = 60.0;  // linear work: seconds even emulated; quadratic: hours

// Appends whole copies of line until bytes is reached, so the result can pass bytes by less than
// one line; the reserve leaves room for that. BIG_BYTES sits 4096 below the limit, so a short
// prefix added by a row still fits.
std::string repeated(const std::string& line, std::size_t bytes = BIG_BYTES) {
    std::string s;
    s.reserve(bytes + line.size());
    while (s.size() < bytes) s += line;
    return s;
}

// Fills to bytes with lines from format, each printed with a counter i and with i / 2. A format
// with one %u uses only i, since snprintf ignores extra arguments. For i = 7, "^zarvik.s%u=%u\n"
// gives "^zarvik.s7=3\n", and "@zarvik.s%u=x\nzarvik.x.o=%u\n" gives
// "@zarvik.s7=x\nzarvik.x.o=3\n".
std::string numbered(const char* format, std::size_t bytes = BIG_BYTES) {
    std::string s;
    s.reserve(bytes + 64);
    char line[64];
    for (unsigned i = 0; s.size() < bytes; ++i) {
        std::snprintf(line, sizeof line, format, i, i / 2);
        s += line;
    }
    return s;
}

// A row of the timing test. state is its only delta, since the save text is passed empty.
struct big_case {
    const char* what;
    std::string file;
    std::string state;
    bool loads;
    std::vector<lookup> answers;
};

// Each input is near the size limit and shaped so that repeated work would add up: repeats of one
// name, one long line, a long unterminated quote, and many renames and reorders. The printed times
// show how far each row stays under BIG_SECONDS_MAX.
TEST(ConfigCost, InputsAtTheSizeLimitAreReadInLinearTime) {
    std::string binary(BIG_BYTES, '\0');
    // A fixed seed and a linear congruential step give the same bytes on every run, so a failure
    // repeats.
    std::uint32_t x = 12345;
    for (char& c : binary) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>((x >> 16) | 1);  // no NUL: exercise the parser, not the NUL check
    }
    // Sections s0, s1 and on, each of type t, filling half the size. The rename and reorder rows
    // use it as their package file.
    const std::string sections = numbered("config t s%u\n", BIG_BYTES / 2);
    const std::string long_value(BIG_BYTES, 'v');
    // The rename row turns every section into a duplicate named x, and each following set looks up
    // x within that growing group. The last row moves the first x to the end again and again. Both
    // are built so that rescanning the group on every step would make the work grow with the
    // square of the input.
    const big_case cases[] = {
        {"one section repeated",
         "config t s\n" + repeated("config t s\n"),
         "",
         LOADS,
         {{"s", nullptr, "t"}}},
        {"anonymous sections", repeated("c t\n"), "", LOADS, {{"cfg01b619", nullptr, "t"}}},
        {"one option replaced",
         "config t s\n" + repeated("option a b\n") + "option a end\n",
         "",
         LOADS,
         {{"s", "a", "end"}}},
        {"a list grown", "config t s\n" + repeated("list a b\n"), "", LOADS, {{"s", "a", NONE}}},
        {"many options",
         "config t s\n" + numbered("option o%u v\n"),
         "",
         LOADS,
         {{"s", "o7", "v"}}},
        {"many sections", sections, "", LOADS, {{"s9", nullptr, "t"}}},
        {"one line as long as a file may be",
         "config t s\noption a '" + long_value + "'\n",
         "",
         LOADS,
         {{"s", "a", long_value.c_str()}}},
        {"an unterminated quote at the start",
         "config t s\noption a '" + repeated("option b c\n"),
         "",
         FAILS,
         {}},
        {"random bytes", binary, "", FAILS, {}},
        {"random bytes as deltas", "config t s\noption a 1\n", binary, LOADS, {{"s", "a", "1"}}},
        {"many delta lines",
         "config t s\n",
         repeated("zarvik.s.a=b\n|zarvik.s.l=x\n~zarvik.s.l=x\n"),
         LOADS,
         {{"s", "a", "b"}}},
        {"renames into one name and lookups of it",
         sections,
         numbered("@zarvik.s%u=x\nzarvik.x.o=%u\n"),
         LOADS,
         {{"x", nullptr, "t"}}},
        {"reorders of many sections",
         sections,
         numbered("^zarvik.s%u=%u\n"),
         LOADS,
         {{"s1", nullptr, "t"}}},
        {"the first of a big duplicate group moved to the end again and again",
         sections,
         numbered("@zarvik.s%u=x\n", BIG_BYTES / 4) +
             numbered("^zarvik.x=999999999\n", BIG_BYTES / 2),
         LOADS,
         {{"x", nullptr, "t"}}},
        {"option renames in one section",
         "config t s\n" + numbered("option o%u v\n", BIG_BYTES / 2),
         numbered("@zarvik.s.o%u=x\nzarvik.s.x=v\n", BIG_BYTES / 2),
         LOADS,
         {{"s", "x", "v"}, {"s", "o0", NONE}}},
    };
    // The clock covers only the load. The answers are checked after the time is taken, so lookups
    // and release do not count against the limit.
    for (const big_case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        config_handle* h = detail::config_load_texts(PKG, {c.file.data(), c.file.size()},
                                                     {c.state.data(), c.state.size()}, {});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(h != nullptr, c.loads);
        expect_answers(h, c.answers);
        config_release(h);
        // Checked per row, so one slow input is named by its trace and not lost in a total.
        EXPECT_LT(took.count(), BIG_SECONDS_MAX);
        std::printf("  %-70s %.3f s\n", c.what, took.count());
    }
}

#ifdef __GLIBC__
// Loads and releases a handle many times and compares the C library's count of bytes in use before
// and after. A load that keeps even a little memory adds up over the run.
TEST(ConfigMemory, ThousandsOfReloadsGiveEverythingBack) {
    test_tree tree;
    tree.write("etc/config/zarvik", ROUTER);
    // The deltas add a section, set an option on it and rename another, so the memory those steps
    // take is counted too.
    tree.write("var/state/zarvik", "zarvik.network.mode=ap\n+zarvik.cfg0451ab=rule\n");
    tree.write("tmp/.uci/zarvik", "zarvik.cfg0451ab.name='guest'\n@zarvik.tc=shaper\n");
    // With 5000 reloads the slack is 79999 bytes, so a steady leak of 16 bytes per load, 80000 in
    // all, is just caught.
    constexpr int RELOADS = 5000;
    // The C library's per-thread cache keeps some freed blocks counted as in
    // use: let it fill first, then allow less than a leak of 16 bytes a load.
    constexpr std::size_t SLACK_BYTES = 16 * RELOADS - 1;
    for (int i = 0; i < 100; ++i) config_release(load_tree(tree));
    // uordblks is the total size of the blocks in use. mallinfo2 reports it as a size_t.
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < RELOADS; ++i) {
        config_handle* h = load_tree(tree);
        ASSERT_NE(h, nullptr);
        // ap comes from the state delta, so each reload must have applied the deltas and not only
        // read the package file.
        ASSERT_STREQ(config_get(h, PKG, "network", "mode"), "ap");
        config_release(h);
    }
    // Sanitizer builds replace malloc and report zero here; they find leaks
    // themselves.
    EXPECT_LT(mallinfo2().uordblks, before + SLACK_BYTES);
}
#endif

}  // namespace
