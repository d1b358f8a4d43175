#include "forward.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "cache.h"
#include "failsafe.h"
#include "log.h"
#include "misc.h"

namespace {

// A datagram of the ICP header and the payload, gathered or scattered in place, to or from `addr`
// (none: the connected peer).
msghdr datagram_of(sockaddr_in *addr, iovec (&iov)[2]) {
    msghdr msg{};
    msg.msg_name = addr;
    msg.msg_namelen = addr ? sizeof *addr : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return msg;
}

// A non-blocking socket call, repeated while a signal interrupts it.
template <class Call>
ssize_t eintr_retry(Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    return n;
}

uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void header_encode(const icp_packet &packet, unsigned char (&wire)[ICP_HEADER_SIZE]) {
    wire[0] = packet.opcode;
    wire[1] = packet.version;
    wire[2] = static_cast<unsigned char>(packet.length >> 8);
    wire[3] = static_cast<unsigned char>(packet.length);
    put32(wire + 4, packet.request_number);
    put32(wire + 8, packet.options);
    put32(wire + 12, packet.option_data);
    put32(wire + 16, packet.sender_address);
}

void header_decode(const unsigned char (&wire)[ICP_HEADER_SIZE], icp_packet &packet) {
    packet.opcode = wire[0];
    packet.version = wire[1];
    packet.length = static_cast<uint16_t>(wire[2] << 8 | wire[3]);
    packet.request_number = get32(wire + 4);
    packet.options = get32(wire + 8);
    packet.option_data = get32(wire + 12);
    packet.sender_address = get32(wire + 16);
}

// The answer to a message the server cannot serve: the bare header.
IcpQueryOutcome reply_invalid(icp_packet &reply, IcpQueryOutcome why) {
    reply.opcode = ICP_OP_INVALID;
    reply.length = ICP_HEADER_SIZE;
    return why;
}

// INVALID and the opcodes that answer a query. None of them is ever answered: the answer would be
// one of them too.
bool opcode_is_reply(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID:
    case ICP_OP_HIT:
    case ICP_OP_MISS:
    case ICP_OP_ERR:
    case ICP_OP_MISS_NOFETCH:
    case ICP_OP_DENIED:
    case ICP_OP_HIT_OBJ: return true;
    default: return false;
    }
}

// Offset of the URL in a QUERY's payload, behind the requester address.
constexpr size_t ICP_QUERY_URL_OFFSET = 4;

}  // namespace

