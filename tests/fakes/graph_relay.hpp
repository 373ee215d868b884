// A loopback HTTPS relay for graph jobs: bundle documents to fetch, the bundle acknowledgement,
// artifact uploads (the relay never holds an earlier upload), publications and the run manifest,
// with every request recorded. Also the documents and run records of the two kinds of job.
#pragma once

#include "fakes/loopback_http_server.hpp"
#include "fakes/test_ca.hpp"
#include "platform/net/tls_roots.hpp"
#include "protocol/requests.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace node_test {

class GraphRelay {
 public:
  static constexpr char kFingerprint[] = "fp-1";
  // The local-custody job's request digest.
  static const std::string kRequestDigest;

  GraphRelay();

  node_lib::platform::TlsRoots roots() const;
  // The upload base of the jobs, "https://127.0.0.1:<port>/up//" (trailing "/"s are the node's to drop).
  std::string base() const { return server_.url("/up//"); }
  std::string url(std::string_view path) const { return server_.url(path); }

  // The four documents of a job without a data policy, served under /bundle/<job id>/.
  std::vector<node_lib::protocol::GraphBundleFile> plain_bundle(const std::string& job_id);
  // The four documents of a local-custody job declaring the one output "receipt".
  std::vector<node_lib::protocol::GraphBundleFile> custody_bundle(const std::string& job_id);

  // PUTs of the artifact named `name` are answered 200 (others 404).
  void accept_artifact(const std::string& name);
  // Requests to `path` are answered with a 307 to `location`.
  void redirect(const std::string& path, std::string location);
  // The run manifest's answer (200 at first).
  void set_manifest_status(unsigned status) { manifest_status_ = status; }
  // Runs on every acknowledgement, before it is answered (on the server's thread).
  void on_acknowledgement(std::function<void()> hook) { ack_hook_ = std::move(hook); }

  // Requests to `path` are never answered; each first creates the file `marker` (on the server's
  // thread), so a test can act once the request has arrived. Set after the bundle is made.
  void hold(const std::string& path, std::string marker);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests whose path is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  node_lib::protocol::GraphBundleFile document(const std::string& job_id, const std::string& name,
                                               const std::string& content);

  TestCa ca_;
  LoopbackHttpServer server_;
  std::atomic<unsigned> manifest_status_{200};
  std::function<void()> ack_hook_;
};

// A run record (run.json text) of the one output `name` at "outputs/<name>.<ext>" with `content`,
// written in an order and spacing of its own; `extra` members are added as they are (a JSON text of
// members, "" for none).
std::string run_record_text(const std::string& name, const std::string& file, const std::string& content_type,
                            const std::string& content, const std::string& extra);

// The receipt a local-custody worker leaves: sanitised JSON.
inline constexpr char kReceiptContent[] = R"({"state":"done"})";
inline constexpr char kReceiptType[] = "application/vnd.ostrel.identity-receipt+json";

}  // namespace node_test
