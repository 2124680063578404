/*
 * Runs the application's GTK main loop, opens webview windows on embedded pages, and carries
 * commands and events between page and program. A page's call arrives in on_message, goes to the
 * hooks together with a Responder, and its answer travels back through the main loop. Scripts and
 * events for the pages are posted to that same loop, because GTK and WebKit objects are touched
 * there, while the window map sits behind a mutex so that other threads can ask about windows. The
 * hooks must be in place before the first window exists, since its signal handlers call them.
 */
#include "src/shell/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "src/base/json.hpp"
#include "src/shell/assets.hpp"

namespace tolva::shell {

namespace {

constexpr const char* kScheme = "tolva";
constexpr const char* kOrigin = "tolva://localhost/";
// The transport script looks the handler up by this name, and the signal detail in create_window
// spells it out again, so the two must change together.
constexpr const char* kHandler = "tolva";

// GdkPixbuf's PNG decoder keeps quiet about a stream cut short and hands back the rows it got, so the
// chunks are walked first: after the signature they must end with IEND, exactly at the end of the bytes.
// (Each chunk's checksum is the decoder's to check.)
bool is_whole_png(std::string_view png) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  constexpr std::size_t kChunkFrame = 12;  // length, type, checksum
  if (!png.starts_with(kSignature)) return false;
  std::size_t at = kSignature.size();
  // `at` never passes the end, so the subtraction cannot wrap. A stream of the signature alone
  // leaves 8 - 8 = 0 bytes, skips the loop and is refused.
  while (png.size() - at >= kChunkFrame) {
    std::uint32_t length = 0;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258.
    for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(png[at + i]);
    // Comparing with what is left, instead of adding to `at` first, keeps a huge length from
    // overflowing or reaching past the end.
    if (length > png.size() - at - kChunkFrame) return false;
    const std::string_view type = png.substr(at + 4, 4);
    at += kChunkFrame + length;
    // An IEND chunk of length 0 takes 12 bytes; anything after it makes the stream not whole.
    if (type == "IEND") return at == png.size();
  }
  return false;
}

// Runs a posted task on the GTK main loop.
gboolean run_task(gpointer data) {
  // Takes over the heap-allocated function from whoever queued it, so it is freed once it has run.
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  // Removes the source, so each task runs once.
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::shared_ptr<GdkPixbuf>> decode_window_icon(std::string_view png) {
  if (!is_whole_png(png)) return fail("window icon: not a whole PNG stream");
  GError* error = nullptr;
  // Prefers GLib's message and falls back to `otherwise` when no error was set, as when the loader
  // closes without complaint but has no image. It clears the error, so each failure path calls it
  // once.
  auto reason = [&error](const char* otherwise) {
    std::string text = std::string("window icon: ") + (error ? error->message : otherwise);
    g_clear_error(&error);
    return text;
  };
  // A loader fixed to PNG: bytes of another format are refused, not decoded by whatever claims them.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return fail(reason("no PNG decoder"));
  // A failed write has closed the loader already; a successful one still needs the close that finishes it.
  bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the image it returns, so a reference is taken before the loader goes; the
  // shared_ptr below gives that reference back.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return fail(reason("not a PNG image"));
  std::shared_ptr<GdkPixbuf> icon(pixbuf, g_object_unref);

  if (gdk_pixbuf_get_width(pixbuf) != kWindowIconSize || gdk_pixbuf_get_height(pixbuf) != kWindowIconSize) {
    return fail("window icon: " + std::to_string(gdk_pixbuf_get_width(pixbuf)) + " x " +
                std::to_string(gdk_pixbuf_get_height(pixbuf)) + ", not " + std::to_string(kWindowIconSize) + " x " +
                std::to_string(kWindowIconSize));
  }
  // GdkPixbuf drops to three channels when there is no alpha, so both the flag and the count are
  // checked.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    return fail("window icon: not 8-bit RGBA");
  }
  return icon;
}

// The key is placed between single quotes as it stands, so it must hold no quote, backslash or
// line break. `invoke` sends one JSON text and expects a JSON text back with `outcome` and
// `value`, the shape on_message builds. `connect` accepts one function for the life of the page,
// and events delivered before that are dropped.
std::string native_transport_script(std::string_view key) {
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS" +
         std::string(kHandler) + R"JS(;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var key = ')JS" +
         std::string(key) + R"JS(';
  var sink = null;
  var transport = Object.freeze({
    kind: 'native',
    invoke: function (command, args) {
      var message;
      try {
        message = JSON.stringify({ key: key, command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post(message).then(function (reply) {
        var answer = JSON.parse(reply);
        if (answer.outcome === 'resolve') return answer.value;
        throw answer.value;
      });
    },
    connect: function (fn) {
      if (sink !== null || typeof fn !== 'function') return false;
      sink = fn;
      return true;
    },
    deliver: function (name, payload) {
      if (sink) sink(name, payload);
    }
  });
  Object.defineProperty(window, '__tolvaShellTransport', {
    value: transport, writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

struct GtkBackend::Impl {
  // One open window. Signal handlers hold its raw address, which stays the same because the map
  // stores it through a unique_ptr; it ends in on_destroy.
  struct Window {
    std::string label;
    std::string key;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Starts true, so the "show" signal of a window's first appearance changes nothing and raises
    // no event.
    bool visible = true;
    Impl* owner = nullptr;
  };

  DesktopIdentity identity;
  Hooks hooks;
  // Atomic because post reads it from any thread. Once it is true, post refuses every task.
  std::atomic<bool> quitting{false};
  // gtk_main_quit needs a running main loop, so the places that react to closing or quitting look
  // here first.
  bool loop_running = false;
  std::optional<std::string> setup_error;
  // One context serves every window. It is made with the first one, and the reference held here is
  // released in the destructor.
  WebKitWebContext* context = nullptr;

  mutable std::mutex mutex;  // windows map (read from workers for visibility)
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  bool post(std::function<void()> task) {
    if (quitting.load()) return false;
    // From another thread the task is queued, but on the loop's own thread GLib may run it before
    // this call returns. Callers must therefore not hold `mutex`, which the tasks of eval and emit
    // lock.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                               nullptr);
    return true;
  }

  // The lock is released on return, so the pointer may be followed only on the GTK thread, where
  // windows are destroyed. Other threads may do no more than compare it with null.
  Window* find(std::string_view label) const {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // The data directory of the first window decides for all: later calls get the context already
  // built, whatever path they bring.
  WebKitWebContext* ensure_context(const std::filesystem::path& data_dir) {
    if (context) return context;
    WebKitWebsiteDataManager* manager = nullptr;
    if (data_dir.empty()) {
      // An ephemeral manager keeps website data in memory and writes nothing to disk.
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      const auto storage = (data_dir / "storage").string();
      const auto cache = (data_dir / "WebKitCache").string();
      manager = webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    }
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kScheme, &Impl::serve_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    // Registered as secure, the pages are not treated as insecure content, so web features
    // reserved for secure contexts work; the CORS registration lets them make CORS requests to the
    // scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(path ? path : "", "");
    if (!asset) {
      GError* error = g_error_new_literal(g_quark_from_static_string("tolva-assets"), 404, asset.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the data. WebKit may read the stream after this function has returned,
    // when `asset` is gone, so the bytes must not be borrowed.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (asset->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Request, response and stream keep what they still need by their own references; these calls
    // drop only the local ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A call from the page: {key, command, args}. A wrong key runs nothing.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->owner;
    char* text = jsc_value_to_string(value);
    auto parsed = base::parse_general_json(text ? std::string_view(text) : std::string_view());
    g_free(text);
    // Both pointers reach into `parsed`, which therefore has to outlive their use below.
    const Json* key = nullptr;
    const Json* command = nullptr;
    if (parsed && parsed->is_object()) {
      if (auto it = parsed->find("key"); it != parsed->end() && it->is_string()) key = &*it;
      if (auto it = parsed->find("command"); it != parsed->end() && it->is_string()) command = &*it;
    }
    // A malformed message, a missing command and a wrong key all get the same answer, and the
    // hooks hear of none of them. Returning TRUE tells WebKit that the reply is taken care of.
    if (!key || !command || !same_key(key->get_ref<const std::string&>(), window->key)) {
      webkit_script_message_reply_return_error_message(reply, "forbidden");
      return TRUE;
    }
    // A message without `args` is handled like one with an empty object, as the transport script
    // does for undefined arguments.
    Json args = Json::object();
    if (auto it = parsed->find("args"); it != parsed->end()) args = *it;

    JSCContext* js = jsc_value_get_context(value);
    // The answer may come long after this handler returns and from another thread, so the script
    // context and the reply are each held by an extra reference, which `finish` releases.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    Responder responder([js, reply](bool resolved, const Json& answer) {
      // A resolved 3 becomes an object with outcome "resolve" and value 3, which the page's
      // `invoke` unpacks; with "reject" it throws the value instead.
      std::string text = base::compact_json(Json{{"outcome", resolved ? "resolve" : "reject"}, {"value", answer}});
      auto finish = [js, reply, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      // Replies go out on the main loop; once it is gone there is no page left to answer.
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(finish)),
                                 nullptr);
    });
    self->hooks.call(Call{command->get<std::string>(), std::move(args), window->label, std::move(responder)});
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Requests for a new window are dropped. TRUE means the decision was made here, while FALSE at
    // the end leaves it to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !g_str_has_prefix(uri, kOrigin)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->owner;
    // Copied because the erase below frees the Window, and the event after it still needs the
    // label.
    const std::string label = window->label;
    bool none_left = false;
    {
      std::lock_guard lock(self->mutex);
      self->windows.erase(label);
      none_left = self->windows.empty();
    }
    // Sent after the lock is released: the mutex is not recursive, so a hook that asks
    // window_exists or window_visible would otherwise deadlock.
    self->hooks.event(WindowEvent{label, WindowEventKind::Destroyed});
    // The shell's default: the application ends with its last window.
    if (none_left && self->loop_running) {
      // Set before the loop is told to end, so that no further task is accepted for it.
      self->quitting = true;
      gtk_main_quit();
    }
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Other state changes, such as maximizing or focus, say nothing about visibility and are
    // passed over.
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    const bool hidden = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    set_visible(window, !hidden);
    return FALSE;
  }

  static void on_hide(GtkWidget*, gpointer data) { set_visible(static_cast<Window*>(data), false); }
  static void on_show(GtkWidget*, gpointer data) { set_visible(static_cast<Window*>(data), true); }

  // Every window created from now on takes the identity's icon; a missing or bad one leaves them without.
  void install_default_icon() const {
    // Needs GTK initialized and runs before any window is made. Each failure is printed and then
    // ignored, so an icon problem never stops the start.
    if (identity.icon_asset.empty()) return;
    auto asset = serve_asset(identity.icon_asset, "");
    if (!asset) {
      std::fprintf(stderr, "window icon %s: %s\n", identity.icon_asset.c_str(), asset.error().c_str());
      return;
    }
    auto icon = decode_window_icon(asset->bytes);
    if (!icon) {
      std::fprintf(stderr, "%s (%s)\n", icon.error().c_str(), identity.icon_asset.c_str());
      return;
    }
    gtk_window_set_default_icon(icon->get());  // GTK keeps its own reference
  }

  // Minimizing, hiding and showing all end here. Only a real change passes the comparison, so two
  // signals about the same change raise one event, and the hook runs outside the lock.
  static void set_visible(Window* window, bool visible) {
    {
      std::lock_guard lock(window->owner->mutex);
      if (window->visible == visible) return;
      window->visible = visible;
    }
    window->owner->hooks.event(WindowEvent{window->label, visible ? WindowEventKind::Shown : WindowEventKind::Hidden});
  }
};

GtkBackend::GtkBackend(DesktopIdentity identity) : impl_(std::make_unique<Impl>()) {
  impl_->identity = std::move(identity);
}

GtkBackend::~GtkBackend() {
  if (impl_->context) g_object_unref(impl_->context);
}

Status GtkBackend::run(Hooks hooks, std::function<Status()> ready) {
  // Some GPU drivers leave the webview blank with the DMA-BUF renderer; the owner can still choose.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Before GTK opens the display, which takes the window class from the program name.
  if (!impl_->identity.program_name.empty()) g_set_prgname(impl_->identity.program_name.c_str());
  if (!impl_->identity.application_name.empty()) g_set_application_name(impl_->identity.application_name.c_str());
  // gtk_init_check reports a missing display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
  impl_->install_default_icon();
  impl_->hooks = std::move(hooks);
  impl_->loop_running = true;
  impl_->post([this, ready = std::move(ready)] {
    auto status = ready();
    if (!status) {
      impl_->setup_error = status.error();
      impl_->quitting = true;
      gtk_main_quit();
    }
  });
  gtk_main();
  impl_->loop_running = false;
  // No loop is left to run a task, so from here on post turns every one down.
  impl_->quitting = true;
  // Windows still open when the loop ends go with the process.
  if (impl_->setup_error) return fail(*impl_->setup_error);
  return {};
}

bool GtkBackend::post(std::function<void()> task) { return impl_->post(std::move(task)); }

Status GtkBackend::create_window(const WindowConfig& config) {
  // Replacing the map entry would free a Window whose signal handlers still point to it, so a
  // label can be used again only after its window is destroyed.
  if (impl_->find(config.label)) return fail("a window labelled " + config.label + " already exists");
  WebKitWebContext* context = impl_->ensure_context(config.data_dir);

  auto window = std::make_unique<Impl::Window>();
  window->label = config.label;
  // Each window gets its own key, and on_message accepts only the key of the window the message
  // came from.
  window->key = new_invoke_key();
  window->owner = impl_.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Added ahead of the init scripts, so that those can already find the transport.
  add_script(native_transport_script(window->key));
  for (const auto& s : config.init_scripts) add_script(s);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr)) {
    g_object_unref(content);
    return fail("cannot register the command handler");
  }
  // The pointer stays good when `window` is moved into the map below, since only its owner
  // changes.
  g_signal_connect(content, "script-message-with-reply-received::tolva", G_CALLBACK(&Impl::on_message),
                   window.get());

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GdkRGBA takes fractions from 0 to 1, so a component of 51 becomes 51 / 255 = 0.2.
  GdkRGBA background{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
                     config.background.a / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gtk_window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<int>(config.width), static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(GTK_WINDOW(gtk_window), GTK_WIN_POS_CENTER);
  // The container takes over the view's floating reference, so the view is destroyed with its
  // window and Window has nothing to release.
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  window->window = gtk_window;
  window->view = view;
  Impl::Window* raw = window.get();
  {
    // The entry is stored before the signals are connected, so a handler finds the window already
    // in the map.
    std::lock_guard lock(impl_->mutex);
    impl_->windows[config.label] = std::move(window);
  }
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(&Impl::on_destroy), raw);
  g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(&Impl::on_state), raw);
  g_signal_connect(gtk_window, "hide", G_CALLBACK(&Impl::on_hide), raw);
  g_signal_connect(gtk_window, "show", G_CALLBACK(&Impl::on_show), raw);

  webkit_web_view_load_uri(view, (std::string(kOrigin) + config.url).c_str());
  gtk_widget_show_all(gtk_window);
  return {};
}

bool GtkBackend::window_exists(std::string_view label) const { return impl_->find(label) != nullptr; }

bool GtkBackend::window_visible(std::string_view label) const {
  // Held across the read because set_visible may write the flag at the same time; going through
  // find would let the lock go too early.
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  return it != impl_->windows.end() && it->second->visible;
}

Status GtkBackend::eval(std::string_view label, std::string script) {
  // Checked here for an immediate error and again in the task, because the window may be closed
  // before the loop gets to it.
  if (!impl_->find(label)) return fail("no window labelled " + std::string(label));
  bool posted = impl_->post([this, label = std::string(label), script = std::move(script)] {
    Impl::Window* window = impl_->find(label);
    if (!window) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  if (!posted) return fail("the event loop is gone");
  // Success means the script was handed to the loop. Its result and any error inside the page are
  // not reported.
  return {};
}

void GtkBackend::emit(std::string_view event, const Json& payload) {
  // The guard makes the script do nothing on a page that has no transport yet.
  std::string script = "window.__tolvaShellTransport && window.__tolvaShellTransport.deliver(" +
                       js_literal(Json(std::string(event))) + "," + js_literal(payload) + ")";
  // The result of post is ignored, so an event sent while quitting is simply lost.
  impl_->post([this, script = std::move(script)] {
    std::vector<WebKitWebView*> views;
    {
      // Only the pointers are gathered under the lock. They stay valid for the loop below because
      // windows are destroyed on this same thread.
      std::lock_guard lock(impl_->mutex);
      for (auto& [label, window] : impl_->windows) views.push_back(window->view);
    }
    for (auto* view : views) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

std::optional<Monitor> GtkBackend::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display need not name a primary monitor, so no value is an ordinary answer.
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // A geometry of 1280 x 720 at scale 2 is returned as 2560 x 1440.
  const double scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports logical sizes; the shell's monitor is physical pixels and the scale factor.
  return Monitor{geometry.width * scale, geometry.height * scale, scale};
}

void GtkBackend::quit() {
  // Posted so that the loop is ended from its own thread; a second quit after that is refused by
  // post and does nothing.
  impl_->post([this] {
    impl_->quitting = true;
    if (impl_->loop_running) gtk_main_quit();
  });
}

}  // namespace tolva::shell
