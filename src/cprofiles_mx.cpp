// The MX query of category profiles. Apart from the rest of the module: the resolver's headers
// define a HEADER of their own.
#include "cprofiles.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace {

constexpr unsigned MX_TYPE = 15;

unsigned get16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

// This thread's resolver state, made once: a per-query init would read the resolver
// configuration again for every request.
struct ThreadResolver {
    struct __res_state state;
    bool ready = false;
    ThreadResolver() { memset(&state, 0, sizeof state); }
    ThreadResolver(const ThreadResolver &) = delete;
    ThreadResolver &operator=(const ThreadResolver &) = delete;
    ~ThreadResolver() {
        if (ready) res_nclose(&state);
    }
};
thread_local ThreadResolver resolver;

}  // namespace

int mx_parse(const unsigned char *msg, int len, std::vector<MxRecord> &out, size_t room) {
    out.clear();
    if (!msg || len < HFIXEDSZ) return 0;
    const unsigned char *end = msg + len;
    const unsigned char *p = msg + HFIXEDSZ;
    for (unsigned q = get16(msg + 4); q > 0; q--) {
        const int n = dn_skipname(p, end);
        if (n < 0 || end - p < n + QFIXEDSZ) return 0;
        p += n + QFIXEDSZ;
    }
    size_t used = 0;  // characters of the joined names, commas included
    char name[NS_MAXDNAME];
    while (p < end && int(out.size()) < MX_RECORDS_MAX) {
        const int n = dn_expand(msg, end, p, name, sizeof name);
        if (n < 0 || end - p - n < RRFIXEDSZ) break;
        p += n;
        const unsigned type = get16(p);
        const unsigned rdlen = get16(p + 8);
        p += RRFIXEDSZ;
        if (rdlen > unsigned(end - p)) break;
        const unsigned char *data = p;
        p += rdlen;
        if (type != MX_TYPE) continue;
        if (rdlen < 3) break;
        const int m = dn_expand(msg, end, data + 2, name, sizeof name);
        if (m < 0 || unsigned(m) > rdlen - 2) break;
        const size_t name_len = strlen(name);
        // The root as exchange names no category (it is how a domain says it takes no mail).
        if (name_len == 0) continue;
        if (used + name_len >= room) break;
        used += name_len + 1;
        out.push_back({std::string(name, name_len), int(get16(data))});
    }
    return int(out.size());
}

int getmx(std::vector<MxRecord> &out, const char *name, size_t room) {
    out.clear();
    if (!resolver.ready) {
        if (res_ninit(&resolver.state) != 0) return 0;
        resolver.ready = true;
    }
    // The resolver configuration may ask for long waits; a worker waits on DNS only so long.
    resolver.state.retrans = std::clamp(resolver.state.retrans, 1, MX_TIMEOUT_SECS);
    resolver.state.retry = std::clamp(resolver.state.retry, 1, MX_TRIES);
    // Over TCP the resolver would wait without any bound: an answer marked truncated is read as
    // far as it goes instead of asked for again that way.
    resolver.state.options |= RES_IGNTC;
    resolver.state.options &= ~decltype(resolver.state.options)(RES_USEVC);
    auto answer = std::make_unique_for_overwrite<unsigned char[]>(MX_ANSWER_MAX);
    const int n = res_nquery(&resolver.state, name, ns_c_in, ns_t_mx, answer.get(), MX_ANSWER_MAX);
    if (n < 0) return 0;
    return mx_parse(answer.get(), std::min(n, MX_ANSWER_MAX), out, room);
}

