/*
 * Runs script files dropped into a directory inside the current page and leaves each outcome
 * beside them as JSON. A timer on the main loop polls the directory, starts what it finds as
 * asynchronous functions, and the completion callback writes the result, so a slow script does not
 * block the polling.
 */
#include "window/test_scripts.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_lib::window {

namespace {

namespace fs = std::filesystem;

struct Watch {
  WebKitWebView* const* view;
  fs::path dir;
};

struct Pending {
  fs::path result;
};

// Writes beside the target and renames, so a reader waiting for "a.json" does not find it half
// written. The inner scope closes the stream first, which flushes the text before the rename.
void write_result(const fs::path& path, const std::string& text) {
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
}

void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Pending that look released to this call, freeing it on both outcomes.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string text;
  if (value == nullptr) {
    const std::string message = error != nullptr ? error->message : "the script failed";
    if (error != nullptr) g_error_free(error);
    text = nlohmann::json{{"ok", false}, {"error", message}}.dump();
  } else {
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives a null pointer and is reported as null.
    text = std::string("{\"ok\":true,\"value\":") + (json != nullptr ? json : "null") + "}";
    g_free(json);
    g_object_unref(value);
  }
  write_result(pending->result, text);
}

gboolean look(gpointer data) {
  const auto* watch = static_cast<const Watch*>(data);
  WebKitWebView* view = *watch->view;
  if (view == nullptr) return G_SOURCE_CONTINUE;  // the scripts wait for the next page
  std::vector<fs::path> scripts;
  std::error_code ec;
  for (fs::directory_iterator it(watch->dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".js") scripts.push_back(it->path());
  }
  // Directory order is unspecified; sorting starts scripts by name, though asynchronous ones may
  // finish in another order.
  std::sort(scripts.begin(), scripts.end());
  for (const fs::path& script : scripts) {
    std::ifstream in(script, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Removed before it starts, so the next tick does not run the same file again while it is
    // still pending.
    fs::remove(script, ec);
    fs::path result = script;
    result.replace_extension(".json");
    auto* pending = new Pending{std::move(result)};
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_finished, pending);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_test_scripts(WebKitWebView* const* view, fs::path dir) {
  auto* watch = new Watch{view, std::move(dir)};  // for the program's life
  // Looks every 50 ms; the destroy callback would free `watch` if the source were ever removed.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 50, look, watch, +[](gpointer data) { delete static_cast<Watch*>(data); });
}

}  // namespace node_lib::window
