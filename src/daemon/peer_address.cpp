// The address of a broadcast's sender, of either family, and its text.

#include "daemon/peer_address.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>

namespace wendle {

namespace {

constexpr std::array<std::uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_ipv4_mapped(const peer_address& peer) {
    return std::memcmp(peer.bytes.data(), IPV4_MAPPED_PREFIX.data(), IPV4_MAPPED_PREFIX.size()) == 0;
}

}  // namespace

peer_address peer_from_ipv4(in_addr_t address) {
    peer_address peer{};
    std::memcpy(peer.bytes.data(), IPV4_MAPPED_PREFIX.data(), IPV4_MAPPED_PREFIX.size());
    std::memcpy(peer.bytes.data() + IPV4_MAPPED_PREFIX.size(), &address, sizeof address);
    return peer;
}

peer_address peer_from_sockaddr(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        return peer_from_ipv4(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
    }
    peer_address peer{};
    if (from.ss_family != AF_INET6) return peer;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    std::memcpy(peer.bytes.data(), in6.sin6_addr.s6_addr, peer.bytes.size());
    // The kernel sets a scope only where one means something; zero it elsewhere all the same.
    if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) peer.scope = in6.sin6_scope_id;
    return peer;
}

const char* peer_text(const peer_address& peer, char* buf) {
    if (is_ipv4_mapped(peer)) {
        inet_ntop(AF_INET, peer.bytes.data() + IPV4_MAPPED_PREFIX.size(), buf, PEER_TEXT_SIZE);
        return buf;
    }
    inet_ntop(AF_INET6, peer.bytes.data(), buf, INET6_ADDRSTRLEN);
    if (peer.scope != 0) {
        const std::size_t used = std::strlen(buf);
        char name[IF_NAMESIZE];
        if (if_indextoname(peer.scope, name) != nullptr) {
            std::snprintf(buf + used, PEER_TEXT_SIZE - used, "%%%s", name);
        } else {
            std::snprintf(buf + used, PEER_TEXT_SIZE - used, "%%%u", peer.scope);
        }
    }
    return buf;
}

}  // namespace wendle
