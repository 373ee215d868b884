/*
 * Gives a test its own directory and small file helpers. TempDir creates the directory when
 * constructed and passes it to remove_test_dir when destroyed; a process that ends without
 * destructors can call that function itself.
 */
#include "testing/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace node_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "node-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl, so path_ can be taken from it only
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() { remove_test_dir(path_); }

void remove_test_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The bits are added before the iterator steps on, which is when it opens this directory to
    // descend. Links are left out because permissions() would follow them and change a target that
    // may lie outside `dir`.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(dir, ec);
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) ADD_FAILURE() << "cannot write " << p;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << p;
    // The test goes on after the recorded failure, with empty text.
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path fake_program(std::string_view name) {
  return std::filesystem::path(NODE_FAKE_BIN_DIR) / std::string(name);
}

}  // namespace node_test
