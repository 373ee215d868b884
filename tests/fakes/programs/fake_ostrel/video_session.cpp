// The fake runtime's resident video session ("video session --model M --quiet"), run for a rule with
// a "video_session" object. Stays alive between requests: reads one JSON request per line from
// standard input and answers each with one line on standard output, until the end of its input.
//   "requests_file": PATH   every request line received is appended to it as is (line feed included)
//   "stderr": TEXT          written to standard error at start
// What the answer to a request is comes from its "prompt":
//   "die: TEXT"          TEXT on standard error, then exit 3 without an answer
//   "hang"               no answer; sleep until killed
//   "wrong id"           a result for another id
//   "no id"              a result without an id
//   "error: TEXT"        {"id":ID,"status":"error","error":TEXT}
//   "error without text" an error whose "error" is a number
//   "status: WORD"       the file is written, the answer's "status" is WORD
//   "other output"       the file is written, the answer names another output
//   "empty file"         an empty output file, then a result
//   "no file"            a result, no file written
//   "not json"           the line "not json"
//   anything else        the output file holds "video <n> from <pid>" (n counts this process's
//                        requests from 1); the answer is {"id":ID,"status":"result","output":OUTPUT}
// Then the rule's remaining actions run ("exit" sets the status after the end of input).
#include "io.hpp"
#include "members.hpp"
#include "support/json_value.hpp"
#include "support/json_write.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_ostrel {

namespace {

namespace json = node_lib::json;

void put(int fd, std::string_view data) { put_fd(fd, data); }

std::string answer(std::string_view id_json, std::string_view status, std::optional<std::string> output) {
  std::string line = "{";
  if (!id_json.empty()) line += "\"id\":" + std::string(id_json) + ",";
  line += "\"status\":";
  json::append_string(line, status);
  if (output) {
    line += ",\"output\":";
    json::append_string(line, *output);
  }
  return line + "}\n";
}

// Answers one request (or ends the session, as its prompt says).
void serve(const std::string& line, unsigned n) {
  auto doc = json::parse(line);
  if (!doc || !doc->root().is_object()) {
    put(2, "fake ostrel: request is not a JSON object\n");
    std::_Exit(2);
  }
  const json::Value req = doc->root();
  const std::string id = member_text(req, "id").value_or("");
  const std::string prompt = member_text(req, "prompt").value_or("");
  const std::string output = member_text(req, "output").value_or("");
  std::string id_json;
  json::append_string(id_json, id);
  const std::string content = "video " + std::to_string(n) + " from " + std::to_string(::getpid());

  if (prompt.starts_with("die: ")) {
    put(2, prompt.substr(5));
    std::_Exit(3);
  }
  if (prompt == "hang") {
    for (;;) ::pause();
  }
  if (prompt == "wrong id") {
    std::string other;
    json::append_string(other, id + "-other");
    write_whole_file(output, content);
    put(1, answer(other, "result", output));
  } else if (prompt == "no id") {
    write_whole_file(output, content);
    put(1, answer("", "result", output));
  } else if (prompt.starts_with("error: ")) {
    std::string error_line = "{\"id\":" + id_json + ",\"status\":\"error\",\"error\":";
    json::append_string(error_line, prompt.substr(7));
    put(1, error_line + "}\n");
  } else if (prompt == "error without text") {
    put(1, "{\"id\":" + id_json + ",\"status\":\"error\",\"error\":7}\n");
  } else if (prompt.starts_with("status: ")) {
    write_whole_file(output, content);
    put(1, answer(id_json, prompt.substr(8), output));
  } else if (prompt == "other output") {
    write_whole_file(output, content);
    put(1, answer(id_json, "result", output + ".other"));
  } else if (prompt == "empty file") {
    write_whole_file(output, "");
    put(1, answer(id_json, "result", output));
  } else if (prompt == "no file") {
    put(1, answer(id_json, "result", output));
  } else if (prompt == "not json") {
    put(1, "not json\n");
  } else {
    write_whole_file(output, content);
    put(1, answer(id_json, "result", output));
  }
}

}  // namespace

void video_session(json::Value options, const std::vector<std::string>& /*args*/) {
  const auto requests_file = member_text(options, "requests_file");
  if (auto text = member_text(options, "stderr")) put(2, *text);
  std::string pending;
  unsigned served = 0;
  char buf[4096];
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      if (requests_file) append_line(*requests_file, line);
      serve(line.substr(0, nl), ++served);
    }
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace fake_ostrel
