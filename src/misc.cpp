#include "misc.h"

#include "log.h"

namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

StringList::StringList(std::string_view text, char sep) { parse(text, sep); }

void StringList::parse(std::string_view text, char sep) {
    while (!text.empty()) {
        const size_t p = text.find(sep);
        if (p == text.npos) {
            emplace_back(text);
            break;
        }
        emplace_back(text.substr(0, p));
        text.remove_prefix(p + 1);
    }
}

int StringList::has(std::string_view name) const {
    for (const auto &s : *this)
        if (s == name) return 1;
    return 0;
}

std::string StringList::display(std::string_view name) {
    std::string out(name);
    out += ',';
    return out;
}

int StringList::show_p(const char *label, const std::string &name) {
    putlog(LOG_PROFILES, "%s Profile: %s", label, name.c_str());
    return 1;
}

std::string StringList::get_strlist(std::string_view name) { return std::string(name); }

Couple::Couple(std::string_view text) : list(text, ',') {
    if (list.size() != 2) throw ConfigError("expected two values separated by a comma");
}

void StringSelectVector::reset() {
    for (auto &c : *this) c.selected = false;
}

int StringSelectVector::case_indexof(std::string_view name) const {
    for (size_t i = 0; i < size(); i++)
        if (equal_nocase((*this)[i].value, name)) return int(i);
    throw ConfigError("no such choice");
}
