// Reads a desktop entry as GLib does when it launches one: loaded as a desktop application (the key
// file's string escapes undone by its reader), the Exec value's field codes expanded for no files
// ("%%" gives "%"), then split into arguments by GLib's shell rules. Prints each argument on a line
// of its own; GLib's error and exit status 1 when any step refuses the entry.
// Usage: desktop_entry_exec <file.desktop>
#include <gio/gdesktopappinfo.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_entry_exec <file.desktop>\n");
    return 2;
  }
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file, argv[1], G_KEY_FILE_NONE, &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  // A value with an escape the reader does not know comes back with an error beside it.
  gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
  if (exec == nullptr || error != nullptr) {
    std::fprintf(stderr, "Exec: %s\n", error->message);
    return 1;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  if (info == nullptr) {
    std::fprintf(stderr, "not a desktop application entry\n");
    return 1;
  }
  std::string expanded;
  for (const gchar* p = exec; *p != '\0'; ++p) {
    if (*p != '%') {
      expanded += *p;
    } else if (p[1] == '%') {
      expanded += '%';
      ++p;
    } else if (p[1] != '\0') {
      ++p;  // a field code, with no files or URLs to put there
    }
  }
  gchar** args = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &args, &error)) {
    std::fprintf(stderr, "Exec %s: %s\n", expanded.c_str(), error->message);
    return 1;
  }
  for (gchar** a = args; *a != nullptr; ++a) std::printf("%s\n", *a);
  g_strfreev(args);
  g_object_unref(info);
  g_free(exec);
  g_key_file_free(file);
  return 0;
}
