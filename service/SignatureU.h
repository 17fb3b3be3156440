#pragma once
// Checks of a downloaded package's detached Ed25519 signature (see protocol/ReportU.h for where
// the signature lives). The program verifies against the public key built into it; only tests
// pass another key. Pure functions; any thread.
#include <cstdint>
#include <string>

namespace varnel {

constexpr size_t kUpdateKeySize = 32;

// The raw 32-byte Ed25519 public key of the program's releases. Its private half is kept by
// whoever publishes releases, never in the program or this repository. Only the test build of
// the program (tests/app) links a definition of its own with a test key.
const std::string& BuiltInUpdateKey();

// True when signature (64 raw bytes) is a valid Ed25519 signature of data under publicKey (32
// raw bytes). On failure why says what was wrong.
bool VerifySignature(const std::string& data, const std::string& signature,
                     const std::string& publicKey, std::string* why = nullptr);

// Reads the package (at most maxSize bytes) and its signature file and verifies them.
bool VerifyPackageFile(const std::string& package, const std::string& signatureFile,
                       const std::string& publicKey, int64_t maxSize, std::string* why = nullptr);

}  // namespace varnel
