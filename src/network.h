#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cprofiles.h"
#include "failsafe.h"
#include "general.h"
#include "hash.h"
#include "hstream.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

struct CACHEMAP;
struct HEADER;
class Filebuf;

// A request's use of one cache object: a reader's, or the writer's that fills it. Move-only;
// the members are the cache's. Letting go without finishing closes a reader's use and
// invalidates a writer's object, so a body that did not arrive whole is never kept.
class CacheHandle {
public:
    CacheHandle() = default;
    CacheHandle(CACHEMAP *object, bool is_writer) : object(object), writer(is_writer) {}
    ~CacheHandle() { reset(); }
    CacheHandle(CacheHandle &&other) noexcept;
    CacheHandle &operator=(CacheHandle &&other) noexcept;
    CacheHandle(const CacheHandle &) = delete;
    CacheHandle &operator=(const CacheHandle &) = delete;
    // The writer's whole close: the object becomes complete (or is invalidated when its body is
    // short, long or below the minimum size); a reader's close. Takes the cache mutex.
    void finish();
    // The writer's finish that keeps a reader's use: followers see the object whole while this
    // request still sends from it. A reader's handle is left as it is.
    void complete();
    // Invalidates the object and lets it go. Takes the cache mutex.
    void drop();
    // Lets go: a reader's close, a writer's invalidation. Nothing held: nothing done.
    void reset();
    [[nodiscard]] CACHEMAP *get() const { return object; }
    [[nodiscard]] bool is_writer() const { return object && writer; }
    explicit operator bool() const { return object != nullptr; }

private:
    CACHEMAP *object = nullptr;
    bool writer = false;
    bool completed = false;  // the writer completed the object and keeps a use that records nothing
};

// ---- Connection record ----

// Request-state bits of CONNECTION_T::flags; the worker zeroes the word after every request.
constexpr int CONN_BUFFERING = 0x1;             // the response body is buffered whole before it is sent
constexpr int CONN_REVALIDATING = 0x2;          // the cached object is revalidated with a conditional request
constexpr int CONN_VALIDATED = 0x4;             // the server confirmed the cached object
constexpr int CONN_CACHE_CREATED = 0x8;         // the response goes into a new cache object
constexpr int CONN_PROXY_AUTH_TRIED = 0x10;     // parent-proxy authentication already attempted
constexpr int CONN_OFFLINE = 0x20;              // serve from the cache only
constexpr int CONN_PROCESSING = 0x40;           // the response content goes through the processors
constexpr int CONN_SERVER_REUSED = 0x80;        // the server socket came from the server pool
constexpr int CONN_LIMIT_CACHED = 0x100;        // subject a cached response to the download limit; never set
constexpr int CONN_PREFETCH = 0x200;            // internal prefetch request; never set
constexpr int CONN_ENCODING_REQUESTED = 0x400;  // the proxy itself asked the server for a coding
constexpr int CONN_TRANSFER_FAILED = 0x800;     // the body transfer ended early
constexpr int CONN_HTTPS = 0x1000;              // "https" URL command given
constexpr int CONN_SERVER_TLS = 0x2000;         // TLS towards the server
constexpr int CONN_CLIENT_GONE = 0x4000;        // nothing more is sent to the client
constexpr int CONN_INTERNAL = 0x8000;           // internal request without a client
constexpr int CONN_HEAD = 0x10000;              // HEAD request
constexpr int CONN_PEER_SELECTED = 0x20000;     // CARP chose a peer; no new cache object
constexpr int CONN_BODY_STREAMED = 0x40000;     // the request body is streamed, not buffered
constexpr int CONN_BODY_UNREAD = 0x80000;       // request body bytes may still wait on the client socket

// The one bit of CONNECTION_T::flags2: credentials are needed; lasts from request to request.
constexpr int AUTH_REQUIRED = 0x2;

// How the server connection is made (CONNECTION_T::forward_type).
constexpr int FORWARD_HTTP = 0;
constexpr int FORWARD_SOCKS4 = 1;
constexpr int FORWARD_SOCKS5 = 2;
constexpr int FORWARD_TUNNEL = 3;
constexpr int FORWARD_DIRECT = 4;

constexpr uint64_t TRANSFER_UNLIMITED = UINT64_MAX;  // download_left and upload_limit without a limit

// A number no earlier call returned in this process. Thread-safe.
[[nodiscard]] uint64_t connection_serial_next();

