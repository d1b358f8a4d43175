#pragma once

#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Raised by configuration value parsers when a text does not parse; only the section loader
// and the form handlers catch it.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ordered names (profile lists, list-typed field values); duplicates allowed, compared byte for byte.
class StringList : public std::list<std::string> {
public:
    StringList() = default;
    // Filled by parse.
    StringList(std::string_view text, char sep);

    // Appends the pieces of text split at sep, verbatim: an empty piece at the start or between
    // two separators is an element, a separator at the very end adds nothing, "" adds nothing.
    void parse(std::string_view text, char sep);
    // 1 when some element equals name exactly (case counts), else 0.
    [[nodiscard]] int has(std::string_view name) const;
    // The name followed by a comma, for joining profile names; the list is not read.
    [[nodiscard]] static std::string display(std::string_view name);
    // Logs "<label> Profile: <name>" at LOG_PROFILES and returns 1; the list is not read.
    static int show_p(const char *label, const std::string &name);
    // A copy of name; the list is not read.
    [[nodiscard]] static std::string get_strlist(std::string_view name);
};

// A value of exactly two comma-separated names ("low,high"); pieces are kept verbatim.
class Couple {
public:
    // Throws ConfigError unless text splits at "," into exactly two pieces.
    explicit Couple(std::string_view text);
    [[nodiscard]] std::string first() const { return list.front(); }
    [[nodiscard]] std::string second() const { return list.back(); }

private:
    StringList list;
};

// One choice of a choice-typed schema field.
struct StringSelect {
    std::string value;    // text stored in the configuration document
    std::string comment;  // title on forms
    std::string desc;     // help text
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Clears the selected flag of every choice.
    void reset();
    // Index of the first choice whose value equals name ignoring ASCII case; throws ConfigError
    // when there is none.
    [[nodiscard]] int case_indexof(std::string_view name) const;
};
