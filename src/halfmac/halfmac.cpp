// Deriving the halfmac label from the interface list or the host name.
#include "halfmac/halfmac.h"

#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <set>

#include <openssl/evp.h>

#include "base/text.h"

namespace halfmac {

namespace {

// Names of virtual, container, VPN and tunnel devices, whose addresses say
// nothing lasting about the machine.
constexpr std::array<std::string_view, 21> kExcludedPrefixes = {
    "docker", "veth", "br-",    "virbr", "tun", "tap", "wg", "vmnet", "vboxnet", "utun",      "awdl",
    "llw",    "anpi", "bridge", "p2p",   "gif", "stf", "zt", "ham",   "ts",      "tailscale",
};

// glibc reserves this many bytes for a link-layer address (InfiniBand needs
// 20), more than the 8 that struct sockaddr_ll declares.
constexpr std::size_t kMaxHardwareAddr = 24;

// Two digits per byte, high half first, so a byte below 16 keeps its leading zero: 0x0a gives
// "0a". Three bytes therefore give exactly the six digits a Label holds.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace

std::string Label::Subdomain(std::string_view apex) const {
  // White space goes before the dot is looked for, so " .example.test " still loses its dot. An
  // apex of a lone dot ends up empty too and gives the bare label.
  auto rest = base::TrimSpace(apex);
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return value;
  }
  return value + "." + std::string(rest);
}

bool eligible(const Interface& iface) {
  if (iface.loopback || !iface.up) {
    return false;
  }
  // The excluded prefixes are lower case, so the name has to be as well: "Docker0" is left out
  // like "docker0". A short prefix reaches far, since "ts" rules out any name that begins with it.
  const auto name = base::ToLowerASCII(iface.name);
  return std::none_of(kExcludedPrefixes.begin(), kExcludedPrefixes.end(),
                      [&](std::string_view p) { return name.starts_with(p); });
}

std::optional<Label> fromMAC(std::span<const std::uint8_t> address) {
  if (address.size() < 6) {
    return std::nullopt;
  }
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  // The size check above is what makes last(3) valid. For 02:42:ac:1b:00:9f the label is "1b009f".
  return Label{hex(address.last(3))};
}

base::Result<Label> FromInterfaces(std::span<const Interface> interfaces) {
  for (const auto& iface : interfaces) {
    if (!eligible(iface)) {
      continue;
    }
    // An eligible interface without a usable address is passed over, not taken as a failure. The
    // first hit wins, so the order of the span decides the label; Interfaces() sorts by index to
    // keep that choice steady.
    if (auto label = fromMAC(iface.hardwareAddr)) {
      return *label;
    }
  }
  return std::unexpected(base::New("halfmac: no usable MAC found"));
}

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return std::unexpected(base::Wrap(base::FromErrno(errno), "halfmac: list interfaces"));
  }
  // Frees the list on every way out. Names and addresses are copied into out, so nothing returned
  // points into it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);

  // Every link has one entry of the packet family (its hardware address may be
  // missing); the other entries are its IP addresses and are skipped.
  std::vector<Interface> out;
  std::set<std::string> seen;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) {
      continue;
    }
    const bool packet = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET;
    if (!packet && a->ifa_addr != nullptr) {
      continue;
    }
    Interface iface;
    iface.name = a->ifa_name;
    iface.up = (a->ifa_flags & IFF_UP) != 0;
    iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (packet) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      iface.index = ll->sll_ifindex;
      const auto len = std::min<std::size_t>(ll->sll_halen, kMaxHardwareAddr);
      // The address is read by its offset from the start of the entry, because it may run past the
      // declared end of sll_addr. The length was capped just above.
      const auto* addr = reinterpret_cast<const std::uint8_t*>(ll) + offsetof(sockaddr_ll, sll_addr);
      iface.hardwareAddr.assign(addr, addr + len);
    } else {
      // An entry without an address carries no index, so it is looked up by name. Zero means the
      // name has no interface, and the entry is dropped before it is marked as seen.
      iface.index = static_cast<int>(if_nametoindex(a->ifa_name));
      if (iface.index == 0) {
        continue;
      }
    }
    // The first entry kept for a name wins; later ones with the same name are dropped.
    if (!seen.insert(iface.name).second) {
      continue;
    }
    out.push_back(std::move(iface));
  }
  std::stable_sort(out.begin(), out.end(), [](const Interface& x, const Interface& y) { return x.index < y.index; });
  return out;
}

base::Result<Label> labelFromHostname(std::string_view hostname) {
  // Host names differ in case without meaning another machine: "Web-1" and "web-1" must hash to
  // the same label.
  const auto lower = base::ToLowerASCII(hostname);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(lower.data(), lower.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len < 3) {
    return std::unexpected(base::New("halfmac: hash host name: SHA-256 unavailable"));
  }
  return Label{hex(std::span(digest).first(3))};
}

base::Result<Label> hostnameFallback() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (gethostname(buf.data(), buf.size()) != 0) {
    return std::unexpected(base::Wrap(base::FromErrno(errno), "halfmac: hostname fallback"));
  }
  // A name cut to fit the buffer may come without a terminator, and the string_view below needs
  // one.
  buf.back() = '\0';
  const std::string_view name(buf.data());
  if (name.empty()) {
    return std::unexpected(base::Wrap(base::New("empty host name"), "halfmac: hostname fallback"));
  }
  return labelFromHostname(name);
}

base::Result<Label> Derive() {
  // Why the interfaces gave nothing is not worth reporting: the host name
  // still names the machine.
  if (auto interfaces = Interfaces()) {
    if (auto label = FromInterfaces(*interfaces)) {
      return label;
    }
  }
  return hostnameFallback();
}

}  // namespace halfmac
