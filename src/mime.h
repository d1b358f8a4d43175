#pragma once

#include <memory>
#include <string>

#include "misc.h"
#include "policy_section.h"
#include "regexp.h"

struct CONNECTION_T;

// One MIME-filter rule: profiles, host and path patterns of the request and a pattern on the
// response's Content-Type. Copies share the compiled patterns and the entry.
struct Mime : PolicyUrlRule {
    std::string mime_regex;  // field 5
    RegexPtr mime_re;        // null: no condition

    Mime() = default;
    explicit Mime(const PolicyEntry &entry);
};

// The options (the template is option 2) and the rules.
using MimeRules = PolicyRules<Mime>;
// A check's result: the blocking rule (null: the response passes) and the rules it belongs to.
using MimeVerdict = PolicyVerdict<Mime>;

// The response check by Content-Type ("mime-filtering"). Registers no processor: the HTTP handler
// calls it once the response header is read and filtered.
class MimeSection : public PolicySection<Mime> {
public:
    MimeSection();
    // The rule that blocks the connection's response, or null. Takes the read lock only to take
    // the rules.
    [[nodiscard]] MimeVerdict check(CONNECTION_T *conn);
    // 1 when the response passes, 0 when it was blocked and the template sent (the reverse of the
    // request checks). Holds no lock while it logs or sends.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn);
    // Answers with the "mime" page: which rule would block the response, or "None".
    void check_show(CONNECTION_T *conn);
};

// Made by start-up, never freed.
extern MimeSection *mime_section;
