// Fuzz target for the configuration store reader. The input is a package
// file, optionally followed by a state delta file and a save delta file, each
// after a line "====". Whatever the bytes, the reader must load or refuse
// them without a sanitizer report, in bounded time, and the same way twice;
// every answer must be a string a lookup can give.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/config.hpp"

namespace {

constexpr char SEPARATOR[] = "\n====\n";
constexpr std::size_t SEPARATOR_BYTES = sizeof SEPARATOR - 1;
constexpr const char* PACKAGE = "zarvik";
constexpr std::size_t QUERY_NAMES = 12;
constexpr std::size_t QUERY_NAME_BYTES = 24;

// The text up to the next separator; `rest` moves past it. A text that is
// not there at all stands for a missing file.
detail::config_text take_text(const char*& rest, std::size_t& left, bool present) {
    if (!present) return {nullptr, 0};
    const void* sep = memmem(rest, left, SEPARATOR, SEPARATOR_BYTES);
    const std::size_t size =
        sep ? static_cast<std::size_t>(static_cast<const char*>(sep) - rest) : left;
    const detail::config_text text{rest, size};
    rest += sep ? size + SEPARATOR_BYTES : size;
    left -= sep ? size + SEPARATOR_BYTES : size;
    return text;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct queries {
    char names[QUERY_NAMES][QUERY_NAME_BYTES];
    std::size_t count;
};

// The names a lookup may ask for: the daemon's own, generated ones, and the
// first name-like words of the input.
void collect_names(const char* data, std::size_t size, queries& q) {
    static const char* const FIXED[] = {"network", "tc", "mode", "enable", "cfg0102af", "s"};
    q.count = 0;
    for (const char* name : FIXED) std::strcpy(q.names[q.count++], name);
    for (std::size_t i = 0; i < size && q.count < QUERY_NAMES;) {
        std::size_t n = 0;
        while (i + n < size && is_name_char(data[i + n])) ++n;
        if (n > 0 && n < QUERY_NAME_BYTES) {
            std::memcpy(q.names[q.count], data + i, n);
            q.names[q.count++][n] = '\0';
        }
        i += n + 1;
    }
}

bool valid_type(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s <= ' ' || *s > '~') return false;
    }
    return true;
}

bool same(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    const char* rest = data;
    std::size_t left = size;
    const detail::config_text file = take_text(rest, left, true);
    const bool has_state = file.size < size;
    const detail::config_text state = take_text(rest, left, has_state);
    const detail::config_text save =
        take_text(rest, left, has_state && state.data + state.size < data + size);

    config_handle* h = detail::config_load_texts(PACKAGE, file, state, save);
    config_handle* again = detail::config_load_texts(PACKAGE, file, state, save);
    if ((h == nullptr) != (again == nullptr)) __builtin_trap();
    if (h) {
        queries q;
        collect_names(data, size, q);
        for (std::size_t i = 0; i < q.count; ++i) {
            const char* type = config_get(h, PACKAGE, q.names[i], nullptr);
            if (type && !valid_type(type)) __builtin_trap();
            if (!same(type, config_get(again, PACKAGE, q.names[i], nullptr))) __builtin_trap();
            for (std::size_t j = 0; j < q.count; ++j) {
                const char* value = config_get(h, PACKAGE, q.names[i], q.names[j]);
                // No empty string is ever stored: an empty value sets nothing.
                if (value && (!type || !*value)) __builtin_trap();
                if (!same(value, config_get(again, PACKAGE, q.names[i], q.names[j])))
                    __builtin_trap();
            }
        }
    }
    config_release(again);
    config_release(h);
    return 0;
}
