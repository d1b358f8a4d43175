// The ICP server's road for one datagram, on arbitrary bytes: the datagram goes through a local
// datagram socket into icp_packet_receive, and an accepted message into the reply builder. Besides
// memory errors it checks that only a datagram whose length field equals its size is accepted, that
// INVALID and reply opcodes get no reply, and that every reply is well-formed: the bare header for
// a refusal, else the query's URL (up to its NUL, inside the message) as a NUL-terminated payload,
// never longer than the query allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "forward.h"
#include "log.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct Pair {
    int in = -1;
    int out = -1;
    Pair() {
        int sv[2];
        check(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
        in = sv[0];
        out = sv[1];
        const int bytes = 1 << 20;
        check(setsockopt(in, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0);
        check(setsockopt(out, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Pair pair;
    static const auto query = std::make_unique_for_overwrite<icp_packet>();
    static const auto reply = std::make_unique_for_overwrite<icp_packet>();
    loglevel = 0;
    if (send(pair.in, data, size, 0) != ssize_t(size)) return 0;  // larger than the socket takes
    const int n = icp_packet_receive(pair.out, nullptr, query.get());
    // Nothing of this datagram may stay behind for the next input.
    char probe;
    check(recv(pair.out, &probe, 1, MSG_DONTWAIT) < 0);

    const bool well_formed = size >= ICP_HEADER_SIZE && size <= ICP_PACKET_MAX && (size_t(data[2]) << 8 | data[3]) == size;
    check((n >= 0) == well_formed);
    if (n < 0) return 0;
    check(size_t(n) == size && query->length == size && query->opcode == data[0] && query->version == data[1]);
    check(std::memcmp(query->payload, data + ICP_HEADER_SIZE, size - ICP_HEADER_SIZE) == 0);

    std::string key;
    const bool cached = size % 2 == 1;
    std::string looked_up;
    const IcpQueryOutcome outcome = icp_reply_build(
        *query,
        [&](std::string_view k) {
            looked_up = k;
            return cached ? 1 : 0;
        },
        *reply, key);
    // INVALID and the reply opcodes are never answered, so nothing is looked up for them.
    const bool is_reply = data[0] == ICP_OP_INVALID || data[0] == ICP_OP_HIT || data[0] == ICP_OP_MISS ||
                          data[0] == ICP_OP_ERR || data[0] == ICP_OP_MISS_NOFETCH || data[0] == ICP_OP_DENIED ||
                          data[0] == ICP_OP_HIT_OBJ;
    check((outcome == IcpQueryOutcome::REPLY_OPCODE) == is_reply);
    if (is_reply) {
        check(looked_up.empty() && key.empty());
        return 0;
    }
    check(reply->version == query->version && reply->request_number == query->request_number &&
          reply->options == query->options && reply->option_data == query->option_data &&
          reply->sender_address == query->sender_address);
    if (outcome != IcpQueryOutcome::HIT && outcome != IcpQueryOutcome::MISS) {
        check(reply->opcode == ICP_OP_INVALID && reply->length == ICP_HEADER_SIZE && looked_up.empty());
        check((outcome == IcpQueryOutcome::UNHANDLED_OPCODE) == (data[0] != ICP_OP_QUERY));
        return 0;
    }
    check(data[0] == ICP_OP_QUERY && reply->opcode == (cached ? ICP_OP_HIT : ICP_OP_MISS));
    check(!key.empty() && key == looked_up);
    // The payload is the URL as sent: the query's bytes from offset 24 up to the first NUL.
    const std::string_view sent(reinterpret_cast<const char *>(data) + 24, size - 24);
    const size_t nul = sent.find('\0');
    check(nul != std::string_view::npos);
    check(reply->length == ICP_HEADER_SIZE + nul + 1 && reply->length <= query->length - 4);
    check(std::memcmp(reply->payload, sent.data(), nul + 1) == 0);
    return 0;
}
