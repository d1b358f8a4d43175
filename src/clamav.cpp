/*
 * Scans a response body with a ClamAV daemon over TCP or a UNIX socket and turns its one-line
 * reply into a clean, infected or failed verdict. clamav_scan connects, writes the INSTREAM
 * command, the length-prefixed chunks and a zero terminator, then reads the reply and parses it.
 * The section holds the address, port, default template and per-profile rules, and update
 * publishes them as one fresh rule set that the checks read. The buffer-check processor only
 * decides whether a scan is needed, while the response-check processor scans and sends a refusal
 * page on infection. A skipped or failed scan sets the connection's scan_failed instead of
 * blocking.
 */
#include "clamav.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "cache.h"
#include "failsafe.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "registry.h"
#include "socket.h"
#include "urlcommand.h"

// Both processor functions at the end dereference this without a null check, so it must be set
// before they run.
ClamAVSection *clamav_section = nullptr;

namespace {

// Each rule item needs this many fields: update skips shorter items and the ClamAV constructor
// asserts it.
constexpr size_t CLAMAV_FIELDS = 4;
constexpr const char *BUILTIN_TEMPLATE = "virus";
// A clean reply is "stream: OK"; an infected one is "stream: <name> FOUND".
constexpr std::string_view REPLY_PREFIX = "stream: ";
constexpr std::string_view REPLY_CLEAN = "stream: OK";
constexpr std::string_view REPLY_FOUND = " FOUND";
constexpr char COMMAND[] = "zINSTREAM";  // sent with its terminating NUL

using Clock = std::chrono::steady_clock;

// Zero or negative means no configured limit, so the cap is used instead: 0 gives
// SOCKET_WAIT_MAX_SECS, and 30 stays 30.
int wait_secs(int secs) { return secs > 0 ? secs : SOCKET_WAIT_MAX_SECS; }

// Waits until fd is ready for `events` or the deadline passes: 1 ready, 0 timed out, -1 error.
int ready_wait(int fd, short events, Clock::time_point deadline) {
    // The remaining milliseconds are added to clock_ms() so fd_wait gets the same deadline on its
    // own clock.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return fd_wait(fd, events, clock_ms() + left);
}

// Writes the pieces whole; each wait for the scanner to take bytes lasts at most timeout_secs.
// The scanner closing early must not raise SIGPIPE, so every write goes through sendmsg.
bool pieces_write(int fd, iovec *iov, int count, int timeout_secs) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Each stall gets a fresh timeout_secs, so this limits every wait but not the total
            // write time.
            if (ready_wait(fd, POLLOUT, Clock::now() + std::chrono::seconds(timeout_secs)) != 1) return false;
            continue;
        }
        // This drops the pieces that were sent whole and trims the partly sent one. With pieces of
        // 4 and 100 bytes and n = 50, the first is dropped and the second starts 46 bytes in with
        // 54 left. The caller's iovec array is changed in place.
        size_t done = size_t(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

// The command, the body in length-prefixed chunks taken straight from its bytes, the zero length.
bool stream_write(int fd, std::string_view body, int timeout_secs) {
    // sizeof counts the NUL, so ten bytes go out.
    iovec command{const_cast<char *>(COMMAND), sizeof COMMAND};
    if (!pieces_write(fd, &command, 1, timeout_secs)) return false;
    size_t at = 0;
    while (at < body.size()) {
        const size_t n = std::min(CLAMAV_CHUNK_BYTES, body.size() - at);
        // clamd reads each chunk length as a big-endian 32-bit value. `length` stays alive until
        // pieces_write has sent it.
        uint32_t length = htonl(uint32_t(n));
        iovec iov[2] = {{&length, sizeof length}, {const_cast<char *>(body.data() + at), n}};
        if (!pieces_write(fd, iov, 2, timeout_secs)) return false;
        at += n;
    }
    // A zero length ends the stream, so an empty body sends only the command and this.
    uint32_t end = 0;
    iovec last{&end, sizeof end};
    return pieces_write(fd, &last, 1, timeout_secs);
}

// Reads until a NUL or LF, the end of the connection, CLAMAV_REPLY_MAX + 1 bytes or the deadline.
// False when nothing usable came (error, time-out, or the connection ended without a reply).
bool reply_read(int fd, std::string &received, int timeout_secs) {
    // The whole read has one deadline, unlike the per-stall limit on writes.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_secs);
    char buf[CLAMAV_REPLY_MAX + 1];
    while (received.size() <= CLAMAV_REPLY_MAX) {
        // The request size keeps the total at no more than CLAMAV_REPLY_MAX + 1 bytes, so the loop
        // ends once that many arrive with no terminator.
        const ssize_t n = recv(fd, buf, CLAMAV_REPLY_MAX + 1 - received.size(), 0);
        if (n > 0) {
            received.append(buf, size_t(n));
            // The two-character view includes the NUL byte, which a plain C string would cut off.
            if (received.find_first_of(std::string_view("\0\n", 2)) != std::string::npos) return true;
            continue;
        }
        // If the scanner closes after sending some bytes, the read succeeds. A reply without a
        // terminator then fails in clamav_reply_parse and is logged.
        if (n == 0) return !received.empty();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (ready_wait(fd, POLLIN, deadline) != 1) return false;
    }
    return true;  // over-long: the classification refuses it
}

// A connected non-blocking descriptor towards the scanner, or -1 after logging why not.
int scanner_connect(const std::string &address, int port, int ctimeout_secs) {
    // Addresses that start with "/" are UNIX socket paths; any other address goes to net_connect
    // together with the port.
    if (!address.starts_with("/")) {
        const int fd = net_connect(address.c_str(), port, wait_secs(ctimeout_secs));
        if (fd < 0) {
            putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s:%d", address.c_str(), port);
            return -1;
        }
        const int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    sockaddr_un sa{};
    // sun_path must keep room for the NUL that sa{} already zeroed, so the path can be at most
    // sizeof sun_path - 1 bytes.
    if (address.size() >= sizeof sa.sun_path) {
        putlog(LOG_ERROR, "ClamAV: socket path of %zu bytes is longer than the %zu a UNIX socket takes: %s",
               address.size(), sizeof sa.sun_path - 1, address.c_str());
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, address.data(), address.size());
    // FileDescriptor closes the socket on every failing return; only release at the end hands it
    // over.
    FileDescriptor fd(s_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool ok = fd.get() >= 0;
    if (ok && connect(fd.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        // A full backlog makes a non-blocking UNIX connect fail with EAGAIN; it is not retried.
        ok = errno == EINPROGRESS &&
             ready_wait(fd.get(), POLLOUT, Clock::now() + std::chrono::seconds(wait_secs(ctimeout_secs))) == 1;
        // After EINPROGRESS, writability alone does not prove success; SO_ERROR gives the real
        // outcome of the connect.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ok && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok) {
        putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s", address.c_str());
        return -1;
    }
    return fd.release();
}

}  // namespace

// Only the text before the first NUL or LF counts. "stream: Eicar-Test-Signature FOUND\n" gives
// INFECTED with that name, "stream: OK\0" gives CLEAN, and everything else gives FAILED.
ClamavVerdict clamav_reply_parse(std::string_view received, std::string &name) {
    const size_t end = received.find_first_of(std::string_view("\0\n", 2));
    // A reply with no terminator, or one cut off at the size cap, is refused.
    if (end == std::string_view::npos || end > CLAMAV_REPLY_MAX) return ClamavVerdict::FAILED;
    const std::string_view line = received.substr(0, end);
    if (line == REPLY_CLEAN) return ClamavVerdict::CLEAN;
    if (!line.starts_with(REPLY_PREFIX) || !line.ends_with(REPLY_FOUND)) return ClamavVerdict::FAILED;
    // This rejects a prefix and suffix that overlap: "stream: FOUND" is 13 bytes and passes both
    // tests, but 13 <= 8 + 6, so it fails.
    if (line.size() <= REPLY_PREFIX.size() + REPLY_FOUND.size()) return ClamavVerdict::FAILED;
    const std::string_view found =
        line.substr(REPLY_PREFIX.size(), line.size() - REPLY_PREFIX.size() - REPLY_FOUND.size());
    // The name reaches log lines and pages; control bytes (a CR above all) have no place there.
    if (std::any_of(found.begin(), found.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return ClamavVerdict::FAILED;
    // A name made only of spaces, as in "stream:   FOUND", is refused.
    if (found.find_first_not_of(' ') == std::string_view::npos) return ClamavVerdict::FAILED;
    // name is only written on an INFECTED verdict.
    name.assign(found);
    return ClamavVerdict::INFECTED;
}

ClamavVerdict clamav_scan(const std::string &address, int port, std::string_view body, int ctimeout_secs,
                          int timeout_secs, std::string &name) {
    FileDescriptor fd(scanner_connect(address, port, ctimeout_secs));
    if (fd.get() < 0) return ClamavVerdict::FAILED;
    // This makes the descriptor non-blocking whichever branch opened it, because the write and
    // read loops apply their time limits through EAGAIN and a poll wait.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return ClamavVerdict::FAILED;
    const int timeout = wait_secs(timeout_secs);
    if (!stream_write(fd.get(), body, timeout)) {
        putlog(LOG_ADVICE, "ClamAV: Please Verify the Socket Write Permissions");
        return ClamavVerdict::FAILED;
    }
    std::string received;
    if (!reply_read(fd.get(), received, timeout)) {
        putlog(LOG_ADVICE, "ClamAV: Please Verify the Socket Read Permissions");
        return ClamavVerdict::FAILED;
    }
    const ClamavVerdict verdict = clamav_reply_parse(received, name);
    if (verdict == ClamavVerdict::FAILED) putlog(LOG_ANTIVIRUS, "ClamAV: unusable reply: %s", received.c_str());
    return verdict;
}

// The constructor copies the enabled flag, comment, profile list and template name from a rule
// item. The caller must ensure the item has CLAMAV_FIELDS fields, as update does.
ClamAV::ClamAV(const Item &item) {
    const FieldVector &f = item.fields;
    FW_ASSERT(f.size() >= CLAMAV_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    template_name = f[3].value_text;
}

// The pointers follow the section's live field values, and update copies them into each published
// rule set.
ClamAVSection::ClamAVSection() : Section("clamav", 0) {
    FW_ASSERT(fields.size() >= 4);
    enabled = &fields[0].int_value;
    address = &fields[1].value_text;
    port = &fields[2].int_value;
    template_name = &fields[3].value_text;
    (void)processors.Add(clamav_respcheck, PROC_RESPCHECK);
    (void)processors.Add(clamav_buffcheck, PROC_BUFFCHECK);
}

// update builds a whole new set before publishing it. check_and_block keeps the set it obtained
// for the entire scan, so a publish during a scan does not change its address or rule.
void ClamAVSection::update() {
    auto fresh = std::make_shared<ClamAVRuleSet>();
    fresh->enabled = *enabled;
    fresh->address = *address;
    fresh->port = *port;
    fresh->template_name = *template_name;
    if (!subsections.empty()) {
        // Only the first subsection holds rules.
        for (const Item &item : subsections[0].items) {
            if (item.fields.size() < CLAMAV_FIELDS) continue;  // a schema without the rule fields gives no rules
            fresh->rules.emplace_back(item);
        }
    }
    rules.publish(std::move(fresh));
}

// The first enabled rule whose profiles match wins, so rule order matters. The result is null when
// the section is disabled or the connection bypasses antivirus.
const ClamAV *clamav_rule_find(const ClamAVRuleSet &set, const CONNECTION_T *conn) {
    if (set.enabled == 0 || (conn->bypass_bits & BYPASS_ANTIVIRUS)) return nullptr;
    for (const ClamAV &rule : set.rules)
        if (rule.enabled && profile_find(conn->active_profiles, rule.profile_list)) return &rule;
    return nullptr;
}

const ClamAV *ClamAVSection::find(const CONNECTION_T *conn) const { return clamav_rule_find(*rules.locked_get(), conn); }

// This returns 1 when the response should be scanned and 0 when it should not.
int ClamAVSection::check_match(CONNECTION_T *conn) {
    if (!clamav_rule_find(*rules_get(), conn)) return 0;
    // A copy from the cache whose body already passed the checks is not scanned again.
    if (conn->cache && !(conn->flags & CONN_CACHE_CREATED) && cache_section &&
        (cache_section->flag_get(conn->cache.get()) & CACHE_CLEAN)) {
        putlog(LOG_DEBUG, "ClamAV: cached file already checked for viruses");
        return 0;
    }
    return 1;
}

int ClamAVSection::check_and_block(CONNECTION_T *conn, const Filebuf *body) {
    const auto set = rules_get();
    const ClamAV *rule = clamav_rule_find(*set, conn);
    if (!rule) {
        // Passed unscanned, as this request's rules (or its bypass) ask for no scan: a stored copy
        // must not be taken for a scanned one by a later client whose rules do ask for it.
        conn->scan_failed = true;
        return 0;
    }
    // The rule's own template is used first, then the section's; BUILTIN_TEMPLATE is the last
    // fallback.
    const std::string &name_of_template = !rule->template_name.empty() ? rule->template_name : set->template_name;
    const int ctimeout = general_section->ctimeout_get(conn);
    const int timeout = general_section->timeout_get(conn);
    // A missing body or one with no data is still scanned, as an empty stream.
    const std::string_view bytes = body && body->data_get() ? body->view_get() : std::string_view();

    std::string virus;
    switch (clamav_scan(set->address, set->port, bytes, ctimeout, timeout, virus)) {
    case ClamavVerdict::CLEAN:
        putlog(LOG_DEBUG, "ClamAV: no viruses found");
        return 0;
    case ClamavVerdict::FAILED:
        putlog(LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
        // A failed scan does not block the response; the response passes but is marked
        // scan_failed.
        conn->scan_failed = true;
        return 0;
    case ClamavVerdict::INFECTED: break;
    }
    putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", virus.c_str());
    const PolicyVariable variables[] = {{"AVSCANNER", "ClamAV"}, {"VIRUSNAME", virus}};
    // If policy_refusal_send reports that it fell back to the built-in page, the missing template
    // is logged.
    if (policy_refusal_send(conn, {name_of_template, BUILTIN_TEMPLATE, 200, variables, "ClamAV", virus}) ==
        PolicyPage::BUILTIN)
        putlog(LOG_ERROR, "template %s not found, sending %s", name_of_template.c_str(), BUILTIN_TEMPLATE);
    // Returning 1 means a refusal page was sent in place of the response.
    return 1;
}

// The buffer-check processor ignores the body and only asks whether a scan will be needed.
int clamav_buffcheck(CONNECTION_T *conn, Filebuf *) { return clamav_section->check_match(conn); }

int clamav_respcheck(CONNECTION_T *conn, Filebuf *body) { return clamav_section->check_and_block(conn, body); }
