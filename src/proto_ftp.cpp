#include "proto_ftp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cache.h"
#include "dirlist.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "protocol.h"
#include "registry.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

namespace {

constexpr int FTP_TIMEOUT_DEFAULT = 60;  // seconds, when the section gives none
constexpr int LOGIN_ATTEMPTS = 4;        // dead pooled control connections replaced for one request

int ftp_timeout() {
    const int t = ftp_section ? ftp_section->timeout_get() : FTP_TIMEOUT_DEFAULT;
    // Waits are counted in milliseconds in an int.
    return t > 0 ? std::min(t, INT32_MAX / 1000) : FTP_TIMEOUT_DEFAULT;
}

bool has_unsafe_byte(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; }

// Writes one command line; false when it could not be delivered within the time-out.
bool command_send(CONNECTION_T *conn, std::string_view command) {
    if (!conn->server) return false;
    std::string line(command);
    line += "\r\n";
    if (conn->server->Write(line.data(), int(line.size())) < 0) return false;
    conn->server->Flush(ftp_timeout() * 1000);
    return conn->server->out_len_get() == 0;
}

// Sends a command and reads its whole reply: the code, or -1.
int command_reply(CONNECTION_T *conn, std::string_view command) {
    if (!command_send(conn, command)) return -1;
    return ftp_reply_read(*conn->server, ftp_timeout());
}

// Answers the client with a failure page, and keeps the control connection out of the pool.
int fail(CONNECTION_T *conn, const char *page, int status) {
    conn->keepalive_server = 0;
    if (page) (void)template_section->send(page, conn, status);
    conn->response.reset();
    return -1;
}

// Logs "<what> <method> <url>" as an error and answers with a 404 page.
int fail_logged(CONNECTION_T *conn, const char *page, const char *what) {
    const HEADER &req = *conn->request;
    putlog(LOG_ERROR, "%s %s %s", what, req.method.c_str(), req.url.c_str());
    return fail(conn, page, 404);
}

// The IPv4 address the data connection must come from or go to: the control connection's peer,
// or, when that peer is a SOCKS server or tunnel, the request host's own address.
std::optional<in_addr> server_address(CONNECTION_T *conn) {
    if (conn->forward_type != FORWARD_DIRECT) {
        const auto h = net_dns(conn->request->host.c_str());
        if (!h) return std::nullopt;
        in_addr a{};
        memcpy(&a, h->addr, 4);
        return a;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(conn->server->fd_get(), reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    return peer.sin_addr;
}

// Reads the preliminary reply of a transfer command; true for 1xx.
bool preliminary_ok(int code) { return code >= 100 && code < 200; }

std::unique_ptr<Socket> passive_setup(CONNECTION_T *conn, std::string_view command, int &code) {
    const HEADER &req = *conn->request;
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "ftp: setting up a PASV connection mode %s %s", req.method.c_str(), req.url.c_str());
    FtpReply reply;
    if (!command_send(conn, "PASV")) return nullptr;
    code = ftp_reply_read(*conn->server, ftp_timeout(), &reply);
    if (code != 227) return nullptr;
    const size_t open = reply.text.find('(');
    const size_t shut = reply.text.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || shut == std::string::npos) return nullptr;
    const auto named = ftpport_parse(std::string_view(reply.text).substr(open + 1, shut - open - 1));
    const auto address = server_address(conn);
    if (!named || !address) return nullptr;
    // Only the port of the reply is used: a reply naming another host is never followed.
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &*address, host, sizeof host);
    // The data connection leaves from the address outgoing connections are given, as the control
    // connection did: servers commonly refuse one from another address than the control's.
    const int fd = net_connect(host, ntohs(named->sin_port), conn->server_bind_addr, ftp_timeout());
    if (fd < 0) return nullptr;
    auto data = std::make_unique<Socket>(fd);
    if (!command_send(conn, command)) return nullptr;
    code = ftp_reply_read(*conn->server, ftp_timeout());
    if (!preliminary_ok(code)) return nullptr;
    return data;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

std::unique_ptr<Socket> active_setup(CONNECTION_T *conn, std::string_view command, int &code) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(conn->server->fd_get(), reinterpret_cast<sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET)
        return nullptr;
    const auto expected = server_address(conn);
    if (!expected) return nullptr;
    FdCloser listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listener.fd < 0) {
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s, unable to create data socket", errno, strerror(errno),
               "ftp_transfer_setup");
        return nullptr;
    }
    // The server's data connection is accepted from this listener and inherits its buffers.
    net_server_buffers_set(listener.fd);
    local.sin_port = 0;
    len = sizeof local;
    if (bind(listener.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return nullptr;
    code = command_reply(conn, "PORT " + ftpport_create(local));
    if (code < 200 || code >= 300) return nullptr;
    if (!command_send(conn, command)) return nullptr;

    // The server connects once it has taken the command; a refusal on the control connection
    // ends the wait at once. The listener is looked at first: a server that connected, sent
    // everything and answered "226" before we accepted is still served.
    bool preliminary = false;
    const int64_t deadline = clock_ms() + int64_t(ftp_timeout()) * 1000;
    for (;;) {
        const int64_t left = deadline - clock_ms();
        if (left <= 0) return nullptr;
        const bool pending = conn->server->in_len_get() > 0;
        pollfd p[2] = {{listener.fd, POLLIN, 0}, {conn->server->fd_get(), POLLIN, 0}};
        const int r = poll(p, 2, pending ? 0 : int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return nullptr;
        if (p[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const int fd = accept4(listener.fd, reinterpret_cast<sockaddr *>(&from), &from_len, SOCK_CLOEXEC);
            if (fd >= 0 && from.sin_family == AF_INET && from.sin_addr.s_addr == expected->s_addr) {
                auto data = std::make_unique<Socket>(fd);
                if (!preliminary) {
                    code = ftp_reply_read(*conn->server, int(std::max<int64_t>(1, (deadline - clock_ms() + 999) / 1000)));
                    if (!preliminary_ok(code)) return nullptr;
                }
                return data;
            }
            if (fd >= 0) {
                char text[INET_ADDRSTRLEN] = "?";
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                close(fd);
                putlog(LOG_SECURITY, "ftp: data connection from %s refused: not the FTP server", text);
            }
            continue;
        }
        if (pending || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // A second answer before any connection: the server gave up on it.
            if (preliminary) return nullptr;
            code = ftp_reply_read(*conn->server, int(std::max<int64_t>(1, (deadline - clock_ms() + 999) / 1000)));
            if (!preliminary_ok(code)) return nullptr;
            preliminary = true;
        }
    }
}

// The last bytes read stay with the proxy until the end of data and the completion reply confirm
// the transfer: a client promised a length then never holds a whole-looking body of a transfer
// that went wrong. Everything before them goes on at once, so the relay never lags a block behind.
constexpr size_t HOLD_BACK_BYTES = 1;

// The options of a relay of the data connection: exactly `length` bytes then the end of data, or
// (length -1) up to the end of data, with the ftp time-out as the longest silence.
RelayOptions data_options(int64_t length) {
    RelayOptions opt;
    opt.count = length;
    opt.is_exact = length >= 0;
    opt.timeout_secs = ftp_timeout();
    return opt;
}

void overrun_log(CONNECTION_T *conn, int64_t length) {
    putlog(LOG_WARNING, "ftp: server sent more than the %" PRId64 " bytes it listed for %s", length,
           conn->request->url.c_str());
}

// Reads the data connection into a buffer. True when exactly `length` bytes (any number for -1)
// arrived before the end of data, and no more than `limit`.
bool data_pump(CONNECTION_T *conn, Socket &data, int64_t length, Filebuf &into, uint64_t limit) {
    FilebufSink sink(&into, limit);
    const RelayResult r = relay(data, sink, data_options(length));
    if (r.stop == RelayStop::overrun) overrun_log(conn, length);
    return r.stop == RelayStop::whole;
}

// The client as the sink of a file relay; once it is gone the bytes go nowhere.
class ClientSink : public RelaySink {
public:
    explicit ClientSink(CONNECTION_T *conn) : conn(conn) {}
    bool write(const char *data, size_t n, bool more) override {
        Socket *to = client();
        if (!to) return true;
        to->Cork(more);
        return to->Write(data, int(n)) >= 0 || cache_client_leave(conn);
    }
    void push() override {
        if (Socket *to = client()) {
            to->Cork(false);
            to->Push();
        }
    }
    Socket *splice_socket_get() override { return client(); }

private:
    Socket *client() const { return conn->flags & CONN_CLIENT_GONE ? nullptr : conn->client.get(); }
    CONNECTION_T *conn;
};

// The completion reply of a transfer.
bool completion_ok(CONNECTION_T *conn) {
    const int code = ftp_reply_read(*conn->server, ftp_timeout());
    return code >= 200 && code < 300;
}

// LIST over a data connection, read whole with its replies. Null on any failure.
std::unique_ptr<Filebuf> list_fetch(CONNECTION_T *conn) {
    int code = -1;
    auto data = ftp_transfer_setup(conn, "LIST", &code);
    if (!data) return nullptr;
    auto listing = std::make_unique<Filebuf>();
    const bool whole = data_pump(conn, *data, -1, *listing, FTP_LISTING_MAX);
    data.reset();
    if (!whole) {
        putlog(LOG_WARNING, "ftp: LIST of %s ended early or passed %" PRIu64 " bytes", conn->request->url.c_str(),
               FTP_LISTING_MAX);
        return nullptr;
    }
    if (!completion_ok(conn)) return nullptr;
    return listing;
}

// Logs in on the control connection (a pooled one only checks that its session is still there). 1 when
// logged in; -1 after answering the client.
int login(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    for (int attempt = 0; attempt < LOGIN_ATTEMPTS; attempt++) {
        if (conn->flags & CONN_SERVER_REUSED) {
            // Only a success says the session is still there: a server that ended it while the
            // connection sat in the pool answers 421 or 530.
            const int code = command_reply(conn, "TYPE I");
            if (code >= 200 && code < 300) return 1;
            // The pooled connection is dead: a new one logs in from the start.
            conn->flags &= ~CONN_SERVER_REUSED;
            if (protocol_reconnect(conn) < 0) {
                putlog(LOG_ERROR, "ftp: connection failed again to %s %s", req.method.c_str(), req.url.c_str());
                return fail(conn, "noconnect", 404);
            }
            continue;
        }
        if (ftp_reply_read(*conn->server, ftp_timeout()) != 220)
            return fail_logged(conn, "noconnect", "ftp: connection failed to");
        const int user = command_reply(conn, "USER " + req.user);
        if (user == 530) {
            putlog(LOG_ERROR, "ftp: authentication failed for user: %s", req.user.c_str());
            return fail(conn, "badauth", 404);
        }
        if (user != 331 && user != 230) return fail_logged(conn, "noconnect", "ftp: connection failed to");
        if (user == 331) {
            const int pass = command_reply(conn, "PASS " + req.password);
            if (pass < 200 || pass >= 300) {
                putlog(LOG_ERROR, "ftp: authentication failed for user: %s, reason: invalid password", req.user.c_str());
                return fail(conn, "badauth", 404);
            }
        }
        if (command_reply(conn, "TYPE I") < 0) return fail_logged(conn, "noconnect", "ftp: connection failed to");
        conn->flags |= CONN_SERVER_REUSED;
        conn->keepalive_server = 1;
        return 1;
    }
    return fail_logged(conn, "noconnect", "ftp: connection failed to");
}

void log_end(CONNECTION_T *conn) {
    LogEntry &log = conn->log_entry;
    if (conn->response) {
        log.status = conn->response->status;
        log.size = int64_t(std::min<uint64_t>(conn->transferred, uint64_t(INT64_MAX)));
        log.mime = "text/plain";
        conn->response.reset();
    }
    log.Write();
    log.apache_Write();
}

std::string arg_get(const CGIMap &args, std::string_view name) {
    const auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
}

// The directory actions of the listing form. Each reply is read; false when one never came.
bool directory_action(CONNECTION_T *conn, const CGIMap &args) {
    const std::string action = arg_get(args, "action");
    const std::string argument = arg_get(args, "argument");
    const std::string filename = arg_get(args, "filename");
    if (action.empty()) return true;
    // A command the client chose may leave session state behind (a restart offset, a transfer
    // mode) that the next user of a pooled control connection would inherit: this one is not pooled.
    conn->keepalive_server = 0;
    if (action == "mkdir" && !argument.empty()) return command_reply(conn, "MKD " + argument) > 0;
    if (action == "raw" && !argument.empty()) return command_reply(conn, argument) > 0;
    if (action == "delete" && !filename.empty()) return command_reply(conn, "DELE " + filename) > 0;
    if (action == "rmdir" && !filename.empty()) return command_reply(conn, "RMD " + filename) > 0;
    if (action == "rename" && !argument.empty() && !filename.empty()) {
        const int code = command_reply(conn, "RNFR " + filename);
        if (code < 0) return false;
        if (code >= 300 && code < 400) return command_reply(conn, "RNTO " + argument) > 0;
    }
    return true;
}

// Keeps the listed names that match the client's pattern, within the request's time budget and
// only while the client is there. False after answering (or, the client gone, not answering) a
// filter that ended early: a listing cut short is not shown as the filtered one.
bool listing_filter(CONNECTION_T *conn, DirListPtr &list, const std::string &pattern) {
    const int timeout_secs = general_section ? general_section->timeout_get(conn) : GENERAL_TIMEOUT_DEFAULT;
    DirFilterBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    if (conn->client && !(conn->flags & CONN_CLIENT_GONE)) budget.client_fd = conn->client->fd_get();
    DirFilterResult result;
    list.reset(dir_list_filter(list.release(), pattern.c_str(), budget, result));
    const HEADER &req = *conn->request;
    if (result.limited > 0)
        putlog(LOG_REQUEST, "ftp: pattern %s reached its matching limit on %" PRIu64 " of %" PRIu64 " names of %s",
               pattern.c_str(), result.limited, result.names, req.url.c_str());
    switch (result.end) {
    case DirFilterEnd::DONE: return true;
    case DirFilterEnd::TIMED_OUT:
        putlog(LOG_REQUEST, "ftp: filter %s of %s ended after %d s with %" PRIu64 " names done", pattern.c_str(),
               req.url.c_str(), timeout_secs, result.names);
        (void)fail(conn, "badrequest", 400);
        return false;
    case DirFilterEnd::CLIENT_GONE:
        putlog(LOG_REQUEST, "ftp: filter %s of %s stopped after %" PRIu64 " names: the client has gone",
               pattern.c_str(), req.url.c_str(), result.names);
        conn->keepalive_client = 0;
        (void)fail(conn, nullptr, 0);
        return false;
    }
    return true;
}

int directory_serve(CONNECTION_T *conn, const std::string &raw_path, const CGIMap &args) {
    // A path that is a directory now has no file copy to serve.
    conn->cache.drop();
    if (raw_path.empty() || raw_path.back() != '/') {
        auto resp = header_new();
        resp->type = HEADER_RESPONSE;
        resp->status = 302;
        resp->location = same_host_reference(raw_path) + "/";
        resp->flags |= HEADER_HAS_LENGTH;
        resp->content_length = 0;
        conn->response = std::move(resp);
        header_send(*conn->response, conn, 0, 2);
        conn->transferred = 0;
        log_end(conn);
        return 1;
    }
    if (!directory_action(conn, args)) return fail_logged(conn, "noconnect", "ftp: connection failed to");
    const auto listing = list_fetch(conn);
    if (!listing) return fail_logged(conn, "noconnect", "ftp: failed to LIST");
    if (url_command_find(conn->commands, "raw")) {
        show_filebuf(conn, *listing);
        log_end(conn);
        return 1;
    }
    DirListPtr list(dir_list_parse(*listing));
    const std::string pattern = arg_get(args, "argument");
    if (arg_get(args, "action") == "rematch" && !pattern.empty() && !listing_filter(conn, list, pattern))
        return -1;
    const std::string order_text = arg_get(args, "order");
    const std::string field_text = arg_get(args, "field");
    const int order = order_text == "ascending" ? 0 : order_text == "descending" ? 1 : -1;
    const int field = field_text == "name"   ? DIR_SORT_NAME
                      : field_text == "size" ? DIR_SORT_SIZE
                      : field_text == "date" ? DIR_SORT_DATE
                                             : -1;
    if (order >= 0 && field > 0)
        list.reset(dir_list_sort(list.release(), order, field));
    else if (ftp_section && ftp_section->sortfield_get() != 0)
        list.reset(dir_list_sort(list.release(), ftp_section->sortorder_get(), ftp_section->sortfield_get()));
    show_dirlist(conn, list.get());
    log_end(conn);
    return 1;
}

// A buffered body through the response checks, then to the client with its length. 1.
int body_serve(CONNECTION_T *conn, Filebuf &body) {
    HEADER &response = *conn->response;
    if (!(conn->flags & CONN_CLIENT_GONE)) {
        if (hooks.Execute(HOOK_PRERESPMOD, conn, &body) == 1 || process_response(conn, &body) == 0 ||
            hooks.Execute(HOOK_POSTRESPMOD, conn, &body) != 0) {
            log_end(conn);
            return 1;
        }
        response.flags |= HEADER_HAS_LENGTH;
        response.content_length = body.size_get();
        // The object is whole for its followers before this client, who may take its time, is sent it.
        conn->cache.complete();
        header_send(response, conn, 0, 2);
        if (!cache_body_send(conn, body)) conn->keepalive_client = 0;
    }
    log_end(conn);
    return 1;
}

// The stored copy in answer to a request whose file the listing showed unchanged, with its
// stored header as the response. 1.
int copy_serve(CONNECTION_T *conn, const CacheCopy &copy, std::unique_ptr<HEADER> stored) {
    conn->response = std::move(stored);
    HEADER &response = *conn->response;
    response.age = std::to_string(copy.age());
    if (transfer_limit_check(conn) == 0) {
        conn->response.reset();
        return 1;
    }
    xcache_header_update(conn, 0);
    if (conn->flags & CONN_BUFFERING) {
        auto body = copy.body();
        if (!body) return fail_logged(conn, "nofile", "ftp: failed to retrieve FTP file");
        return body_serve(conn, *body);
    }
    (void)cache_copy_send(conn);
    log_end(conn);
    return 1;
}

// The held copy against the listed date and size: served when they agree (one still being
// written is followed); otherwise it is dropped (0) and the file fetched anew.
int revalidated_serve(CONNECTION_T *conn, const dir_t &entry) {
    const HEADER &req = *conn->request;
    std::unique_ptr<HEADER> stored;
    const auto confirms = [&](const CacheCopy &held) {
        stored = http_header_parse_response(held.header_text());
        // A listing dates a file to the minute, or to the day once it is older: a file rewritten
        // within that keeps its date, and only a size other than the copy's tells it changed.
        const bool same_size =
            stored && (stored->flags & HEADER_HAS_LENGTH) && stored->content_length == entry.size;
        return same_size && ftp_date_matches(entry.tm, stored->last_modified);
    };
    const CacheCopy copy = cache_revalidation_end(conn, confirms, true);
    if (!copy) return 0;
    stored->host = req.host;
    stored->path = req.path;
    return copy_serve(conn, copy, std::move(stored));
}

// Stores a file with a known size: the header as a client gets it, then every block of the transfer.
void file_store(CONNECTION_T *conn) {
    Filebuf text;
    header_send_filebuf(text, *conn->response, std::string_view(), true, 2);
    (void)cache_create(conn, text.view_get());
}

int file_serve(CONNECTION_T *conn, const std::string &path) {
    const HEADER &req = *conn->request;
    const size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    const int cwd = command_reply(conn, "CWD " + directory);
    if (cwd < 0) return fail_logged(conn, "noconnect", "ftp: connection failed to");
    if (cwd == 550) return fail_logged(conn, "nofile", "ftp: file not found");
    if (cwd != 250) return fail_logged(conn, "badresponse", "ftp: Bad response from FTP server for");
    const auto listing = list_fetch(conn);
    if (!listing) return fail_logged(conn, "noconnect", "ftp: failed to LIST");

    auto resp = header_new();
    resp->type = HEADER_RESPONSE;
    resp->status = 200;
    const DirListPtr list(dir_list_parse(*listing));
    const dir_t *entry = list.get();
    while (entry && entry->name != name) entry = entry->next;
    if (entry && entry->is_link) {
        // The listing gives the link's own size and date, not those of the file it names: the
        // body runs to the close.
        conn->keepalive_client = 0;
        entry = nullptr;
    } else if (entry && !entry->size_known) {
        // A listed size no length can hold: no length is promised, and the body runs to the close.
        resp->last_modified = ftp_last_modified(entry->tm);
        conn->keepalive_client = 0;
        entry = nullptr;
    } else if (entry) {
        resp->last_modified = ftp_last_modified(entry->tm);
        resp->flags |= HEADER_HAS_LENGTH;
        resp->content_length = entry->size;
    } else {
        conn->keepalive_client = 0;
        putlog(LOG_WARNING, "ftp: failed to retrieve FTP file information %s %s", req.method.c_str(), req.url.c_str());
    }
    // Without a listed date and size the copy can be neither confirmed nor replaced.
    if (!entry) cache_revalidation_forgo(conn);
    conn->response = std::move(resp);
    if ((conn->flags & CONN_PROCESSING) && buffer_check(conn) == 1) conn->flags |= CONN_BUFFERING;
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "buffering: %d processing: %d", (conn->flags & CONN_BUFFERING) ? 1 : 0,
               (conn->flags & CONN_PROCESSING) ? 1 : 0);
    if (entry) {
        if (const int served = revalidated_serve(conn, *entry)) return served;
        file_store(conn);
    }
    if (transfer_limit_check(conn) == 0) {
        conn->response.reset();
        return 1;
    }
    xcache_header_update(conn, 1);
    HEADER &response = *conn->response;
    if (conn->flags & CONN_HEAD) {
        header_send(response, conn, 0, 2);
        log_end(conn);
        return 1;
    }

    int code = -1;
    auto data = ftp_transfer_setup(conn, "RETR " + path, &code);
    if (!data) {
        conn->cache.drop();
        return fail_logged(conn, "nofile", "ftp: failed to retrieve FTP file");
    }
    const int64_t length = entry ? int64_t(entry->size) : -1;

    if (!(conn->flags & CONN_BUFFERING)) {
        header_send(response, conn, 0, 2);
        (void)ftp_transfer(conn, *data, length);
        data.reset();
        if (conn->flags & CONN_TRANSFER_FAILED) {
            // Without a length the close would end the body as if whole.
            conn->keepalive_client = 0;
            client_reset_on_close(conn);
        }
        log_end(conn);
        return 1;
    }

    (void)buffertimeout_set(conn);
    const int observer = data->CallBackAdd(protocol_ftp_read_callback, conn, SOCKET_READ);
    auto body = ftp_transfer_filebuf(conn, *data, length, BUFFER_CEILING);
    data->CallBackRemove(observer);
    data.reset();
    if (!body || !completion_ok(conn)) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return fail_logged(conn, "nofile", "ftp: failed to retrieve FTP file");
    }
    return body_serve(conn, *body);
}

}  // namespace

