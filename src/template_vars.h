#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Template variables: the per-request map from variable name (case-sensitive) to text value that
// the worker, the handlers and the filters fill as a request goes on, and that pages and the
// redirector's and rewriter's replacement texts read through "@NAME@" markers. The map belongs to
// the worker serving the request and is emptied after every request. Lookups take a string_view.
struct TemplateVarHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TemplateVars = std::unordered_map<std::string, std::string, TemplateVarHash, std::equal_to<>>;
