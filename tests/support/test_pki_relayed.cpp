// TestPki where the certificates are made by the Linux relay (http_test_wire.h), which has the
// openssl command; they are removed when this object closes its connection.
#include <stdexcept>

#include "http_test_relay_client.h"
#include "test_pki.h"

namespace zor_test {

TestPki::TestPki() {
  auto connection = std::make_shared<relay::Connection>();
  std::optional<wire::Message> files;
  if (wire::Write(connection->Stream(), {"pki"})) files = wire::Read(connection->Stream());
  if (!files || files->size() != 13 || (*files)[0] != "ok") {
    throw std::runtime_error("the test relay could not make certificates");
  }
  auto path = [&files](std::size_t i) { return relay::WindowsPath((*files)[i]); };
  _CaCertificate = path(1);
  _OtherCaCertificate = path(2);
  _Server = {path(3), path(4)};
  _WrongNameServer = {path(5), path(6)};
  _NoAltNameIpServer = {path(7), path(8)};
  _NoAltNameLocalhostServer = {path(9), path(10)};
  _LocalhostAltNameIpSubjectServer = {path(11), path(12)};
  _Maker = std::move(connection);
}

TestPki::~TestPki() = default;

}  // namespace zor_test
