// plintera-driver: the command line's entry. Arguments are passed on as bytes;
// run_program decides which must be UTF-8 and everything else.
#include <iostream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "gateway/websocket_app.h"
#include "platform/http_client.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  plintera::platform::ignore_sigpipe();
  plintera::platform::init_http();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const int code =
      plintera::driver::run_program(arguments, std::cout, std::cerr, plintera::driver::run_websocket_service);
  std::cout.flush();
  return code;
}
