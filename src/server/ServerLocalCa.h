#pragma once
// The local CA this installation made, and only that one, goes into the system trust store. The
// package records the SHA-256 fingerprint of the CA it made in a root-only file outside the
// installation directory; a CA file in the installation directory that is not that one (a
// release or anyone else replaced it) is left out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "service/Result.h"

namespace velm::server {

using Fingerprint = std::array<uint8_t, 32>;

// The recorded fingerprint: 64 hex digits, in either case, optionally in pairs separated by
// ":", optionally after "...=" (openssl's "sha256 Fingerprint=" form), surrounding blanks
// and line ends ignored. None for anything else.
std::optional<Fingerprint> ParseCaFingerprint(const std::string& text);

// Whether `pem` holds exactly one certificate whose DER has the recorded fingerprint.
// Errc::malformed when it holds no certificate, more than one or an unparsable one;
// Errc::verification when the certificate is another one.
Status CheckLocalCa(const std::string& pem, const Fingerprint& recorded);

}  // namespace velm::server
