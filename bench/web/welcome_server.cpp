// Serves GET and HEAD "/" with the welcome text behind the CORS layer, as the
// service registers them, on 127.0.0.1 and the port given (0: any free port).
// Prints the bound port on one line, then serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "web/app.h"

namespace {

todo::web::HandlerResult welcomeMessage(todo::web::Context& ctx) {
  ctx.Status(200).Send("Welcome 😊");
  return todo::web::Done();
}

}  // namespace

int main(int argc, char** argv) {
  const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0;
  todo::web::App app;
  app.Use("/", todo::web::Cors());
  app.Head("/", welcomeMessage);
  app.Get("/", welcomeMessage);
  todo::Status status = app.Start("127.0.0.1", port);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(app.Port()));
  std::fflush(stdout);
  for (;;) pause();
}
