// Times a reload of the configuration package when its files are as big as a
// file may be (CONFIG_FILE_MAX_BYTES) and built to make the loader work
// hardest, to check on the router that a reload at the bound stays well
// within the check cycle's budget.
//
//   config_reload DIR
//
// Writes the files under DIR (etc/config, var/state, tmp/.uci), loads them
// with the daemon's own loader, and prints one line per case:
// "<milliseconds> <bytes read> <case>". Built statically for the board:
//
//   mipsel-linux-gnu-g++ -std=c++17 -Os -static -fno-exceptions -fno-rtti -I.
//       bench/src/config_reload.cpp config/config.cpp config/parse.cpp config/store.cpp
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.hpp"

namespace {

constexpr std::size_t BOUND = CONFIG_FILE_MAX_BYTES;

// Lines from `format` (with the line number twice) until `bytes` are filled;
// never over them.
std::string numbered(const char* format, std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    char line[96];
    for (unsigned i = 0;; ++i) {
        const int n = std::snprintf(line, sizeof line, format, i, i / 2);
        if (n <= 0 || s.size() + static_cast<std::size_t>(n) > bytes) break;
        s += line;
    }
    return s;
}

std::string repeated(const char* line, std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    const std::size_t n = std::strlen(line);
    while (s.size() + n <= bytes) s += line;
    return s;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

struct reload_case {
    const char* what;
    std::string package, state, save;  // empty delta: no file
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    for (const char* dir : {"/etc", "/etc/config", "/var", "/var/state", "/tmp", "/tmp/.uci"})
        mkdir((root + dir).c_str(), 0755);

    // A package of many sections, and deltas that rename them all into one
    // name, move them, and rename options: the loader's worst patterns.
    const std::string sections = numbered("config t s%u\n", BOUND);
    const std::string renames = numbered("@zarvik.s%u=x\nzarvik.x.o=%u\n", BOUND);
    const std::string reorders = numbered("^zarvik.s%u=%u\n", BOUND);
    const std::string options = "config t s\n" + numbered("option o%u v\n", BOUND - 16);
    const std::string option_renames = numbered("@zarvik.s.o%u=x\nzarvik.s.x=v\n", BOUND);
    const reload_case cases[] = {
        {"package: one section repeated", "config t s\n" + repeated("config t s\n", BOUND - 16), "", ""},
        {"package: many sections", sections, "", ""},
        {"package: many options", options, "", ""},
        {"package: a list grown", "config t s\n" + repeated("list a b\n", BOUND - 16), "", ""},
        {"package + state: renames into one name", sections, renames, ""},
        {"package + state: reorders", sections, reorders, ""},
        {"package + state: option renames", options, option_renames, ""},
        {"package + state + save: renames, reorders", sections, renames, reorders},
    };
    int failures = 0;
    for (const reload_case& c : cases) {
        const std::string files[3] = {root + "/etc/config/zarvik", root + "/var/state/zarvik",
                                      root + "/tmp/.uci/zarvik"};
        const std::string* texts[3] = {&c.package, &c.state, &c.save};
        std::size_t bytes = 0;
        for (int i = 0; i < 3; ++i) {
            std::remove(files[i].c_str());
            if (i > 0 && texts[i]->empty()) continue;
            if (!write_file(files[i], *texts[i])) {
                std::fprintf(stderr, "cannot write %s\n", files[i].c_str());
                return 1;
            }
            bytes += texts[i]->size();
        }
        const long start = now_ms();
        config_handle* h = detail::config_load_at(root.c_str(), "zarvik");
        const long took = now_ms() - start;
        if (!h) ++failures;
        config_release(h);
        std::printf("%ld\t%zu\t%s%s\n", took, bytes, c.what, h ? "" : " (did not load)");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
