#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace plintera::testing {

void run_quietly(const std::string& command) {
  // Output is discarded, so a failure shows only the command in the exception.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

std::string shell_quoted(const std::filesystem::path& path) {
  // Single quotes keep spaces in the folder name from splitting the argument.
  return "'" + path.string() + "'";
}

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& more_names) {
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = folder / "ca.key";
  const auto csr = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  {
    std::ofstream ext(extensions);
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost";
    for (const auto& name : more_names) ext << ",DNS:" << name;
    ext << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // Each key is a new P-256 EC key written without a passphrase (-nodes).
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_quietly("openssl req -x509" + ec + " -keyout " + shell_quoted(ca_key) + " -out " +
              shell_quoted(out.ca_file) +
              " -days 2 -subj '/CN=Plintera Test CA'"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run_quietly("openssl req" + ec + " -keyout " + shell_quoted(out.server_key) + " -out " + shell_quoted(csr) +
              " -subj '/CN=127.0.0.1'");
  // The extensions file is applied only at signing, so the server certificate carries the
  // alternative names and server-auth usage; both certificates are valid for 2 days.
  run_quietly("openssl x509 -req -in " + shell_quoted(csr) + " -CA " + shell_quoted(out.ca_file) +
              " -CAkey " + shell_quoted(ca_key) + " -CAcreateserial -out " + shell_quoted(out.server_cert) +
              " -days 2 -extfile " + shell_quoted(extensions));
  return out;
}

}  // namespace plintera::testing
