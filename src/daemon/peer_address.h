// The address of a broadcast's sender, of either family, and its text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace wendle {

// An IPv6 address, or an IPv4 one as its IPv4-mapped IPv6 address (::ffff:a.b.c.d), so
// that a server is the same server whichever socket family delivered its broadcast. The
// scope is the interface of a link-local address (fe80::/10), 0 for any other: the same
// link-local address on two links is two servers.
struct peer_address {
    std::array<std::uint8_t, 16> bytes;
    std::uint32_t scope;

    friend bool operator==(const peer_address&, const peer_address&) = default;
};

// Longest text: an IPv6 address, "%" and an interface name, or "%" and an index.
inline constexpr std::size_t PEER_TEXT_SIZE = INET6_ADDRSTRLEN + 1 + 16;

// The sender of a received datagram: AF_INET or AF_INET6; all zero for any other family.
peer_address peer_from_sockaddr(const sockaddr_storage& from);

// An IPv4 address (network byte order) as a peer.
peer_address peer_from_ipv4(in_addr_t address);

// The standard text form into buf (PEER_TEXT_SIZE bytes): dotted decimal for IPv4,
// RFC 5952 for IPv6, followed by "%" and the interface for a link-local address.
const char* peer_text(const peer_address& peer, char* buf);

}  // namespace wendle
