#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "section.h"

class Filebuf;
class Item;
struct CONNECTION_T;

// One scan rule of the "clamav" section.
struct ClamAV {
    int enabled = 0;  // a disabled rule is skipped
    std::string comment;
    StringList profile_list;
    std::string template_name;  // empty: the section's template option

    explicit ClamAV(const Item &item);
};

// How clamd answered one stream.
enum class ClamavVerdict {
    CLEAN,     // "stream: OK"
    INFECTED,  // "stream: <name> FOUND"
    FAILED,    // anything else: the body passes unscanned
};

constexpr size_t CLAMAV_REPLY_MAX = 1023;          // reply bytes before its NUL or LF
constexpr size_t CLAMAV_CHUNK_BYTES = 64 * 1024;   // body bytes per INSTREAM chunk

// Classifies the bytes clamd sent: the reply ends at the first NUL or LF, within
// CLAMAV_REPLY_MAX bytes. On INFECTED `name` is the text between "stream: " and " FOUND" (inner
// blanks kept); a name holding a control byte, an empty name, a reply without its end and every
// other text are FAILED. `name` is untouched unless the verdict is INFECTED.
[[nodiscard]] ClamavVerdict clamav_reply_parse(std::string_view received, std::string &name);

// Has `body` scanned by clamd over INSTREAM: `address` is a UNIX socket path when it begins with
// "/", else a TCP host reached at `port`. The connect waits at most ctimeout_secs, each write
// and the whole reply at most timeout_secs (below 1: the socket bound). A failure logs its
// step's line at LOG_ADVICE (or the over-long path at LOG_ERROR) and gives FAILED. Blocks on the
// scanner; takes no lock.
[[nodiscard]] ClamavVerdict clamav_scan(const std::string &address, int port, std::string_view body,
                                        int ctimeout_secs, int timeout_secs, std::string &name);

// What update() builds from the options and the rule list, never changed once built: a check keeps
// the set it started with alive, so the rule, the scanner and the template come from one
// configuration and no lock is held while choosing or talking to the scanner.
struct ClamAVRuleSet {
    int enabled = 0;
    std::string address;        // the scanner: a UNIX socket path when it begins with "/", else a host
    int port = 0;
    std::string template_name;  // empty: the built-in "virus"
    std::vector<ClamAV> rules;
};

// The applicable rule of `set`: none when it is disabled or the bypass letter "a" is set, else the
// first enabled rule whose profile list matches. Points into `set`; takes no lock.
[[nodiscard]] const ClamAV *clamav_rule_find(const ClamAVRuleSet &set, const CONNECTION_T *conn);

// Has response bodies scanned by clamd and answers an infected one with a template. The
// section's read lock is held only while the rule set in force is taken, never while choosing
// or talking to the scanner.
class ClamAVSection : public Section {
public:
    // Registers clamav_respcheck (response checks), then clamav_buffcheck (buffering vote).
    ClamAVSection();
    // Rebuilds the rule list from rule list 0, disabled rules too; write lock held.
    void update() override;

    // clamav_rule_find over the set in force. The caller holds the read lock, which keeps the
    // rule pointed to alive.
    [[nodiscard]] const ClamAV *find(const CONNECTION_T *conn) const;
    // 1 when the body must be buffered for scanning. Takes the read lock only to take the rules.
    [[nodiscard]] int check_match(CONNECTION_T *conn);
    // Scans the body when a rule applies. 1 when a virus was found and the template sent (status
    // 200); 0 when the body passes, scanned clean or not scanned at all (failures are logged).
    // Blocks on the scanner and, when it answers, on the client.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn, const Filebuf *body);
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const ClamAVRuleSet> rules_get() { return rules.get(); }

private:
    RuleSnapshot<ClamAVRuleSet> rules{*this};
    int *enabled = nullptr;              // option 0
    std::string *address = nullptr;      // option 1
    int *port = nullptr;                 // option 2
    std::string *template_name = nullptr;  // option 3; empty: the built-in "virus"
};

// Made by start-up, never freed.
extern ClamAVSection *clamav_section;

// The buffering vote (its buffer argument is not read): check_match.
int clamav_buffcheck(CONNECTION_T *conn, Filebuf *body);
// The response check over the decoded body: check_and_block.
int clamav_respcheck(CONNECTION_T *conn, Filebuf *body);
