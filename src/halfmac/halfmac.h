// The halfmac label: six hexadecimal digits that name this machine in default
// public host names, taken from the lower half of a network interface's MAC
// address or, on a machine without a suitable interface, from a hash of the
// host name. Stable while the network hardware and the host name stay put.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halfmac {

// One network interface as the operating system reports it.
struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddr;  // any length, possibly empty
};

// Six lower-case hexadecimal digits.
struct Label {
  std::string value;

  // The public host for this label under apex: white space around apex and
  // one leading dot are dropped; an empty apex gives the label alone.
  std::string Subdomain(std::string_view apex) const;

  friend bool operator==(const Label&, const Label&) = default;
};

// The label of this machine, read afresh on every call: from the interfaces
// if one is usable, otherwise from the host name. Fails only when the host
// name cannot be read ("halfmac: hostname fallback: ...").
base::Result<Label> Derive();

// The label of the first eligible interface with a usable hardware address;
// "halfmac: no usable MAC found" when there is none.
base::Result<Label> FromInterfaces(std::span<const Interface> interfaces);

// This machine's interfaces in ascending index order.
base::Result<std::vector<Interface>> Interfaces();

// Up, not loopback, and not named like a virtual, container or VPN device.
bool eligible(const Interface& iface);

// The last three bytes in hexadecimal; nothing for an address shorter than
// six bytes or one of only zeros.
std::optional<Label> fromMAC(std::span<const std::uint8_t> address);

// The label from this machine's host name.
base::Result<Label> hostnameFallback();

// The first three bytes of the SHA-256 digest of the lower-cased host name.
base::Result<Label> labelFromHostname(std::string_view hostname);

}  // namespace halfmac