// The record of one client connection, reused for every request on it. One thread uses it at a
// time: the main loop after accept, the client pool while it idles, one worker while a request
// runs; it has no lock. Texts are empty when absent.
struct CONNECTION_T {
    int thread_slot = 0;
    unsigned client_id = 0;
    // Names this connection for its whole life and no other after it: client_id wraps and a freed
    // record's address comes back, either of which would let the server pool take one client for
    // another.
    const uint64_t serial = connection_serial_next();
    int flags = 0;   // CONN_* bits of the current request
    int flags2 = 0;  // AUTH_REQUIRED
    std::unique_ptr<Socket> client;  // null for internal fetches and after the client was dropped
    std::unique_ptr<Socket> server;  // origin server, parent proxy or SOCKS server; null when none
    std::string client_ip;
    int local_port = 0;
    std::string local_ip;
    int requests = 0;  // requests served on this connection
    int keepalive_client = 0;
    int keepalive_server = 0;
    time_t buffer_deadline = 0;
    uint64_t transferred = 0;  // response body bytes received from the server
    uint64_t download_left = TRANSFER_UNLIMITED;
    uint64_t upload_size = 0;
    uint64_t upload_limit = TRANSFER_UNLIMITED;
    std::string proxy_authorization;  // value sent to the parent proxy
    std::string peer_host;            // parent proxy or SOCKS server chosen by forwarding
    int peer_port = 0;
    int forward_type = FORWARD_DIRECT;
    // Local address (network order) the request's server connection leaves from, as an Interface
    // rule gave it; 0: any. Part of the route, so a pooled connection keeps to it.
    uint32_t server_bind_addr = 0;
    std::string identity;  // "user@address"
    std::string peer_user, peer_password, peer_domain;
    // Some request on this connection went to a peer with a user name; the credentials themselves
    // are reset after every request, this stays for the connection's life.
    bool peer_credentials_used = false;
    std::string interface_user, interface_password;
    // The first Cookie value of the request as the client sent it, before header processors could
    // rewrite it; the interface login reads this one. Per request.
    std::string request_cookie;
    bool has_request_cookie = false;  // request_cookie was taken (the intake ran)
    int access_rights = 0;
    int bypass_bits = 0;
    url_command_list commands;
    StringList active_profiles;
    CacheHandle cache;  // the object this request reads or writes; per request
    std::unique_ptr<HEADER> request;
    std::unique_ptr<HEADER> response;  // per request; released by request_cleanup at the latest
    GeneralSettings general;  // the General rule's values for this request; per request
    std::unique_ptr<Filebuf> request_body;
    std::unique_ptr<HTMLStream> html_stream;  // tree of the response body for diagnostic pages; per request
    TemplateVars variables;
    LogEntry log_entry;
    StatsRef user_stats;  // the admitting access rule's statistics, one reference held
    // What policy modules learnt during the current request, kept for the rest of it.
    bool rewrite_limit_logged = false;  // a rewrite rule's match-limit hit was already logged
    bool scan_failed = false;  // this response was not scanned for viruses (not asked, or failed): not known clean
    // The MX answer for one host, so later rules and the second pass do not ask again (an empty
    // answer included).
    struct MxMemo {
        bool is_set = false;
        const HEADER *request = nullptr;  // identity only: the answer is for this request header
        std::string host;
        std::vector<MxRecord> records;
    } cprofiles_mx;

    CONNECTION_T();
    ~CONNECTION_T();  // out of line, so holders need not see the complete member types
    CONNECTION_T(const CONNECTION_T &) = delete;
    CONNECTION_T &operator=(const CONNECTION_T &) = delete;
};

// A new record: everything zero or empty except download_left and upload_limit (unlimited) and
// forward_type (FORWARD_DIRECT). The caller owns it.
[[nodiscard]] CONNECTION_T *connection_new();
// Releases the record and everything it still owns (sockets included). Null does nothing.
void connection_free(CONNECTION_T *conn);
// Clears what one request left behind so nothing carries over to the next request on a kept
// connection: flags, server socket (closed: hand it to the server pool first to keep it), request,
// response, body, cache reference, URL commands, forwarding choice, parent credentials, rights,
// bypass bits, profiles, General values, variables, transfer counters and what policy modules
// learnt for the request. What belongs to the
// connection stays: ids, addresses, client socket, request count, keep-alive decisions,
// allowances, identity, interface login, AUTH_REQUIRED, statistics and the log record (restarted
// by the next request's intake). Takes no lock.
void connection_request_reset(CONNECTION_T *conn);
// A client that got part of a body delimited by the close must not take the close as the end:
// the connection is reset instead of closed.
void client_reset_on_close(CONNECTION_T *conn);
// Ends a client connection: counts it closed, logs "%s disconnected after making %d requests"
// at network level, closes the client socket (flushing within SOCKET_CLOSE_FLUSH_MS) and frees
// the record. Null only counts.
void net_close(CONNECTION_T *conn);

