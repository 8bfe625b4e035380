// The package file grammar and the delta lines, as the router's configuration
// library reads them: shell-style words, strict package files, forgiving
// delta files.
#include "config/parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace store {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

struct cursor {
    char* text;
    std::size_t size;
    std::size_t pos;
};

// Index just past the line that holds `at`.
std::size_t line_end(const cursor& c, std::size_t at) {
    const void* lf = at < c.size ? std::memchr(c.text + at, '\n', c.size - at) : nullptr;
    return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - c.text) + 1 : c.size;
}

// For a backslash at `at` that ends its line (LF or CRLF), the index where the
// next line, joined on, goes on; 0 when the backslash escapes a character.
std::size_t joined(const cursor& c, std::size_t at) {
    if (at + 1 < c.size && c.text[at + 1] == '\n') return at + 2;
    if (at + 2 < c.size && c.text[at + 1] == '\r' && c.text[at + 2] == '\n') return at + 3;
    return 0;
}

enum class word_end {
    blank,     // whitespace follows on the same line
    line,      // end of line or of file
    comment,   // '#': the rest of the line is skipped
    command,   // ';' after a closing quote: another command follows
    cut,       // ';' straight after an unquoted character: the rest of the line is dropped
    unclosed,  // end of file inside quotes
};

struct word {
    char* text;
    std::size_t size;
    bool has_nul;
};

// Reads one shell-style word at c.pos and leaves c.pos after what ended it.
// Unquoting never makes a word longer than its source, so it is rewritten in
// place and ended with a NUL (the buffer has a byte to spare past its end).
word_end read_word(cursor& c, word& w) {
    char* const t = c.text;
    std::size_t in = c.pos;
    std::size_t out = c.pos;
    bool quoted_last = false;
    bool has_nul = false;
    word_end end = word_end::line;
    while (in < c.size) {
        char ch = t[in];
        if (ch == '\n') {
            ++in;
            end = word_end::line;
            break;
        }
        if (is_blank(ch)) {
            ++in;
            end = word_end::blank;
            break;
        }
        if (ch == '#') {
            in = line_end(c, in);
            end = word_end::comment;
            break;
        }
        if (ch == ';') {
            if (quoted_last) {
                ++in;
                end = word_end::command;
            } else {
                in = line_end(c, in);
                end = word_end::cut;
            }
            break;
        }
        if (ch == '\'') {  // literal up to the next quote, over line ends too
            const void* close = std::memchr(t + in + 1, '\'', c.size - in - 1);
            if (!close) {
                c.pos = c.size;
                return word_end::unclosed;
            }
            const std::size_t n =
                static_cast<std::size_t>(static_cast<const char*>(close) - t) - in - 1;
            std::memmove(t + out, t + in + 1, n);
            has_nul = has_nul || std::memchr(t + out, '\0', n) != nullptr;
            out += n;
            in += n + 2;
            quoted_last = true;
            continue;
        }
        if (ch == '"') {  // a backslash takes the next character literally
            ++in;
            for (;;) {
                if (in >= c.size) {
                    c.pos = c.size;
                    return word_end::unclosed;
                }
                char d = t[in];
                if (d == '"') {
                    ++in;
                    break;
                }
                if (d == '\\') {
                    if (const std::size_t next = joined(c, in)) {
                        in = next;
                        continue;
                    }
                    if (++in >= c.size) continue;  // escapes nothing at end of file
                    d = t[in];
                }
                ++in;
                has_nul = has_nul || d == '\0';
                t[out++] = d;
            }
            quoted_last = true;
            continue;
        }
        if (ch == '\\') {
            if (const std::size_t next = joined(c, in)) {
                in = next;
                continue;
            }
            if (++in >= c.size) continue;
            ch = t[in];
        }
        ++in;
        has_nul = has_nul || ch == '\0';
        t[out++] = ch;
        quoted_last = false;
    }
    t[out] = '\0';
    w = word{t + c.pos, out - c.pos, has_nul};
    c.pos = in;
    return end;
}

bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Section and option names: ASCII letters, digits and '_'.
bool valid_name(const char* s, std::size_t size) {
    if (size == 0) return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (!is_name_char(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

bool valid_name(const char* s) { return valid_name(s, std::strlen(s)); }

// Section types: printable ASCII without blanks.
bool valid_type(const char* s, std::size_t size) {
    if (size == 0) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

enum class keyword { unknown, package, config, option, list };

// The whole word or its first letter.
keyword keyword_of(const char* k, std::size_t size) {
    static constexpr struct {
        const char* word;
        keyword kind;
    } KEYWORDS[] = {{"package", keyword::package},
                    {"config", keyword::config},
                    {"option", keyword::option},
                    {"list", keyword::list}};
    for (const auto& kw : KEYWORDS) {
        if (size == 0 || k[0] != kw.word[0]) continue;
        if (size == 1 || (size == std::strlen(kw.word) && std::memcmp(k, kw.word, size) == 0)) {
            return kw.kind;
        }
    }
    return keyword::unknown;
}

parse_result run_command(package& p, keyword kw, const word* args, std::size_t count,
                         section*& current) {
    switch (kw) {
    case keyword::package: {
        // Checked, then ignored: the package loaded is the one asked for by name.
        if (count != 1 || args[0].size == 0) return parse_result::syntax_error;
        for (std::size_t i = 0; i < args[0].size; ++i) {
            const unsigned char c = static_cast<unsigned char>(args[0].text[i]);
            if (!is_name_char(c) && c != '-') return parse_result::syntax_error;
        }
        return parse_result::ok;
    }
    case keyword::config: {
        if (count == 0 || !valid_type(args[0].text, args[0].size))
            return parse_result::syntax_error;
        const char* name = nullptr;  // none or '': anonymous
        if (count == 2 && args[1].size > 0) {
            if (!valid_name(args[1].text, args[1].size)) return parse_result::syntax_error;
            name = args[1].text;
            if (section* s = find_section(p, name)) {  // reopened, not replaced
                if (std::strcmp(s->type, args[0].text) != 0) return parse_result::syntax_error;
                current = s;
                return parse_result::ok;
            }
        }
        current = add_section(p, args[0].text, name);
        return current ? parse_result::ok : parse_result::out_of_memory;
    }
    case keyword::option:
    case keyword::list: {
        if (!current || count == 0 || !valid_name(args[0].text, args[0].size)) {
            return parse_result::syntax_error;
        }
        const bool is_list = kw == keyword::list;
        // An option without a value creates nothing and keeps an earlier value.
        if (!is_list && (count < 2 || args[1].size == 0)) return parse_result::ok;
        option* o = find_option(p, current, args[0].text);
        if (!o && !(o = add_option(p, current, args[0].text))) return parse_result::out_of_memory;
        // A list's items are never kept: every lookup of a list answers none,
        // and nothing can turn a list back into a string but a new value.
        o->value = is_list ? nullptr : args[1].text;
        return parse_result::ok;
    }
    case keyword::unknown:
        break;
    }
    return parse_result::syntax_error;
}

bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// [prefix]package.section[.option][=value]; false only when memory runs out.
bool apply_delta_line(package& p, const char* package_name, char prefix, const word& w) {
    char* value = static_cast<char*>(std::memchr(w.text, '=', w.size));
    std::size_t value_size = 0;
    if (value) {
        *value++ = '\0';
        value_size = static_cast<std::size_t>(w.text + w.size - value);
        for (std::size_t i = 0; i < value_size; ++i) {
            if (is_control(static_cast<unsigned char>(value[i]))) return true;
        }
    }
    char* parts[3] = {};  // GCC cannot tell that count guards every read
    std::size_t count = 0;
    for (char* part = w.text;;) {
        if (count == 3) return true;  // more than three parts
        parts[count++] = part;
        char* dot = std::strchr(part, '.');
        if (!dot) break;
        *dot = '\0';
        part = dot + 1;
    }
    if (count < 2 || std::strcmp(parts[0], package_name) != 0 || !valid_name(parts[1]) ||
        (count == 3 && !valid_name(parts[2]))) {
        return true;
    }
    section* s = find_section(p, parts[1]);
    const char* option_name = count == 3 ? parts[2] : nullptr;
    option* o = s && option_name ? find_option(p, s, option_name) : nullptr;

    switch (prefix) {
    case '+':  // an added section is only marked anonymous, which no lookup sees
    case '\0':
        if (!value) return true;
        if (option_name) {
            if (!s) return true;
            if (value_size == 0) {
                if (o) delete_option(p, s, o);
                return true;
            }
            if (!o && !(o = add_option(p, s, option_name))) return false;
            o->value = value;
            return true;
        }
        if (value_size == 0) {
            if (s) delete_section(p, s);
            return true;
        }
        if (!valid_type(value, value_size)) return true;
        if (s) {
            s->type = value;
            return true;
        }
        return add_section(p, value, parts[1]) != nullptr;
    case '-':
        if (!s) return true;
        if (!option_name) {
            delete_section(p, s);
        } else if (o && (!value || o->value)) {
            // With an index a list only loses that item and stays a list.
            delete_option(p, s, o);
        }
        return true;
    case '@':
        if (!s || !value || !valid_name(value, value_size)) return true;
        if (!option_name) return rename_section(p, s, value);
        return !o || rename_option(p, s, o, value);
    case '|':
        if (!s || !option_name || !value) return true;
        if (!o && !(o = add_option(p, s, option_name))) return false;
        o->value = nullptr;  // a string becomes the list [old, value]
        return true;
    case '~':
        return true;  // takes items out of a list, which stays a list
    case '^': {
        if (!s || option_name || !value || value_size == 0) return true;
        std::uint64_t position = 0;
        for (std::size_t i = 0; i < value_size; ++i) {
            if (value[i] < '0' || value[i] > '9') return true;
            if (position < UINT32_MAX)
                position = position * 10 + static_cast<unsigned>(value[i] - '0');
        }
        move_section(p, s, position);
        return true;
    }
    default:
        return true;
    }
}

}  // namespace

parse_result parse_package_file(package& p, char* text, std::size_t size) {
    // No string handed out could hold a NUL byte: such a file is no
    // configuration, and it is refused whole.
    if (std::memchr(text, '\0', size)) return parse_result::syntax_error;
    cursor c{text, size, 0};
    section* current = nullptr;
    for (;;) {
        while (c.pos < size && (is_blank(text[c.pos]) || text[c.pos] == '\n')) ++c.pos;
        if (c.pos >= size) return parse_result::ok;
        if (text[c.pos] == '#') {
            c.pos = line_end(c, c.pos);
            continue;
        }
        // The keyword is taken as it stands, up to a space or tab.
        const std::size_t start = c.pos;
        while (c.pos < size && text[c.pos] != ' ' && text[c.pos] != '\t' && text[c.pos] != '\n') {
            ++c.pos;
        }
        const keyword kw = keyword_of(text + start, c.pos - start);
        if (kw == keyword::unknown) return parse_result::syntax_error;

        word args[2];
        std::size_t count = 0;
        for (;;) {
            while (c.pos < size) {
                if (is_blank(text[c.pos])) {
                    ++c.pos;
                } else if (text[c.pos] == '\\' && joined(c, c.pos)) {
                    c.pos = joined(c, c.pos);
                } else {
                    break;
                }
            }
            if (c.pos >= size) break;
            const char ch = text[c.pos];
            if (ch == '\n') {
                ++c.pos;
                break;
            }
            if (ch == '#') {
                c.pos = line_end(c, c.pos);
                break;
            }
            if (ch == ';') {  // another command follows on this line
                ++c.pos;
                break;
            }
            if (count == 2) return parse_result::syntax_error;  // no command takes three
            const word_end end = read_word(c, args[count++]);
            if (end == word_end::unclosed) return parse_result::syntax_error;
            if (end != word_end::blank) break;
        }
        const parse_result r = run_command(p, kw, args, count, current);
        if (r != parse_result::ok) return r;
    }
}

parse_result apply_delta_file(package& p, const char* name, char* text, std::size_t size) {
    cursor c{text, size, 0};
    for (;;) {
        while (c.pos < size && (is_blank(text[c.pos]) || text[c.pos] == '\n')) ++c.pos;
        if (c.pos >= size) return parse_result::ok;
        char prefix = text[c.pos];
        switch (prefix) {
        case '-':
        case '+':
        case '@':
        case '|':
        case '~':
        case '^':
            ++c.pos;
            break;
        default:
            prefix = '\0';
        }
        // The rest of the line is one word; anything after it spoils the line.
        word w;
        const word_end end = read_word(c, w);
        if (end == word_end::unclosed) return parse_result::ok;  // swallowed the rest of the file
        if (end == word_end::blank) {
            c.pos = line_end(c, c.pos);
            continue;
        }
        if (end == word_end::command) c.pos = line_end(c, c.pos);  // ';' drops the rest of the line
        if (w.has_nul) continue;
        if (!apply_delta_line(p, name, prefix, w)) return parse_result::out_of_memory;
    }
}

}  // namespace store
