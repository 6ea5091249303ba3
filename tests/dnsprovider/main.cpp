// orvak with the test-only DNS provider, for end-to-end tests of the DNS
// challenge. Never installed.
#include "cmd/main.h"
#include "tests/dnsprovider/rfc2136.h"

int main(int argc, char** argv) {
  orvak::tests::dnsprovider::Register();
  return orvak::orvakcmd::Main(argc, argv);
}