int ftp_reply_feed(FtpReply &reply, std::string_view line) {
    if (line.size() > FTP_LINE_MAX || line.size() > FTP_REPLY_MAX - reply.bytes) return -1;
    reply.bytes += line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto digits = [](std::string_view l) {
        return l.size() >= 3 && l[0] >= '1' && l[0] <= '5' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' && l[2] <= '9';
    };
    if (reply.code == 0) {
        if (!digits(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return -1;
        reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        reply.multi = line.size() > 3 && line[3] == '-';
        reply.text.assign(line.substr(std::min<size_t>(line.size(), 4)));
        return reply.multi ? 0 : 1;
    }
    // Inside a multi-line reply only "NNN " with the first line's code ends it; other codes are text.
    if (digits(line) && (line.size() == 3 || line[3] == ' ') &&
        (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') == reply.code)
        return 1;
    return 0;
}

int ftp_reply_read(Socket &s, int timeout_secs, FtpReply *out) {
    FtpReply reply;
    const int64_t deadline = clock_ms() + int64_t(std::max(timeout_secs, 1)) * 1000;
    auto line = std::make_unique_for_overwrite<char[]>(FTP_LINE_MAX + 2);
    for (;;) {
        const int64_t left = deadline - clock_ms();
        if (left <= 0) return -1;
        const int n = s.GetLine(line.get(), int(FTP_LINE_MAX + 2), int((left + 999) / 1000));
        if (n < 1 || size_t(n) > FTP_LINE_MAX) return -1;
        const int r = ftp_reply_feed(reply, std::string_view(line.get(), size_t(n)));
        if (r < 0) return -1;
        if (r == 1) break;
    }
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "ftp: reply %d %s", reply.code, reply.text.c_str());
    if (out) *out = std::move(reply);
    return out ? out->code : reply.code;
}

int ftp_code_wait(CONNECTION_T *conn, int code, int other) {
    if (!conn->server) return -1;
    const int64_t deadline = clock_ms() + int64_t(ftp_timeout()) * 1000;
    for (;;) {
        const int64_t left = deadline - clock_ms();
        if (left <= 0) return -1;
        const int got = ftp_reply_read(*conn->server, int((left + 999) / 1000));
        if (got < 0 || got == code || got == other || got >= 200) return got;
    }
}

std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T *conn, std::string_view command, int *reply_code) {
    int code = -1;
    std::unique_ptr<Socket> data;
    if (conn->server) {
        const bool passive = !ftp_section || ftp_section->passive_get() == 1;
        data = passive ? passive_setup(conn, command, code) : active_setup(conn, command, code);
    }
    if (reply_code) *reply_code = code;
    return data;
}

int64_t ftp_transfer(CONNECTION_T *conn, Socket &data, int64_t length) {
    if (conn->client && !(conn->flags & CONN_CLIENT_GONE)) conn->client->Flush();
    // A file going into a new object is read at the server's pace; its client follows the object.
    const bool is_writer = conn->cache.is_writer();
    ClientSink to_client(conn);
    CacheClientFeed feed(conn);
    RelaySink &sink = is_writer ? static_cast<RelaySink &>(feed) : to_client;
    RelayOptions opt = data_options(length);
    // Each block spends the download allowance as it is read.
    opt.on_block = [conn](const char *block, size_t n) { return protocol_ftp_read_callback(conn, int(n), block) == 0; };
    // A new cache object takes a copy of every block, which a splice never brings into user space.
    opt.may_splice = !is_writer;
    opt.hold_back = HOLD_BACK_BYTES;
    RelayHeld held;
    const RelayResult r = relay(data, sink, opt, &held);
    if (r.stop == RelayStop::overrun) overrun_log(conn, length);
    if (r.stop == RelayStop::whole && completion_ok(conn) && relay_release(held, sink)) {
        // A client that fails only the rest of a whole file leaves the object whole.
        if (is_writer) {
            (void)feed.finish();
            return r.got;
        }
        if (conn->client) conn->client->Flush();
        if (!conn->client || conn->client->out_len_get() == 0) return r.got;
    }
    conn->flags |= CONN_TRANSFER_FAILED;
    return r.got;
}

std::unique_ptr<Filebuf> ftp_transfer_filebuf(CONNECTION_T *conn, Socket &data, int64_t length, uint64_t limit) {
    auto body = std::make_unique<Filebuf>();
    if (!data_pump(conn, data, length, *body, limit)) {
        conn->flags |= CONN_TRANSFER_FAILED;
        return nullptr;
    }
    return body;
}

int protocol_ftp_read_callback(void *user_data, int len, const char *data) {
    auto *conn = static_cast<CONNECTION_T *>(user_data);
    // An object that cannot take a block is dropped by the cache and the client's transfer goes
    // on; a prefetch has no client, so nothing is left for it to do.
    if (cache_tee(conn, data, len) != 0) return -1;
    return transfer_account(conn, len);
}

int protocol_ftp(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", req.method.c_str(), req.url.c_str());
    statincr_ftprequests(conn->user_stats.get());

    const size_t query = req.path.find('?');
    const std::string raw_path = req.path.substr(0, query);
    CGIMap args;
    // The request target's length limit keeps a query far below the pairs a parse refuses.
    if (query != std::string::npos) (void)args.parse(std::string_view(req.path).substr(query + 1));
    req.path = raw_path;
    if (req.user.empty() && ftp_section) {
        req.user = ftp_section->default_user_get();
        req.password = ftp_section->default_password_get();
    }

    // Nothing from the request may add a line to an FTP command.
    const auto path = percent_decode(raw_path, PERCENT_PATH_COMMAND);
    bool unsafe = !path || has_unsafe_byte(req.user) || has_unsafe_byte(req.password);
    for (const auto &[name, value] : args) unsafe = unsafe || has_unsafe_byte(name) || has_unsafe_byte(value);
    if (unsafe) {
        putlog(LOG_SECURITY, "ftp: request with a line break or NUL in its path, credentials or arguments refused: %s",
               req.url.c_str());
        return fail(conn, "badrequest", 400);
    }

    if (login(conn) != 1) return -1;
    const int cwd = command_reply(conn, "CWD " + *path);
    if (cwd < 0) {
        putlog(LOG_ERROR, "ftp: failed to change directory to %s", path->c_str());
        return fail(conn, "noconnect", 404);
    }
    if (cwd == 250) return directory_serve(conn, raw_path, args);
    if (cwd == 550) return file_serve(conn, *path);
    return fail_logged(conn, "badresponse", "ftp: Bad response from FTP server for");
}

bool ftp_login_anonymous(const HEADER &request) {
    if (!request.user.empty()) return string_equal_nocase(request.user, "anonymous");
    return ftp_section && string_equal_nocase(ftp_section->default_user_get(), "anonymous");
}

std::string ftp_last_modified(const struct tm &listed) {
    struct tm tm = listed;
    const time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
    return text;
}

bool ftp_date_matches(const struct tm &listed, std::string_view last_modified) {
    struct tm stored {};
    const std::string text(last_modified);
    const char *end = strptime(text.c_str(), "%a, %d %b %Y %T GMT", &stored);
    if (!end || *end != '\0') return false;
    struct tm a = listed;
    return timegm(&a) == timegm(&stored);
}
