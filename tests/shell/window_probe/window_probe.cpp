// The window probe of the window smoke test, a test-only program: it runs the application as the
// program does in its window (the GTK backend with the product's desktop identity, the same hooks and
// setup), and drives that window from the GTK main loop through public GTK and WebKit calls only.
//
//   tolva-window-probe OUT_FOLDER
//
// Once the page has answered its first command it plays a hostile page script (a call with a key that is
// not the window's, attempts to navigate away and to open a window, an inline script the content
// security policy must block), waits until each attempt has an outcome, records what the page and the
// desktop show with a snapshot in OUT_FOLDER/window.png, and closes the main window, which ends the
// application. OUT_FOLDER/probe.json also holds the mail window's identity before and after the close.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/base/json.hpp"
#include "src/shell/app.hpp"
#include "src/shell/gtk_backend.hpp"

namespace {

using tolva::shell::Json;

constexpr int kTickMs = 100;
constexpr int kMaxTicks = 600;  // 60 s for each wait

constexpr const char* kAttackScript = R"JS((function () {
  var probe = window.__tolvaProbe = { wrong_key: 'pending', opened: null, inline_ran: false, violation: null };
  document.addEventListener('securitypolicyviolation', function (e) { probe.violation = e.violatedDirective; });
  try {
    var message = JSON.stringify({ key: new Array(65).join('0'), command: 'app_state', args: {} });
    window.webkit.messageHandlers.tolva.postMessage(message).then(
      function () { probe.wrong_key = 'answered'; },
      function (e) { probe.wrong_key = 'refused: ' + (e && e.message); });
  } catch (e) {
    probe.wrong_key = 'threw: ' + e.message;
  }
  try { probe.opened = window.open('https://example.invalid/') !== null; } catch (e) { probe.opened = false; }
  var link = document.createElement('a');
  link.href = 'https://example.invalid/';
  document.body.appendChild(link);
  link.click();
  link.remove();
  var inline = document.createElement('script');
  inline.textContent = 'window.__tolvaProbe.inline_ran = true;';
  document.head.appendChild(inline);
  return 'started';
})())JS";

// True once every attempt of the attack script has an outcome.
constexpr const char* kSettledScript =
    R"JS(!!(window.__tolvaProbe && window.__tolvaProbe.wrong_key !== 'pending' && window.__tolvaProbe.violation))JS";

constexpr const char* kRecordScript = R"JS((function () {
  var before = window.__tolvaNativeChannel;
  try { window.__tolvaNativeChannel = 'lite'; } catch (e) {}
  try { delete window.__tolvaNativeChannel; } catch (e) {}
  var d = Object.getOwnPropertyDescriptor(window, '__tolvaNativeChannel');
  var probe = window.__tolvaProbe || {};
  return JSON.stringify({
    channel: before === undefined ? null : before,
    channel_after: window.__tolvaNativeChannel === undefined ? null : window.__tolvaNativeChannel,
    writable: d ? d.writable : null,
    configurable: d ? d.configurable : null,
    title: document.title,
    href: location.href,
    bridge: typeof window.__TOLVA__,
    wrong_key: probe.wrong_key === undefined ? null : probe.wrong_key,
    opened: probe.opened === undefined ? null : probe.opened,
    inline_ran: probe.inline_ran === true,
    violation: probe.violation === undefined ? null : probe.violation,
    text: document.body ? document.body.innerText.slice(0, 4000) : ''
  });
})())JS";

// The main window: the toplevel whose child is a web view.
std::pair<GtkWindow*, WebKitWebView*> main_window();

struct Probe {
  std::filesystem::path out;
  tolva::shell::App* app = nullptr;
  std::mutex mutex;
  std::vector<std::string> answered;  // command names in answer order
  int ticks = 0;
  bool settling = false;
  bool evaluating = false;
  std::string page;
  Json report = Json::object();

  bool any_answered() {
    std::lock_guard lock(mutex);
    return !answered.empty();
  }

  // The mail window's identity as the application holds it: the main window's lifetimes and the mail
  // session generation.
  Json mail_identity() const {
    auto epoch = app->states().get<tolva::app::MailWindowEpoch>();
    auto mail = app->states().get<tolva::app::MailSession>();
    if (!epoch || !mail) return nullptr;
    return Json{{"epoch", epoch->epoch->load()}, {"generation", mail->record->lock_ignoring_poison()->generation}};
  }