// ---- Listeners ----

constexpr int LISTENERS_MAX = 20;       // slots of the listener table
constexpr int SOMAXCONN_DEFAULT = 25;   // backlog limit when the system does not tell

// The listener table is changed only by the main thread (start-up, and net_accept acting on a
// close request); other threads ask for the close with net_listen_shutdown.

// Marks every slot free and prepares the accept loop's wake-up pipe. Main thread, once.
void net_init();
// Opens a listener on port and dotted IPv4 `address` (null or empty: every local address) in
// the first free slot, logging its socket options at network level. Returns the slot, or -1
// after "error: failed to bind to %s:%d". Main thread.
int net_listen(int port, const char *address);
// Closes every listener and frees its slot. Main thread.
void net_listen_closeall();
// From any thread, signal context excepted: stops every listener accepting at once (new
// connects are refused) and asks the main thread to close them in net_accept.
void net_listen_shutdown();
// Waits up to timeout seconds (-1: no limit) for a client on any listener and accepts one.
// Returns the new record (client socket, addresses, port; the caller owns it), or null when none
// came, an accept failed or a close request was served. Main thread.
[[nodiscard]] CONNECTION_T *net_accept(int timeout);
// Whether the connected socket fd reaches one of this process's listeners: its far end is an
// address of this host on a port we listen on. Any thread; does not block.
[[nodiscard]] bool net_listener_reached(int fd);
// Number of open listeners. Main thread.
[[nodiscard]] int net_listen_count();

// ---- The "network" section ----

struct Listen {
    int enabled = 0;
    std::string comment;
    int port = -1;  // -1: rule inactive
    std::string address;
};

struct Interface {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    std::string address;
};

class NetworkSection : public Section {
public:
    NetworkSection();
    // Rebuilds both rule lists from the items, in item order; write lock held.
    void update() override;
    // Opens a listener for every enabled Listen rule whose port is not -1, in order. Start-up
    // only (main thread); the rules are copied under the read lock and opened after it.
    // Returns how many rules asked for a listener.
    int check();
    // The IPv4 address (network byte order) outgoing connections of `conn` are bound to, or 0
    // for any: the first enabled Interface rule whose profile list matches decides. Takes the
    // read lock; logs "binding outgoing connection to %s" at network level after releasing it.
    [[nodiscard]] uint32_t interface_select(const CONNECTION_T *conn);

private:
    std::vector<Listen> listen_list;
    std::vector<Interface> interface_list;
};

extern NetworkSection *network_section;

// ---- Outgoing connections and the DNS cache ----

constexpr int DNSCACHE_BUCKETS = 8111;             // buckets of GLOBAL_T::dnscache
constexpr int DNSCACHE_TTL_SECS = 3600;            // an entry older than this is resolved again
constexpr int DNSCACHE_CLEAN_INTERVAL_SECS = 60;   // period of the dnscache_clean timer
// Most entries the DNS cache holds. Any client may make the proxy look up names of its choosing,
// so without a bound the table grows for an hour at whatever rate they come; about two entries a
// bucket keeps the chain walked under the lock every look-up takes short, bounds the table to a
// few megabytes even with the longest names, and still holds the distinct hosts of an hour of
// busy browsing.
constexpr int64_t DNSCACHE_ENTRIES_MAX = 16384;
// Entries a full cache drops at once (expired first, then the oldest), so that the whole-table
// walk this takes under the lock comes once per this many new names, not with each.
constexpr int64_t DNSCACHE_TRIM_ENTRIES = 1024;
constexpr size_t DNS_NAME_MAX = 253;               // longest host name a resolver can be asked for

