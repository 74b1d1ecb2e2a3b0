#pragma once
// Firmware version texts as the server and the scanner write them ("V1.23", "1.25").
#include <string>

namespace velm::core {

// Removes every "V" and then every "." and reads what is left as a decimal integer (leading
// blanks and a sign allowed, trailing text ignored). False when there are no digits or the
// value does not fit in 32 bits.
bool ParseFirmwareVersionNumber(const std::string& version, long& out);

}  // namespace velm::core
