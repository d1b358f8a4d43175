// Decoding a parent proxy's NTLM challenge and building the answer to it, on arbitrary input. A
// first byte with its low bit set takes the rest as the binary challenge (base64-encoded here, so
// the fuzzer explores the message layout); otherwise the rest is the header text as received.
// Besides memory errors (libntlm reads the domain wherever the challenge points) it checks that a
// decoded challenge fits the structure libntlm reads, and that the answer stays inside its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <ntlm.h>

#include "base64_codec.h"
#include "protocol.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string text = (data[0] & 1) ? to64frombits(rest) : std::string(rest);
    std::vector<unsigned char> decoded;
    const int n = ntlm_challenge_decode(text, decoded);
    if (n < 0) {
        check(decoded.empty());
        return 0;
    }
    check(size_t(n) == decoded.size());
    check(decoded.size() >= offsetof(tSmbNtlmAuthChallenge, buffer) && decoded.size() <= sizeof(tSmbNtlmAuthChallenge));

    // As the handshake does it: the message in a zeroed structure, the answer built from it.
    tSmbNtlmAuthChallenge challenge;
    tSmbNtlmAuthResponse response;
    memset(&challenge, 0, sizeof challenge);
    memset(&response, 0, sizeof response);
    memcpy(&challenge, decoded.data(), decoded.size());
    buildSmbNtlmAuthResponse(&challenge, &response, "alice", "password");
    check(size_t(SmbLength(&response)) <= sizeof response);
    return 0;
}
