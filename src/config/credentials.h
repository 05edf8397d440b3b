// The saved login record (credentials.yaml): its location, loading, atomic
// saving and validation.
#pragma once

#include <string>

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
// Replaces the file atomically; the result is always owner-only (0600).
base::Error SaveCredentials(const Credentials& creds);

}  // namespace config
