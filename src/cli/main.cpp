// plintera-driver: the command line's entry. Arguments are UTF-8 bytes; all
// decisions live in run_program.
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