  // Ends the run the way the owner does: the main window is closed, which ends the application. What
  // the probe saw is written once the loop has returned (write()).
  void finish(const std::string& failure) {
    if (!failure.empty()) report["failure"] = failure;
    {
      std::lock_guard lock(mutex);
      report["answered"] = answered;
    }
    report["mail_before_destroy"] = mail_identity();
    report["main_visible_before_destroy"] = app->backend().window_visible("main");
    // Not from inside a web view callback: the view goes with its window.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto [window, view] = main_window();
          if (window) {
            gtk_widget_destroy(GTK_WIDGET(window));
          } else {
            static_cast<Probe*>(data)->app->backend().quit();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void write() {
    report["mail_after_destroy"] = mail_identity();
    report["main_exists_after_destroy"] = app->backend().window_exists("main");
    std::ofstream(out / "probe.json") << tolva::base::pretty_json(report) << "\n";
  }
};

std::pair<GtkWindow*, WebKitWebView*> main_window() {
  std::pair<GtkWindow*, WebKitWebView*> found{nullptr, nullptr};
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = {GTK_WINDOW(it->data), WEBKIT_WEB_VIEW(child)};
  }
  g_list_free(toplevels);
  return found;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  probe->report["snapshot"] = false;
  if (surface) {
    const auto png = (probe->out / "window.png").string();
    probe->report["snapshot"] = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  if (error) g_error_free(error);
  probe->finish("");
}

void on_recorded(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  std::string text;
  if (value) {
    char* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
    g_object_unref(value);
  } else {
    text = tolva::base::compact_json(Json(std::string("record failed: ") + (error ? error->message : "")));
    if (error) g_error_free(error);
  }
  auto page = tolva::base::parse_general_json(text);
  probe->report["page"] = page ? *page : Json(text);

  auto [window, unused] = main_window();
  probe->report["window_title"] = window ? gtk_window_get_title(window) : "";
  const char* program = g_get_prgname();
  probe->report["program_name"] = program ? program : "";
  const char* application = g_get_application_name();
  probe->report["application_name"] = application ? application : "";
  probe->report["default_icon"] = nullptr;
  GList* icons = gtk_window_get_default_icon_list();
  if (icons) {
    auto* icon = GDK_PIXBUF(icons->data);
    probe->report["default_icon"] = Json{{"width", gdk_pixbuf_get_width(icon)},
                                         {"height", gdk_pixbuf_get_height(icon)},
                                         {"has_alpha", gdk_pixbuf_get_has_alpha(icon) == TRUE}};
  }
  g_list_free(icons);
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, probe);
}

void on_settled(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->evaluating = false;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool settled = value && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (settled) {
    probe->settling = false;
    probe->ticks = -1;  // done polling
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), kRecordScript, -1, nullptr, nullptr, nullptr,
                                        on_recorded, probe);
  }
}

// One step of the probe, every kTickMs on the main loop: wait for the first answered command, play the
// attack, wait until it has settled, then record.
gboolean tick(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (probe->ticks < 0) return G_SOURCE_REMOVE;
  if (++probe->ticks > kMaxTicks) {
    probe->finish(probe->settling ? "the hostile script did not settle" : "no command was answered");
    return G_SOURCE_REMOVE;
  }
  auto [window, view] = main_window();
  if (!view) return G_SOURCE_CONTINUE;
  if (!probe->settling) {
    if (!probe->any_answered()) return G_SOURCE_CONTINUE;
    probe->settling = true;
    probe->ticks = 0;
    webkit_web_view_evaluate_javascript(view, kAttackScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
  }
  if (!probe->evaluating) {
    probe->evaluating = true;
    webkit_web_view_evaluate_javascript(view, kSettledScript, -1, nullptr, nullptr, nullptr, on_settled, probe);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolva-window-probe OUT_FOLDER\n");
    return 2;
  }
  using namespace tolva;
  shell::App app(std::make_unique<shell::GtkBackend>(shell::DesktopIdentity{
      std::string(app::executable_name()), std::string(app::product_name()), std::string(app::kWindowIconAsset)}));
  app::install_hooks(app, app::SetupEnvironment::from_process());

  auto probe = std::make_unique<Probe>();
  probe->out = argv[1];
  probe->app = &app;
  // The dispatcher, with each answer noted before it goes back to the page.
  app.on_command([p = probe.get()](shell::App& a, shell::Call& call) {
    shell::Responder page = call.responder;
    call.responder = shell::Responder([p, page, name = call.command](bool resolved, const Json& value) {
      {
        std::lock_guard lock(p->mutex);
        p->answered.push_back(name);
      }
      if (resolved) {
        page.resolve(value);
      } else {
        page.reject(value);
      }
    });
    return app::dispatch_command(a, call);
  });
  g_timeout_add(kTickMs, tick, probe.get());

  auto status = app.run();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    std::_Exit(1);
  }
  probe->write();
  std::fflush(stdout);
  // As the program does: command bodies may still run on the executor's threads.
  std::_Exit(probe->report.contains("failure") ? 1 : 0);
}
