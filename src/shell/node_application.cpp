/*
 * Carries a launcher's token from the launching process to the "activate" handler of the running
 * instance. The environment is emptied into one process-wide record, which is written into the
 * activation's platform data; the receiving side hangs the token on the application object just
 * for the emission. take_activation_token has to run before the application is activated, or the
 * platform data carries no token.
 */
#include "shell/node_application.hpp"

#include <cstdlib>

namespace node_lib::shell {

namespace {

// The keys GTK uses for the same data, so a launcher that knows them is understood as well.
constexpr const char* kTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";
constexpr const char* kTokenData = "ostrel-activation-token";

struct Launch {
  std::optional<std::string> activation_token;  // XDG_ACTIVATION_TOKEN
  std::optional<std::string> startup_id;        // DESKTOP_STARTUP_ID
};

// Both members stay empty until take_activation_token fills them.
Launch& launch() {
  static Launch taken;
  return taken;
}

std::optional<std::string> take(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  std::string text(value);
  ::unsetenv(name);
  // A rejected value is already gone from the environment. The UTF-8 check matters because
  // g_variant_new_string accepts nothing else.
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

struct NodeApplication {
  GApplication parent;
};

struct NodeApplicationClass {
  GApplicationClass parent_class;
};

// Generates node_application_get_type and node_application_parent_class, and calls the class_init
// and init functions below by their exact names.
G_DEFINE_TYPE(NodeApplication, node_application, G_TYPE_APPLICATION)

// In the launching process, local or remote: what it hands the activation.
void add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(node_application_parent_class)->add_platform_data(application, builder);
  if (launch().activation_token) {
    g_variant_builder_add(builder, "{sv}", kTokenKey, g_variant_new_string(launch().activation_token->c_str()));
  }
  if (launch().startup_id) {
    g_variant_builder_add(builder, "{sv}", kStartupIdKey, g_variant_new_string(launch().startup_id->c_str()));
  }
}

// In the running instance, just before "activate".
void before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(node_application_parent_class)->before_emit(application, platform_data);
  const char* token = nullptr;
  // The activation token wins; the startup id is read only when that key is absent or not a
  // string. "&s" borrows from `platform_data`, hence the g_strdup below.
  if (!g_variant_lookup(platform_data, kTokenKey, "&s", &token)) g_variant_lookup(platform_data, kStartupIdKey, "&s", &token);
  g_object_set_data_full(G_OBJECT(application), kTokenData, token != nullptr ? g_strdup(token) : nullptr, g_free);
}

// Clears the token so that a call to activation_token outside an emission finds none.
void after_emit(GApplication* application, GVariant* platform_data) {
  g_object_set_data(G_OBJECT(application), kTokenData, nullptr);
  G_APPLICATION_CLASS(node_application_parent_class)->after_emit(application, platform_data);
}

void node_application_class_init(NodeApplicationClass* klass) {
  GApplicationClass* application = G_APPLICATION_CLASS(klass);
  application->add_platform_data = add_platform_data;
  application->before_emit = before_emit;
  application->after_emit = after_emit;
}

void node_application_init(NodeApplication* /*self*/) {}

}  // namespace

void take_activation_token() {
  launch().activation_token = take("XDG_ACTIVATION_TOKEN");
  launch().startup_id = take("DESKTOP_STARTUP_ID");
}

GApplication* new_node_application(const std::string& identifier) {
  // Default flags keep the application unique: a later launch with the same identifier forwards
  // its activation to the first instance.
  return G_APPLICATION(g_object_new(node_application_get_type(), "application-id", identifier.c_str(), "flags",
                                    G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

std::optional<std::string> activation_token(GApplication* application) {
  const auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(application), kTokenData));
  // take() drops empty values, but platform data can come from another process, so an empty token
  // is handled here too.
  if (token == nullptr || *token == '\0') return std::nullopt;
  return std::string(token);
}

}  // namespace node_lib::shell
