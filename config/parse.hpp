// Readers of the package file and of delta files. Both unquote words in place:
// `text` (with one writable byte past `size`) is rewritten, and the strings
// put into the package point into it, so it must outlive the package.
#pragma once

#include <cstddef>

#include "config/store.hpp"

namespace store {

enum class parse_result { ok, syntax_error, out_of_memory };

// The package file: every command, or syntax_error for the first bad one.
parse_result parse_package_file(package& p, char* text, std::size_t size);

// One delta file for the package named `name`: every valid line in turn; bad
// lines, and lines whose change cannot be applied, are skipped. Never
// syntax_error.
parse_result apply_delta_file(package& p, const char* name, char* text, std::size_t size);

}  // namespace store
