// The window benchmark's baseline, built only for it: a bare WebKitGTK 4.1 window of the application
// window's default size that loads a one-line page posting one script message. The message is answered
// through the reply, "BARE_FIRST_ANSWER" is printed, and the window stays open until the process is killed.
// Given a count N, the page also posts N messages one after the other every 2,500 ms, each answered at
// once: the journal loop's round trips without any of their work, a floor for Home at rest.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPage = "<script>webkit.messageHandlers.bare.postMessage('ready')</script>";

std::string cycling_page(int calls) {
  return "<script>var post = function (m) { return webkit.messageHandlers.bare.postMessage(m); };"
         "post('ready');"
         "setInterval(function () { var chain = Promise.resolve();"
         "  for (var i = 0; i < " + std::to_string(calls) + "; i++) chain = chain.then(function () { return post('cycle'); });"
         "}, 2500);</script>";
}

bool g_answered = false;

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  if (!g_answered) {
    g_answered = true;
    std::printf("BARE_FIRST_ANSWER\n");
    std::fflush(stdout);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const int calls = argc > 1 ? std::atoi(argv[1]) : 0;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), calls > 0 ? cycling_page(calls).c_str() : kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
