// A throw-away certificate authority and a server certificate for 127.0.0.1,
// localhost and any further host names given, made with the openssl command
// into a folder the caller owns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plintera::testing {

struct TestCertificates {
  std::filesystem::path ca_file;      // PEM certificate of the test CA
  std::filesystem::path server_cert;  // PEM server certificate signed by the CA
  std::filesystem::path server_key;   // its private key (PEM, unencrypted)
};

// Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& more_names = {});

// Runs a shell command with its output discarded; throws std::runtime_error
// when it fails.
void run_quietly(const std::string& command);
// The path in single quotes for the shell.
std::string shell_quoted(const std::filesystem::path& path);

}  // namespace plintera::testing
