#include "templates.h"

#include "filebuf.h"

namespace {

void append_html_escaped(std::string &out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

}  // namespace

std::vector<TemplatePiece> variables_split(std::string_view text, TemplateVars &vars) {
    std::vector<TemplatePiece> pieces;
    size_t copied = 0;  // start of the plain text not yet emitted
    const auto flush_plain = [&](size_t upto) {
        if (upto > copied) pieces.push_back({text.substr(copied, upto - copied), false});
    };
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find('@', i);
        if (at == std::string_view::npos) break;
        if (at + 1 < text.size() && text[at + 1] == '@') {
            flush_plain(at + 1);  // keeps the first of the two at signs
            copied = i = at + 2;
            continue;
        }
        const std::string_view reach = text.substr(at + 1, TEMPLATE_VAR_NAME_MAX + 1);
        const size_t close = reach.find('@');
        if (close == std::string_view::npos) {
            i = at + 1;  // a lone "@" stays as text
            continue;
        }
        flush_plain(at);
        const std::string_view name = reach.substr(0, close);
        auto it = vars.find(name);
        if (it == vars.end()) it = vars.emplace(std::string(name), std::string()).first;
        if (!it->second.empty()) pieces.push_back({it->second, true});
        copied = i = at + 1 + close + 1;
    }
    flush_plain(text.size());
    return pieces;
}

std::string variables_parse(std::string_view text, TemplateVars &vars, bool html_escape) {
    std::string out;
    out.reserve(text.size());
    for (const auto &p : variables_split(text, vars)) {
        if (p.is_value && html_escape) append_html_escaped(out, p.text);
        else out += p.text;
    }
    return out;
}

void variables_parse(TemplateVars &vars, Filebuf &buf, bool html_escape) {
    const std::string out = variables_parse(buf.view_get(), vars, html_escape);
    Filebuf fresh;
    fresh.Add(out);
    buf.Swap(&fresh);
}
