#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace plintera::testing {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = folder / "ca.key";
  const auto csr = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  {
    std::ofstream ext(extensions);
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + quoted(ca_key) + " -out " + quoted(out.ca_file) +
      " -days 2 -subj '/CN=Plintera Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req" + ec + " -keyout " + quoted(out.server_key) + " -out " + quoted(csr) +
      " -subj '/CN=127.0.0.1'");
  run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(out.ca_file) + " -CAkey " + quoted(ca_key) +
      " -CAcreateserial -out " + quoted(out.server_cert) + " -days 2 -extfile " + quoted(extensions));
  return out;
}

}  // namespace plintera::testing
