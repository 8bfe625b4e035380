// A throw-away directory tree for tests that need files.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class test_tree {
public:
    test_tree() {
        char templ[] = "/tmp/zv_test.XXXXXX";
        const char* made = mkdtemp(templ);
        root_ = made != nullptr ? made : "";
    }
    ~test_tree() {
        if (!root_.empty()) (void)nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    test_tree(const test_tree&) = delete;
    test_tree& operator=(const test_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes `content` (any bytes) to `rel`, making the directories on the way.
    void write(const std::string& rel, const std::string& content) const {
        mkdirs(rel);
        FILE* f = std::fopen(path(rel).c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    void mkdirs(const std::string& rel) const {
        for (std::size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1))
            mkdir(path(rel.substr(0, pos)).c_str(), 0755);
    }

private:
    // Removed in place, no program run: unit tests start none.
    static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
        (void)remove(path);
        return 0;
    }
    std::string root_;
};
