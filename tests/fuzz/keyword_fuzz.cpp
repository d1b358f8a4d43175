// Keyword rules come from the administrator, bodies from any origin. The filter lets a rule's
// pattern run only when its required literal occurs in the body, so that literal must be in every
// text the pattern matches: input is "pattern NUL body"; whenever the pattern compiles and matches
// the body, the body must hold the literal taken from the pattern, in any case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keyword.h"
#include "regexp.h"

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    if (cut == input.npos) return 0;
    const std::string pattern(input.substr(0, cut));
    const std::string_view body = input.substr(cut + 1);
    const std::string literal = keyword_required_literal(pattern);
    if (literal.empty()) return 0;
    if (literal != lowered(literal)) abort();  // the pass compares against lower-case literals
    const RegexPtr re = reg_rule_compile(pattern);
    if (re && reg_exec(re.get(), body) == 0 && lowered(body).find(literal) == std::string::npos) abort();
    return 0;
}
