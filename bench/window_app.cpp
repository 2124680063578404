// The window benchmark's view of the application, built only for it: the program's window start as its
// main does it (arena cap, GTK backend with the desktop identity, hooks and setup, the embedded context
// checked on a large stack), with one addition: when the first command is answered it prints
// "TOLVA_FIRST_ANSWER". It then runs on until the process is killed.
// Given time zones ("--probe-clocks ZONE..."), each SIGWINCH runs the clocks probe in the page once: the
// first stores the zones as the world clocks' list and loads the page again; later ones open Home when
// it is not shown and answer "TOLVA_PROBE " and a JSON line: what the page shows, and for the clocks their
// rows, their times, and how many of those times are on screen (the point at a time's centre is that
// time). Nothing runs in the page between two probes. The signal is SIGWINCH, whose default is to be
// ignored: the web engine takes SIGUSR1 for its collector.
// Given a script file instead ("--probe-script FILE"), each SIGWINCH runs that script in the page; it reports
// through the same command. Built a second time as tolva-window-mail-app, with the test build's Gmail state
// (the fake mail provider on loopback), for the mail memory measurement (bench/mail_memory.js).
#include <glib-unix.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/shell/app.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/gtk_backend.hpp"

namespace {

// Reports through the page's own transport, as a command only this program answers.
constexpr const char* kProbe = R"JS((function (zones) {
  var key = 'home.worldclocks.v1';
  function report(o) { window.__tolvaShellTransport.invoke('bench_probe', o); }
  if (localStorage.getItem(key) !== JSON.stringify(zones)) {
    localStorage.setItem(key, JSON.stringify(zones));
    report({ stage: 'zones stored, loading the page again' });
    location.reload();
    return;
  }
  var shown = function (e) { return !!e && e.getClientRects().length > 0; };
  var views = Array.prototype.filter.call(document.querySelectorAll('[id^="view-"]'), shown)
    .map(function (v) { return v.id; });
  if (!shown(document.getElementById('view-realm'))) return report({ stage: 'waiting for the realm', views: views });
  var home = document.getElementById('panel-home');
  if (!shown(home)) {
    window.TolvaRealm.showContext('home');
    return report({ stage: 'opening Home', views: views });
  }
  var times = [];
  var onScreen = 0;
  home.querySelectorAll('.tl-clocks-row .tl-clocks-time').forEach(function (t) {
    times.push(t.textContent);
    var r = t.getBoundingClientRect();
    var hit = r.width > 0 && r.height > 0 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (hit && (hit === t || t.contains(hit))) onScreen++;
  });
  var result = { stage: times.length ? 'clocks' : 'waiting for the clocks', views: views, times: times,
    on_screen: onScreen, mounted: !!window.TolvaModuleLifecycle && window.TolvaModuleLifecycle.mounted('tolva.clocks') };
  if (times.length) return report(result);
  // Without clocks, what the module list says of them. Tolva starts no module by itself after a start:
  // one stopped when it last closed is restarted, as the owner's Restart does.
  var invoke = window.__tolvaShellTransport.invoke;
  invoke('tolva_modules_list', {}).then(function (list) {
    var row = (list && list.modules || []).filter(function (m) { return m.module_id === 'tolva.clocks'; })[0];
    result.module = row ? { state: row.state, health: row.health } : 'not listed';
    if (!row || row.state !== 'READY' || row.health !== 'RECOVERY_REQUIRED') return report(result);
    result.stage = 'restarting the clocks module';
    return invoke('tolva_module_transition', { moduleId: 'tolva.clocks', state: 'READY' }).then(function () {
      report(result);
    });
  }).then(null, function (e) { result.error = String(e); report(result); });
}))JS";

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 2);
  using namespace tolva;
  shell::App app(std::make_unique<shell::GtkBackend>(shell::DesktopIdentity{
      std::string(app::executable_name()), std::string(app::product_name()), std::string(app::kWindowIconAsset)}));
  app::install_hooks(app, app::SetupEnvironment::from_process());

  static std::atomic<bool> answered{false};
  app.on_command([](shell::App& a, shell::Call& call) {
    if (call.command == "bench_probe") {
      std::printf("TOLVA_PROBE %s\n", call.args.dump().c_str());
      std::fflush(stdout);
      call.responder.resolve(nullptr);
      return true;
    }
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

  static std::string probe;
  static shell::App* probed = &app;
  if (argc > 1 && std::string(argv[1]) == "--probe-clocks") {
    shell::Json zones = shell::Json::array();
    for (int i = 2; i < argc; ++i) zones.push_back(argv[i]);
    probe = std::string(kProbe) + "(" + zones.dump() + ")";
  }
  if (argc > 2 && std::string(argv[1]) == "--probe-script") {
    std::ifstream in(argv[2], std::ios::binary);
    probe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || probe.empty()) {
      std::fprintf(stderr, "cannot read the probe script %s\n", argv[2]);
      return 2;
    }
  }
  if (!probe.empty()) {
    g_unix_signal_add(SIGWINCH, [](gpointer) -> gboolean {
      if (auto run = probed->backend().eval(std::string(app::kMainWindow), probe); !run) {
        std::printf("TOLVA_PROBE %s\n", shell::Json{{"stage", "no page to probe: " + run.error()}}.dump().c_str());
        std::fflush(stdout);
      }
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }

  auto status = app.run();
  if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
  std::fflush(stdout);
  std::_Exit(status ? 0 : 1);
}
