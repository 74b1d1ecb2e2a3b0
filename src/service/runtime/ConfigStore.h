#pragma once
// The configuration store's file format, apart from its I/O: the file is one Base64 text;
// decoded, it is "KEY:VALUE\n" lines padded with blanks to a multiple of 16 bytes and
// encrypted block by block with AES-128-ECB under the provisioned store key.
#include <string>
#include <utility>
#include <vector>

namespace velm::store {

// The plaintext lines of an encoded store, trailing blanks removed; empty when the text does
// not decode (or decodes to more than VELM_Utils::kMaxStoreBytes).
std::string Decode(const std::string& encoded);

// The encoded store for plaintext lines; empty when they would not fit the reader's limit.
std::string Encode(std::string plain);

// The value of the first line whose key (the text before its first ":") is exactly key; empty
// when there is none.
std::string Lookup(const std::string& plain, const std::string& key);

// False when a key is empty or holds ":", LF or NUL, or a value holds LF: such an entry would
// forge or corrupt other lines. Values end at their first NUL.
bool ValidEntries(std::vector<std::pair<std::string, std::string>>& entries);

// plain with every line of the given keys removed and the entries appended in order.
std::string Replace(const std::string& plain, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace velm::store