const char *icp_opcode_name(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

int icp_packet_send(int socket, const sockaddr_in *to, const icp_packet *packet) {
    if (packet->length < ICP_HEADER_SIZE) {
        errno = EINVAL;
        return -1;
    }
    unsigned char wire[ICP_HEADER_SIZE];
    header_encode(*packet, wire);
    // The header and the payload go out as one datagram without being copied together.
    iovec iov[2] = {{wire, sizeof wire},
                    {const_cast<char *>(packet->payload), size_t(packet->length) - ICP_HEADER_SIZE}};
    const msghdr msg = datagram_of(const_cast<sockaddr_in *>(to), iov);
    const ssize_t n = eintr_retry([&] { return sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
    return n < 0 ? -1 : int(n);
}

int icp_packet_receive(int socket, sockaddr_in *from, icp_packet *packet) {
    unsigned char wire[ICP_HEADER_SIZE];
    iovec iov[2] = {{wire, sizeof wire}, {packet->payload, sizeof packet->payload}};
    sockaddr_in peer{};
    msghdr msg = datagram_of(&peer, iov);
    // MSG_TRUNC makes the result the datagram's real size, so one larger than the buffer shows.
    const ssize_t n = eintr_retry([&] { return recvmsg(socket, &msg, MSG_DONTWAIT | MSG_TRUNC); });
    if (n < 0) return -1;
    if (from) *from = peer;
    if (size_t(n) > ICP_PACKET_MAX || (msg.msg_flags & MSG_TRUNC)) {
        putlog(LOG_ICP, "error: ICP datagram of %zd bytes exceeds the %zu-byte message buffer, dropped", n,
               ICP_PACKET_MAX);
        errno = EMSGSIZE;
        return -1;
    }
    const unsigned length = size_t(n) >= ICP_HEADER_SIZE ? unsigned(wire[2] << 8 | wire[3]) : 0;
    if (size_t(n) < ICP_HEADER_SIZE || length < ICP_HEADER_SIZE) {
        putlog(LOG_ICP, "error: ICP packet too short");
        errno = EBADMSG;
        return -1;
    }
    // A length field that disagrees with the datagram is a forged or broken message; the
    // missing bytes are never taken from the next datagram, which may come from another host.
    if (length != size_t(n)) {
        putlog(LOG_ICP, "error: ICP packet length field %u differs from its datagram of %zd bytes, dropped",
               length, n);
        errno = EBADMSG;
        return -1;
    }
    header_decode(wire, *packet);
    return int(n);
}

IcpQueryOutcome icp_reply_build(const icp_packet &query, const icp_exists_fn &exists, icp_packet &reply,
                                std::string &url) {
    if (opcode_is_reply(query.opcode)) return IcpQueryOutcome::REPLY_OPCODE;
    reply.version = query.version;
    reply.request_number = query.request_number;
    reply.options = query.options;
    reply.option_data = query.option_data;
    reply.sender_address = query.sender_address;
    if (query.opcode != ICP_OP_QUERY) return reply_invalid(reply, IcpQueryOutcome::UNHANDLED_OPCODE);
    if (query.length <= ICP_HEADER_SIZE + ICP_QUERY_URL_OFFSET)
        return reply_invalid(reply, IcpQueryOutcome::NO_PAYLOAD);
    // The URL must end inside the message: nothing behind the length field is ours to read.
    const char *text = query.payload + ICP_QUERY_URL_OFFSET;
    const size_t region = size_t(query.length) - ICP_HEADER_SIZE - ICP_QUERY_URL_OFFSET;
    const void *nul = std::memchr(text, 0, region);
    if (!nul) return reply_invalid(reply, IcpQueryOutcome::NO_PAYLOAD);
    const std::string_view sent(text, size_t(static_cast<const char *>(nul) - text));
    const auto parsed = url_parse(sent);
    if (!parsed) return reply_invalid(reply, IcpQueryOutcome::INVALID_URL);
    // The reply names the URL as the peer wrote it, so the peer can match it; the table is
    // keyed by the normalised form.
    url = url_create(*parsed);
    const bool hit = exists(url) != 0;
    reply.opcode = hit ? ICP_OP_HIT : ICP_OP_MISS;
    std::memcpy(reply.payload, sent.data(), sent.size());
    reply.payload[sent.size()] = 0;
    // The URL came from a message of at most 65535 bytes and lost the 4-byte requester address.
    reply.length = static_cast<uint16_t>(ICP_HEADER_SIZE + sent.size() + 1);
    return hit ? IcpQueryOutcome::HIT : IcpQueryOutcome::MISS;
}

void *icp_thread(void *) {
    const int port = cache_section->icpport_get();
    if (port == 0) return nullptr;
    FileDescriptor fd(port > 0 && port <= 65535 ? s_socket(AF_INET, SOCK_DGRAM, 0) : -1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        putlog(LOG_ERROR, "ICP: failed to start ICP thread");
        return nullptr;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);

    // One pair of buffers for the life of the thread; never cleared, only the length counts.
    const auto query = std::make_unique_for_overwrite<icp_packet>();
    const auto reply = std::make_unique_for_overwrite<icp_packet>();
    const icp_exists_fn exists = [](std::string_view key) { return cache_section->exists(key); };
    std::string url;
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, -1) <= 0) continue;
        sockaddr_in from{};
        if (icp_packet_receive(fd.get(), &from, query.get()) < 0) continue;
        const IcpQueryOutcome outcome = icp_reply_build(*query, exists, *reply, url);
        if (outcome == IcpQueryOutcome::REPLY_OPCODE) {
            char peer[INET_ADDRSTRLEN] = "?";
            (void)inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
            putlog(LOG_ICP, "error: ICP %s from %s:%d is not a request, dropped", icp_opcode_name(query->opcode),
                   peer, int(ntohs(from.sin_port)));
            continue;
        }
        if (outcome == IcpQueryOutcome::UNHANDLED_OPCODE)
            putlog(LOG_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(query->opcode));
        // A reply that cannot go out is the querying peer's loss; it asks again or times out.
        (void)icp_packet_send(fd.get(), &from, reply.get());
        switch (outcome) {
        case IcpQueryOutcome::REPLY_OPCODE:
        case IcpQueryOutcome::UNHANDLED_OPCODE: break;
        case IcpQueryOutcome::NO_PAYLOAD: putlog(LOG_ICP, "error: received ICP QUERY with no payload"); break;
        case IcpQueryOutcome::INVALID_URL: putlog(LOG_ICP, "error: received invalid URL in query"); break;
        case IcpQueryOutcome::HIT: putlog(LOG_ICP, "hit: %s", url.c_str()); break;
        case IcpQueryOutcome::MISS: putlog(LOG_ICP, "miss: %s", url.c_str()); break;
        }
    }
}
