#include <cstdlib>

#include "http/client.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  // Certificate authorities in place of the system's, named as OpenSSL's own tools take them.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    parlowen::http::set_default_ca_bundle(bundle);
  return parlowen::shell::run(argc, argv);
}
