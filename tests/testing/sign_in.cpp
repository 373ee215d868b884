#include "testing/sign_in.hpp"

#include "core/deviceauth/deviceauth.hpp"
#include "core/node_files.hpp"
#include "support/base64.hpp"
#include "testing/temp_dir.hpp"

namespace node_test {

std::string jwt_expiring_at(std::uint64_t exp) {
  std::string b64 = node_lib::base64::encode("{\"exp\":" + std::to_string(exp) + "}");
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "eyJhbGciOiJub25lIn0." + b64 + ".sig";
}

void write_fresh_sign_in(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  node_lib::deviceauth::TokenSet set;
  set.access_token = jwt_expiring_at(4'102'444'800);
  set.refresh_token = "refresh-1";
  set.token_type = "Bearer";
  write_text(dir / node_lib::node_files::kSignInFileName, node_lib::deviceauth::write_token_set(set));
}

}  // namespace node_test
