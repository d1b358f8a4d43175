#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

class Filebuf;
class Socket;
struct CONNECTION_T;
struct HEADER;

// The FTP client: ftp:// requests are answered by logging in to the server on the control
// connection, changing to the path, and either rendering the directory as a page or relaying the
// file as the body of an HTTP response. Every reply of every command is read whole, so a control
// connection goes back to the server pool only in step with the server.

constexpr size_t FTP_LINE_MAX = 8192;                       // one reply line, line end included
constexpr size_t FTP_REPLY_MAX = 65536;                     // one reply, all its lines together
constexpr uint64_t FTP_LISTING_MAX = 16ull * 1024 * 1024;   // a LIST answer; more is a failed LIST

// A reply being read line by line.
struct FtpReply {
    int code = 0;        // three-digit code of the first line; 0 before it
    bool multi = false;  // the first line was "NNN-": lines up to "NNN " of the same code belong to it
    size_t bytes = 0;    // bytes of the lines so far
    std::string text;    // the first line without its code and line end
};

// Feeds the next line (its line end may be there or not) to `reply`. 1 when the reply is
// complete, 0 when more lines belong to it, -1 when it is refused: a first line that does not
// begin with three digits and a blank or "-", a line over FTP_LINE_MAX or a reply over
// FTP_REPLY_MAX. After -1 the reply is useless.
[[nodiscard]] int ftp_reply_feed(FtpReply &reply, std::string_view line);
// Reads one whole reply from `s`, all of it within timeout_secs. Its code, or -1 when none
// arrived whole (time-out, close, refused). Fills *out when given.
[[nodiscard]] int ftp_reply_read(Socket &s, int timeout_secs, FtpReply *out = nullptr);
// Reads replies on the control connection until one whose code is `code` or `other`, or any
// final (not 1xx) reply; returns its code, -1 when none came within the ftp section's timeout.
[[nodiscard]] int ftp_code_wait(CONNECTION_T *conn, int code, int other);

// Opens a data connection and sends `command` (without line end) over the control connection:
// passive (PASV to the control connection's own peer, or to the request host over a SOCKS route,
// leaving from the Interface rule's address as the control connection does) or active (PORT on the
// control connection's own address, accepting only the server's address). The command's preliminary reply must be
// 1xx. Returns the data socket, or null; *reply_code gets the last reply code read (-1: none).
[[nodiscard]] std::unique_ptr<Socket> ftp_transfer_setup(CONNECTION_T *conn, std::string_view command,
                                                         int *reply_code = nullptr);
// Relays the data connection to the client: exactly `length` bytes followed by the end of data,
// or (length -1) up to the end of data, then reads the completion reply. Returns the bytes read;
// a transfer that is not whole (time-out, error, more or fewer bytes than `length`, a failing
// completion reply, client gone) sets CONN_TRANSFER_FAILED, and its last bytes are never sent.
// Every block goes to protocol_ftp_read_callback; while a new cache object is filled
// (CONN_CACHE_CREATED) the bytes pass through user space, never spliced.
int64_t ftp_transfer(CONNECTION_T *conn, Socket &data, int64_t length);
// Reads the data connection into a new buffer the same way, at most `limit` bytes. Null when the
// transfer was not whole or passed the limit (CONN_TRANSFER_FAILED is then set).
[[nodiscard]] std::unique_ptr<Filebuf> ftp_transfer_filebuf(CONNECTION_T *conn, Socket &data, int64_t length,
                                                            uint64_t limit);
// Read observer of the data socket during RETR (user_data is the connection): appends the block
// (data null: counted only) to the new cache object the request fills, counts the bytes, spends
// the download allowance. -1 once the allowance is used up (CONN_TRANSFER_FAILED set), or when a
// prefetch's object could not take the block.
int protocol_ftp_read_callback(void *user_data, int len, const char *data);

// Serves the current ftp:// request on conn->server (the control connection, fresh or pooled).
// 1 when the request was answered (or ended after an answer was begun), -1 when it failed
// early; then keepalive_server is cleared. Writes the access and extended log lines on success.
// A file an anonymous user fetches with a listed size goes into a new cache object (conn->cache,
// CONN_CACHE_CREATED; the caller completes it). A held object under revalidation is served when
// its Last-Modified equals the listed date and its length the listed size, and otherwise
// invalidated and the file fetched anew; a directory's object is invalidated. Takes the cache
// mutex only through the cache's calls.
int protocol_ftp(CONNECTION_T *conn);

// Whether an ftp:// request logs in as "anonymous" (any case): the user its URL gives, or the ftp
// section's default user when it gives none. Only such a login's files are cached, so only such
// a request may be served a copy. Takes the ftp section's read lock.
[[nodiscard]] bool ftp_login_anonymous(const HEADER &request);

// The Last-Modified text ("%a, %d %b %Y %T GMT") of a listed date.
[[nodiscard]] std::string ftp_last_modified(const struct tm &listed);
// True when a stored Last-Modified text names the same time as the listed date (both read as
// GMT, whatever the local zone).
[[nodiscard]] bool ftp_date_matches(const struct tm &listed, std::string_view last_modified);
