// The saved login record (credentials.yaml): its location, loading, atomic
// saving and validation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

struct Credentials {
  std::string ServerAddr;
  std::string Token;
  std::string PublicHostApex;
  std::string ClientID;
  bool TLSInsecure = false;
  bool operator==(const Credentials&) const = default;

  // Success, or the first missing field.
  base::Error Validate() const;
};

// "credentials: not configured — run `tunnel login` first"
extern const base::Error ErrNotConfigured;

base::Result<std::string> CredentialsPath();
// ErrNotConfigured (unwrapped) when the file does not exist. Does not validate.
base::Result<Credentials> LoadCredentials();
// The record in the text of a credentials file; an empty text is an empty
// record. Returns the YAML reader's error (unwrapped).
base::Result<Credentials> DecodeCredentials(std::string_view text);
// The text SaveCredentials writes: the keys in a fixed order, empty optional
// ones left out, values quoted where YAML needs it. Fails only for text that
// is not valid UTF-8.
base::Result<std::string> EncodeCredentials(const Credentials& creds);

// Replaces the file atomically; the result is always owner-only (0600).
base::Error SaveCredentials(const Credentials& creds);

}  // namespace config
