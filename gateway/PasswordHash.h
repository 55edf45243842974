#pragma once
// Users' passwords kept as salted scrypt hashes in the configuration:
//   $scrypt$ln=15,r=8,p=1$<salt, base64>$<hash, base64>
// (N = 2^ln). A password without that prefix is compared as plain text, for old configurations
// and tests; the documentation asks for hashes.

#include <optional>
#include <string>

namespace orvgw {

struct ScryptCost {
    unsigned log2N = 15;  // 32 MiB of memory and some tens of ms per check
    unsigned r = 8;
    unsigned p = 1;
};

// A new hash of the password with a random salt; throws std::runtime_error if OpenSSL fails.
std::string hashPassword(const std::string& password, ScryptCost cost = {});

// The stored text starts like a hash (and must then parse as one).
bool looksLikePasswordHash(const std::string& stored);
// Empty when stored is a usable hash, otherwise why not.
std::string passwordHashError(const std::string& stored);

// The password matches what is stored (a hash, or plain text), compared in constant time.
bool passwordMatches(const std::string& stored, const std::string& password);

// Spends the time of checking against a hash of the default cost and fails: for logons whose user
// name matches no account, so that the time does not tell which names exist.
void passwordCheckDecoy(const std::string& password);

} // namespace orvgw