// Results of net_connect and the SOCKS exchanges; the pipeline turns them into answer pages.
constexpr int NET_OK = 1;
constexpr int NET_BAD_ARGUMENT = -1;  // null host, port not positive, or any other failure
constexpr int NET_CONNECT_FAILED = -2;
constexpr int NET_NO_DNS = -3;         // the host name did not resolve
constexpr int NET_SOCKS4_IDENT = -4;   // SOCKS4 server refused the identification check

// Which socket of a connection a relay reads from (from) or net_filebuf_send writes to (to);
// any value other than NET_SERVER_SIDE means the client.
constexpr int NET_SERVER_SIDE = 1;
constexpr int NET_CLIENT_SIDE = 0;

// The IPv4 address of `name`, or null. An address literal is converted without touching the
// cache; other names are looked up in GLOBAL_T::dnscache by their lower-case form and, on a miss
// or an entry older than DNSCACHE_TTL_SECS, resolved (blocking on DNS) with dnscache_lock
// released, then cached; a cache of DNSCACHE_ENTRIES_MAX entries first drops DNSCACHE_TRIM_ENTRIES
// (expired first, then the oldest) and logs it at LOG_NETWORK. A name longer than DNS_NAME_MAX is
// refused. A name that does not
// resolve is logged "DNS: failed: %s" (unless `log_failure` is false: a blacklist zone that does
// not list a name is no failure) and counted; nothing is cached for it. Without a cache table (a
// process that never ran config) names are resolved every time. Caller owns the result.
[[nodiscard]] std::unique_ptr<HOSTENT> net_dns(const char *name, bool log_failure = true);
// A new empty table for GLOBAL_T::dnscache: DNSCACHE_BUCKETS buckets, hashed so that names a
// client picks cannot pile into one chain. Caller owns it.
[[nodiscard]] HashTablePtr dnscache_create();
// Timer callback: removes cache entries older than DNSCACHE_TTL_SECS. Takes dnscache_lock.
void dnscache_clean(void *);
// What the DNS cache page shows of one entry.
struct DnsCacheRow {
    std::string host, address;
    int64_t age_secs = 0;  // since the entry was inserted or renewed, as of `now`
};
// Every entry of GLOBAL_T::dnscache, bucket by bucket and along each chain, copied under
// dnscache_lock; empty without a cache. The caller formats them after it is released.
[[nodiscard]] std::vector<DnsCacheRow> dnscache_snapshot(time_t now);

// A connected blocking descriptor towards host:port (the caller owns it), bound to `bind_addr`
// (IPv4, network byte order; 0 for any) when that works, or NET_BAD_ARGUMENT, NET_CONNECT_FAILED,
// NET_NO_DNS. The connect waits at most timeout_secs (-1: SOCKET_WAIT_MAX_SECS). Counts the
// outcome in the statistics and the performance log. On NET_CONNECT_FAILED errno says why
// (ECONNREFUSED, ETIMEDOUT when the wait ran out, ...).
[[nodiscard]] int net_connect(const char *host, int port, uint32_t bind_addr, int timeout_secs);
// Gives `fd` the socket buffer sizes of a connection to a server (option -b; a side given as 0 is
// left to the kernel). Call it before connect or listen: TCP settles its window scale then, and an
// accepted socket takes the listener's sizes. Does not block.
void net_server_buffers_set(int fd);
[[nodiscard]] int net_connect(const char *host, int port, int timeout_secs);
[[nodiscard]] int net_connect(const char *host, int port);

// The SOCKS4 CONNECT for the request's host and port over the connected conn->server, with the
// run-as user name whole as the user id, each read and write bounded by the connect time-out.
// Returns NET_OK; NET_NO_DNS (nothing sent);
// NET_CONNECT_FAILED for a short reply, a time-out or code 91; NET_SOCKS4_IDENT for 92 and 93;
// NET_BAD_ARGUMENT for any other code. The server socket stays open on failure.
[[nodiscard]] int proxy_socks4(CONNECTION_T *conn);
// The SOCKS5 CONNECT (host sent as a name) over conn->server, with the user name and password
// step when the server picks it (peer_user, peer_password). Each read and write is bounded by the
// connect time-out. A host, user or password longer than 255 bytes is refused, never cut.
// Returns NET_OK or NET_CONNECT_FAILED; the server socket stays open on failure.
[[nodiscard]] int proxy_socks5(CONNECTION_T *conn);

// ---- The relay ----

