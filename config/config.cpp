// Loading the package with its run-time state, and single lookups in it.
// Every allocation happens in a load; lookups and the rest of the daemon stay
// off the heap.
#include "config/config.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/parse.hpp"
#include "config/store.hpp"

struct config_handle {
    store::package package;
    const char* name;  // the package loaded
    char* texts[3];    // package file, /var/state, /tmp/.uci: every string points in here
    std::size_t sizes[3];
};

namespace {

constexpr const char* PACKAGE_DIR = "/etc/config";
// The run-time state first; the library's own save directory always comes last.
constexpr const char* DELTA_DIRS[] = {"/var/state", "/tmp/.uci"};
constexpr std::size_t TEXT_COUNT = 3;

enum class read_result { ok, absent, failed };

// A package name also names files: letters, digits, '_' and '-' keep it to one
// path component.
bool valid_package_name(const char* name) {
    if (!name || !*name) return false;
    for (const char* c = name; *c; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                        (*c >= '0' && *c <= '9') || *c == '_' || *c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads a whole regular file into a malloc'd buffer with a spare byte past
// its end. A file that is missing, or no regular file, is absent; one that
// grows past CONFIG_FILE_MAX_BYTES or cannot be read fails.
read_result read_file(const char* path, char** text, std::size_t* size) {
    // Opening a device can act (a watchdog device starts on open) and opening
    // a FIFO can block: only what looks like a regular file is opened, and
    // the opened file is checked again.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return read_result::absent;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return read_result::absent;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return read_result::absent;
    }
    // One byte more than expected, so that the read that finds the end fits.
    std::uint64_t expected = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (expected > CONFIG_FILE_MAX_BYTES) expected = CONFIG_FILE_MAX_BYTES;
    std::size_t capacity = static_cast<std::size_t>(expected) + 1;
    char* buf = static_cast<char*>(std::malloc(capacity + 1));
    std::size_t length = 0;
    read_result result = buf ? read_result::ok : read_result::failed;
    while (result == read_result::ok) {
        if (length == capacity) {  // the file grew while being read
            if (capacity > CONFIG_FILE_MAX_BYTES) {
                result = read_result::failed;
                break;
            }
            capacity =
                capacity * 2 < CONFIG_FILE_MAX_BYTES + 1 ? capacity * 2 : CONFIG_FILE_MAX_BYTES + 1;
            char* grown = static_cast<char*>(std::realloc(buf, capacity + 1));
            if (!grown) {
                result = read_result::failed;
                break;
            }
            buf = grown;
        }
        const ssize_t n = read(fd, buf + length, capacity - length);
        if (n > 0) {
            length += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result = read_result::failed;
        }
    }
    close(fd);
    if (result != read_result::ok) {
        std::free(buf);
        return result;
    }
    buf[length] = '\0';
    *text = buf;
    *size = length;
    return read_result::ok;
}

char* copy_text(const detail::config_text& t) {
    if (t.size > CONFIG_FILE_MAX_BYTES) return nullptr;
    char* buf = static_cast<char*>(std::malloc(t.size + 1));
    if (!buf) return nullptr;
    if (t.size) std::memcpy(buf, t.data, t.size);
    buf[t.size] = '\0';
    return buf;
}

config_handle* new_handle(const char* package) {
    config_handle* h = static_cast<config_handle*>(std::malloc(sizeof(config_handle)));
    if (!h) return nullptr;
    std::memset(h, 0, sizeof *h);
    // The seed only keeps crafted names from colliding in the index.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    store::package_init(h->package, reinterpret_cast<std::uintptr_t>(h) ^
                                        static_cast<std::uint64_t>(now.tv_nsec) ^
                                        (static_cast<std::uint64_t>(now.tv_sec) << 32));
    const std::size_t length = std::strlen(package) + 1;
    char* name = static_cast<char*>(store::arena_alloc(h->package.mem, length));
    if (!name) {
        config_release(h);
        return nullptr;
    }
    std::memcpy(name, package, length);
    h->name = name;
    return h;
}

// The package text first, then each delta text present; the handle, or
// nullptr (the handle released) when the package cannot be loaded.
config_handle* parse_texts(config_handle* h) {
    bool ok =
        store::parse_package_file(h->package, h->texts[0], h->sizes[0]) == store::parse_result::ok;
    for (std::size_t i = 1; ok && i < TEXT_COUNT; ++i) {
        if (!h->texts[i]) continue;
        ok = store::apply_delta_file(h->package, h->name, h->texts[i], h->sizes[i]) ==
             store::parse_result::ok;
    }
    if (ok) return h;
    config_release(h);
    return nullptr;
}

}  // namespace

config_handle* config_load(const char* package) { return detail::config_load_at("", package); }

config_handle* detail::config_load_at(const char* root, const char* package) {
    if (!root || !valid_package_name(package)) return nullptr;
    config_handle* h = new_handle(package);
    if (!h) return nullptr;
    for (std::size_t i = 0; i < TEXT_COUNT; ++i) {
        const char* dir = i == 0 ? PACKAGE_DIR : DELTA_DIRS[i - 1];
        char path[PATH_MAX];
        const int length = std::snprintf(path, sizeof path, "%s%s/%s", root, dir, package);
        read_result r = read_result::failed;
        if (length > 0 && static_cast<std::size_t>(length) < sizeof path) {
            r = read_file(path, &h->texts[i], &h->sizes[i]);
        }
        // A package file that is missing or cannot be read within the bound
        // fails the load. A delta file that cannot be read within the bound
        // (grown past it over months of run-time changes, say) is skipped
        // like a missing one: the package and the other delta still apply.
        if (i == 0 && r != read_result::ok) {
            config_release(h);
            return nullptr;
        }
    }
    return parse_texts(h);
}

config_handle* detail::config_load_texts(const char* package, config_text file, config_text state,
                                         config_text save) {
    if (!valid_package_name(package) || !file.data) return nullptr;
    config_handle* h = new_handle(package);
    if (!h) return nullptr;
    const config_text texts[TEXT_COUNT] = {file, state, save};
    for (std::size_t i = 0; i < TEXT_COUNT; ++i) {
        if (!texts[i].data) continue;
        if (i > 0 && texts[i].size > CONFIG_FILE_MAX_BYTES) continue;  // as config_load_at
        if (!(h->texts[i] = copy_text(texts[i]))) {
            config_release(h);
            return nullptr;
        }
        h->sizes[i] = texts[i].size;
    }
    return parse_texts(h);
}

const char* config_get(config_handle* handle, const char* package, const char* section,
                       const char* option) {
    // Names match literally; a handle answers only for the package it holds.
    if (!handle || !package || !section || std::strcmp(package, handle->name) != 0) return nullptr;
    const store::section* s = store::find_section(handle->package, section);
    if (!s) return nullptr;
    if (!option) return s->type;
    const store::option* o = store::find_option(handle->package, s, option);
    return o ? o->value : nullptr;  // a list has no single value
}

void config_release(config_handle* handle) {
    if (!handle) return;
    for (char* text : handle->texts) std::free(text);
    store::package_free(handle->package);
    std::free(handle);
}
