// The window benchmark's view of the application, built only for it: the program's window start as its
// main does it (arena cap, GTK backend with the desktop identity, hooks and setup, the embedded context
// checked on a large stack), with one addition: when the first command is answered it prints
// "TOLVA_FIRST_ANSWER". It then runs on until the process is killed.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/shell/app.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/gtk_backend.hpp"

int main() {
  mallopt(M_ARENA_MAX, 2);
  using namespace tolva;
  shell::App app(std::make_unique<shell::GtkBackend>(shell::DesktopIdentity{
      std::string(app::executable_name()), std::string(app::product_name()), std::string(app::kWindowIconAsset)}));
  app::install_hooks(app, app::SetupEnvironment::from_process());

  static std::atomic<bool> answered{false};
  app.on_command([](shell::App& a, shell::Call& call) {
    shell::Responder page = call.responder;
    call.responder = shell::Responder([page](bool resolved, const shell::Json& value) {
      if (resolved) {
        page.resolve(value);
      } else {
        page.reject(value);
      }
      if (!answered.exchange(true)) {
        std::printf("TOLVA_FIRST_ANSWER\n");
        std::fflush(stdout);
      }
    });
    return app::dispatch_command(a, call);
  });

  // As the program does: the embedded context is built on a thread with an 8 MiB stack.
  bool context_ok = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto build = [](void* ok) -> void* {
    *static_cast<bool*>(ok) = shell::serve_asset("index.html", "").has_value();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, build, &context_ok) != 0) return 101;
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!context_ok) return 101;

  auto status = app.run();
  if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
  std::fflush(stdout);
  std::_Exit(status ? 0 : 1);
}