// Where a relay puts the bytes it moves. The relay hands them on in the order read, gathered
// into batches when the source streams; a cache object or any other destination is one more sink.
class RelaySink {
public:
    virtual ~RelaySink() = default;
    // Takes the next n bytes (n > 0); `more` tells that further bytes follow at once. False when
    // they could not be taken: the relay stops (RelayStop::sink_failed).
    [[nodiscard]] virtual bool write(const char *data, size_t n, bool more) = 0;
    // Sends on what earlier writes with `more` held back; called before the relay waits and when
    // it ends.
    virtual void push() {}
    // The socket whose descriptor may take bytes spliced straight from the source, or null when
    // every byte must go through write.
    [[nodiscard]] virtual Socket *splice_socket_get() { return nullptr; }
};

// Writes to a socket, corked while more follows. A splice may reach its descriptor.
class SocketSink : public RelaySink {
public:
    explicit SocketSink(Socket *to) : to(to) {}
    [[nodiscard]] bool write(const char *data, size_t n, bool more) override;
    void push() override;
    [[nodiscard]] Socket *splice_socket_get() override { return to; }

private:
    Socket *to;
};

// Appends to a buffer (null: reads and drops the bytes), refusing a block that would take the
// buffer past `limit` bytes.
class FilebufSink : public RelaySink {
public:
    explicit FilebufSink(Filebuf *buf, uint64_t limit = UINT64_MAX) : buf(buf), limit(limit) {}
    [[nodiscard]] bool write(const char *data, size_t n, bool more) override;

private:
    Filebuf *buf;
    uint64_t limit;
};

// Why a relay stopped.
enum class RelayStop {
    whole,          // `count` bytes moved (and, when exact, the end of data came), or the source ended
    short_end,      // the source ended before `count` bytes
    timed_out,      // the source stayed silent for the time-out
    source_failed,  // a read failed, or the source showed an error or hang-up
    sink_failed,    // the sink did not take a block
    refused,        // the block callback stopped the relay
    overrun,        // an exact relay's source sent more than `count` bytes
    watch_ended,    // the watched socket ended or failed and nothing carries on without it
};

constexpr size_t RELAY_HOLD_MAX = 64;  // most bytes a relay holds back until it is released

// What differs between the callers of the relay.
struct RelayOptions {
    int64_t count = -1;     // bytes to move; -1: until the source reaches end of data
    bool is_exact = false;  // after `count` bytes the source must end: one byte more is an overrun
    int timeout_secs = -1;  // longest silence of the source (-1: SOCKET_WAIT_MAX_SECS)
    // Sees each block as it is read, before the sink gets it (data null when the block was spliced
    // and never entered user space); false stops the relay (RelayStop::refused), the block undelivered.
    std::function<bool(const char *data, size_t n)> on_block;
    // Moves the bytes through a pipe with splice when the sink offers a socket and neither end
    // speaks TLS or holds buffered bytes; otherwise, or when no pipe can be had, through user space.
    bool may_splice = false;
    // The last `hold_back` bytes read (at most RELAY_HOLD_MAX) stay with the relay until
    // relay_release hands them on.
    size_t hold_back = 0;
    // Where another socket is held (it may be dropped meanwhile) whose input is read into its own
    // buffer while the relay runs (up to a bound), so none is lost; when it ends or fails,
    // on_watch_end decides: true goes on without watching, false (or none) ends the relay
    // (RelayStop::watch_ended). A watched relay does not splice.
    const std::unique_ptr<Socket> *watch = nullptr;
    std::function<bool()> on_watch_end;
    const char *source_lost_text = nullptr;  // logged when the source shows an error or hang-up
    const char *watch_lost_text = nullptr;   // logged when the watched socket does
};

struct RelayResult {
    int64_t got = 0;  // bytes read from the source (the block the callback refused included)
    RelayStop stop = RelayStop::source_failed;
};

// The bytes a relay held back: copied out, or still in the pipe it spliced through.
struct RelayHeld {
    char bytes[RELAY_HOLD_MAX];
    size_t len = 0;
    FileDescriptor pipe;  // read end of the pipe; closed with the bytes in it when never released
    size_t in_pipe = 0;
};

