#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Filebuf;

// Template variables: the per-request map from variable name (case-sensitive) to text value that
// the worker, the handlers and the filters fill as a request goes on, and that pages and the
// redirector's and rewriter's replacement texts read through "@NAME@" markers. The map belongs to
// the worker serving the request and is emptied after every request. Lookups take a string_view.
struct TemplateVarHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TemplateVars = std::unordered_map<std::string, std::string, TemplateVarHash, std::equal_to<>>;

constexpr size_t TEMPLATE_VAR_NAME_MAX = 62;  // a closing "@" is looked for this far plus one

// One piece of a text split at its markers: configured text, or the value of a variable.
struct TemplatePiece {
    std::string_view text;
    bool is_value;  // true: a variable's value, to be inserted as it is
};

// Splits `text` into its pieces in order: "@@" gives the text "@"; "@NAME@" with a name of at
// most TEMPLATE_VAR_NAME_MAX characters gives the variable's value (a name not in the map is added
// with an empty value, which gives nothing); an "@" without a closing one in reach is plain text.
// Values are not scanned again. The views point into `text` and into the map's values: they stay
// valid while both are unchanged (adding names to the map does not move existing values).
[[nodiscard]] std::vector<TemplatePiece> variables_split(std::string_view text, TemplateVars &vars);

// `text` with every marker replaced by its variable's value. With `html_escape` the values are
// HTML-escaped (for text/html pages); without it they go in raw (other types, replacement texts).
// Values are inserted whole, never cut.
[[nodiscard]] std::string variables_parse(std::string_view text, TemplateVars &vars, bool html_escape);

// Replaces the buffer's bytes by their substituted text; its MIME type stays.
void variables_parse(TemplateVars &vars, Filebuf &buf, bool html_escape);
