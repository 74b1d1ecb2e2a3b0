#pragma once
// The scanner's PID answer, judged before it is relayed: three Base64 fields whose sizes fit
// the session key, the certificate and the block format. Pure; unit-testable.
#include <cstddef>
#include <string>
#include <vector>

#include "service/Result.h"

class VELM_Utils;

namespace velm::core {

// Sizes the scanner's encryption gives: Data = the 19-character time stamp
// ("YYYY-MM-DDTHH:MM:SS"), the AES-GCM
// ciphertext of the block (at least one byte) and its 16-byte tag; Hmac = the AES-GCM
// ciphertext of the block's SHA-256 and its tag.
inline constexpr size_t kPidTimeStampBytes = 19;
inline constexpr size_t kPidTagBytes = 16;
inline constexpr size_t kPidMinDataBytes = kPidTimeStampBytes + 1 + kPidTagBytes;
inline constexpr size_t kPidHmacBytes = 32 + kPidTagBytes;

// True when text is canonical standard Base64: the 64-letter alphabet in groups of four, with
// "=" padding only at its end. An empty text is not.
bool IsStrictBase64(const std::string& text);

// fields: the trimmed answer split at ","; modulusBytes: the length of the chosen certificate's
// RSA modulus, which an encrypted session key has. Fails with the field and the cause.
velm::Status CheckPidAnswer(const VELM_Utils& utils, const std::vector<std::string>& fields, size_t modulusBytes);

}  // namespace velm::core