// Moves bytes from `src` to `sink`, what `src` already buffered first, until opt.count bytes or
// the end of data, waiting at most opt.timeout_secs for each block. Through user space a read
// takes at most BLOCKSIZE bytes; a splice moves what the pipe takes. With opt.hold_back, `held`
// (required then) keeps the last bytes. Blocks on the peers, bounded; the caller's thread only.
[[nodiscard]] RelayResult relay(Socket &src, RelaySink &sink, const RelayOptions &opt, RelayHeld *held = nullptr);
// Hands the held bytes to `sink` (spliced ones to its socket, within SOCKET_WAIT_MAX_SECS); true
// when all went, or there were none.
[[nodiscard]] bool relay_release(RelayHeld &held, RelaySink &sink);
// Relays both ways between `a` and `b` in one poll loop until either ends or fails or `limit`
// bytes (-1: none) went through in all; returns that total. Waits at most SOCKET_WAIT_MAX_SECS
// for either side to speak, or without limit when `has_idle_limit` is false. `a_lost_text` and
// `b_lost_text` are logged when that side shows an error or hang-up.
int64_t relay_both(Socket &a, Socket &b, int64_t limit, bool has_idle_limit, const char *a_lost_text,
                   const char *b_lost_text);

// Relays on a connection. Each moves at most BLOCKSIZE bytes per read, waits at most the connect
// time-out for the source to speak, and reads the other socket's input into its buffer meanwhile
// so nothing is lost. A relay is complete when it read `count` bytes, or for count -1 (a body
// delimited by the closing of the connection) when the source reached end of data; any other end
// (time-out, error, hang-up, the other side gone) sets CONN_TRANSFER_FAILED, so the body is never
// taken as whole.

// Reads from the `from` side into buf (null: read and discard). 1 when complete, else 0.
[[nodiscard]] int net_filebuf_read(Filebuf *buf, CONNECTION_T *conn, int from, int64_t count);
// Relays from the `from` side to the other socket, or into `sink` when one is given; returns the
// bytes read from the source. When the client goes while the response fills a new cache object
// that others read, the relay goes on without it (CONN_CLIENT_GONE set, conn->client deleted) so
// the object completes. With a sink nothing is flushed to the client here: the sink does that.
int64_t net_transfer(CONNECTION_T *conn, int from, int64_t count, RelaySink *sink = nullptr);
// Tunnel: relays both ways until either side ends or `limit` bytes (-1: none) went through, and
// returns the total. Waits at most SOCKET_WAIT_MAX_SECS for either side to speak, or as long as
// both stay open when `has_idle_limit` is false (a held tunnel is legitimate). A write to a side
// that does not take the bytes is still bounded.
int64_t net_proxy(CONNECTION_T *conn, int64_t limit, bool has_idle_limit = true);
constexpr uint64_t NET_WRITE_SLICE_MAX = 65536;  // most bytes net_write_within hands one Write
constexpr uint64_t NET_WRITE_SLICE_MIN = 1024;
// The bytes one write to `s` should hand the kernel: half its send buffer (within the two bounds
// above). A write that fills the buffer leaves one segment in flight, which a receiver in a
// request-and-answer exchange acknowledges only after its delay (40 ms); two smaller ones in
// flight are acknowledged at once. Does not block.
[[nodiscard]] uint64_t net_write_slice_get(const Socket &s);
constexpr size_t NET_CHUNK_HEAD_MAX = 20;        // a chunk's size line of the largest size
// Writes n bytes to `s` whatever its mode: a blocking socket waits as its writes do, a
// non-blocking one is drained slice by slice, each drain waiting at most `timeout_secs` for the
// peer to take anything, so a peer that stops reading is given up. False when the peer failed
// or took nothing for that long.
[[nodiscard]] bool net_write_within(Socket &s, const char *p, uint64_t n, int timeout_secs);
// The same for the bytes `s` still queues.
[[nodiscard]] bool net_drain_within(Socket &s, int timeout_secs);
// Writes `data` as one chunk of the chunked transfer coding (size line, bytes, line end) with
// net_write_within. Empty data writes nothing: a zero size would end the body.
[[nodiscard]] bool net_chunk_write(Socket &s, std::string_view data, int timeout_secs);

// Writes the whole buffer to the server (to = NET_SERVER_SIDE) or the client socket. Returns the
// buffer's size when every byte went out (also when the client is gone: CONN_CLIENT_GONE), else -1.
[[nodiscard]] int64_t net_filebuf_send(Filebuf *buf, CONNECTION_T *conn, int to);

