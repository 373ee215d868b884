/*
 * Serves the HTTPS endpoints of a graph run from one loopback server, with a test CA whose root
 * the client gets through roots. The constructor registers the fixed upload and acknowledgement
 * paths, and the other methods add bundle documents, artifact uploads, redirects or stalled
 * replies as a test needs them. Requests are looked up afterwards by exact path.
 */
#include "fakes/graph_relay.hpp"

#include "support/sha256.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace node_test {

using node_lib::protocol::GraphBundleFile;
using json = nlohmann::json;

// Has the length and alphabet of a hex SHA-256 but is not computed from any request, so a test can
// compare against a fixed value.
const std::string GraphRelay::kRequestDigest(64, 'd');

namespace {

ServerOptions tls_options(const TestCa& ca) {
  ServerOptions o;
  o.tls = ca.server;
  return o;
}

}  // namespace

// The CA must be initialized before the server, whose options take its identity. The handlers hold
// this and read the status and the hook on each request, so later changes to them apply.
GraphRelay::GraphRelay() : ca_(make_test_ca()), server_(tls_options(ca_)) {
  server_.on("/up/run-manifest", [this](const RecordedRequest&) { return ServerReply::text(manifest_status_, "ok"); });
  server_.on("/up/publications", [](const RecordedRequest&) { return ServerReply::text(200, "ok"); });
  server_.on("/up/bundle-ack", [this](const RecordedRequest&) {
    // Runs before the answer is built, while the client is still waiting for it.
    if (ack_hook_) ack_hook_();
    const json answer{{"acknowledged", true}, {"request_sha256", kRequestDigest}};
    return ServerReply::text(200, answer.dump(), "application/json");
  });
}

node_lib::platform::TlsRoots GraphRelay::roots() const { return node_lib::platform::TlsRoots::from_pem(ca_.root_pem); }

// Size and digest come from the very text that is served, so they agree: "{}" is listed with size
// 2. The handler keeps its own copy of the text, as it outlives this call.
GraphBundleFile GraphRelay::document(const std::string& job_id, const std::string& name, const std::string& content) {
  const std::string path = "/bundle/" + job_id + "/" + name;
  server_.on(path, [content](const RecordedRequest&) { return ServerReply::text(200, content, "application/json"); });
  return GraphBundleFile{name, server_.url(path), node_lib::sha256_hex(content), content.size()};
}

std::vector<GraphBundleFile> GraphRelay::plain_bundle(const std::string& job_id) {
  const json job{{"job_id", job_id}, {"graph_fingerprint", kFingerprint}};
  return {document(job_id, "job.json", job.dump()), document(job_id, "graph.json", R"({"nodes":[]})"),
          document(job_id, "inputs.json", "{}"), document(job_id, "assets.json", R"({"groups":[]})")};
}

// Differs from plain_bundle only in job.json, which adds the data policy and one declared output,
// [{"name":"receipt"}].
std::vector<GraphBundleFile> GraphRelay::custody_bundle(const std::string& job_id) {
  const json job{{"job_id", job_id},
                 {"data_policy", "local-custody.v1"},
                 {"graph_fingerprint", kFingerprint},
                 {"outputs", json::array({{{"name", "receipt"}}})}};
  return {document(job_id, "job.json", job.dump()), document(job_id, "graph.json", R"({"nodes":[]})"),
          document(job_id, "inputs.json", "{}"), document(job_id, "assets.json", R"({"groups":[]})")};
}

void GraphRelay::accept_artifact(const std::string& name) {
  server_.on("/up/artifacts/" + name, [](const RecordedRequest&) { return ServerReply::text(200, "stored"); });
}

void GraphRelay::redirect(const std::string& path, std::string location) {
  // Status 307 has the client repeat the same method and body at the new location.
  server_.on(path, [location](const RecordedRequest&) { return ServerReply::redirect(307, location); });
}

void GraphRelay::hold(const std::string& path, std::string marker) {
  server_.on(path, [marker](const RecordedRequest&) {
    // The temporary stream closes at the end of this statement, so the marker is complete before
    // the handler returns its silence. A test can watch for it to know that the request is
    // pending.
    std::ofstream(marker) << "arrived";
    return ServerReply::silence();
  });
}

std::vector<RecordedRequest> GraphRelay::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

// The extra text is raw JSON members without a trailing comma: "a": 1 gives { "a": 1, "outputs":
// [...] }, and an empty string leaves outputs alone.
std::string run_record_text(const std::string& name, const std::string& file, const std::string& content_type,
                            const std::string& content, const std::string& extra) {
  const json output{{"name", name},
                    {"kind", "graph.output"},
                    {"path", file},
                    {"content_type", content_type},
                    {"size_bytes", content.size()},
                    {"sha256", node_lib::sha256_hex(content)}};
  return "{ " + extra + (extra.empty() ? "" : ", ") + "\"outputs\": [" + output.dump() + "] }";
}

}  // namespace node_test
